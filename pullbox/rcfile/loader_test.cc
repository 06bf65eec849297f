// Loading real run-control files: the records they give, how they combine
// with the command line, the values refused, and the file checks.
#include "rcfile/loader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <utility>
#include <random>
#include <string>

#include "rcfile/rc_test_util.h"

namespace {

using rctest::Load;
using rctest::TempDir;

class Loader : public testing::Test {
 protected:
  void SetUp() override { cmdline_record = HostRecord{}; }
  void TearDown() override { cmdline_record = HostRecord{}; }
  Load load(const std::string& text) { return rctest::load_text(dir, text); }
  TempDir dir;
};

TEST_F(Loader, EntryStartsFromCommandLine) {
  ASSERT_TRUE(cmdline_record.smtphost.assign("mx.example"));
  ASSERT_TRUE(cmdline_record.remotefolder.assign("INBOX.cmd"));
  cmdline_record.fetchall = 1;
  cmdline_record.port = 1110;
  Load r = load("server alpha user fred\n");
  ASSERT_EQ(r.status, ST_OK);
  ASSERT_EQ(r.hosts.size(), 1u);
  const HostRecord& h = r.hosts[0];
  EXPECT_EQ(h.servername, "alpha");
  EXPECT_EQ(h.remotename, "fred");
  EXPECT_EQ(h.smtphost, "mx.example");
  EXPECT_EQ(h.remotefolder, "INBOX.cmd");
  EXPECT_EQ(h.fetchall, 1);
  EXPECT_EQ(h.port, 1110);
  EXPECT_EQ(h.protocol, P_AUTO);
  EXPECT_TRUE(h.localname.empty());
  EXPECT_EQ(h.active, 0);
}

TEST_F(Loader, EveryOptionReachesItsField) {
  Load r = load(
      "server s proto rpop port 99 user u is loc password \"p w\" remotefolder f "
      "smtphost h mda \"/bin/deliver %s\" keep flush fetchall norewrite skip\n");
  ASSERT_EQ(r.status, ST_OK) << r.diag;
  ASSERT_EQ(r.hosts.size(), 1u);
  const HostRecord& h = r.hosts[0];
  EXPECT_EQ(h.protocol, P_RPOP);
  EXPECT_EQ(h.port, 99);
  EXPECT_EQ(h.remotename, "u");
  EXPECT_EQ(h.localname, "loc");
  EXPECT_EQ(h.password, "p w");
  EXPECT_EQ(h.remotefolder, "f");
  EXPECT_EQ(h.smtphost, "h");
  EXPECT_EQ(h.mda, "/bin/deliver %s");
  EXPECT_EQ(h.keep, 1);
  EXPECT_EQ(h.flush, 1);
  EXPECT_EQ(h.fetchall, 1);
  EXPECT_EQ(h.norewrite, 1);
  EXPECT_EQ(h.skip, 1);
}

TEST_F(Loader, FileSettingsReplaceCommandLine) {
  cmdline_record.keep = 1;
  cmdline_record.flush = 1;
  cmdline_record.norewrite = 1;
  ASSERT_TRUE(cmdline_record.smtphost.assign("mx"));
  Load r = load("server a nokeep noflush rewrite smtp \"\"\nserver b keep nokeep\n");
  ASSERT_EQ(r.status, ST_OK) << r.diag;
  ASSERT_EQ(r.hosts.size(), 2u);
  EXPECT_EQ(r.hosts[0].keep, 0);
  EXPECT_EQ(r.hosts[0].flush, 0);
  EXPECT_EQ(r.hosts[0].norewrite, 0);
  EXPECT_TRUE(r.hosts[0].smtphost.empty());  // an empty string is a value
  EXPECT_EQ(r.hosts[1].keep, 0);             // the later setting wins
  EXPECT_EQ(r.hosts[1].norewrite, 1);
  EXPECT_EQ(r.hosts[1].smtphost, "mx");
}

// Server options belong to the first record of an entry; the later ones
// carry them too unless the command line named a protocol or port.
TEST_F(Loader, ServerOptionsAndCommandLineProtocol) {
  const char* text = "server alpha proto pop3 port 1110 user ann keep user bob\n";
  Load r = load(text);
  ASSERT_EQ(r.hosts.size(), 2u);
  EXPECT_EQ(r.hosts[0].protocol, P_POP3);
  EXPECT_EQ(r.hosts[1].protocol, P_POP3);
  EXPECT_EQ(r.hosts[1].port, 1110);
  EXPECT_EQ(r.hosts[0].keep, 1);
  EXPECT_EQ(r.hosts[1].keep, 0);
  EXPECT_EQ(r.hosts[1].remotename, "bob");
  EXPECT_EQ(r.hosts[1].servername, "alpha");

  cmdline_record.protocol = P_IMAP;
  cmdline_record.port = 143;
  r = load(text);
  ASSERT_EQ(r.hosts.size(), 2u);
  EXPECT_EQ(r.hosts[0].protocol, P_POP3);
  EXPECT_EQ(r.hosts[0].port, 1110);
  EXPECT_EQ(r.hosts[1].protocol, P_IMAP);
  EXPECT_EQ(r.hosts[1].port, 143);
}

TEST_F(Loader, ProtocolsInFileOrder) {
  Load r = load("server a proto POP3 proto imap keep\nserver b proto AUTO keep\n");
  ASSERT_EQ(r.hosts.size(), 2u);
  EXPECT_EQ(r.hosts[0].protocol, P_IMAP);
  EXPECT_EQ(r.hosts[1].protocol, P_AUTO);
}

// Options before the first user clause hold for every user of the entry;
// a clause's own options override them, and the next entry starts afresh.
TEST_F(Loader, LeadingOptionsApplyToEveryUser) {
  Load r = load("server a keep is local smtp relay user x user y nokeep is yy\nserver b user z\n");
  ASSERT_EQ(r.status, ST_OK) << r.diag;
  ASSERT_EQ(r.hosts.size(), 3u);
  EXPECT_EQ(r.hosts[0].remotename, "x");
  EXPECT_EQ(r.hosts[0].keep, 1);
  EXPECT_EQ(r.hosts[0].localname, "local");
  EXPECT_EQ(r.hosts[0].smtphost, "relay");
  EXPECT_EQ(r.hosts[1].remotename, "y");
  EXPECT_EQ(r.hosts[1].keep, 0);
  EXPECT_EQ(r.hosts[1].localname, "yy");
  EXPECT_EQ(r.hosts[1].smtphost, "relay");
  EXPECT_EQ(r.hosts[2].servername, "b");
  EXPECT_EQ(r.hosts[2].keep, 0);
  EXPECT_TRUE(r.hosts[2].localname.empty());
  EXPECT_TRUE(r.hosts[2].smtphost.empty());
}

TEST_F(Loader, DefaultsEntries) {
  Load r = load("defaults keep\nserver \"defaults\" flush\nserver b user x\n");
  ASSERT_EQ(r.status, ST_OK);
  ASSERT_EQ(r.hosts.size(), 3u);
  EXPECT_EQ(r.hosts[0].servername, "defaults");
  EXPECT_EQ(r.hosts[0].keep, 1);
  EXPECT_EQ(r.hosts[1].servername, "defaults");
  EXPECT_EQ(r.hosts[2].servername, "b");
  EXPECT_EQ(r.hosts[2].keep, 0);  // merging is the run driver's
}

// A port is a decimal number, nothing else: "110x" and "abc" are refused
// at their token (a negative number is the start-up checks' to refuse).
TEST_F(Loader, PortText) {
  struct {
    const char* text;
    int port;
  } cases[] = {
      {"110", 110}, {"-1", -1}, {"+25", 25}, {"\" 42\"", 42},
      {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1},
  };
  for (auto& c : cases) {
    Load r = load(std::string("server a port ") + c.text + " keep");
    ASSERT_EQ(r.status, ST_OK) << c.text << r.diag;
    ASSERT_EQ(r.hosts.size(), 1u);
    EXPECT_EQ(r.hosts[0].port, c.port) << c.text;
  }
  const std::string path = dir.file("rc");
  struct {
    const char* text;
    const char* message;
    const char* shown;
  } refused[] = {
      {"2147483648", "port number out of range", "2147483648"},
      {"-2147483649", "port number out of range", "-2147483649"},
      {"99999999999999999999999", "port number out of range", "99999999999999999999999"},
      {"110x", "port is not a decimal number", "110x"},
      {"abc", "port is not a decimal number", "abc"},
      {"-", "port is not a decimal number", "-"},
      {"\"\"", "port is not a decimal number", "\""},
      {"\"110 \"", "port is not a decimal number", "\"110 "},
      {"0x6e", "port is not a decimal number", "0x6e"},
  };
  for (auto& c : refused) {
    Load r = load(std::string("server a\nport ") + c.text + " keep");
    EXPECT_EQ(r.status, ST_SYNTAX) << c.text;
    EXPECT_EQ(r.diag, path + " line 2: " + c.message + " at " + c.shown + "\n");
    EXPECT_TRUE(r.hosts.empty());
  }
}

// The settings that only entries naming them use.  The server options
// hold for every user of their entry and end with it; passcmd and uidl are
// user options.
TEST_F(Loader, NewKeywordsReachTheirFields) {
  const std::string digest(64, 'a');
  Load r = load("server a timeout 30 tls cafile /etc/ca.pem fingerprint " + digest +
                "\n  user x passcmd \"/usr/bin/pass show x\" uidl user y\n"
                "server b starttls timeout 0 user z nouidl\n"
                "server c keep\n");
  ASSERT_EQ(r.status, ST_OK) << r.diag;
  ASSERT_EQ(r.hosts.size(), 4u);
  for (int i : {0, 1}) {
    const HostRecord& h = r.hosts[i];
    EXPECT_EQ(h.timeout, 30) << i;
    EXPECT_EQ(h.tls, 1) << i;
    EXPECT_EQ(h.starttls, 0) << i;
    EXPECT_EQ(h.cafile, "/etc/ca.pem") << i;
    EXPECT_EQ(h.fingerprint, digest) << i;
  }
  EXPECT_EQ(r.hosts[0].passcmd, "/usr/bin/pass show x");
  EXPECT_EQ(r.hosts[0].uidl, 1);
  EXPECT_TRUE(r.hosts[1].passcmd.empty());
  EXPECT_EQ(r.hosts[1].uidl, 0);
  EXPECT_EQ(r.hosts[2].timeout, 0);
  EXPECT_EQ(r.hosts[2].starttls, 1);
  EXPECT_EQ(r.hosts[2].tls, 0);
  EXPECT_TRUE(r.hosts[2].cafile.empty());
  EXPECT_EQ(r.hosts[2].uidl, 0);
  const HostRecord& plain = r.hosts[3];
  EXPECT_EQ(plain.timeout, TIMEOUT_UNSET);
  EXPECT_EQ(plain.tls + plain.starttls + plain.uidl, 0);
  EXPECT_TRUE(plain.fingerprint.empty());

  // Leading user options hold for every user clause, as the others do.
  r = load("server a passcmd /bin/pw uidl user x user y\n");
  ASSERT_EQ(r.hosts.size(), 2u);
  EXPECT_EQ(r.hosts[1].passcmd, "/bin/pw");
  EXPECT_EQ(r.hosts[1].uidl, 1);

  // A password and a password command are one setting: a clause's own
  // overrides the leading one of the other kind; a clause that sets both
  // keeps both, for start-up to refuse.
  for (const char* leading : {"passcmd /bin/pw", "pass lead"}) {
    r = load(std::string("server a ") + leading +
             " user x pass own user y passcmd /bin/own user z user w pass p passcmd /bin/c\n");
    ASSERT_EQ(r.status, ST_OK) << r.diag;
    ASSERT_EQ(r.hosts.size(), 4u);
    EXPECT_EQ(r.hosts[0].password, "own") << leading;
    EXPECT_EQ(r.hosts[0].passcmd, "") << leading;
    EXPECT_EQ(r.hosts[1].password, "") << leading;
    EXPECT_EQ(r.hosts[1].passcmd, "/bin/own") << leading;
    EXPECT_EQ(r.hosts[2].password, leading[4] == 'c' ? "" : "lead") << leading;
    EXPECT_EQ(r.hosts[2].passcmd, leading[4] == 'c' ? "/bin/pw" : "") << leading;
    EXPECT_EQ(r.hosts[3].password, "p") << leading;
    EXPECT_EQ(r.hosts[3].passcmd, "/bin/c") << leading;
  }
}

// Files written before the new keywords existed keep their meaning: where
// a value goes, such a word is that value.
TEST_F(Loader, NewKeywordsStillServeAsValues) {
  Load r = load("server timeout proto pop3 user tls pass uidl is passcmd\n"
                "  smtp starttls mda \"/bin/x fingerprint\" remote cafile\n"
                "server b user nouidl pass timeout uidl\n");
  ASSERT_EQ(r.status, ST_OK) << r.diag;
  ASSERT_EQ(r.hosts.size(), 2u);
  const HostRecord& a = r.hosts[0];
  EXPECT_EQ(a.servername, "timeout");
  EXPECT_EQ(a.remotename, "tls");
  EXPECT_EQ(a.password, "uidl");
  EXPECT_EQ(a.localname, "passcmd");
  EXPECT_EQ(a.smtphost, "starttls");
  EXPECT_EQ(a.remotefolder, "cafile");
  EXPECT_EQ(a.tls + a.starttls + a.uidl, 0);
  EXPECT_EQ(a.timeout, TIMEOUT_UNSET);
  EXPECT_TRUE(a.passcmd.empty());
  EXPECT_EQ(r.hosts[1].remotename, "nouidl");
  EXPECT_EQ(r.hosts[1].password, "timeout");
  EXPECT_EQ(r.hosts[1].uidl, 1);  // in a flag's place it is the flag
}

TEST_F(Loader, FingerprintForms) {
  const std::string lower = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  std::string colons;
  for (std::size_t i = 0; i < lower.size(); i += 2) colons += (i ? ":" : "") + lower.substr(i, 2);
  std::string upper = colons;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& text : {lower, colons, upper, "\"" + upper + "\""}) {
    Load r = load("server a tls fingerprint " + text + " keep");
    ASSERT_EQ(r.status, ST_OK) << text << r.diag;
    EXPECT_EQ(r.hosts[0].fingerprint, lower) << text;
  }
  const std::string path = dir.file("rc");
  for (const std::string& text :
       {lower.substr(1), lower + "0", lower.substr(0, 63) + "g", colons.substr(1),
        colons + ":", colons.substr(0, 5) + lower.substr(4), std::string("sha256:") + lower,
        std::string("\"\"")}) {
    Load r = load("server a tls\nfingerprint " + text + " keep");
    EXPECT_EQ(r.status, ST_SYNTAX) << text;
    const std::string shown = text == "\"\"" ? "\"" : text;
    EXPECT_EQ(r.diag, path + " line 2: fingerprint is not 64 hexadecimal digits at " + shown + "\n");
    EXPECT_TRUE(r.hosts.empty());
  }
}

