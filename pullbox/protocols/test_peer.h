// A socketpair standing in for a mail server in unit tests: the test feeds
// the server's bytes in advance and reads back what the client sent.
#ifndef PULLBOX_PROTOCOLS_TEST_PEER_H
#define PULLBOX_PROTOCOLS_TEST_PEER_H

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "transport/transport.h"

struct TestPeer {
  int client = -1;  // the descriptor the code under test reads and writes
  int server = -1;  // the test's end

  TestPeer() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
      client = sv[0];
      server = sv[1];
      fcntl(server, F_SETFL, O_NONBLOCK);
    }
  }
  ~TestPeer() {
    SockClose(client);
    if (server >= 0) close(server);
  }
  TestPeer(const TestPeer&) = delete;
  TestPeer& operator=(const TestPeer&) = delete;

  void feed(const std::string& bytes) const {
    std::size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = write(server, bytes.data() + off, bytes.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
  }
  // No more bytes from the server: the client's reads see the end of stream.
  void hang_up() const { shutdown(server, SHUT_WR); }

  // Everything the client has written so far.
  std::string sent() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(server, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
};

#endif
