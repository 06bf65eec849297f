#include "transport/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "delivery/smtp.h"
#include "protocols/test_peer.h"

namespace {

struct LineCase {
  std::string wire;
  int limit;
  std::string text;
  int count;
  bool ended;
};

TEST(SockReadLine, OnlyTheCarriageReturnBeforeTheLineFeedIsTheLineEnd) {
  const LineCase cases[] = {
      {"123456789\r\n", 513, "123456789", 11, true},
      {"\n", 513, "", 1, true},
      {"a\rb\n", 513, "a\rb", 4, true},
      {"\r.\r\n", 513, "\r.", 4, true},    // not a line holding only "."
      {".\r\r\n", 513, ".\r", 4, true},
      {"\r\r\r\n", 513, "\r\r", 4, true},
      {"abc", 4, "abc", 3, false},        // limit reached before any line end
      {"ab\r\n", 4, "ab", 4, true},       // a CR at the limit waits for its LF
      {"ab\rc\n", 4, "ab\r", 3, false},   // ... and is text when none follows
  };
  for (const auto& c : cases) {
    TestPeer peer;
    peer.feed(c.wire);
    char buf[2052];
    EXPECT_EQ(SockReadLine(peer.client, buf, c.limit), c.count) << c.wire;
    EXPECT_EQ(std::string(buf, SockLineStored()), c.text) << c.wire;
    EXPECT_EQ(SockLineEnded(), c.ended) << c.wire;
  }
}

TEST(SockReadLine, CarriageReturnAtTheEndOfARead) {
  // The connection buffer is filled 2048 bytes at a time: a CR that is the
  // last byte of one read is decided by the first byte of the next.
  struct Case {
    std::string after;     // what follows the CR at byte 2048
    std::string text;      // the first line's text after its 2047 x
    std::string next;      // the line read after it
  } cases[] = {
      {"\nnext\n", "", "next"},
      {".\r\nnext\n", "\r.", "next"},
      {"\r\n.\r\n", "\r", "."},
  };
  for (const auto& c : cases) {
    TestPeer peer;
    peer.feed(std::string(2047, 'x') + "\r" + c.after);
    char buf[4100];  // a limit above the read size: only the read boundary is met
    ASSERT_GT(SockReadLine(peer.client, buf, 4097), 0);
    EXPECT_TRUE(SockLineEnded());
    EXPECT_EQ(std::string(buf, SockLineStored()), std::string(2047, 'x') + c.text) << c.after;
    ASSERT_GT(SockReadLine(peer.client, buf, 4097), 0);
    EXPECT_EQ(std::string(buf, SockLineStored()), c.next) << c.after;
  }
}

TEST(SockReadLine, StoredCountCoversNulBytes) {
  TestPeer peer;
  peer.feed(std::string("a\0\rb\n", 5));
  char buf[2052];
  ASSERT_EQ(SockReadLine(peer.client, buf, 2049), 5);
  EXPECT_EQ(SockLineStored(), 4);
  EXPECT_EQ(std::string(buf, 5), std::string("a\0\rb\0", 5));
}

TEST(SockReadLineWithin, StopsAtTheBudget) {
  // A sized message "ab\r\ncd\r" (7 bytes) and the server's next line: the
  // CR at the end of the budget is text, and nothing past it is taken.
  TestPeer peer;
  peer.feed("ab\r\ncd\r)\r\n");
  char buf[2052];
  long budget = 7;
  ASSERT_EQ(SockReadLineWithin(peer.client, buf, 2049, &budget), 4);
  EXPECT_EQ(std::string(buf, SockLineStored()), "ab");
  EXPECT_EQ(budget, 3);
  ASSERT_EQ(SockReadLineWithin(peer.client, buf, 2049, &budget), 3);
  EXPECT_TRUE(SockLineEnded());
  EXPECT_EQ(std::string(buf, SockLineStored()), "cd\r");
  EXPECT_EQ(budget, 0);
  ASSERT_EQ(SockReadLine(peer.client, buf, 513), 3);
  EXPECT_STREQ(buf, ")");
  // A budget ending between CR and LF leaves the LF for the next reader.
  peer.feed("ab\r\n");
  budget = 3;
  ASSERT_EQ(SockReadLineWithin(peer.client, buf, 2049, &budget), 3);
  EXPECT_EQ(std::string(buf, SockLineStored()), "ab\r");
  ASSERT_EQ(SockReadLine(peer.client, buf, 513), 1);
}

TEST(SockReadLine, LongLineComesInPieces) {
  TestPeer peer;
  peer.feed(std::string(600, 'x') + "\r\nnext\n");
  char buf[516];
  ASSERT_EQ(SockReadLine(peer.client, buf, 513), 512);
  EXPECT_EQ(std::strlen(buf), 512u);
  EXPECT_FALSE(SockLineEnded());
  ASSERT_EQ(SockReadLine(peer.client, buf, 513), 90);
  EXPECT_EQ(std::string(buf), std::string(88, 'x'));
  ASSERT_EQ(SockReadLine(peer.client, buf, 513), 5);
  EXPECT_STREQ(buf, "next");
}

TEST(SockReadLine, EndOfStreamInsideALineIsAFailure) {
  TestPeer peer;
  peer.feed("partial");
  peer.hang_up();
  char buf[516];
  EXPECT_EQ(SockReadLine(peer.client, buf, 513), -1);
  EXPECT_EQ(SockReadLine(peer.client, buf, 513), -1);
}

TEST(SockReadLine, BinaryBytesStayInsideTheArea) {
  TestPeer peer;
  std::string wire(3000, '\0');
  for (std::size_t i = 0; i < wire.size(); ++i) wire[i] = static_cast<char>(i * 7 + 1);
  peer.feed(wire);
  peer.hang_up();
  char buf[64];
  int total = 0;
  for (int n; (n = SockReadLine(peer.client, buf, 17)) > 0;) {
    EXPECT_LE(n, 16);
    total += n;
  }
  // Only the last, unfinished piece is lost to the end of the stream.
  EXPECT_GT(total, static_cast<int>(wire.size()) - 17);
}

TEST(SockReadReplyLine, KeepsFirst512AndDropsTheRestOfTheLine) {
  TestPeer peer;
  peer.feed(std::string(511, 'a') + "\r\n" + std::string(5000, 'b') + "\r\n+OK next\r\n");
  char buf[REPLY_AREA];
  EXPECT_EQ(SockReadReplyLine(peer.client, buf), 513);
  EXPECT_EQ(std::string(buf), std::string(511, 'a'));
  EXPECT_EQ(SockReadReplyLine(peer.client, buf), 5002);
  EXPECT_EQ(std::string(buf), std::string(512, 'b'));
  EXPECT_EQ(SockReadReplyLine(peer.client, buf), 10);
  EXPECT_STREQ(buf, "+OK next");
}

TEST(SockReadReplyLine, EndlessLineIsCutOff) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  pid_t child = fork();
  if (child == 0) {
    std::string chunk(65536, 'z');
    for (;;)
      if (write(sv[1], chunk.data(), chunk.size()) <= 0) _exit(0);
  }
  close(sv[1]);
  char buf[REPLY_AREA];
  testing::internal::CaptureStderr();
  EXPECT_EQ(SockReadReplyLine(sv[0], buf), -2);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("longer than"), std::string::npos);
  SockClose(sv[0]);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