TEST_F(Loader, TimeoutText) {
  for (auto [text, seconds] : {std::pair{"0", 0}, {"2", 2}, {"300", 300}, {"2147483", 2147483}}) {
    Load r = load(std::string("server a timeout ") + text + " keep");
    ASSERT_EQ(r.status, ST_OK) << text << r.diag;
    EXPECT_EQ(r.hosts[0].timeout, seconds);
  }
  const std::string path = dir.file("rc");
  for (const char* text : {"abc", "30s", "-1", "+5", "2147484", "99999999999999999999", "1.5"}) {
    Load r = load(std::string("server a\ntimeout ") + text + " keep");
    EXPECT_EQ(r.status, ST_SYNTAX) << text;
    EXPECT_EQ(r.diag, path + " line 2: timeout is not a number of seconds up to 2147483 at " +
                          text + "\n");
  }
}

// Server options stand before the user options, as proto and port do; a
// passcmd value is kept out of error lines as a password is.
TEST_F(Loader, NewKeywordsInTheWrongPlace) {
  const std::string path = dir.file("rc");
  struct {
    const char* text;
    const char* diag;
  } cases[] = {
      {"server a user x tls", " line 1: parse error at tls"},
      {"server a keep timeout 5", " line 1: parse error at timeout"},
      {"server a user x\ncafile /ca", " line 2: parse error at cafile"},
      {"server a timeout", " line 1: parse error at "},
      {"server a passcmd server", " line 1: parse error at (not shown)"},
      {"server a uidl=yes", " line 1: parse error at uidl=yes"},
  };
  for (auto& c : cases) {
    Load r = load(c.text);
    EXPECT_EQ(r.status, ST_SYNTAX) << c.text;
    EXPECT_EQ(r.diag, path + c.diag + "\n") << c.text;
  }
  Load r = load("server a user x passcmd /" + std::string(PASSCMD_MAX, 'c'));
  EXPECT_EQ(r.diag, path + " line 1: password command longer than 257 characters at (not shown)\n");
}

