// Line transport over TCP.  One read buffer serves the one mail-server
// connection of a conversation; it belongs to the descriptor it was filled
// from and is emptied when that connection is closed, when a new
// connection gets its descriptor number, or when a different descriptor is
// read.
#include "transport/transport.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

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

void reset_buffer(int fd) {
  rbuf.fd = fd;
  rbuf.count = 0;
  rbuf.cursor = 0;
}

// Makes sure the buffer holds unread bytes of fd.  Returns the number of
// unread bytes, 0 at end of stream, -1 on a read error.
int fill(int fd) {
  if (rbuf.fd != fd) reset_buffer(fd);
  if (rbuf.count > 0) return rbuf.count;
  ssize_t n;
  do {
    n = read(fd, rbuf.data, sizeof rbuf.data);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    std::fprintf(stderr, "SockInternalRead: read: %s\n", std::strerror(errno));
    return -1;
  }
  rbuf.count = static_cast<int>(n);
  rbuf.cursor = 0;
  return rbuf.count;
}

}  // namespace

int SockConnect(const char* host, uint16_t port) {
  sockaddr_in addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  in_addr_t quad = inet_addr(host);
  if (quad != INADDR_NONE) {
    addr.sin_addr.s_addr = quad;
  } else {
    hostent* he = gethostbyname(host);
    if (he == nullptr || he->h_addr_list == nullptr || he->h_addr_list[0] == nullptr ||
        he->h_addrtype != AF_INET) {
      // The lookup reports through h_errno; the caller's message reads
      // errno, which must not say "Success".
      errno = ENXIO;
      return -1;
    }
    std::size_t len = static_cast<std::size_t>(he->h_length);
    if (len > sizeof addr.sin_addr) len = sizeof addr.sin_addr;
    std::memcpy(&addr.sin_addr, he->h_addr_list[0], len);
  }
  addr.sin_port = htons(port);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    int saved = errno;
    close(fd);
    errno = saved;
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
  return fd;
}

void SockClose(int fd) {
  if (fd < 0) return;
  if (rbuf.fd == fd) reset_buffer(-1);
  close(fd);
}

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

int SockBuffered(int fd) { return rbuf.fd == fd ? rbuf.count : 0; }

long SockReadReplyLine(int fd, char* dest) {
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

int SockWriteAll(int fd, const char* data, std::size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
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