TEST(SockInternalRead, ReadErrorIsReportedAndReturnsMinusOne) {
  int dir = open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  char buf[16];
  testing::internal::CaptureStderr();
  EXPECT_EQ(SockInternalRead(dir, buf, sizeof buf), -1);
  EXPECT_EQ(SockReadLine(dir, buf, sizeof buf), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("SockInternalRead: read: ", 0), 0u) << err;
  close(dir);
}

TEST(SockInternalRead, ServesFromTheBufferInRequestedSizes) {
  TestPeer peer;
  peer.feed("0123456789");
  char buf[8];
  EXPECT_EQ(SockInternalRead(peer.client, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "0123");
  EXPECT_EQ(SockInternalRead(peer.client, buf, 8), 6);
  EXPECT_EQ(std::string(buf, 6), "456789");
  peer.hang_up();
  EXPECT_EQ(SockInternalRead(peer.client, buf, 8), 0);
}

// A one-shot local server: accepts one connection and sends its bytes.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 4);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { close(fd); }
  void serve(const std::string& bytes) const {
    int c = accept(fd, nullptr, nullptr);
    (void)!write(c, bytes.data(), bytes.size());
    close(c);
  }
};

TEST(SockConnect, DottedQuadAndSeparateBuffersPerConnection) {
  Listener server;
  int first = SockConnect("127.0.0.1", server.port);
  ASSERT_GE(first, 0);
  server.serve("one\r\nleft over from the first server\r\n");
  char buf[516];
  ASSERT_EQ(SockReadLine(first, buf, 513), 5);
  EXPECT_STREQ(buf, "one");
  SockClose(first);  // the rest of its bytes are in the buffer

  int second = SockConnect("127.0.0.1", server.port);
  ASSERT_GE(second, 0);
  server.serve("two\r\n");
  ASSERT_EQ(SockReadLine(second, buf, 513), 5);
  EXPECT_STREQ(buf, "two");
  EXPECT_EQ(SockReadLine(second, buf, 513), -1);
  SockClose(second);
}

