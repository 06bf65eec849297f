// Test helpers: a "server" that sends given bytes over a socket pair and a
// delivery channel that records what gen_readmsg writes.
#ifndef PULLBOX_DELIVERY_DELIVERY_TEST_UTIL_H
#define PULLBOX_DELIVERY_DELIVERY_TEST_UTIL_H

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "delivery/copy.h"
#include "host.h"
#include "transport/transport.h"

namespace delivery_test {

inline void write_all(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t n = write(fd, s.data() + done, s.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

inline std::string read_all(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

inline HostRecord test_host(bool smtp) {
  HostRecord host;
  (void)host.servername.assign("mail.example");
  (void)host.localname.assign("fred");
  if (!smtp) (void)host.mda.assign("/bin/cat");
  return host;
}

// A scripted SMTP server on a socket pair.  It answers every command line
// with the next reply of its script, taken whole (an entry may hold more
// than one reply); after a 3xx reply to DATA it takes the data up to the
// line "." and answers that.  When the script runs out it ends its side of
// the connection.  transcript() is everything the client sent.
class SmtpPeer {
 public:
  explicit SmtpPeer(std::vector<std::string> replies) : replies_(std::move(replies)) {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd_) != 0) return;
    thread_ = std::thread([this] { serve(); });
  }
  ~SmtpPeer() { transcript(); }
  SmtpPeer(const SmtpPeer&) = delete;
  SmtpPeer& operator=(const SmtpPeer&) = delete;

  int client() const { return fd_[0]; }

  // Ends the client's side and gives what it sent.
  const std::string& transcript() {
    if (thread_.joinable()) {
      shutdown(fd_[0], SHUT_WR);
      thread_.join();
      close(fd_[0]);
      close(fd_[1]);
    }
    return transcript_;
  }

 private:
  void serve() {
    std::string line;
    bool in_data = false;
    std::size_t next = 0;
    char buf[65536];
    for (;;) {
      ssize_t n = read(fd_[1], buf, sizeof buf);
      if (n <= 0) return;
      transcript_.append(buf, static_cast<std::size_t>(n));
      for (ssize_t i = 0; i < n; ++i) {
        line += buf[i];
        if (buf[i] != '\n') continue;
        bool answer = !in_data || line == ".\r\n";
        bool data_command = !in_data && line.compare(0, 4, "DATA") == 0;
        in_data = in_data && line != ".\r\n";
        line.clear();
        if (!answer) continue;
        if (next == replies_.size()) {
          shutdown(fd_[1], SHUT_WR);  // nothing more to say
          ++next;
          continue;
        }
        if (next > replies_.size()) continue;
        const std::string& reply = replies_[next++];
        if (data_command && !reply.empty() && reply[0] == '3') in_data = true;
        write_all(fd_[1], reply);
      }
    }
  }

  std::vector<std::string> replies_;
  int fd_[2] = {-1, -1};
  std::thread thread_;
  std::string transcript_;
};

inline const std::vector<std::string> kAccepting = {"250 ok\r\n", "250 ok\r\n", "354 go\r\n",
                                                    "250 ok\r\n"};

struct Copy {
  int status = -100;  // of gen_readmsg
  int end = -100;     // of gen_endmsg, when the copy succeeded
  std::string out;    // what reached the delivery channel
  std::string next;   // the server's next line after the message, as the protocol reads it
};

// Runs gen_readmsg with `server` as the server's whole output, then
// gen_endmsg when the copy succeeded.  On SMTP the channel is an SmtpPeer
// answering with `replies`.
inline Copy copy_message(const std::string& server, bool delimited, long size, HostRecord host,
                         const std::vector<std::string>& replies = kAccepting) {
  Copy c;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return c;
  std::thread feeder([&] {
    write_all(sv[1], server);
    shutdown(sv[1], SHUT_WR);
  });
  if (host.mda.empty()) {
    SmtpPeer peer(replies);
    c.status = gen_readmsg(sv[0], peer.client(), size, delimited, host);
    if (c.status == ST_OK) c.end = gen_endmsg(peer.client(), host);
    c.out = peer.transcript();
  } else {
    int fd = memfd_create("delivered", 0);
    c.status = gen_readmsg(sv[0], fd, size, delimited, host);
    if (c.status == ST_OK) c.end = gen_endmsg(fd, host);
    lseek(fd, 0, SEEK_SET);
    c.out = read_all(fd);
    close(fd);
  }
  feeder.join();
  close(sv[1]);
  char line[516];
  if (SockReadLine(sv[0], line, 513) >= 0) c.next = line;
  SockClose(sv[0]);
  return c;
}

}  // namespace delivery_test

#endif
