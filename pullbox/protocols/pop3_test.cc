/*
 * Drives the POP3 reply reader, login and message count over a socketpair whose server end the
 * test holds. Test and client run in one thread, so the replies are fed before each call, and
 * hanging up turns a missing reply into an end of stream instead of a wait. The commands the
 * client wrote are then read back and compared byte for byte. begin_conversation is given the POP3
 * row before the first exchange of each test.
 */
#include "protocols/pop3.h"

#include <gtest/gtest.h>

#include <string>

#include "protocols/driver.h"
#include "protocols/md5.h"
#include "protocols/test_peer.h"
#include "transport/transport.h"
#include "run.h"

namespace {

// The status word is the sign plus the letters after it and must match exactly. "+OKAY fine" gives
// a word of five characters, so it is ST_PROTOCOL, yet the text after the blank is still handed
// over.
TEST(Pop3Reply, StatusWordAndText) {
  struct {
    const char* wire;
    int status;
    const char* text;
  } cases[] = {
      {"+OK 3 1200\r\n", ST_OK, "3 1200"},
      {"+OK\r\n", ST_OK, ""},
      {"-ERR [AUTH] Authentication failed.\r\n", ST_ERROR, "[AUTH] Authentication failed."},
      {"+OKAY fine\r\n", ST_PROTOCOL, "fine"},
      {"+ok\r\n", ST_PROTOCOL, ""},
      {"-\r\n", ST_PROTOCOL, ""},
      {"* OK IMAP here\r\n", ST_PROTOCOL, "untouched"},
      {"\r\n", ST_PROTOCOL, "untouched"},
  };
  begin_conversation(pop3_methods);
  for (const auto& c : cases) {
    TestPeer peer;
    peer.feed(c.wire);
    // This marker survives when a line starts with neither "+" nor "-", because the reader then
    // returns before it touches the caller's area.
    char text[REPLY_AREA] = "untouched";
    EXPECT_EQ(POP3_read_reply(peer.client, text), c.status) << c.wire;
    EXPECT_STREQ(text, c.text) << c.wire;
  }
  // A line cut off by the end of the connection is ST_SOCKET, even though it begins with "+OK".
  TestPeer closed;
  closed.feed("+OK no line end");
  closed.hang_up();
  EXPECT_EQ(POP3_read_reply(closed.client, nullptr), ST_SOCKET);
}

// The user is fixed as "fred", which is why the expected commands below name him; the cases vary
// only protocol and password.
HostRecord host_for(int protocol, const char* password) {
  HostRecord h;
  (void)h.servername.assign("mail.test");
  (void)h.remotename.assign("fred");
  (void)h.password.assign(password);
  h.protocol = protocol;
  return h;
}

// The digest covers the timestamp with both its brackets, directly followed by the secret. The
// greeting's words before "<" and after ">" stay out of it.
TEST(Pop3Auth, ApopDigestOfTimestampAndSecret) {
  begin_conversation(pop3_methods);
  TestPeer peer;
  peer.feed("+OK maildrop locked\r\n");
  HostRecord h = host_for(P_APOP, "tanstaaf");
  EXPECT_EQ(POP3_auth(peer.client, h,
                      "POP3 server ready <1896.697170952@dbc.mtview.ca.us> and more"),
            ST_OK);
  EXPECT_EQ(peer.sent(), "APOP fred c4c9334bac560ecc979e58001b3e22fb\r\n");
  EXPECT_EQ(h.digest, "c4c9334bac560ecc979e58001b3e22fb");
}

// The brackets must lie at least 3 apart: "<x>" gives 2 and "<>" gives 1, so both are syntax
// errors, like a timestamp that is never closed.
TEST(Pop3Auth, ApopGreetingsWithoutAUsableTimestamp) {
  struct {
    const char* greeting;
    const char* message;
  } cases[] = {
      {"", "Required APOP timestamp not found in greeting\n"},
      {"Dovecot ready.", "Required APOP timestamp not found in greeting\n"},
      {"ready <1896.697170952@dbc", "Timestamp syntax error in greeting\n"},
      {"ready <x>", "Timestamp syntax error in greeting\n"},
      {"ready <>", "Timestamp syntax error in greeting\n"},
  };
  begin_conversation(pop3_methods);
  for (const auto& c : cases) {
    TestPeer peer;
    HostRecord h = host_for(P_APOP, "secret");
    testing::internal::CaptureStderr();
    EXPECT_EQ(POP3_auth(peer.client, h, c.greeting), ST_AUTHFAIL) << c.greeting;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    EXPECT_EQ(peer.sent(), "") << "nothing is sent after a bad timestamp";
  }
}

TEST(Pop3Auth, UserPassAndRpop) {
  // verbosity is global and a refused login prints the server's words only at V_NORMAL, so it is
  // set here and put back at the end for the tests that follow.
  int saved = verbosity;
  verbosity = V_NORMAL;
  struct {
    int protocol;
    const char* replies;
    int status;
    const char* sent;
    const char* printed;
  } cases[] = {
      {P_POP3, "+OK\r\n+OK logged in\r\n", ST_OK, "USER fred\r\nPASS s3cret\r\n", ""},
      {P_RPOP, "+OK\r\n+OK\r\n", ST_OK, "USER fred\r\nRPOP s3cret\r\n", ""},
      {P_POP3, "+OK\r\n-ERR [AUTH] Authentication failed.\r\n", ST_ERROR,
       "USER fred\r\nPASS s3cret\r\n", "[AUTH] Authentication failed.\n"},
      {P_POP3, "-ERR no such user\r\n", ST_ERROR, "USER fred\r\n", "no such user\n"},
      // The server's words reach the terminal without its control bytes.
      {P_POP3, "+OK\r\n-ERR \x1b[2Jgone\r\n", ST_ERROR, "USER fred\r\nPASS s3cret\r\n",
       "?[2Jgone\n"},
      {P_POP3, "+OK\r\n", ST_SOCKET, "USER fred\r\nPASS s3cret\r\n", ""},  // hung up
  };
  begin_conversation(pop3_methods);
  for (const auto& c : cases) {
    TestPeer peer;
    peer.feed(c.replies);
    // Only the server's sending side is shut, so the client can still write. In the last case PASS
    // goes out, its reply is the end of stream, and the result is ST_SOCKET with nothing printed.
    peer.hang_up();
    HostRecord h = host_for(c.protocol, "s3cret");
    testing::internal::CaptureStderr();
    EXPECT_EQ(POP3_auth(peer.client, h, "ready"), c.status) << c.replies;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.printed);
    EXPECT_EQ(peer.sent(), c.sent);
  }
  verbosity = saved;
}

