// Line transport over TCP.  One read buffer serves the one mail-server
// connection of a conversation; it belongs to the descriptor it was filled
// from and is emptied when that connection is closed, when a new
// connection gets its descriptor number, or when a different descriptor is
// read.
//
// Connections opened by SockConnect (or given time-outs with
// SockSetTimeout) have a record of their own: their time-outs, the reply
// window, and their TLS session.  Other descriptors (socket pairs in tests)
// are read and written plainly, without time-outs.
#include "transport/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "transport/connection.h"

namespace {

struct ReadBuffer {
  int fd = -1;
  char data[SOCK_BUFFER_SIZE];
  int count = 0;   // unread bytes left in data
  int cursor = 0;  // position of the next unread byte
};

ReadBuffer rbuf;
bool last_line_ended = false;
int last_line_stored = 0;

// At most a mail-server and an SMTP connection are open at a time; the
// rest is room for tests.
Connection connections[8];

Connection* find_connection(int fd) {
  if (fd < 0) return nullptr;
  for (Connection& c : connections)
    if (c.fd == fd) return &c;
  return nullptr;
}

long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A new reply window: the reply must end within the time-out from now.
void open_reply_window(Connection& c) {
  c.transfer = false;
  c.answered = false;
  c.deadline = c.timeout_ms > 0 ? now_ms() + c.timeout_ms : 0;
}

void reset_buffer(int fd) {
  rbuf.fd = fd;
  rbuf.count = 0;
  rbuf.cursor = 0;
}

// The time-out as a message shows it: "1 second", "300 seconds".
void format_seconds(char* buf, std::size_t size, int ms) {
  if (ms == 1000)
    std::snprintf(buf, size, "1 second");
  else if (ms % 1000 == 0)
    std::snprintf(buf, size, "%d seconds", ms / 1000);
  else
    std::snprintf(buf, size, "%.3g seconds", ms / 1000.0);
}

// Whether the reply that the connection waits for should have ended by now.
bool reply_overdue(const Connection& c) {
  return c.timeout_ms > 0 && c.deadline != 0 && now_ms() >= c.deadline;
}

// Reads up to length bytes of a connection (through TLS when it has it).
// 0 at the end of the stream, -1 on an error or time-out (after a message).
long read_some(int fd, char* dest, std::size_t length) {
  Connection* c = find_connection(fd);
  ssize_t n;
  if (c == nullptr) {
    do {
      n = read(fd, dest, length);
    } while (n < 0 && errno == EINTR);
  } else if (c->timed_out) {
    errno = ETIMEDOUT;
    return -1;
  } else if (reply_overdue(*c)) {
    // Bytes that keep coming never make a read wait, but a reply past its
    // window has not ended in time however fast they come.
    connection_wait(*c, POLLIN, Wait::read);
    return -1;
  } else if (c->tls != nullptr) {
    return tls_read(*c, dest, length);
  } else {
    bool socket = true;
    for (;;) {
      n = socket ? recv(fd, dest, length, MSG_DONTWAIT) : read(fd, dest, length);
      if (n >= 0) break;
      if (errno == EINTR) continue;
      if (errno == ENOTSOCK) {
        socket = false;
        if (connection_wait(*c, POLLIN, Wait::read) <= 0) return -1;
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) break;
      if (connection_wait(*c, POLLIN, Wait::read) <= 0) return -1;
    }
  }
  if (n < 0) std::fprintf(stderr, "SockInternalRead: read: %s\n", std::strerror(errno));
  return n;
}

// Makes sure the buffer holds unread bytes of fd.  Returns the number of
// unread bytes, 0 at end of stream, -1 on a read error.
int fill(int fd) {
  if (rbuf.fd != fd) reset_buffer(fd);
  if (rbuf.count > 0) return rbuf.count;
  long n = read_some(fd, rbuf.data, sizeof rbuf.data);
  if (n < 0) return -1;
  if (n > 0)
    if (Connection* c = find_connection(fd)) c->answered = true;
  rbuf.count = static_cast<int>(n);
  rbuf.cursor = 0;
  return rbuf.count;
}

// One failed connect attempt, kept until it is known whether another
// address connects.
struct Attempt {
  char address[INET6_ADDRSTRLEN];
  int error;
};

void report_attempt(const char* host, uint16_t port, const Attempt& a) {
  if (std::strcmp(a.address, host) == 0)
    std::fprintf(stderr, "pullbox, connecting to host %s port %u: %s\n", host, port,
                 std::strerror(a.error));
  else
    std::fprintf(stderr, "pullbox, connecting to host %s [%s] port %u: %s\n", host, a.address,
                 port, std::strerror(a.error));
}

// Connects a new socket to one address within the time-out; the
// descriptor (blocking again), or -1 with errno set.
int connect_address(const addrinfo& ai, int timeout_ms) {
  int fd = socket(ai.ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int err = 0;
  if (connect(fd, ai.ai_addr, ai.ai_addrlen) < 0) {
    err = errno;
    if (err == EINPROGRESS || err == EINTR) {
      long long limit = timeout_ms > 0 ? now_ms() + timeout_ms : 0;
      for (;;) {
        int wait = -1;
        if (limit != 0) {
          long long left = limit - now_ms();
          wait = left > 0 ? static_cast<int>(left) : 0;
        }
        pollfd p = {fd, POLLOUT, 0};
        int r = poll(&p, 1, wait);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
          err = errno;
        } else if (r == 0) {
          err = ETIMEDOUT;
        } else {
          socklen_t len = sizeof err;
          if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
        }
        break;
      }
    }
  }
  if (err != 0) {
    close(fd);
    errno = err;
    return -1;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

int connection_wait(Connection& c, short events, Wait what) {
  long long limit = 0;
  bool reply_limit = false;
  if (c.timeout_ms > 0) {
    limit = now_ms() + c.timeout_ms;
    if (what == Wait::read && c.deadline != 0 && c.deadline < limit) {
      limit = c.deadline;
      reply_limit = true;
    }
  }
  for (;;) {
    int wait = -1;
    if (limit != 0) {
      long long left = limit - now_ms();
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
    pollfd p = {c.fd, events, 0};
    int r = poll(&p, 1, wait);
    if (r > 0 && !(reply_limit && wait == 0)) return 1;
    if (r > 0) {
      c.answered = true;  // bytes are waiting, but the reply is overdue
      break;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (wait != 0 && now_ms() < limit) continue;  // woken early
    break;
  }
  c.timed_out = true;
  char secs[32];
  format_seconds(secs, sizeof secs, c.timeout_ms);
  if (what == Wait::write)
    std::fprintf(stderr, "pullbox: %s took no data for %s, giving up\n", c.host, secs);
  else if (reply_limit && c.answered)
    std::fprintf(stderr, "pullbox: the answer of %s did not end within %s, giving up\n",
                 c.host, secs);
  else
    std::fprintf(stderr, "pullbox: no answer from %s for %s, giving up\n", c.host, secs);
  errno = ETIMEDOUT;
  return 0;
}

int SockConnect(const char* host, uint16_t port, const SockSettings& settings) {
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  char service[8];
  std::snprintf(service, sizeof service, "%u", port);
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host, service, &hints, &list);
  if (rc != 0) {
    int err = errno;
    if (!settings.quiet)
      std::fprintf(stderr, "pullbox: cannot find host %s: %s\n", host,
                   rc == EAI_SYSTEM ? std::strerror(err) : gai_strerror(rc));
    errno = rc == EAI_SYSTEM && err != 0 ? err : EHOSTUNREACH;
    return -1;
  }
  Attempt failed[16];
  int nfailed = 0;
  int fd = -1;
  int err = EHOSTUNREACH;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    fd = connect_address(*ai, settings.timeout_ms);
    if (fd >= 0) break;
    err = errno;
    if (nfailed < static_cast<int>(sizeof failed / sizeof failed[0])) {
      Attempt& a = failed[nfailed++];
      if (getnameinfo(ai->ai_addr, ai->ai_addrlen, a.address, sizeof a.address, nullptr, 0,
                      NI_NUMERICHOST) != 0)
        std::snprintf(a.address, sizeof a.address, "?");
      a.error = err;
    }
  }
  freeaddrinfo(list);
  if (!settings.quiet && (fd < 0 || settings.verbose))
    for (int i = 0; i < nfailed; ++i) report_attempt(host, port, failed[i]);
  if (fd < 0) {
    errno = err;
    return -1;
  }
  // Commands and messages are written whole; a small write must not wait
  // for the acknowledgement of the one before it (which a peer that
  // answers only at the end of the data delays).
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A new connection never sees bytes left from an earlier one that had
  // the same descriptor number.  The buffer of the mail-server connection
  // that is still open (the SMTP connection is opened in the middle of a
  // conversation) is left alone.
  if (rbuf.fd == fd) reset_buffer(fd);
  SockSetTimeout(fd, host, settings.timeout_ms);
  return fd;
}

void SockSetTimeout(int fd, const char* host, int timeout_ms) {
  if (fd < 0) return;
  Connection* c = find_connection(fd);
  // A record of the same descriptor belongs to a connection that was
  // closed without SockClose: the descriptor is another one now.
  if (c != nullptr && c->tls != nullptr) tls_close(c->tls, false);
  for (Connection& free_record : connections) {
    if (c != nullptr) break;
    if (free_record.fd < 0) c = &free_record;
  }
  if (c == nullptr) {
    // Every record taken: they belong to descriptors closed without
    // SockClose.  The first one is reused.
    c = &connections[0];
    if (c->tls != nullptr) tls_close(c->tls, false);
  }
  *c = Connection();
  c->fd = fd;
  std::snprintf(c->host, sizeof c->host, "%s", host != nullptr ? host : "");
  c->timeout_ms = timeout_ms > 0 ? timeout_ms : 0;
  open_reply_window(*c);
}

void SockTransferBegin(int fd) {
  Connection* c = find_connection(fd);
  if (c == nullptr) return;
  c->transfer = true;
  c->deadline = 0;
}

int SockAwait(int fd) {
  Connection* c = find_connection(fd);
  if (c == nullptr) return 0;
  if (c->timed_out) {
    errno = ETIMEDOUT;
    return -1;
  }
  if (c->tls != nullptr) return 0;  // read through the TLS layer, which waits itself
  if (connection_wait(*c, POLLIN, Wait::read) <= 0) return -1;
  c->answered = true;
  return 0;
}

bool SockTimedOut(int fd) {
  Connection* c = find_connection(fd);
  return c != nullptr && c->timed_out;
}

void SockClose(int fd) {
  if (fd < 0) return;
  if (rbuf.fd == fd) reset_buffer(-1);
  if (Connection* c = find_connection(fd)) {
    if (c->tls != nullptr) tls_close(c->tls, true);
    *c = Connection();
  }
  close(fd);
}

int SockStartTls(int fd, const SockTlsSettings& settings) {
  Connection* c = find_connection(fd);
  if (c == nullptr) {
    SockSetTimeout(fd, settings.host, 0);
    c = find_connection(fd);
  }
  // What the server sent before the handshake is no part of the dialogue
  // inside TLS.
  if (rbuf.fd == fd) reset_buffer(fd);
  if (c->tls != nullptr) return 0;
  c->tls = tls_handshake(*c, settings);
  return c->tls != nullptr ? 0 : -1;
}

#if !PULLBOX_WITH_TLS
TlsSession* tls_handshake(Connection& c, const SockTlsSettings&) {
  std::fprintf(stderr, "pullbox: this pullbox was built without TLS; no TLS with %s\n", c.host);
  return nullptr;
}
long tls_read(Connection&, char*, std::size_t) { return -1; }
long tls_write(Connection&, const char*, std::size_t) { return -1; }
int tls_pending(const TlsSession*) { return 0; }
void tls_close(TlsSession*, bool) {}
#endif

int SockInternalRead(int fd, char* dest, int length) {
  if (length <= 0) return 0;
  int avail = fill(fd);
  if (avail <= 0) return avail;
  int n = length < avail ? length : avail;
  std::memcpy(dest, rbuf.data + rbuf.cursor, static_cast<std::size_t>(n));
  rbuf.cursor += n;
  rbuf.count -= n;
  return n;
}

namespace {

// Reads one line piece into dest, of at most limit-1 stored bytes.  Only a
// carriage return directly before the line feed belongs to the line end;
// every other one is text.  A carriage return that is the last byte read
// so far is held back until the byte after it is known.  With a budget the
// line also ends where the budget runs out (the end of a sized message),
// and no byte past it is taken from the stream.
int read_line(int fd, char* dest, int limit, long* budget) {
  last_line_ended = false;
  last_line_stored = 0;
  if (limit < 1) return -1;
  const int max = limit - 1;
  int consumed = 0;
  int stored = 0;
  bool cr_held = false;  // a carriage return consumed but not yet stored
  for (;;) {
    if (budget != nullptr && *budget <= 0) {
      if (cr_held) dest[stored++] = '\r';  // the text's last byte, not a line end
      last_line_ended = true;
      break;
    }
    if (stored == max && !cr_held) break;
    int avail = fill(fd);
    if (avail <= 0) return -1;  // end of stream (or error) before the line end
    const char* p = rbuf.data + rbuf.cursor;
    if (cr_held) {
      cr_held = false;
      if (*p == '\n') {
        ++rbuf.cursor;
        --rbuf.count;
        ++consumed;
        if (budget != nullptr) --*budget;
        last_line_ended = true;
        break;
      }
      dest[stored++] = '\r';
      continue;
    }
    // Scan the buffered bytes directly: one system read per buffer, the
    // line end found and the text copied a run at a time.
    long room = max - stored;
    if (budget != nullptr && *budget < room) room = *budget;
    int take = avail < room ? avail : static_cast<int>(room);
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(take)));
    int span = lf != nullptr ? static_cast<int>(lf - p) : take;
    std::memcpy(dest + stored, p, static_cast<std::size_t>(span));
    stored += span;
    int used = lf != nullptr ? span + 1 : span;
    rbuf.cursor += used;
    rbuf.count -= used;
    consumed += used;
    if (budget != nullptr) *budget -= used;
    bool ends_in_cr = span > 0 && p[span - 1] == '\r';
    if (lf != nullptr) {
      if (ends_in_cr) --stored;
      last_line_ended = true;
      break;
    }
    if (ends_in_cr) {
      --stored;
      cr_held = true;
    }
  }
  dest[stored] = '\0';
  last_line_stored = stored;
  return consumed;
}

}  // namespace

int SockReadLine(int fd, char* dest, int limit) { return read_line(fd, dest, limit, nullptr); }

int SockReadLineWithin(int fd, char* dest, int limit, long* budget) {
  return read_line(fd, dest, limit, budget);
}

bool SockLineEnded() { return last_line_ended; }

int SockLineStored() { return last_line_stored; }

int SockBuffered(int fd) {
  int n = rbuf.fd == fd ? rbuf.count : 0;
  // Inside TLS, bytes may also wait in the TLS layer, already received.
  if (const Connection* c = find_connection(fd); c != nullptr && c->tls != nullptr)
    n += tls_pending(c->tls);
  return n;
}

long SockReadReplyLine(int fd, char* dest) {
  // Replies follow the message text: the reply window opens again.
  if (Connection* c = find_connection(fd); c != nullptr && c->transfer) open_reply_window(*c);
  int n = SockReadLine(fd, dest, REPLY_LINE_LIMIT);
  if (n < 0) return -1;
  long total = n;
  if (SockLineEnded()) return total;
  char scratch[REPLY_AREA];
  while (!SockLineEnded()) {
    int m = SockReadLine(fd, scratch, REPLY_LINE_LIMIT);
    if (m < 0) return -1;
    total += m;
    if (total > REPLY_LINE_DRAIN_MAX) {
      std::fprintf(stderr, "pullbox: server reply line longer than %ld bytes, giving up\n",
                   REPLY_LINE_DRAIN_MAX);
      return -2;
    }
  }
  return total;
}

long SockWriteSome(int fd, const char* data, std::size_t length) {
  if (length == 0) return 0;
  Connection* c = find_connection(fd);
  long n;
  if (c == nullptr) {
    do {
      n = write(fd, data, length);
    } while (n < 0 && errno == EINTR);
  } else if (c->timed_out) {
    errno = ETIMEDOUT;
    return -1;
  } else if (c->tls != nullptr) {
    n = tls_write(*c, data, length);
  } else {
    bool socket = true;
    for (;;) {
      n = socket ? send(fd, data, length, MSG_DONTWAIT | MSG_NOSIGNAL) : write(fd, data, length);
      if (n >= 0) break;
      if (errno == EINTR) continue;
      if (errno == ENOTSOCK) {
        socket = false;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return -1;
      }
      if (connection_wait(*c, POLLOUT, Wait::write) <= 0) return -1;
    }
  }
  if (n == 0) {
    errno = EIO;
    return -1;
  }
  // The peer's answer to what was written is due within the time-out.
  if (n > 0 && c != nullptr) open_reply_window(*c);
  return n;
}

int SockWriteAll(int fd, const char* data, std::size_t length) {
  while (length > 0) {
    long n = SockWriteSome(fd, data, length);
    if (n <= 0) return -1;
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return 0;
}

int SockWriteLine(int fd, const char* text) {
  // One write for the text and its line end where it fits: a command split
  // over two small segments can wait for the peer's delayed acknowledgement.
  std::size_t len = std::strlen(text);
  char buf[1024];
  if (len + 2 <= sizeof buf) {
    std::memcpy(buf, text, len);
    buf[len] = '\r';
    buf[len + 1] = '\n';
    return SockWriteAll(fd, buf, len + 2);
  }
  if (SockWriteAll(fd, text, len) != 0) return -1;
  return SockWriteAll(fd, "\r\n", 2);
}

int SockWriteFormat(int fd, const char* format, ...) {
  char buf[8192];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n < 0) return -1;
  // A command that would not fit is refused, never sent cut short.
  if (static_cast<std::size_t>(n) >= sizeof buf) return -1;
  return SockWriteAll(fd, buf, static_cast<std::size_t>(n));
}
