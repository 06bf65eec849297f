/*
 * Checks how UIDL and UID FETCH listings become one slot per message, with message n at n - 1. The
 * whole server dialogue is fed before the lister runs, so the replies must stand in the order of
 * the client's commands and, for IMAP, carry the tags those commands will use. A line that cannot
 * be read leaves its slot empty and does not fail the listing.
 */
#include "protocols/uid_list.h"

#include <gtest/gtest.h>

#include <string>

#include "protocols/driver.h"
#include "protocols/imap.h"
#include "protocols/test_peer.h"

namespace {

// A repeated number is judged by its identity: 7 comes twice with the same one and keeps it, 6
// comes with two and ends empty. The 256 letters for 5 are one more than the limit.
TEST(Pop3ListIds, TakesWellFormedLinesOnly) {
  TestPeer peer;
  begin_conversation(pop3_methods);
  peer.feed(
      "+OK\r\n"
      "1 000000016b27fdf6\r\n"
      "2 a%b!~\r\n"
      "3 has blank\r\n"   // an identity with a blank: none
      "4 \r\n"            // empty
      "9 beyond\r\n"      // no such message
      "x5 junk\r\n"
      "5 " + std::string(256, 'z') + "\r\n"
      "6 first\r\n"
      "6 second\r\n"      // the server cannot make up its mind: none
      "7 same\r\n"
      "7 same\r\n"
      ".\r\n");
  HostRecord host;
  MessageIds ids;
  // The count of 7 sizes the result and bounds the numbers, so "9 beyond" cannot write past the
  // last slot.
  ASSERT_EQ(POP3_list_ids(peer.client, host, 7, &ids), ST_OK);
  EXPECT_EQ(peer.sent(), "UIDL\r\n");
  EXPECT_EQ(ids.scope, "");
  EXPECT_EQ(ids.ids, (std::vector<std::string>{"000000016b27fdf6", "a%b!~", "", "", "", "", "same"}));
}

TEST(Pop3ListIds, RefusalEmptyMailboxAndCutConnection) {
  HostRecord host;
  // The blocks share this result, and each listing resets it first: the two empty slots left by
  // the refused call are gone once the count is 0.
  MessageIds ids;
  {
    TestPeer peer;
    begin_conversation(pop3_methods);
    peer.feed("-ERR Unknown command\r\n");
    EXPECT_EQ(POP3_list_ids(peer.client, host, 2, &ids), ST_ERROR);
  }
  {
    TestPeer peer;
    begin_conversation(pop3_methods);
    EXPECT_EQ(POP3_list_ids(peer.client, host, 0, &ids), ST_OK);
    EXPECT_EQ(peer.sent(), "");  // nothing to list: no command
    EXPECT_TRUE(ids.ids.empty());
  }
  {
    TestPeer peer;
    begin_conversation(pop3_methods);
    // Without the closing "." the listing is incomplete and fails, although the line for message 1
    // was well formed.
    peer.feed("+OK\r\n1 abc\r\n");
    peer.hang_up();
    EXPECT_EQ(POP3_list_ids(peer.client, host, 2, &ids), ST_SOCKET);
  }
}

// "UID" must be a word of its own, so XUID does not match. The number must run from 1 to
// 4294967295 and end at a blank or ")", which rules out "12x".
TEST(ImapUidFetchLine, FindsTheUidItem) {
  struct {
    const char* line;
    bool ok;
    long number, uid;
  } cases[] = {
      {"* 1 FETCH (UID 17)", true, 1, 17},
      {"* 12 fetch (FLAGS (\\Seen) UID 4294967295)", true, 12, 4294967295L},
      {"* 3 FETCH (UID 8 FLAGS (\\Seen))", true, 3, 8},
      {"* 3 FETCH (FLAGS (XUID 5))", false, 0, 0},
      {"* 3 FETCH (UID 0)", false, 0, 0},
      {"* 3 FETCH (UID 4294967296)", false, 0, 0},
      {"* 3 FETCH (UID 12x)", false, 0, 0},
      {"* 3 EXISTS", false, 0, 0},
      {"a0003 OK done", false, 0, 0},
  };
  for (const auto& c : cases) {
    long n = 0, uid = 0;
    EXPECT_EQ(parse_uid_fetch_line(c.line, &n, &uid), c.ok) << c.line;
    // The parser stores both numbers only on success, so there is nothing to compare after a
    // refusal.
    if (c.ok) {
      EXPECT_EQ(n, c.number) << c.line;
      EXPECT_EQ(uid, c.uid) << c.line;
    }
  }
}

// A SELECT whose reply gives UIDVALIDITY (or not), then the listing.
MessageIds imap_listing(const std::string& select_extra, const std::string& fetch_reply,
                        int* status, std::string* sent) {
  TestPeer peer;
  begin_conversation(imap_methods);
  peer.feed("* 3 EXISTS\r\n" + select_extra + "a0001 OK [READ-WRITE] done\r\n" + fetch_reply);
  HostRecord host;
  int count = 0;
  // The SELECT must come first: its reply supplies the count of 3 and the UIDVALIDITY that the
  // listing takes as its scope.
  EXPECT_EQ(IMAP_select(peer.client, host, &count), ST_OK);
  MessageIds ids;
  *status = IMAP_list_ids(peer.client, host, count, &ids);
  *sent = peer.sent();
  return ids;
}

TEST(ImapListIds, OneFetchForAllUidsInTheSelectedValidity) {
  int status;
  std::string sent;
  // Message 4 lies above the count of 3 and is dropped; message 2 has a line without a UID and
  // stays empty.
  MessageIds ids = imap_listing("* OK [UIDVALIDITY 1797783030] UIDs valid\r\n",
                                "* 1 FETCH (UID 4)\r\n* 3 FETCH (UID 9)\r\n"
                                "* 4 FETCH (UID 11)\r\n* 2 FETCH (FLAGS (\\Seen))\r\n"
                                "a0002 OK Fetch completed\r\n",
                                &status, &sent);
  EXPECT_EQ(status, ST_OK);
  EXPECT_EQ(sent, "a0001 SELECT INBOX\r\na0002 FETCH 1:3 (UID)\r\n");
  EXPECT_EQ(ids.scope, "1797783030");
  EXPECT_EQ(ids.ids, (std::vector<std::string>{"4", "", "9"}));

  imap_listing("", "", &status, &sent);
  EXPECT_EQ(status, ST_ERROR);  // no UIDVALIDITY: no identities to trust
  EXPECT_EQ(sent, "a0001 SELECT INBOX\r\n");

  // The tagged "BAD" ends the listing, and any word but "OK" after the tag is ST_ERROR.
  imap_listing("* OK [UIDVALIDITY 5] x\r\n", "a0002 BAD no\r\n", &status, &sent);
  EXPECT_EQ(status, ST_ERROR);
}

}  // namespace
