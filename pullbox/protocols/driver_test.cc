/*
 * Checks the command sender and the early failures of a conversation through exact wire bytes,
 * trace text and status codes. The sender tests write to a TestPeer's client end and compare what
 * its other end received. The active row, the tag counter and the verbosity outlive a test, so
 * each sender test calls begin_conversation before it sends. The conversation tests use no peer
 * and must fail before any dialogue starts.
 */
#include "protocols/driver.h"

#include <gtest/gtest.h>

#include <string>

#include "protocols/test_peer.h"
#include "run.h"

namespace {

// Sets the global verbosity for one scope. The old value is put back on every way out, so later
// tests don't inherit the trace.
struct Verbosity {
  // Initialised before the constructor's body runs, so it holds the value from before the change.
  int saved = verbosity;
  explicit Verbosity(int v) { verbosity = v; }
  ~Verbosity() { verbosity = saved; }
};

TEST(CommandSender, TagsRestartInEveryConversation) {
  TestPeer peer;
  for (int round = 0; round < 2; ++round) {
    begin_conversation(imap_methods);
    EXPECT_STREQ(current_tag(), "");
    send_command(peer.client, "CAPABILITY");
    EXPECT_STREQ(current_tag(), "a0001");
    send_command(peer.client, "SELECT %s", "INBOX");
    EXPECT_STREQ(current_tag(), "a0002");
  }
  EXPECT_EQ(peer.sent(), "a0001 CAPABILITY\r\na0002 SELECT INBOX\r\n"
                         "a0001 CAPABILITY\r\na0002 SELECT INBOX\r\n");
  begin_conversation(pop3_methods);
  send_command(peer.client, "STAT");
  EXPECT_STREQ(current_tag(), "");
  // Only STAT is expected because the earlier sent() call already took the IMAP commands.
  EXPECT_EQ(peer.sent(), "STAT\r\n");
}

TEST(CommandSender, TagsStayFiveCharactersPastTheTenThousandth) {
  TestPeer peer;
  begin_conversation(imap_methods);
  for (int i = 0; i < 10001; ++i) {
    send_command(peer.client, "NOOP");
    if (i % 20 == 0) peer.sent();  // keep the socket buffer from filling
  }
  // The 10001st command carries a0001 again: the number wraps instead of growing to a10001.
  EXPECT_STREQ(current_tag(), "a0001");
}

TEST(CommandSender, TraceEchoesCommandsAndMasksSecrets) {
  Verbosity v(V_VERBOSE);
  TestPeer peer;
  begin_conversation(pop3_methods);
  // The reply must be waiting before the exchange, which reads it in this same thread.
  peer.feed("+OK\r\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(exchange_secret_command(peer.client, "PASS hunter2", "PASS ********"), ST_OK);
  send_command(peer.client, "RETR %d", 3);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "> PASS ********\n+OK\n> RETR 3\n");
  EXPECT_EQ(peer.sent(), "PASS hunter2\r\nRETR 3\r\n");
}

TEST(CommandSender, RefusesLineBreaksAndOverlongCommands) {
  TestPeer peer;
  begin_conversation(pop3_methods);
  testing::internal::CaptureStderr();
  // No reply is fed, so the refusal has to come back before anything is read.
  EXPECT_EQ(exchange_secret_command(peer.client, "PASS a\r\nDELE 1", "PASS ********"), ST_SYNTAX);
  EXPECT_EQ(send_command(peer.client, "USER %s", std::string(600, 'u').c_str()), ST_SYNTAX);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("line break"), std::string::npos);
  EXPECT_NE(err.find("too long"), std::string::npos);
  EXPECT_EQ(peer.sent(), "");
}

TEST(CommandSender, ALineOf515CharactersIsSent) {
  TestPeer peer;
  begin_conversation(pop3_methods);
  // "USER " is 5 characters, and 5 + 510 = 515; the line end is not counted.
  std::string user(510, 'u');
  EXPECT_EQ(send_command(peer.client, "USER %s", user.c_str()), ST_OK);
  begin_conversation(imap_methods);
  // "a0001 SELECT " takes 13 characters, and 13 + 502 = 515, so the extra "f" below makes 516 and
  // is refused.
  std::string folder(502, 'f');
  EXPECT_EQ(send_command(peer.client, "SELECT %s", folder.c_str()), ST_OK);  // a0001 too
  testing::internal::CaptureStderr();
  EXPECT_EQ(send_command(peer.client, "SELECT %sf", folder.c_str()), ST_SYNTAX);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(peer.sent(), "USER " + user + "\r\na0001 SELECT " + folder + "\r\n");
}

TEST(Conversation, OptionsThatTheProtocolCannotServe) {
  struct Case {
    const ProtocolMethods* row;
    int flush, fetchall;
    const char* folder;
    const char* message;
  } cases[] = {
      {&pop2_methods, 1, 0, "", "Option --flush is not supported with POP2\n"},
      {&pop2_methods, 0, 1, "", "Option --all is not supported with POP2\n"},
      {&pop3_methods, 0, 0, "archive", "Option --remote is not supported with POP3\n"},
  };
  for (const auto& c : cases) {
    HostRecord host;
    (void)host.servername.assign("127.0.0.1");
    host.port = 1;  // nothing listens there: a connection attempt would fail
    host.flush = c.flush;
    host.fetchall = c.fetchall;
    (void)host.remotefolder.assign(c.folder);
    testing::internal::CaptureStderr();
    int st = c.row == &pop3_methods ? query_pop3(host) : run_conversation(host, *c.row);
    // ST_SYNTAX rather than ST_SOCKET shows that the options are checked before connecting.
    EXPECT_EQ(st, ST_SYNTAX);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
  }
}

TEST(Conversation, ConnectFailure) {
  HostRecord host;
  (void)host.servername.assign("127.0.0.1");
  // Must not be 0, which would select the protocol's default port.
  host.port = 1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(query_imap(host), ST_SOCKET);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "pullbox, connecting to host 127.0.0.1 port 1: Connection refused\n");
}

}  // namespace
