// The SMTP client: the commands pullbox sends to the mail transfer agent and
// the reading and judgement of its replies.
//
// A reply is read whole, up to its last line (the first line whose
// three-digit code is not followed by "-"), however the bytes arrive, so a
// multi-line reply or one that comes in pieces never shifts the replies that
// follow.  The socket is peeked first and only the bytes of this reply are
// taken from it, so nothing is buffered between replies.
#include "delivery/smtp.h"

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "transport/transport.h"
#include "run.h"

namespace {

constexpr std::size_t PEEK_SIZE = 512;
constexpr std::size_t TRACE_LINE_MAX = 512;  // longer reply lines are cut in the trace

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// State of one reply while it is being read.
struct ReplyState {
  char* area;             // caller's reply area, or null
  char own[SMTP_REPLY_MAX + 1];
  std::size_t kept = 0;   // bytes of the reply kept in the area
  char head[4] = {};      // first four characters of the current line
  std::size_t head_len = 0;
  char trace[TRACE_LINE_MAX + 1];
  std::size_t trace_len = 0;
  char first = '\0';      // first character of the whole reply
  bool any = false;
  bool traced = false;    // the reply's first line is in the trace

  explicit ReplyState(char* a) : area(a != nullptr ? a : own) { area[0] = '\0'; }

  void flush_trace() {
    if (trace_len == 0) return;
    trace[trace_len] = '\0';
    // One "SMTP< " per reply: the lines of a multi-line reply follow as
    // they came.
    if (verbosity == V_VERBOSE) std::fprintf(stderr, traced ? "%s" : "SMTP< %s", trace);
    traced = true;
    trace_len = 0;
  }

  // Takes one byte of the reply; true when it ended the reply's last line.
  bool take(char c) {
    if (!any) {
      first = c;
      any = true;
    }
    if (kept < SMTP_REPLY_MAX) {
      area[kept++] = c;
      area[kept] = '\0';
    }
    if (trace_len < TRACE_LINE_MAX)
      trace[trace_len++] = c;
    else if (c == '\n')
      trace[TRACE_LINE_MAX - 1] = c;  // a cut line still ends its trace line
    if (c != '\n') {
      if (head_len < sizeof head) head[head_len++] = c;
      return false;
    }
    flush_trace();
    bool continued = head_len == 4 && is_digit(head[0]) && is_digit(head[1]) &&
                     is_digit(head[2]) && head[3] == '-';
    head_len = 0;
    return !continued;
  }
};

// Writes a command and traces it; false when the write failed.
bool send_command(int fd, const char* trace, const char* format, const char* arg) {
  if (verbosity == V_VERBOSE) std::fprintf(stderr, "SMTP> %s\n", trace);
  return SockWriteFormat(fd, format, arg) == 0;
}

int command(int fd, const char* format, const char* arg) {
  // The trace shows the command without its line end.
  char trace[600];
  std::snprintf(trace, sizeof trace, format, arg);
  std::size_t n = std::strlen(trace);
  while (n > 0 && (trace[n - 1] == '\n' || trace[n - 1] == '\r')) trace[--n] = '\0';
  if (!send_command(fd, trace, format, arg)) return SMTP_FAILED;
  return smtp_expect_ok(fd, nullptr);
}

}  // namespace

int smtp_get_reply(int fd, char* area) {
  ReplyState st(area);
  bool peekable = true;
  for (;;) {
    char buf[PEEK_SIZE];
    // The reply must come, and end, within the connection's time-out.
    if (SockAwait(fd) != 0) break;
    if (!peekable) {
      // Not a socket (a pipe in tests): byte by byte, nothing read ahead.
      ssize_t n = read(fd, buf, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (st.take(buf[0])) return (st.first >= '1' && st.first <= '3') ? SMTP_POSITIVE
                                                                     : SMTP_NEGATIVE;
      continue;
    }
    ssize_t n = recv(fd, buf, sizeof buf, MSG_PEEK);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ENOTSOCK) {
      peekable = false;
      continue;
    }
    if (n <= 0) break;
    // Take the bytes up to the end of the reply, or all of them.
    std::size_t want = static_cast<std::size_t>(n);
    bool done = false;
    for (std::size_t i = 0; i < want; ++i) {
      if (st.take(buf[i])) {
        want = i + 1;
        done = true;
      }
    }
    std::size_t got = 0;
    while (got < want) {
      ssize_t r = recv(fd, buf + got, want - got, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    if (got < want) break;
    if (done) return (st.first >= '1' && st.first <= '3') ? SMTP_POSITIVE : SMTP_NEGATIVE;
  }
  // The connection ended (or failed) before the reply did.
  if (st.trace_len > 0 && st.trace_len < TRACE_LINE_MAX) st.trace[st.trace_len++] = '\n';
  st.flush_trace();
  return SMTP_FAILED;
}

int smtp_expect_ok(int fd, char* area) {
  int reply = smtp_get_reply(fd, area);
  if (reply != SMTP_NEGATIVE) return reply;
  smtp_reset(fd);
  return smtp_get_reply(fd, nullptr) == SMTP_POSITIVE ? SMTP_NEGATIVE : SMTP_FAILED;
}

int smtp_greet(int fd, const HostRecord& host) {
  return command(fd, "HELO %s\r\n", host.servername.c_str());
}

int smtp_sender(int fd, const char* address) {
  return command(fd, "MAIL FROM:<%s>\r\n", address != nullptr ? address : "");
}

int smtp_recipient(int fd, const char* address) {
  return command(fd, "RCPT TO:<%s>\r\n", address != nullptr ? address : "");
}

int smtp_begin_data(int fd) { return command(fd, "%sDATA\r\n", ""); }

int smtp_end_data(int fd) {
  if (!send_command(fd, "(EOM)", "%s.\r\n", "")) return SMTP_FAILED;
  return smtp_expect_ok(fd, nullptr);
}

int smtp_quit(int fd) { return command(fd, "%sQUIT\r\n", ""); }

void smtp_reset(int fd) { send_command(fd, "RSET", "%sRSET\r\n", ""); }
