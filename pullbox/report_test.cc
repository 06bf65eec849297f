/*
 * Checks the text that report_host_options prints, mostly as whole reports. A test starts from
 * plain_host, changes the fields it is about, and gets the output through report, which sets the
 * verbosity and captures standard output. Expected texts are put together from shared pieces such
 * as kFlagsOff, so a changed wording needs changing in few places. A record with an mda must pass
 * through expand_mda before it is reported, because the report reads the expanded form.
 */
#include "report.h"

#include <gtest/gtest.h>

#include <string>

#include "run.h"

namespace {

// Sets only the names; everything else keeps its HostRecord default, which the expected texts rely
// on: protocol auto, no port, flags off. The checks are EXPECT because ASSERT cannot be used in a
// function that returns a value.
HostRecord plain_host() {
  HostRecord r;
  EXPECT_TRUE(r.servername.assign("mail.example"));
  EXPECT_TRUE(r.localname.assign("fred"));
  EXPECT_TRUE(r.remotename.assign("fred"));
  EXPECT_TRUE(r.smtphost.assign("localhost"));
  return r;
}

// The verbosity is global, so it has to be set before the call and goes back to V_NORMAL
// afterwards, whatever it was before; otherwise one test's level would leak into the next.
std::string report(const HostRecord& r, int level) {
  verbosity = level;
  testing::internal::CaptureStdout();
  report_host_options(r);
  std::string out = testing::internal::GetCapturedStdout();
  verbosity = V_NORMAL;
  return out;
}

// The flag lines for a record whose four flags are all zero. They stand together between the
// protocol part and the delivery line.
const char kFlagsOff[] =
    "  Fetched messages will not be kept on the server (--keep off).\n"
    "  Only new messages will be retrieved (--all off).\n"
    "  Old messages will not be flushed before message retrieval (--flush off).\n"
    "  Rewrite of server-local addresses is enabled (--norewrite off)\n";

// V_SILENT must give the same text as V_NORMAL. V_VERBOSE adds the line about being queried and
// the note on the default port.
TEST(Report, PlainHostAtEachVerbosity) {
  HostRecord r = plain_host();
  std::string normal = std::string("Options for fred retrieving from mail.example:\n") +
                       "  Username = 'fred'\n"
                       "  Password will be prompted for.\n"
                       "  Protocol is auto\n" +
                       kFlagsOff + "  Messages will be SMTP-forwarded to 'localhost'\n";
  EXPECT_EQ(report(r, V_NORMAL), normal);
  EXPECT_EQ(report(r, V_SILENT), normal);
  EXPECT_EQ(report(r, V_VERBOSE),
            std::string("Options for fred retrieving from mail.example:\n") +
                "  This host will be queried when no host is specified.\n"
                "  Username = 'fred'\n"
                "  Password will be prompted for.\n"
                "  Protocol is auto (using default port)\n" +
                kFlagsOff + "  Messages will be SMTP-forwarded to 'localhost'\n");
}

TEST(Report, FlagsOnSkipPortAndMda) {
  HostRecord r = plain_host();
  // Turns on every flag that kFlagsOff shows as off, plus skip, so the other branch of each
  // conditional is printed.
  r.keep = r.fetchall = r.flush = r.norewrite = r.skip = 1;
  r.protocol = P_POP3;
  r.port = 110;
  ASSERT_TRUE(r.mda.assign("/usr/bin/deliver -d %s"));
  // Expansion has to follow the assignment of mda. It fills in the user for %s and splits the
  // words, so the report shows the full path once and then deliver, without its directory, as the
  // first argument.
  ASSERT_EQ(expand_mda(r), MdaExpand::ok);
  ASSERT_TRUE(r.password.assign("pw"));
  const std::string body =
      "  Protocol is POP3 (using port 110)\n"
      "  Fetched messages will be kept on the server (--keep on).\n"
      "  All messages will be retrieved (--all on).\n"
      "  Old messages will be flushed before message retrieval (--flush on).\n"
      "  Rewrite of server-local addresses is disabled (--norewrite on)\n"
      "  Messages will be delivered with /usr/bin/deliver, args: deliver -d fred\n";
  // The password is set, so below verbose the report has neither a prompt line nor a masked one.
  for (int level : {V_SILENT, V_NORMAL}) {
    EXPECT_EQ(report(r, level), "Options for fred retrieving from mail.example:\n"
                                "  This host will not be queried when no host is specified.\n"
                                "  Username = 'fred'\n" +
                                    body)
        << level;
  }
  EXPECT_EQ(report(r, V_VERBOSE), "Options for fred retrieving from mail.example:\n"
                                  "  This host will not be queried when no host is specified.\n"
                                  "  Username = 'fred'\n"
                                  "  Password = '********'\n" +
                                      body);
}

// The secrets are both shorter and longer than the eight stars of the mask, so a mask that
// followed the length would fail the exact line.
TEST(Report, SecretsAreMaskedWhateverTheirLength) {
  struct {
    int protocol;
    const char* line;
  } cases[] = {
      {P_APOP, "  APOP secret = '********'\n"},
      {P_RPOP, "  RPOP secret = '********'\n"},
      {P_IMAP, "  Password = '********'\n"},
      {P_AUTO, "  Password = '********'\n"},
  };
  for (const char* secret : {"Zq9", "hunter2", "QqQqQqQqQqQqQqQqQqQqQqQqQqQqQqQqQqQqQqQq"}) {
    for (const auto& c : cases) {
      HostRecord r = plain_host();
      r.protocol = c.protocol;
      ASSERT_TRUE(r.password.assign(secret));
      std::string out = report(r, V_VERBOSE);
      EXPECT_NE(out.find(c.line), std::string::npos) << out;
      EXPECT_EQ(out.find(secret), std::string::npos) << out;
      // These look for the label words, not the secret's value: below verbose the whole line must
      // be absent.
      EXPECT_EQ(report(r, V_NORMAL).find("secret"), std::string::npos);
      EXPECT_EQ(report(r, V_NORMAL).find("Password"), std::string::npos);
    }
  }
}

// Each new setting gives its line only where an entry names it; the
// password command shows as set, never with its text.
TEST(Report, NewSettingsLines) {
  const std::string head = "Options for fred retrieving from mail.example:\n  Username = 'fred'\n";
  const std::string smtp = "  Messages will be SMTP-forwarded to 'localhost'\n";
  // The lambdas in the table convert to plain function pointers and so cannot capture this digest;
  // they build the same 64 characters themselves.
  const std::string digest(64, 'c');
  // Each case names the password line and what is added at two places: after the protocol line for
  // time-out and TLS, and after the flags for uidl. An empty string means that nothing is added
  // there.
  struct {
    const char* name;
    void (*set)(HostRecord&);
    std::string password_line, extra_after_protocol, extra_after_flags;
  } cases[] = {
      {"timeout", [](HostRecord& r) { r.timeout = 2; }, "  Password will be prompted for.\n",
       "  Server and SMTP connections time out after 2 seconds (timeout 2).\n", ""},
      {"no_timeout", [](HostRecord& r) { r.timeout = 0; }, "  Password will be prompted for.\n",
       "  Server and SMTP connections never time out (timeout 0).\n", ""},
      {"tls", [](HostRecord& r) { r.tls = 1; }, "  Password will be prompted for.\n",
       "  TLS from the first byte (tls), certificates verified against the system's CAs.\n", ""},
      {"starttls_cafile",
       [](HostRecord& r) { r.starttls = 1; (void)r.cafile.assign("/etc/ca.pem"); },
       "  Password will be prompted for.\n",
       "  TLS started before the login (starttls), certificates verified against the CAs in "
       "/etc/ca.pem.\n",
       ""},
      {"fingerprint",
       [](HostRecord& r) { r.tls = 1; (void)r.fingerprint.assign(std::string(64, 'c')); },
       "  Password will be prompted for.\n",
       "  TLS from the first byte (tls), accepting only the certificate with SHA-256 fingerprint " +
           digest + ".\n",
       ""},
      // With a fingerprint the digest alone decides, a cafile or not.
      {"fingerprint_cafile",
       [](HostRecord& r) {
         r.tls = 1;
         (void)r.fingerprint.assign(std::string(64, 'c'));
         (void)r.cafile.assign("/etc/ca.pem");
       },
       "  Password will be prompted for.\n",
       "  TLS from the first byte (tls), accepting only the certificate with SHA-256 fingerprint " +
           digest + ".\n",
       ""},
      {"uidl", [](HostRecord& r) { r.uidl = 1; }, "  Password will be prompted for.\n", "",
       "  Delivered messages are recorded by their unique IDs (uidl).\n"},
      {"passcmd", [](HostRecord& r) { (void)r.passcmd.assign("/usr/bin/pw Secr3tName"); },
       "  Password will be read from a command (passcmd).\n", "", ""},
  };
  for (const auto& c : cases) {
    HostRecord r = plain_host();
    c.set(r);
    for (int level : {V_SILENT, V_NORMAL}) {
      EXPECT_EQ(report(r, level), head + c.password_line + "  Protocol is auto\n" +
                                      c.extra_after_protocol + kFlagsOff + c.extra_after_flags +
                                      smtp)
          << c.name;
    }
    // Verbose prints the most, so the text of the command is searched for there as well; the exact
    // comparison above covers the two lower levels.
    EXPECT_EQ(report(r, V_VERBOSE).find("Secr3tName"), std::string::npos);
  }
}

// Each single space separates words, so " x  y" becomes an empty word, x, an empty word and y. The
// empty first word leaves the path blank, and since every argument is printed after one space, two
// spaces appear before x and before y.
TEST(Report, MdaWithEmptyWords) {
  HostRecord r = plain_host();
  ASSERT_TRUE(r.mda.assign(" x  y"));
  ASSERT_EQ(expand_mda(r), MdaExpand::ok);
  std::string out = report(r, V_NORMAL);
  EXPECT_NE(out.find("  Messages will be delivered with , args:  x  y\n"), std::string::npos)
      << out;
}

}  // namespace