TEST(SockConnect, ABufferBelongsToItsOwnConnection) {
  // The SMTP connection is opened while the mail server's is open: the
  // server's buffered bytes stay readable.
  TestPeer mail;
  mail.feed("+OK 2 100\r\n+OK 1\r\n");
  mail.hang_up();
  char buf[516];
  ASSERT_EQ(SockReadLine(mail.client, buf, 513), 11);
  Listener smtp;
  int other = SockConnect("127.0.0.1", smtp.port);
  ASSERT_GE(other, 0);
  ASSERT_EQ(SockReadLine(mail.client, buf, 513), 7);
  EXPECT_STREQ(buf, "+OK 1");

  // A connection closed without SockClose leaves its bytes in the buffer;
  // a new connection that gets its descriptor number does not see them.
  Listener server;
  int first = SockConnect("127.0.0.1", server.port);
  ASSERT_GE(first, 0);
  server.serve("one\r\nleft over\r\n");
  ASSERT_EQ(SockReadLine(first, buf, 513), 5);
  close(first);
  int second = SockConnect("127.0.0.1", server.port);
  ASSERT_EQ(second, first);
  server.serve("two\r\n");
  ASSERT_EQ(SockReadLine(second, buf, 513), 5);
  EXPECT_STREQ(buf, "two");
  SockClose(second);
  SockClose(other);
}

TEST(SockConnect, FailuresGiveMinusOneAndNameWhatWasTried) {
  testing::internal::CaptureStderr();
  errno = 0;
  EXPECT_EQ(SockConnect("no-such-host.invalid", 110), -1);
  EXPECT_NE(errno, 0);
  std::string err = testing::internal::GetCapturedStderr();
  // The resolver's own reason, whatever this machine's resolver says.
  EXPECT_EQ(err.rfind("pullbox: cannot find host no-such-host.invalid: ", 0), 0u) << err;
  EXPECT_EQ(err.find("Success"), std::string::npos) << err;
  EXPECT_EQ(err.back(), '\n');

  Listener closed;  // a port that was free and is no longer listened on
  uint16_t port = closed.port;
  close(closed.fd);
  closed.fd = -1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(SockConnect("127.0.0.1", port), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "pullbox, connecting to host 127.0.0.1 port " + std::to_string(port) +
                ": Connection refused\n");
}

TEST(SockConnect, Ipv6Literal) {
  int l = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  if (l < 0 || bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (l >= 0) close(l);
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  listen(l, 1);
  socklen_t len = sizeof a;
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  int fd = SockConnect("::1", ntohs(a.sin6_port));
  ASSERT_GE(fd, 0);
  int c = accept(l, nullptr, nullptr);
  ASSERT_EQ(write(c, "+OK v6\r\n", 8), 8);
  char buf[516];
  EXPECT_EQ(SockReadLine(fd, buf, 513), 8);
  EXPECT_STREQ(buf, "+OK v6");
  SockClose(fd);
  close(c);
  close(l);
}

// Time-outs.  A peer that sends bytes at a steady pace until stopped.
struct Trickle {
  std::atomic<bool> stop{false};
  std::thread thread;
  Trickle(int fd, std::string piece, int every_ms)
      : thread([this, fd, piece, every_ms] {
          while (!stop) {
            if (write(fd, piece.data(), piece.size()) < 0 && errno != EAGAIN) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(every_ms));
          }
        }) {}
  ~Trickle() {
    stop = true;
    thread.join();
  }
};

long elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - since)
                               .count());
}

