#include "report.h"

#include <gtest/gtest.h>

#include <string>

#include "run.h"

namespace {

HostRecord plain_host() {
  HostRecord r;
  EXPECT_TRUE(r.servername.assign("mail.example"));
  EXPECT_TRUE(r.localname.assign("fred"));
  EXPECT_TRUE(r.remotename.assign("fred"));
  EXPECT_TRUE(r.smtphost.assign("localhost"));
  return r;
}

std::string report(const HostRecord& r, int level) {
  verbosity = level;
  testing::internal::CaptureStdout();
  report_host_options(r);
  std::string out = testing::internal::GetCapturedStdout();
  verbosity = V_NORMAL;
  return out;
}

const char kFlagsOff[] =
    "  Fetched messages will not be kept on the server (--keep off).\n"
    "  Only new messages will be retrieved (--all off).\n"
    "  Old messages will not be flushed before message retrieval (--flush off).\n"
    "  Rewrite of server-local addresses is enabled (--norewrite off)\n";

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
  r.keep = r.fetchall = r.flush = r.norewrite = r.skip = 1;
  r.protocol = P_POP3;
  r.port = 110;
  ASSERT_TRUE(r.mda.assign("/usr/bin/deliver -d %s"));
  ASSERT_EQ(expand_mda(r), MdaExpand::ok);
  ASSERT_TRUE(r.password.assign("pw"));
  const std::string body =
      "  Protocol is POP3 (using port 110)\n"
      "  Fetched messages will be kept on the server (--keep on).\n"
      "  All messages will be retrieved (--all on).\n"
      "  Old messages will be flushed before message retrieval (--flush on).\n"
      "  Rewrite of server-local addresses is disabled (--norewrite on)\n"
      "  Messages will be delivered with /usr/bin/deliver, args: deliver -d fred\n";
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
      EXPECT_EQ(report(r, V_NORMAL).find("secret"), std::string::npos);
      EXPECT_EQ(report(r, V_NORMAL).find("Password"), std::string::npos);
    }
  }
}

TEST(Report, MdaWithEmptyWords) {
  HostRecord r = plain_host();
  ASSERT_TRUE(r.mda.assign(" x  y"));
  ASSERT_EQ(expand_mda(r), MdaExpand::ok);
  std::string out = report(r, V_NORMAL);
  EXPECT_NE(out.find("  Messages will be delivered with , args:  x  y\n"), std::string::npos)
      << out;
}

}  // namespace