// A quote that nothing closes is an error at the line where it starts; the
// error line shows no text after the quote, which may be a password.
TEST_F(Loader, UnterminatedQuote) {
  const std::string path = dir.file("rc");
  for (const std::string& text : {std::string("server a user x\n  pass \"s3cret keep\nserver b keep\n"),
                                 std::string("server a user x\n  pass \"s3cret")}) {
    Load r = load(text);
    EXPECT_EQ(r.status, ST_SYNTAX);
    EXPECT_EQ(r.diag, path + " line 2: unterminated quoted string at \"\n");
    EXPECT_TRUE(r.hosts.empty());
  }
  // A string closed lines later is still one string (values may span lines).
  Load r = load("server a user x pass \"two\nlines\" keep\n");
  ASSERT_EQ(r.status, ST_OK) << r.diag;
  EXPECT_EQ(r.hosts[0].password, "two\nlines");
}

// A quote left open by mistake pairs with the opening quote of a later
// value, and the error then stands in text that may hold a password: an
// error line shows no token that follows a closing quote directly and no
// quoted string that spans lines.  Other tokens are shown as ever.
TEST_F(Loader, QuotesPairedOtherThanMeantShowNoText) {
  const std::string path = dir.file("rc");
  struct {
    std::string text;
    const char* error;
  } cases[] = {
      // The password in quotes becomes a word after the swallowing string.
      {"server a user x is \"fred\nserver b user y pass \"s3cret\" keep\n",
       " line 2: parse error at (not shown)"},
      // The swallowing string is itself the token in error.
      {"server a user x keep \"oops\n user y pass s3cret \" keep\n",
       " line 2: parse error at (not shown)"},
      // A value error on a string that spans lines.
      {"server a user x smtp \"h\n pass s3cret " + std::string(130, 'h') + "\"\n",
       " line 2: SMTP host name longer than 128 characters at (not shown)"},
      // On one line the text is shown.
      {"server a user x keep \"plain\"\n", " line 1: parse error at \"plain"},
      {"server a user x keep \"p\" loose\n", " line 1: parse error at \"p"},
  };
  for (const auto& c : cases) {
    Load r = load(c.text);
    EXPECT_EQ(r.status, ST_SYNTAX) << c.text;
    EXPECT_EQ(r.diag, path + c.error + "\n") << c.text;
  }
}

