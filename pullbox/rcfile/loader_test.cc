// Loading real run-control files: the records they give, how they combine
// with the command line, the values refused, and the file checks.
#include "rcfile/loader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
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

TEST_F(Loader, PortText) {
  struct {
    const char* text;
    int port;
  } cases[] = {
      {"110", 110},  {"110x", 110}, {"abc", 0}, {"-1", -1}, {"+25", 25},
      {"\" 42\"", 42}, {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1},
  };
  for (auto& c : cases) {
    Load r = load(std::string("server a port ") + c.text + " keep");
    ASSERT_EQ(r.status, ST_OK) << c.text << r.diag;
    ASSERT_EQ(r.hosts.size(), 1u);
    EXPECT_EQ(r.hosts[0].port, c.port) << c.text;
  }
  for (const char* text : {"2147483648", "-2147483649", "99999999999999999999999"}) {
    std::string path = dir.file("rc");
    Load r = load(std::string("server a\nport ") + text + " keep");
    EXPECT_EQ(r.status, ST_SYNTAX);
    EXPECT_EQ(r.diag, path + " line 2: port number out of range at " + text + "\n");
    EXPECT_TRUE(r.hosts.empty());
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
  EXPECT_EQ(r.diag.rfind(dir.file("rc") + " line 1: MDA command longer than 257 characters at \"zzz", 0), 0u);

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
