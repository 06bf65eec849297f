#include "delivery/smtp.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "delivery/delivery_test_util.h"
#include "run.h"

using delivery_test::read_all;
using delivery_test::write_all;

namespace {

// A socket pair: the client end for the code under test, the peer end for
// the test's SMTP server.
struct Peer : ::testing::Test {
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
    saved = verbosity;
    verbosity = V_SILENT;
    std::signal(SIGPIPE, SIG_IGN);
  }
  void TearDown() override {
    verbosity = saved;
    if (fd[0] >= 0) close(fd[0]);
    if (fd[1] >= 0) close(fd[1]);
  }
  // What the client sent so far (the client end is shut for writing).
  std::string sent() {
    shutdown(fd[0], SHUT_WR);
    return read_all(fd[1]);
  }
  int fd[2] = {-1, -1};
  int saved = V_NORMAL;
};

using SmtpReply = Peer;

TEST_F(SmtpReply, ReadWholeInPiecesAndMultiLine) {
  // The first reply arrives in four pieces, a multi-line one follows in
  // one piece together with the next reply.
  std::thread server([&] {
    const char* pieces[] = {"2", "20 mx ready", "\r", "\n250-mx\r\n250-SIZE 100\r\n250 HELP\r\n354 go\r\n"};
    for (const char* p : pieces) {
      write_all(fd[1], p);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  });
  char area[SMTP_REPLY_MAX + 1];
  EXPECT_EQ(smtp_get_reply(fd[0], area), SMTP_POSITIVE);
  EXPECT_STREQ(area, "220 mx ready\r\n");
  EXPECT_EQ(smtp_get_reply(fd[0], area), SMTP_POSITIVE);
  EXPECT_STREQ(area, "250-mx\r\n250-SIZE 100\r\n250 HELP\r\n");
  EXPECT_EQ(smtp_get_reply(fd[0], area), SMTP_POSITIVE);
  EXPECT_STREQ(area, "354 go\r\n");
  server.join();
}

TEST_F(SmtpReply, Judgement) {
  struct Case {
    const char* reply;
    int judged;
  } cases[] = {
      {"220 hi\r\n", SMTP_POSITIVE}, {"354 go\r\n", SMTP_POSITIVE}, {"100\n", SMTP_POSITIVE},
      {"451 later\r\n", SMTP_NEGATIVE}, {"550-a\r\n550 b\r\n", SMTP_NEGATIVE},
      {"hello\r\n", SMTP_NEGATIVE}, {"25-\r\n", SMTP_POSITIVE},  // not a three-digit code and "-"
  };
  for (const Case& c : cases) write_all(fd[1], c.reply);
  for (const Case& c : cases) EXPECT_EQ(smtp_get_reply(fd[0], nullptr), c.judged) << c.reply;
}

TEST_F(SmtpReply, LongReplyIsCutInTheAreaButReadWhole) {
  std::string reply = "250 " + std::string(196, 'x') + "\r\n";
  write_all(fd[1], reply + "251 next\r\n");
  char area[SMTP_REPLY_MAX + 1];
  EXPECT_EQ(smtp_get_reply(fd[0], area), SMTP_POSITIVE);
  EXPECT_EQ(std::string(area), reply.substr(0, SMTP_REPLY_MAX));
  EXPECT_EQ(smtp_get_reply(fd[0], area), SMTP_POSITIVE);
  EXPECT_STREQ(area, "251 next\r\n");
}

TEST_F(SmtpReply, EndedConnectionFails) {
  write_all(fd[1], "250-first line only\r\n");
  close(fd[1]);
  fd[1] = -1;
  EXPECT_EQ(smtp_get_reply(fd[0], nullptr), SMTP_FAILED);
  EXPECT_EQ(smtp_get_reply(fd[0], nullptr), SMTP_FAILED);
}

TEST_F(SmtpReply, WorksOnAPipeToo) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  write_all(p[1], "250-a\r\n250 b\r\n221 bye\r\n");
  close(p[1]);
  EXPECT_EQ(smtp_get_reply(p[0], nullptr), SMTP_POSITIVE);
  char area[SMTP_REPLY_MAX + 1];
  EXPECT_EQ(smtp_get_reply(p[0], area), SMTP_POSITIVE);
  EXPECT_STREQ(area, "221 bye\r\n");
  close(p[0]);
}

TEST_F(SmtpReply, NegativeReplyIsFollowedByReset) {
  write_all(fd[1], "451 later\r\n250 reset\r\n");
  EXPECT_EQ(smtp_expect_ok(fd[0], nullptr), SMTP_NEGATIVE);
  write_all(fd[1], "451 later\r\n500 no\r\n");
  EXPECT_EQ(smtp_expect_ok(fd[0], nullptr), SMTP_FAILED);
  write_all(fd[1], "554 no\r\n");  // and then nothing
  shutdown(fd[1], SHUT_WR);
  EXPECT_EQ(smtp_expect_ok(fd[0], nullptr), SMTP_FAILED);
  EXPECT_EQ(sent(), "RSET\r\nRSET\r\nRSET\r\n");
}

using SmtpCommands = Peer;

TEST_F(SmtpCommands, SendsAndTraces) {
  HostRecord host;
  (void)host.servername.assign("pop.example");
  write_all(fd[1], "250-a\r\n250 a2\r\n250 b\r\n250 c\r\n354 d\r\n250 e\r\n221 f\r\n");
  verbosity = V_VERBOSE;
  testing::internal::CaptureStderr();
  EXPECT_EQ(smtp_greet(fd[0], host), SMTP_POSITIVE);
  EXPECT_EQ(smtp_sender(fd[0], "joe@x"), SMTP_POSITIVE);
  EXPECT_EQ(smtp_recipient(fd[0], "fred"), SMTP_POSITIVE);
  EXPECT_EQ(smtp_begin_data(fd[0]), SMTP_POSITIVE);
  EXPECT_EQ(smtp_end_data(fd[0]), SMTP_POSITIVE);
  EXPECT_EQ(smtp_quit(fd[0]), SMTP_POSITIVE);
  std::string trace = testing::internal::GetCapturedStderr();
  EXPECT_EQ(sent(),
            "HELO pop.example\r\nMAIL FROM:<joe@x>\r\nRCPT TO:<fred>\r\nDATA\r\n.\r\nQUIT\r\n");
  EXPECT_EQ(trace,
            "SMTP> HELO pop.example\nSMTP< 250-a\r\n250 a2\r\n"  // one reply, as it came
            "SMTP> MAIL FROM:<joe@x>\nSMTP< 250 b\r\n"
            "SMTP> RCPT TO:<fred>\nSMTP< 250 c\r\n"
            "SMTP> DATA\nSMTP< 354 d\r\n"
            "SMTP> (EOM)\nSMTP< 250 e\r\n"
            "SMTP> QUIT\nSMTP< 221 f\r\n");
}

TEST_F(SmtpCommands, WriteToAClosedConnectionFails) {
  close(fd[1]);
  fd[1] = -1;
  EXPECT_EQ(smtp_sender(fd[0], "joe@x"), SMTP_FAILED);
}

}  // namespace