// A value longer than its field is refused at its token, not cut; the
// parse stops there and the records before it stay.
TEST_F(Loader, ValueLongerThanFieldRefused) {
  struct {
    const char* option;  // written before the value; "" for the server name
    std::size_t cap;
    const char* what;
  } fields[] = {
      {"", SERVERNAME_MAX, "server name"},  {"user", USERNAME_MAX, "user name"},
      {"is", USERNAME_MAX, "local name"},   {"remote", FOLDER_MAX, "folder name"},
      {"smtp", SMTPHOST_MAX, "SMTP host name"}, {"mda", MDA_MAX, "MDA command"},
  };
  const std::string path = dir.file("rc");
  for (auto& f : fields) {
    auto entry = [&](const std::string& value) {
      return *f.option ? "server s " + std::string(f.option) + " " + value + " keep"
                       : "server " + value + " keep";
    };
    std::string fits(f.cap, 'v');
    Load ok = load(entry(fits));
    EXPECT_EQ(ok.status, ST_OK) << f.what << ok.diag;
    EXPECT_EQ(ok.hosts.size(), 1u);

    std::string longer(f.cap + 1, 'v');
    Load r = load("server first keep\n" + entry(longer));
    EXPECT_EQ(r.status, ST_SYNTAX) << f.what;
    EXPECT_EQ(r.diag, path + " line 2: " + f.what + " longer than " + std::to_string(f.cap) +
                          " characters at " + longer + "\n");
    ASSERT_EQ(r.hosts.size(), 1u) << f.what;
    EXPECT_EQ(r.hosts[0].servername, "first");
  }
  // A quoted value shows as the error lines show strings: opening quote only.
  Load q = load("server s\nsmtp \"" + std::string(SMTPHOST_MAX + 1, 'q') + "\" keep");
  EXPECT_EQ(q.diag, path + " line 2: SMTP host name longer than 128 characters at \"" +
                        std::string(SMTPHOST_MAX + 1, 'q') + "\n");
}

