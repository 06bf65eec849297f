/*
 * Feeds canned replies to the POP2 operations and checks the status, the outputs and the commands
 * sent. The numbers a reply carries are kept in the POP2 code itself and reset by the next reply,
 * so POP2_helo must run before POP2_count, which starts from the count that the login reply left.
 */
#include "protocols/pop2.h"

#include <gtest/gtest.h>

#include <string>

#include "protocols/driver.h"
#include "protocols/test_peer.h"
#include "transport/transport.h"
#include "run.h"

namespace {

TEST(Pop2Reply, KindByFirstCharacter) {
  // An absent or overflowing number leaves the value at -1, yet the reply still succeeds. A
  // negative size is stored as -2, which lets the fetch tell it from an unknown one.
  struct {
    const char* wire;
    int status;
    long count, size;
  } cases[] = {
      {"+ ok\r\n", ST_OK, -1, -1},        {"#3\r\n", ST_OK, 3, -1},
      {"#\r\n", ST_OK, -1, -1},           {"=1200\r\n", ST_OK, -1, 1200},
      {"=-5\r\n", ST_OK, -1, -2},         {"=99999999999999999999\r\n", ST_OK, -1, -1},
      {"- no such user\r\n", ST_ERROR, -1, -1}, {"OK\r\n", ST_PROTOCOL, -1, -1},
      {"\r\n", ST_PROTOCOL, -1, -1},
  };
  begin_conversation(pop2_methods);
  for (const auto& c : cases) {
    TestPeer peer;
    peer.feed(c.wire);
    char text[REPLY_AREA];
    EXPECT_EQ(POP2_read_reply(peer.client, text), c.status) << c.wire;
    EXPECT_EQ(pop2_reply_count(), c.count) << c.wire;
    EXPECT_EQ(pop2_reply_size(), c.size) << c.wire;
    // The text keeps the whole line with its leading character and loses only the line end.
    EXPECT_EQ(std::string(text) + "\r\n", c.wire);
  }
}

TEST(Pop2Login, HeloCountAndFolder) {
  // Without a folder the login's count stands. With one, the FOLD reply replaces it: "#3" and then
  // "#7" gives 7, and a bare "+" gives an error, not the old 3.
  struct {
    const char* folder;
    const char* replies;
    int login, status, count;
    const char* sent;
  } cases[] = {
      {"", "#3\r\n", ST_OK, ST_OK, 3, "HELO fred secret\r\n"},
      {"", "+\r\n", ST_OK, ST_ERROR, 0, "HELO fred secret\r\n"},
      {"", "- bad password\r\n", ST_ERROR, ST_ERROR, 0, "HELO fred secret\r\n"},
      {"mbox", "#3\r\n#7\r\n", ST_OK, ST_OK, 7, "HELO fred secret\r\nFOLD mbox\r\n"},
      {"mbox", "#3\r\n+\r\n", ST_OK, ST_ERROR, 0, "HELO fred secret\r\nFOLD mbox\r\n"},
      {"mbox", "#3\r\n- no folder\r\n", ST_OK, ST_ERROR, 0, "HELO fred secret\r\nFOLD mbox\r\n"},
  };
  for (const auto& c : cases) {
    TestPeer peer;
    begin_conversation(pop2_methods);
    peer.feed(c.replies);
    HostRecord h;
    (void)h.remotename.assign("fred");
    (void)h.password.assign("secret");
    (void)h.remotefolder.assign(c.folder);
    int count = -1;
    EXPECT_EQ(POP2_helo(peer.client, h, ""), c.login);
    if (c.login == ST_OK) {
      EXPECT_EQ(POP2_count(peer.client, h, &count), c.status) << c.replies;
      EXPECT_EQ(count, c.count);
    }
    EXPECT_EQ(peer.sent(), c.sent);
  }
}

TEST(Pop2Fetch, ReadGivesTheSizeAndRetrFollowsOnlyAfterIt) {
  // RETR may go out only after a positive size. "=0" and "+" both end in ST_ERROR, while "=-62" is
  // ST_PROTOCOL.
  struct {
    const char* reply;
    int status;
    long size;
    const char* sent;
  } cases[] = {
      {"=62\r\n", ST_OK, 62, "READ 2\r\nRETR\r\n"},
      {"- no message\r\n", ST_ERROR, 0, "READ 2\r\n"},
      {"=0\r\n", ST_ERROR, 0, "READ 2\r\n"},
      {"+\r\n", ST_ERROR, 0, "READ 2\r\n"},
      {"=-62\r\n", ST_PROTOCOL, 0, "READ 2\r\n"},
  };
  for (const auto& c : cases) {
    TestPeer peer;
    begin_conversation(pop2_methods);
    peer.feed(c.reply);
    long size = -1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(POP2_start_fetch(peer.client, 2, &size), c.status) << c.reply;
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(peer.sent(), c.sent);
  }
  // The acknowledgement decides the fate of the message: ACKS when keep is set, ACKD to delete it.
  for (int keep : {0, 1}) {
    TestPeer peer;
    // The acknowledgement is answered as well, so a reply has to be ready before the call.
    peer.feed("=0\r\n");
    HostRecord h;
    h.keep = keep;
    POP2_after_fetch(peer.client, h, 1);
    EXPECT_EQ(peer.sent(), keep ? "ACKS\r\n" : "ACKD\r\n");
  }
}

TEST(Pop2Login, PasswordMaskedInTrace) {
  int saved = verbosity;
  verbosity = V_VERBOSE;
  TestPeer peer;
  begin_conversation(pop2_methods);
  peer.feed("#0\r\n");
  HostRecord h;
  (void)h.remotename.assign("fred");
  (void)h.password.assign("secret");
  testing::internal::CaptureStderr();
  POP2_helo(peer.client, h, "");
  std::string err = testing::internal::GetCapturedStderr();
  verbosity = saved;
  // The masked command is traced in place of the real one, followed by the server's line.
  EXPECT_EQ(err, "> HELO fred ********\n#0\n");
}

}  // namespace