// LAST is asked only when STAT gave a count above 0 and fetchall is off. A refused or blank answer
// to it leaves the last number at 0, so all messages are new; "many" is an error, though the count
// of 3 stands.
TEST(Pop3Count, StatAndLast) {
  struct {
    const char* replies;
    int fetchall;
    int status;
    int count;
    int last;
    const char* sent;
    bool message = false;  // a line on standard error
  } cases[] = {
      {"+OK 3 1200\r\n+OK 2\r\n", 0, ST_OK, 3, 2, "STAT\r\nLAST\r\n"},
      {"+OK 3 1200\r\n-ERR Unknown command: LAST\r\n", 0, ST_OK, 3, 0, "STAT\r\nLAST\r\n"},
      {"+OK 3 1200\r\n+OK\r\n", 0, ST_OK, 3, 0, "STAT\r\nLAST\r\n"},
      {"+OK 3 1200\r\n+OK   \r\n", 0, ST_OK, 3, 0, "STAT\r\nLAST\r\n"},
      {"+OK 3 1200\r\n+OK many\r\n", 0, ST_ERROR, 3, 0, "STAT\r\nLAST\r\n", true},
      {"+OK 3 1200\r\n", 1, ST_OK, 3, 0, "STAT\r\n"},
      {"+OK 0 0\r\n", 0, ST_OK, 0, 0, "STAT\r\n"},
      {"+OK none\r\n", 0, ST_OK, 0, 0, "STAT\r\n"},
      {"+OK -4294967295 0\r\n", 0, ST_OK, 0, 0, "STAT\r\n"},  // out of range: no count
      {"-ERR locked\r\n", 0, ST_ERROR, 0, 0, "STAT\r\n"},
  };
  // One start serves all the cases because POP3_count clears the last seen number itself: the
  // first case leaves 2 and the second must report 0.
  begin_conversation(pop3_methods);
  for (const auto& c : cases) {
    TestPeer peer;
    peer.feed(c.replies);
    peer.hang_up();
    HostRecord h = host_for(P_POP3, "x");
    h.fetchall = c.fetchall;
    // Starting at -1 shows that the count is written even when STAT is refused or its number
    // cannot be read.
    int count = -1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(POP3_count(peer.client, h, &count), c.status) << c.replies;
    EXPECT_EQ(testing::internal::GetCapturedStderr().empty(), !c.message) << c.replies;
    EXPECT_EQ(count, c.count) << c.replies;
    EXPECT_EQ(pop3_last_seen(), c.last) << c.replies;
    EXPECT_EQ(peer.sent(), c.sent);
    // Message 2 is seen when LAST gave 2 or more, which only the first case does.
    int seen = -1;
    POP3_is_seen(peer.client, h, 2, &seen);
    EXPECT_EQ(seen, c.last >= 2);
  }
}

}  // namespace