TEST_F(Loader, LongPasswordRefusedWithoutShowingIt) {
  const std::string secret = "S3cr3t" + std::string(PASSWORD_MAX, 'x');
  Load r = load("server s user u pass " + secret + "\n");
  EXPECT_EQ(r.status, ST_SYNTAX);
  EXPECT_EQ(r.diag, dir.file("rc") + " line 1: password longer than 64 characters at (not shown)\n");
  EXPECT_TRUE(r.hosts.empty());
  Load ok = load("server s user u pass " + std::string(PASSWORD_MAX, 'p') + "\n");
  ASSERT_EQ(ok.hosts.size(), 1u);
  EXPECT_EQ(ok.hosts[0].password.size(), PASSWORD_MAX);
}

TEST_F(Loader, NulByteInValueRefused) {
  Load r = load(std::string("server a\0b keep", 15));
  EXPECT_EQ(r.status, ST_SYNTAX);
  EXPECT_EQ(r.diag, dir.file("rc") + " line 1: NUL byte in server name at a\n");
  EXPECT_TRUE(r.hosts.empty());
}

TEST_F(Loader, SyntaxErrorStopsAtItsLine) {
  Load r = load("server a user x\nserver b keep\nserver c proto pop4 keep\nserver d keep\n");
  EXPECT_EQ(r.status, ST_SYNTAX);
  EXPECT_EQ(r.diag, dir.file("rc") + " line 3: parse error at pop4\n");
  ASSERT_EQ(r.hosts.size(), 2u);
  EXPECT_EQ(r.hosts[1].servername, "b");
}

