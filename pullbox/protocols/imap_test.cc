/*
 * Runs the IMAP operations against a scripted peer: the server's lines are fed in before the call,
 * then the returned status, the output values and the bytes sent are compared. begin_conversation
 * comes first because it restarts the tags, which is why expected commands and canned replies can
 * both name a0001. Where the tag is not fixed in advance, the wire text holds the placeholder TAG,
 * filled in once the command has gone out. The line parser and the string quoting are also called
 * directly, without a peer.
 */
#include "protocols/imap.h"

#include <gtest/gtest.h>

#include <string>

#include "protocols/driver.h"
#include "protocols/test_peer.h"
#include "transport/transport.h"
#include "run.h"

namespace {

TEST(ImapReply, GreetingThenTaggedReplies) {
  TestPeer peer;
  begin_conversation(imap_methods);
  char text[REPLY_AREA];
  peer.feed("* OK [CAPABILITY IMAP4rev1] ready\r\n");
  // No command has gone out yet, so there is no tag to wait for and the untagged OK is itself the
  // reply.
  EXPECT_EQ(IMAP_read_reply(peer.client, text), ST_OK);
  EXPECT_STREQ(text, "* OK [CAPABILITY IMAP4rev1] ready");
  {
    TestPeer pop3;
    pop3.feed("+OK Dovecot (Debian) ready.\r\n");
    // A greeting in another protocol's form is refused at once instead of being skipped as an
    // untagged line.
    EXPECT_EQ(IMAP_read_reply(pop3.client, nullptr), ST_PROTOCOL);
  }
  begin_conversation(imap_methods);

  // Untagged lines, stale tags and "+" lines are passed over until the line with the current tag
  // arrives. NO maps to ST_PROTOCOL and BAD to ST_ERROR. TAGX becomes for instance a0001X, which
  // shows that the whole tag must match and not just its beginning.
  struct {
    const char* wire;
    int status;
  } cases[] = {
      {"* 1 FETCH (FLAGS ())\r\na0000 OK stale tag\r\n+ go on\r\nTAG OK [READ-WRITE] done\r\n",
       ST_OK},
      {"TAG NO [AUTHENTICATIONFAILED] Authentication failed.\r\n", ST_PROTOCOL},
      {"TAG BAD Error in IMAP command\r\n", ST_ERROR},
      {"TAGX OK not ours\r\nTAG OK ours\r\n", ST_OK},
  };
  for (const auto& c : cases) {
    send_command(peer.client, "NOOP");
    std::string wire = c.wire;
    // Each case sends its own command, so the tag moves on and can be filled in only after
    // send_command. The loop ends because a tag never contains the letters TAG.
    for (std::size_t at; (at = wire.find("TAG")) != std::string::npos;)
      wire.replace(at, 3, current_tag());
    peer.feed(wire);
    // Cleared so that an OK left over from an earlier case cannot satisfy the check below.
    text[0] = '\0';
    EXPECT_EQ(IMAP_read_reply(peer.client, text), c.status) << c.wire;
    if (c.status == ST_OK) {
      // For a tagged reply the text starts after the tag, while the greeting above was kept whole.
      EXPECT_EQ(std::string(text).substr(0, 2), "OK");
    }
  }
  peer.hang_up();
  send_command(peer.client, "NOOP");
  // With the peer gone and nothing left to read the result is ST_SOCKET. The null text shows that
  // a caller may decline the reply text.
  EXPECT_EQ(IMAP_read_reply(peer.client, nullptr), ST_SOCKET);
}

TEST(ImapSelect, CountFromExists) {
  // An empty folder name selects INBOX. A reply without an EXISTS line counts as 0 messages, and a
  // refused SELECT also gives 0 although "* 9 EXISTS" came before the NO.
  struct {
    const char* folder;
    const char* reply;
    int status, count;
    const char* sent;
  } cases[] = {
      {"", "* FLAGS (\\Seen)\r\n* 5 EXISTS\r\n* 0 RECENT\r\na0001 OK [READ-WRITE] Select\r\n",
       ST_OK, 5, "a0001 SELECT INBOX\r\n"},
      {"archive", "a0001 OK [READ-WRITE] Select\r\n", ST_OK, 0, "a0001 SELECT archive\r\n"},
      {"nosuch", "* 9 EXISTS\r\na0001 NO Mailbox doesn't exist: nosuch\r\n", ST_PROTOCOL, 0,
       "a0001 SELECT nosuch\r\n"},
  };
  for (const auto& c : cases) {
    TestPeer peer;
    begin_conversation(imap_methods);
    peer.feed(c.reply);
    HostRecord h;
    (void)h.remotefolder.assign(c.folder);
    // Starts at a value no case expects, so the check fails if IMAP_select leaves the count
    // unwritten, even when it reports a failure.
    int count = -1;
    EXPECT_EQ(IMAP_select(peer.client, h, &count), c.status);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(peer.sent(), c.sent);
  }
}

TEST(ImapIsSeen, OnlyTheAskedMessagesFlagsCount) {
  // Message 2 is the one asked about. In the second case \Seen belongs to message 1 and must not
  // count, and in the third $NotSeen is a keyword that merely contains the word. NO gives ST_ERROR
  // here, unlike the ST_PROTOCOL that IMAP_read_reply returns for it.
  struct {
    const char* reply;
    int status, seen;
  } cases[] = {
      {"* 2 FETCH (FLAGS (\\Seen \\Recent))\r\na0001 OK Fetch completed.\r\n", ST_OK, 1},
      {"* 2 FETCH (FLAGS (\\Recent))\r\n* 1 FETCH (FLAGS (\\Seen))\r\na0001 OK done\r\n", ST_OK, 0},
      {"* 2 FETCH (FLAGS ($NotSeen))\r\na0001 OK done\r\n", ST_OK, 0},
      {"a0001 BAD Error in IMAP command FETCH: Invalid messageset\r\n", ST_ERROR, 0},
      {"a0001 NO busy\r\n", ST_ERROR, 0},
      {"", ST_SOCKET, 0},
  };
  for (const auto& c : cases) {
    TestPeer peer;
    begin_conversation(imap_methods);
    peer.feed(c.reply);
    // The lines already fed can still be read after this. The case with no reply then ends in
    // ST_SOCKET instead of waiting for input.
    peer.hang_up();
    HostRecord h;
    int seen = -1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(IMAP_is_seen(peer.client, h, 2, &seen), c.status) << c.reply;
    // A refused flag query says so; the others print nothing.
    EXPECT_EQ(testing::internal::GetCapturedStderr().empty(), c.status != ST_ERROR) << c.reply;
    EXPECT_EQ(seen, c.seen) << c.reply;
    EXPECT_EQ(peer.sent(), "a0001 FETCH 2 FLAGS\r\n");
  }
}

TEST(ImapFetchLine, AnswerWithBodyOrRfc822AfterOtherItems) {
  // The item name must be a whole one, matched without regard to case, and the literal must end
  // the line: "{12}x" is a bad size, and XRFC822 is no answer at all. A size that is negative,
  // empty or too large for a long is bad_size, so a caller can tell a broken answer from an
  // unrelated line.
  struct {
    const char* line;
    FetchLine kind;
    long number, size;
  } cases[] = {
      {"* 1 FETCH (BODY[] {128}", FetchLine::answer, 1, 128},
      {"* 2 FETCH (FLAGS (\\Seen \\Recent) RFC822 {62}", FetchLine::answer, 2, 62},
      {"* 3 FETCH (UID 7 FLAGS (\\Recent) BODY[] {0}", FetchLine::answer, 3, 0},
      {"* 4 fetch (body[] {10}", FetchLine::answer, 4, 10},
      {"* 1 FETCH (BODY[] {-5}", FetchLine::bad_size, 0, 0},
      {"* 1 FETCH (RFC822 {99999999999999999999999}", FetchLine::bad_size, 0, 0},
      {"* 1 FETCH (BODY[] {12}x", FetchLine::bad_size, 0, 0},
      {"* 1 FETCH (BODY[] {}", FetchLine::bad_size, 0, 0},
      {"* 1 FETCH (FLAGS (\\Seen))", FetchLine::other, 0, 0},
      {"* 1 FETCH (BODY[HEADER] {40}", FetchLine::other, 0, 0},
      {"* 1 FETCH (XRFC822 {40}", FetchLine::other, 0, 0},
      {"* 3 EXISTS", FetchLine::other, 0, 0},
      {"Subject: * 1 FETCH (BODY[] {5}", FetchLine::other, 0, 0},
      {"", FetchLine::other, 0, 0},
  };
  for (const auto& c : cases) {
    long number = 0, size = 0;
    EXPECT_EQ(parse_fetch_line(c.line, &number, &size), c.kind) << c.line;
    // The outputs are compared for an answer only; the other kinds promise nothing about them.
    if (c.kind == FetchLine::answer) {
      EXPECT_EQ(number, c.number) << c.line;
      EXPECT_EQ(size, c.size) << c.line;
    }
  }
}

TEST(ImapStartFetch, PeeksAndJudgesTheAnswer) {
  // An untagged FETCH of message 3 that carries only flags is skipped, but a literal for message 3
  // is refused, since its bytes would be taken for message 2. A completion that arrives before any
  // literal is a failure even when it says OK. The last case breaks off inside a line and counts
  // as a lost connection.
  struct {
    const char* reply;
    int status;
    long size;
    bool message;  // a line on standard error
  } cases[] = {
      {"* 3 FETCH (FLAGS (\\Recent))\r\n* 2 FETCH (BODY[] {62}\r\n", ST_OK, 62, false},
      {"* 3 FETCH (RFC822 {62}\r\n", ST_ERROR, 0, true},       // another message
      {"* 2 FETCH (BODY[] {-1}\r\n", ST_PROTOCOL, 0, true},    // no usable size
      {"a0001 NO message expunged\r\n", ST_PROTOCOL, 0, false},  // no literal at all
      {"a0001 BAD Error\r\n", ST_ERROR, 0, false},
      {"a0001 OK Fetch completed.\r\n", ST_ERROR, 0, true},
      {"* 2 FETCH (BODY[] {6", ST_SOCKET, 0, false},
  };
  for (const auto& c : cases) {
    TestPeer peer;
    begin_conversation(imap_methods);
    peer.feed(c.reply);
    peer.hang_up();
    long size = -1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(IMAP_start_fetch(peer.client, 2, &size), c.status) << c.reply;
    EXPECT_EQ(testing::internal::GetCapturedStderr().empty(), !c.message) << c.reply;
    if (c.status == ST_OK) {
      EXPECT_EQ(size, c.size);
    }
    // The PEEK form leaves the \Seen flag alone, so fetching does not mark the message as read;
    // that is left to the separate STORE commands.
    EXPECT_EQ(peer.sent(), "a0001 FETCH 2 BODY.PEEK[]\r\n");
  }
}

TEST(ImapLogin, AtomsAsTheyAreOtherValuesQuoted) {
  // A closing bracket may stay in a plain atom, whereas a space, a quote, a backslash, a wildcard,
  // an opening parenthesis or brace, or a byte above 127 forces quoting. The empty value needs
  // quotes too, or the argument would vanish from the command.
  struct {
    const char* value;
    const char* sent;
  } cases[] = {
      {"fred", "fred"},
      {"a]b", "a]b"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"qu\"o\\te", "\"qu\\\"o\\\\te\""},
      {"per%cent*", "\"per%cent*\""},
      {"(paren){", "\"(paren){\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    char out[200];
    // The capacity excludes the terminator, hence the one less than the array size.
    ASSERT_TRUE(imap_astring(c.value, out, sizeof out - 1));
    EXPECT_STREQ(out, c.sent);
  }
  char tiny[4];
  // The quoted form takes five characters, two quotes around three, and only three fit.
  EXPECT_FALSE(imap_astring("a b", tiny, sizeof tiny - 1));

  // The level is global to the program, so it is put back once the trace has been captured.
  int saved = verbosity;
  verbosity = V_VERBOSE;
  TestPeer peer;
  begin_conversation(imap_methods);
  peer.feed("a0001 OK Logged in\r\n");
  HostRecord h;
  (void)h.remotename.assign("fred");
  (void)h.password.assign("pass word\"1");
  testing::internal::CaptureStderr();
  EXPECT_EQ(IMAP_login(peer.client, h, ""), ST_OK);
  std::string err = testing::internal::GetCapturedStderr();
  verbosity = saved;
  EXPECT_EQ(peer.sent(), "a0001 LOGIN fred \"pass word\\\"1\"\r\n");
  // The trace shows a mask of eight asterisks for a password of eleven characters, so neither its
  // text nor its length appears.
  EXPECT_EQ(err, "> a0001 LOGIN fred ********\na0001 OK Logged in\n");
}

// Each character here needs a backslash, so a field of n characters goes out as 2n + 2 with its
// quotes. This is the longest LOGIN that the two fields can produce, and it must not be cut or
// refused.
TEST(ImapLogin, FieldsOfFullLengthMadeOfSpecialsStillGoOut) {
  TestPeer peer;
  begin_conversation(imap_methods);
  peer.feed("a0001 OK Logged in\r\n");
  HostRecord h;
  (void)h.remotename.assign(std::string(USERNAME_MAX, '"').c_str());
  (void)h.password.assign(std::string(PASSWORD_MAX, '\\').c_str());
  // Makes sure the field really took the full length; a shorter one would not reach the limit
  // under test.
  ASSERT_EQ(h.password.size(), PASSWORD_MAX);
  EXPECT_EQ(IMAP_login(peer.client, h, ""), ST_OK);
  std::string user = "\"", pass = "\"";
  for (std::size_t i = 0; i < USERNAME_MAX; ++i) user += "\\\"";
  for (std::size_t i = 0; i < PASSWORD_MAX; ++i) pass += "\\\\";
  EXPECT_EQ(peer.sent(), "a0001 LOGIN " + user + "\" " + pass + "\"\r\n");
}

TEST(ImapFinishFetch, OnlyTheEndOfTheAnswerMayFollowTheLiteral) {
  // What the server sends after the literal: the rest of the FETCH
  // response, untagged lines, the completion.  A line of anything else is
  // message text past the literal's size.
  struct {
    const char* wire;
    int status;
  } cases[] = {
      {")\r\nTAG OK Fetch completed.\r\n", ST_OK},
      {" UID 7 FLAGS (\\Seen))\r\n* 3 EXISTS\r\n* 1 FETCH (FLAGS ())\r\nTAG OK done\r\n", ST_OK},
      {")\r\nTAG NO [SERVERBUG] corrupted\r\n", ST_PROTOCOL},
      {")\r\nTAG BAD no\r\n", ST_ERROR},
      {"line three\r\n)\r\nTAG OK done\r\n", ST_PROTOCOL},
      {" indented text\r\n)\r\nTAG OK done\r\n", ST_PROTOCOL},
      {")\r\nthe rest\r\nTAG OK done\r\n", ST_PROTOCOL},
      {" BODY[HEADER] {5}\r\n", ST_PROTOCOL},
      {" FLAGS (LONG)\r\nTAG OK done\r\n", ST_OK},
      {"TAG OK no closing parenthesis\r\n", ST_PROTOCOL},
  };
  int saved = verbosity;
  verbosity = V_SILENT;
  for (const auto& c : cases) {
    TestPeer peer;
    begin_conversation(imap_methods);
    // Gives the conversation a pending tag, standing in for the command that IMAP_start_fetch
    // would have sent.
    send_command(peer.client, "FETCH 1 BODY.PEEK[]");
    std::string wire = c.wire;
    for (std::size_t at; (at = wire.find("TAG")) != std::string::npos;)
      wire.replace(at, 3, current_tag());
    // Keywords past the 512 characters of a reply line that are kept.
    if (std::size_t at = wire.find("LONG"); at != std::string::npos)
      wire.replace(at, 4, std::string(600, 'k') + ") UID 7)");
    // The peer stays open, so a case without a tagged line, such as the one announcing a second
    // literal, has to be judged from the fed lines alone.
    peer.feed(wire);
    EXPECT_EQ(IMAP_finish_fetch(peer.client, 1), c.status) << c.wire;
  }
  verbosity = saved;
}

// The completion of a fetch may still be waiting when a message is marked. Each STORE reads on to
// its own tag, so the first one passes over the a0001 line and takes a0002 as its answer.
TEST(ImapStore, SeenAndDeletedSkipTheUnreadFetchCompletion) {
  TestPeer peer;
  begin_conversation(imap_methods);
  send_command(peer.client, "FETCH 1 BODY.PEEK[]");  // a0001, its completion unread
  peer.feed("a0001 OK Fetch completed.\r\n* 1 FETCH (FLAGS (\\Seen))\r\na0002 OK Store\r\n"
            "* 1 FETCH (FLAGS (\\Seen \\Deleted))\r\na0003 OK Store\r\n"
            "a0004 NO [CANNOT] read-only\r\n");
  HostRecord h;
  EXPECT_EQ(IMAP_mark_seen(peer.client, h, 1), ST_OK);
  EXPECT_EQ(IMAP_mark_deleted(peer.client, h, 1), ST_OK);
  // The refusal is a tagged NO, which comes back as ST_PROTOCOL as in the plain reply test.
  EXPECT_EQ(IMAP_mark_seen_deleted(peer.client, h, 2), ST_PROTOCOL);
  EXPECT_EQ(peer.sent(), "a0001 FETCH 1 BODY.PEEK[]\r\na0002 STORE 1 +FLAGS (\\Seen)\r\n"
                         "a0003 STORE 1 +FLAGS (\\Deleted)\r\n"
                         "a0004 STORE 2 +FLAGS (\\Seen \\Deleted)\r\n");
}

}  // namespace
