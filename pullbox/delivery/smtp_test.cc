#include "delivery/smtp.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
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
    const char* pieces[] = {"2", "20 mx ready", "\r", "\n250-mx\r\n250-SIZE 100\r\n250 HELP\r\n251 go\r\n"};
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
  EXPECT_STREQ(area, "251 go\r\n");
  server.join();
}

TEST_F(SmtpReply, Judgement) {
  struct Case {
    const char* reply;
    int judged;
  } cases[] = {
      // Only a 2xx reply is positive here (DATA, which wants 3xx, aside).
      {"220 hi\r\n", SMTP_POSITIVE}, {"250\r\n", SMTP_POSITIVE}, {"250 bare lf\n", SMTP_POSITIVE},
      {"250-a\r\n250 b\r\n", SMTP_POSITIVE}, {"354 go\r\n", SMTP_NEGATIVE},
      {"199 hmm\r\n", SMTP_NEGATIVE}, {"451 later\r\n", SMTP_NEGATIVE},
      {"550-a\r\n550 b\r\n", SMTP_NEGATIVE}, {"hello\r\n", SMTP_NEGATIVE}, {"2\r\n", SMTP_NEGATIVE},
      {"25-\r\n", SMTP_NEGATIVE}, {"2500 x\r\n", SMTP_NEGATIVE},
      {"250-a\r\n550 b\r\n", SMTP_NEGATIVE},  // a reply's lines share one code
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

TEST_F(SmtpReply, EndlessRepliesAreCutOffAtTheBound) {
  // One endless line, and endless continuation lines: a failure once past
  // the bound, not a read of everything the server sends.
  for (const char* unit : {"x", "250-more\r\n"}) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    pid_t child = fork();
    if (child == 0) {
      close(sv[0]);
      if (write(sv[1], "250-", 4) != 4) _exit(0);
      std::string chunk;
      while (chunk.size() < 65536) chunk += unit;
      for (;;)
        if (write(sv[1], chunk.data(), chunk.size()) <= 0) _exit(0);
    }
    close(sv[1]);
    EXPECT_EQ(smtp_expect_ok(sv[0], nullptr), SMTP_FAILED);
    EXPECT_NE(std::string(smtp_last_reply()).find("longer than"), std::string::npos)
        << smtp_last_reply();
    close(sv[0]);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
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

using delivery_test::SmtpPeer;
using Replies = std::vector<std::string>;

struct SmtpCommands : ::testing::Test {
  void SetUp() override {
    saved = verbosity;
    verbosity = V_SILENT;
    std::signal(SIGPIPE, SIG_IGN);
  }
  void TearDown() override { verbosity = saved; }
  int saved = V_NORMAL;
};

TEST_F(SmtpCommands, SendsAndTraces) {
  HostRecord host;
  (void)host.servername.assign("pop.example");
  SmtpPeer peer({"250-a\r\n250 a2\r\n", "250 b\r\n", "250 c\r\n", "354 d\r\n", "250 e\x1b]0;x\a\r\n",
                 "221 f\r\n"});
  verbosity = V_VERBOSE;
  testing::internal::CaptureStderr();
  EXPECT_EQ(smtp_greet(peer.client(), host), SMTP_POSITIVE);
  EXPECT_EQ(smtp_sender(peer.client(), "joe@x"), SMTP_POSITIVE);
  EXPECT_EQ(smtp_recipient(peer.client(), "fred@localhost"), SMTP_POSITIVE);
  EXPECT_EQ(smtp_begin_data(peer.client()), SMTP_POSITIVE);
  EXPECT_TRUE(smtp_data_open());
  EXPECT_EQ(smtp_end_data(peer.client()), SMTP_POSITIVE);
  EXPECT_FALSE(smtp_data_open());
  EXPECT_EQ(smtp_quit(peer.client()), SMTP_POSITIVE);
  std::string trace = testing::internal::GetCapturedStderr();
  EXPECT_EQ(peer.transcript(), "HELO pop.example\r\nMAIL FROM:<joe@x>\r\nRCPT TO:<fred@localhost>\r\n"
                               "DATA\r\n.\r\nQUIT\r\n");
  EXPECT_EQ(trace,
            "SMTP> HELO pop.example\nSMTP< 250-a\r\n250 a2\r\n"  // one reply, as it came
            "SMTP> MAIL FROM:<joe@x>\nSMTP< 250 b\r\n"
            "SMTP> RCPT TO:<fred@localhost>\nSMTP< 250 c\r\n"
            "SMTP> DATA\nSMTP< 354 d\r\n"
            "SMTP> (EOM)\nSMTP< 250 e?]0;x?\r\n"  // no control sequence reaches the terminal
            "SMTP> QUIT\nSMTP< 221 f\r\n");
}

TEST_F(SmtpCommands, EachCommandWantsItsOwnClassOfReply) {
  // Every wrong code for every command is a refusal (RSET follows, and is
  // accepted here); only a 5xx one counts as a refusal for good.
  HostRecord host;
  (void)host.servername.assign("pop.example");
  using Command = int (*)(int, const HostRecord&);
  struct Step {
    const char* name;
    Command run;
  } steps[] = {
      {"HELO", [](int fd, const HostRecord& h) { return smtp_greet(fd, h); }},
      {"MAIL", [](int fd, const HostRecord&) { return smtp_sender(fd, "a@b"); }},
      {"RCPT", [](int fd, const HostRecord&) { return smtp_recipient(fd, "c@d"); }},
      {"DATA", [](int fd, const HostRecord&) { return smtp_begin_data(fd); }},
      {"EOM", [](int fd, const HostRecord&) { return smtp_end_data(fd); }},
  };
  const char* wrong[] = {"354 more please", "199 hmm", "2", "hello", "451 later", "550 no"};
  for (const Step& step : steps) {
    bool data = std::string(step.name) == "DATA";
    for (const char* reply : wrong) {
      if (data && reply[0] == '3') continue;
      SmtpPeer peer({std::string(reply) + "\r\n", "250 reset\r\n"});
      EXPECT_EQ(step.run(peer.client(), host), SMTP_NEGATIVE) << step.name << " " << reply;
      EXPECT_STREQ(smtp_last_reply(), reply) << step.name;
      EXPECT_EQ(smtp_refused_permanently(), reply[0] == '5') << step.name << " " << reply;
      EXPECT_NE(peer.transcript().find("\r\nRSET\r\n"), std::string::npos) << step.name;
    }
    SmtpPeer peer({data ? "250 ok\r\n" : "354 go\r\n", "250 reset\r\n"});
    EXPECT_EQ(step.run(peer.client(), host), SMTP_NEGATIVE) << step.name;
  }
  // A refused RSET, or none at all, is no clean refusal.
  SmtpPeer refused({"550 no\r\n", "500 what\r\n"});
  EXPECT_EQ(smtp_sender(refused.client(), "a@b"), SMTP_FAILED);
  EXPECT_FALSE(smtp_refused_permanently());
  SmtpPeer silent({"550 no\r\n"});
  EXPECT_EQ(smtp_sender(silent.client(), "a@b"), SMTP_FAILED);
  EXPECT_FALSE(smtp_refused_permanently());
}

TEST_F(SmtpCommands, OneReplyTooManyStopsTheDialogue) {
  // The extra reply is never taken for the answer to the next command;
  // that command is not even sent.
  SmtpPeer peer({"250 ok\r\n250 extra\r\n", "250 ok\r\n"});
  EXPECT_EQ(smtp_sender(peer.client(), "a@b"), SMTP_POSITIVE);
  EXPECT_EQ(smtp_recipient(peer.client(), "c@d"), SMTP_FAILED);
  EXPECT_EQ(std::string(smtp_last_reply()), "a reply before its command: 250 extra");
  EXPECT_EQ(peer.transcript(), "MAIL FROM:<a@b>\r\n");

  // An extra reply to DATA: the end of the data is not sent, the data stays
  // open (the connection is then dropped, not ended with QUIT).
  SmtpPeer data({"354 go\r\n250 queued\r\n", "250 ok\r\n"});
  EXPECT_EQ(smtp_begin_data(data.client()), SMTP_POSITIVE);
  EXPECT_EQ(smtp_end_data(data.client()), SMTP_FAILED);
  EXPECT_TRUE(smtp_data_open());
  EXPECT_EQ(data.transcript(), "DATA\r\n");

  // Two answers to the end of the data: the message does not count as taken.
  SmtpPeer twice({"250 queued\r\n550 rejected after all\r\n"});
  EXPECT_EQ(smtp_end_data(twice.client()), SMTP_FAILED);
  EXPECT_EQ(std::string(smtp_last_reply()),
            "more than one reply to the end of the data: 550 rejected after all");
}

TEST_F(SmtpCommands, WriteToAClosedConnectionFails) {
  int fd[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
  close(fd[1]);
  EXPECT_EQ(smtp_sender(fd[0], "joe@x"), SMTP_FAILED);
  close(fd[0]);
}

}  // namespace