TEST(TimeOut, SilentPeerEndsTheReadAndTheConnection) {
  TestPeer peer;
  SockSetTimeout(peer.client, "mail.example", 300);
  char buf[516];
  auto start = std::chrono::steady_clock::now();
  testing::internal::CaptureStderr();
  EXPECT_EQ(SockReadLine(peer.client, buf, 513), -1);
  long ms = elapsed_ms(start);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "pullbox: no answer from mail.example for 0.3 seconds, giving up\n");
  EXPECT_GE(ms, 250);
  EXPECT_LT(ms, 3000);
  EXPECT_TRUE(SockTimedOut(peer.client));
  // From now on nothing waits again, and nothing more is said.
  peer.feed("+OK late\r\n");
  start = std::chrono::steady_clock::now();
  testing::internal::CaptureStderr();
  EXPECT_EQ(SockReadLine(peer.client, buf, 513), -1);
  EXPECT_EQ(SockWriteLine(peer.client, "QUIT"), -1);
  EXPECT_EQ(SockAwait(peer.client), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_LT(elapsed_ms(start), 100);
}

TEST(TimeOut, ConnectThatIsNeverAnsweredGivesUp) {
  // A listener whose queue is full drops further connection requests
  // unanswered, as a host behind a silent firewall does.
  Listener hole;
  listen(hole.fd, 0);
  std::vector<int> held;
  bool silent = false;
  for (int i = 0; i < 4 && !silent; ++i) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(hole.port);
    connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    pollfd p = {s, POLLOUT, 0};
    silent = poll(&p, 1, 200) == 0;
    held.push_back(s);
  }
  if (!silent) {
    for (int s : held) close(s);
    GTEST_SKIP() << "a full listen queue does not drop connection requests here";
  }
  SockSettings settings;
  settings.timeout_ms = 300;
  auto start = std::chrono::steady_clock::now();
  testing::internal::CaptureStderr();
  errno = 0;
  EXPECT_EQ(SockConnect("127.0.0.1", hole.port, settings), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  long ms = elapsed_ms(start);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "pullbox, connecting to host 127.0.0.1 port " + std::to_string(hole.port) +
                ": Connection timed out\n");
  EXPECT_GE(ms, 250);
  EXPECT_LT(ms, 3000);
  for (int s : held) close(s);
}

TEST(TimeOut, EachOpenConnectionKeepsItsOwn) {
  // The SMTP connection is opened while the mail server's is open.
  TestPeer mail;
  TestPeer smtp;
  SockSetTimeout(mail.client, "mail.example", 300);
  SockSetTimeout(smtp.client, "smtp.example", 5000);
  std::atomic<bool> done{false};
  std::thread end_anyway([&] {  // a read that does not time out fails the test, not hangs it
    for (int i = 0; i < 60 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    mail.hang_up();
  });
  char buf[516];
  testing::internal::CaptureStderr();
  EXPECT_EQ(SockReadLine(mail.client, buf, 513), -1);
  done = true;
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "pullbox: no answer from mail.example for 0.3 seconds, giving up\n");
  end_anyway.join();
  EXPECT_FALSE(SockTimedOut(smtp.client));
  smtp.feed("250 ok\r\n");
  EXPECT_EQ(smtp_get_reply(smtp.client, nullptr), SMTP_POSITIVE);
}

TEST(TimeOut, ReplyThatNeverEndsTimesOutWhileSteadyMessageTextDoesNot) {
  // Lines every 40 ms with a time-out of 400 ms: no single read waits long,
  // but as one reply (untagged lines, an endless line, an endless SMTP
  // reply) they never end.
  struct Case {
    const char* name;
    std::string piece;
    bool smtp;
  };
  const Case cases[] = {
      {"untagged lines", "* OK still here\r\n", false},
      {"endless line", std::string(100, 'x'), false},
      {"endless SMTP reply", "250-more\r\n", true},
  };
  for (const Case& c : cases) {
    TestPeer peer;
    SockSetTimeout(peer.client, "mail.example", 400);
    Trickle feeder(peer.server, c.piece, 40);
    auto start = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    if (c.smtp) {
      EXPECT_EQ(smtp_get_reply(peer.client, nullptr), SMTP_FAILED) << c.name;
    } else {
      char buf[REPLY_AREA];
      long n;
      while ((n = SockReadReplyLine(peer.client, buf)) > 0) {
      }
      EXPECT_EQ(n, -1) << c.name;
    }
    long ms = elapsed_ms(start);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("pullbox: the answer of mail.example did not end within 0.4 seconds"),
              std::string::npos)
        << c.name << ": " << err;
    EXPECT_GE(ms, 350) << c.name;
    EXPECT_LT(ms, 3000) << c.name;
  }

  // The same pace as message text goes on past the time-out; the reply
  // after it gets a window of its own.
  TestPeer peer;
  SockSetTimeout(peer.client, "mail.example", 400);
  SockTransferBegin(peer.client);
  {
    Trickle feeder(peer.server, "message text\r\n", 40);
    char buf[2049];
    auto start = std::chrono::steady_clock::now();
    while (elapsed_ms(start) < 1000) ASSERT_GT(SockReadLine(peer.client, buf, 2049), 0);
  }
  EXPECT_FALSE(SockTimedOut(peer.client));
  peer.feed("+OK done\r\n");
  char buf[REPLY_AREA];
  long n;
  while ((n = SockReadReplyLine(peer.client, buf)) > 0 && std::strcmp(buf, "+OK done") != 0) {
  }
  EXPECT_GT(n, 0);
}

