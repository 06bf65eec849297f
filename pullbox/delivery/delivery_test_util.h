// Test helpers: a "server" that sends given bytes over a socket pair and a
// delivery channel that records what gen_readmsg writes.
#ifndef PULLBOX_DELIVERY_DELIVERY_TEST_UTIL_H
#define PULLBOX_DELIVERY_DELIVERY_TEST_UTIL_H

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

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

struct Copy {
  int status = -100;
  std::string out;   // what reached the delivery channel
  std::string next;  // the server's next line after the message, as the protocol reads it
};

// Runs gen_readmsg with `server` as the server's whole output.  On SMTP the
// peer answers with `replies`, sent before anything is read, and then ends
// its side of the connection.
inline Copy copy_message(const std::string& server, bool delimited, long size, HostRecord host,
                         const std::string& replies = "250 ok\r\n250 ok\r\n354 go\r\n250 ok\r\n") {
  Copy c;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return c;
  std::thread feeder([&] {
    write_all(sv[1], server);
    shutdown(sv[1], SHUT_WR);
  });
  if (host.mda.empty()) {
    int ch[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ch) == 0) {
      write_all(ch[1], replies);
      shutdown(ch[1], SHUT_WR);  // no reply beyond these
      std::thread drain([&] { c.out = read_all(ch[1]); });
      c.status = gen_readmsg(sv[0], ch[0], size, delimited, host);
      shutdown(ch[0], SHUT_WR);
      drain.join();
      close(ch[0]);
      close(ch[1]);
    }
  } else {
    int fd = memfd_create("delivered", 0);
    c.status = gen_readmsg(sv[0], fd, size, delimited, host);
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