// Hostile bytes: a huge token, binary data, an unterminated quote.  Each
// ends in a clean result or one error line.
TEST_F(Loader, BadInputEndsCleanly) {
  const std::string huge(10 * 1024 * 1024, 'z');
  Load r = load("server a keep " + huge + "\n");
  EXPECT_EQ(r.status, ST_SYNTAX);
  EXPECT_EQ(r.diag, dir.file("rc") + " line 1: parse error at " + huge + "\n");
  EXPECT_EQ(r.hosts.size(), 1u);

  r = load("server a mda \"" + huge);
  EXPECT_EQ(r.status, ST_SYNTAX);
  EXPECT_EQ(r.diag, dir.file("rc") + " line 1: unterminated quoted string at \"\n");

  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    std::string bytes(1 + rng() % 4096, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    if (round % 2) bytes = "server x " + bytes;
    r = load(bytes);
    EXPECT_TRUE(r.status == ST_OK || r.status == ST_SYNTAX);
    EXPECT_LE(std::count(r.diag.begin(), r.diag.end(), '\n'), 1 + std::count(bytes.begin(), bytes.end(), '\n'));
  }
}

// ---- File checks -------------------------------------------------------------

TEST_F(Loader, MissingFileIsEmptyAndSilent) {
  Load r = rctest::load_file(dir.file("absent"));
  EXPECT_EQ(r.status, ST_OK);
  EXPECT_EQ(r.diag, "");
  EXPECT_TRUE(r.hosts.empty());
}