TEST(TimeOut, ReplyOverdueTimesOutThoughBytesAreWaiting) {
  // A peer that sends faster than pullbox reads always has bytes waiting:
  // no read ever waits, yet the reply has not ended in time.  Both the line
  // reader and the SMTP reply reader give up at the first read past the
  // window.
  for (bool smtp : {false, true}) {
    TestPeer peer;
    SockSetTimeout(peer.client, "mail.example", 300);
    std::string flood;
    while (flood.size() < 64 * 1024) flood += smtp ? "250-more\r\n" : "* OK still here\r\n";
    peer.feed(flood);
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    testing::internal::CaptureStderr();
    if (smtp) {
      EXPECT_EQ(smtp_get_reply(peer.client, nullptr), SMTP_FAILED);
    } else {
      char buf[REPLY_AREA];
      EXPECT_EQ(SockReadReplyLine(peer.client, buf), -1);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("pullbox: the answer of mail.example did not end within 0.3 seconds"),
              std::string::npos)
        << err;
    EXPECT_TRUE(SockTimedOut(peer.client));
  }
}

TEST(TimeOut, PeerThatTakesNoDataEndsTheWrite) {
  TestPeer peer;
  SockSetTimeout(peer.client, "smtp.example", 300);
  std::string big(1 << 22, 'x');  // more than the socket buffers hold
  auto start = std::chrono::steady_clock::now();
  testing::internal::CaptureStderr();
  errno = 0;
  EXPECT_EQ(SockWriteAll(peer.client, big.data(), big.size()), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "pullbox: smtp.example took no data for 0.3 seconds, giving up\n");
  EXPECT_LT(elapsed_ms(start), 3000);
}

TEST(TimeOut, ZeroMeansNone) {
  TestPeer peer;
  SockSetTimeout(peer.client, "mail.example", 0);
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    peer.feed("+OK late\r\n");
  });
  char buf[516];
  EXPECT_EQ(SockReadLine(peer.client, buf, 513), 10);
  EXPECT_STREQ(buf, "+OK late");
  late.join();
}

TEST(SockWrite, LineGetsCrLfAndOverlongFormatIsRefused) {
  TestPeer peer;
  EXPECT_EQ(SockWriteLine(peer.client, "NOOP"), 0);
  EXPECT_EQ(SockWriteFormat(peer.client, "MAIL FROM:<%s>\r\n", "a@b"), 0);
  EXPECT_EQ(SockWriteAll(peer.client, "", 0), 0);
  std::string big(9000, 'x');
  EXPECT_EQ(SockWriteFormat(peer.client, "%s", big.c_str()), -1);
  EXPECT_EQ(peer.sent(), "NOOP\r\nMAIL FROM:<a@b>\r\n");
  close(peer.server);
  peer.server = -1;
  signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(SockWriteLine(peer.client, "QUIT"), -1);
}

}  // namespace

namespace {

TEST(SockStartTls, FailureIsOneLineNamingTheHost) {
  // A peer that ends the connection instead of answering the handshake (in
  // a build without TLS nothing is tried at all).
  TestPeer peer;
  SockSetTimeout(peer.client, "mail.example", 2000);
  peer.feed("+OK plain bytes before the handshake\r\n");
  peer.hang_up();
  SockTlsSettings settings;
  settings.host = "mail.example";
  testing::internal::CaptureStderr();
  EXPECT_EQ(SockStartTls(peer.client, settings), -1);
  std::string err = testing::internal::GetCapturedStderr();
#if PULLBOX_WITH_TLS
  EXPECT_EQ(err.rfind("pullbox: TLS with mail.example failed: ", 0), 0u) << err;
#else
  EXPECT_EQ(err, "pullbox: this pullbox was built without TLS; no TLS with mail.example\n");
#endif
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

}  // namespace