TEST_F(Loader, ModeCheck) {
  for (mode_t mode : {0600, 0400, 0200, 0}) {
    std::string p = dir.write("rc", "server a keep\n", mode);
    Load r = rctest::load_file(p);
    EXPECT_EQ(r.status, ST_OK) << std::oct << mode;
    EXPECT_EQ(r.hosts.size(), 1u) << std::oct << mode;
  }
  for (mode_t mode : {0640, 0700, 0604, 0610, 04600, 02600, 01600}) {
    std::string p = dir.write("rc", "server a keep\n", mode);
    Load r = rctest::load_file(p);
    EXPECT_EQ(r.status, ST_AUTHFAIL) << std::oct << mode;
    EXPECT_EQ(r.diag, "File " + p + " must have no more than -rw------ permissions.\n");
    EXPECT_TRUE(r.hosts.empty());
  }
}

TEST_F(Loader, OtherFileTypesFailTheModeCheck) {
  std::string d = dir.file("d");
  ASSERT_EQ(mkdir(d.c_str(), 0600), 0);
  std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& p : {d, fifo, std::string("/dev/null")}) {
    Load r = rctest::load_file(p);
    EXPECT_EQ(r.status, ST_AUTHFAIL) << p;
    EXPECT_EQ(r.diag, "File " + p + " must have no more than -rw------ permissions.\n");
  }
}

TEST_F(Loader, SymbolicLinkRefusedEvenToAGoodFile) {
  std::string target = dir.write("real", "server a keep\n");
  std::string link = dir.file("link");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  Load r = rctest::load_file(link);
  EXPECT_EQ(r.status, ST_AUTHFAIL);
  EXPECT_EQ(r.diag, "File " + link + " must not be a symbolic link.\n");
  EXPECT_TRUE(r.hosts.empty());
  rctest::Diag quiet;
  EXPECT_EQ(check_rcfile(link.c_str()), ST_AUTHFAIL);
  EXPECT_EQ(quiet.text(), "File " + link + " must not be a symbolic link.\n");
}

TEST_F(Loader, OwnerCheck) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  std::string p = dir.write("rc", "server a keep\n");
  ASSERT_EQ(chown(p.c_str(), 4321, 4321), 0);
  Load r = rctest::load_file(p);
  EXPECT_EQ(r.status, ST_AUTHFAIL);
  EXPECT_EQ(r.diag, "File " + p + " must be owned by you.\n");
  EXPECT_TRUE(r.hosts.empty());
}

TEST_F(Loader, PathThatCannotBeExamined) {
  std::string file = dir.write("plain", "x");
  std::string p = file + "/rc";
  Load r = rctest::load_file(p);
  EXPECT_EQ(r.status, ST_IOERR);
  EXPECT_EQ(r.diag, p + ": Not a directory\n");
}

}  // namespace
