// The SMTP client: the commands pullbox sends to the mail transfer agent and
// the reading and judgement of its replies.
//
// A reply is read whole, up to its last line (the first line whose
// three-digit code is not followed by "-"), however the bytes arrive, so a
// multi-line reply or one that comes in pieces never shifts the replies that
// follow.  The socket is peeked first and only the bytes of this reply are
// taken from it, so nothing is buffered between replies; and a command is
// sent only when no reply is waiting unasked, so that a server that answers
// once too often can never have its extra reply taken for the answer to a
// later command.  A reply is positive only with the class of code its
// command calls for: 2xx, and 3xx for DATA.  Replies are read within a
// bound: a line or a reply past it counts as a failure.
#include "delivery/smtp.h"

#include <poll.h>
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
constexpr std::size_t REPLY_LINE_MAX = 4096;  // RFC 5321 allows 512
constexpr std::size_t REPLY_MAX = 64 * 1024;

// What the last command's reply said, for the caller's messages.
char last_text[SMTP_REPLY_MAX + 1];
int last_code = 0;
int last_result = SMTP_POSITIVE;
bool data_open = false;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

void set_last_text(const char* prefix, const char* text, std::size_t len) {
  std::size_t n = std::strlen(prefix);
  if (n > SMTP_REPLY_MAX) n = SMTP_REPLY_MAX;
  std::memcpy(last_text, prefix, n);
  for (std::size_t i = 0; i < len && n < SMTP_REPLY_MAX; ++i) {
    if (text[i] == '\r' || text[i] == '\n') break;
    last_text[n++] = text[i];
  }
  last_text[n] = '\0';
}

// State of one reply while it is being read.
struct ReplyState {
  char* area;             // caller's reply area, or null
  char own[SMTP_REPLY_MAX + 1];
  std::size_t kept = 0;   // bytes of the reply kept in the area
  char head[4] = {};      // first four characters of the current line
  std::size_t head_len = 0;
  std::size_t line_len = 0;
  std::size_t total = 0;
  char trace[TRACE_LINE_MAX + 1];
  std::size_t trace_len = 0;
  int code = -1;          // of the first line; 0 once the reply is malformed
  bool traced = false;    // the reply's first line is in the trace
  bool too_long = false;

  explicit ReplyState(char* a) : area(a != nullptr ? a : own) { area[0] = '\0'; }

  void flush_trace() {
    if (trace_len == 0) return;
    trace[trace_len] = '\0';
    // The reply goes to the user's terminal: control characters but the
    // line ends and tabs are shown as "?", as in the mail server's trace.
    for (std::size_t i = 0; i < trace_len; ++i) {
      unsigned char c = static_cast<unsigned char>(trace[i]);
      if ((c < 0x20 && c != '\r' && c != '\n' && c != '\t') || c == 0x7f) trace[i] = '?';
    }
    // One "SMTP< " per reply: the lines of a multi-line reply follow as
    // they came.
    if (verbosity == V_VERBOSE) std::fprintf(stderr, traced ? "%s" : "SMTP< %s", trace);
    traced = true;
    trace_len = 0;
  }

  // The code of the line just ended, 0 when it has none: three digits,
  // then a blank, a "-" or the line end.
  int line_code() const {
    if (head_len < 3 || !is_digit(head[0]) || !is_digit(head[1]) || !is_digit(head[2])) return 0;
    if (head_len == 4 && head[3] != ' ' && head[3] != '-' && head[3] != '\r') return 0;
    return (head[0] - '0') * 100 + (head[1] - '0') * 10 + (head[2] - '0');
  }

  // Takes one byte of the reply: 1 when it ended the reply's last line,
  // -1 when the reply runs past its bound, 0 otherwise.
  int take(char c) {
    if (kept < SMTP_REPLY_MAX) {
      area[kept++] = c;
      area[kept] = '\0';
    }
    if (trace_len < TRACE_LINE_MAX)
      trace[trace_len++] = c;
    else if (c == '\n')
      trace[TRACE_LINE_MAX - 1] = c;  // a cut line still ends its trace line
    if (++total > REPLY_MAX || ++line_len > REPLY_LINE_MAX) {
      too_long = true;
      return -1;
    }
    if (c != '\n') {
      if (head_len < sizeof head) head[head_len++] = c;
      return 0;
    }
    flush_trace();
    int this_code = line_code();
    bool continued = this_code != 0 && head_len == 4 && head[3] == '-';
    if (code == -1)
      code = this_code;
    else if (this_code != code)
      code = 0;  // every line of a reply carries the same code
    head_len = 0;
    line_len = 0;
    return continued ? 0 : 1;
  }
};

// Reads one reply.  Returns its code (100 to 999), 0 for a reply that is
// malformed, or -1 when it could not be read whole: the connection ended,
// the read failed or the reply ran past its bound.
int read_reply(int fd, char* area, bool* too_long) {
  ReplyState st(area);
  *too_long = false;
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
      int r = st.take(buf[0]);
      if (r > 0) return st.code;
      if (r < 0) break;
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
    int done = 0;
    for (std::size_t i = 0; i < want && done == 0; ++i) {
      done = st.take(buf[i]);
      if (done != 0) want = i + 1;
    }
    std::size_t got = 0;
    while (got < want) {
      ssize_t r = recv(fd, buf + got, want - got, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    if (got < want || done < 0) break;
    if (done > 0) return st.code;
  }
  // The connection ended (or failed) before the reply did, or the reply
  // had no end in sight.
  if (st.trace_len > 0 && st.trace_len < TRACE_LINE_MAX) st.trace[st.trace_len++] = '\n';
  st.flush_trace();
  *too_long = st.too_long;
  return -1;
}

int judge(int code, int want) {
  if (code < 0) return SMTP_FAILED;
  return code / 100 == want ? SMTP_POSITIVE : SMTP_NEGATIVE;
}

// Gets the reply to a command, which must be of class want; a refusal is
// followed by RSET.  The reply is kept for smtp_last_reply.
int expect(int fd, char* area, int want) {
  char own[SMTP_REPLY_MAX + 1];
  char* text = area != nullptr ? area : own;
  bool too_long;
  int code = read_reply(fd, text, &too_long);
  last_code = code > 0 ? code : 0;
  if (code < 0)
    set_last_text(too_long ? "a reply longer than the bound, first: " : "no reply, the connection ended: ",
                  text, std::strlen(text));
  else
    set_last_text("", text, std::strlen(text));
  int reply = judge(code, want);
  if (reply == SMTP_NEGATIVE) {
    smtp_reset(fd);
    bool ignored;
    reply = judge(read_reply(fd, nullptr, &ignored), 2) == SMTP_POSITIVE ? SMTP_NEGATIVE
                                                                          : SMTP_FAILED;
  }
  last_result = reply;
  return reply;
}

// Whether the server has sent something that no command asked for.  Its
// first line is kept for smtp_last_reply (after what); it stays unread.
bool reply_pending(int fd, const char* what = "a reply before its command") {
  char buf[SMTP_REPLY_MAX];
  ssize_t n = recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0 && errno == ENOTSOCK) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) return false;
    set_last_text(what, "", 0);  // a pipe cannot be peeked: the text stays unknown
    return true;
  }
  if (n <= 0) return false;
  char prefix[80];
  std::snprintf(prefix, sizeof prefix, "%s: ", what);
  set_last_text(prefix, buf, static_cast<std::size_t>(n));
  return true;
}

// Writes a command and traces it; false when the write failed.
bool send_command(int fd, const char* trace, const char* format, const char* arg) {
  if (verbosity == V_VERBOSE) std::fprintf(stderr, "SMTP> %s\n", trace);
  return SockWriteFormat(fd, format, arg) == 0;
}

// A command and its reply, of class want.  Not sent while a reply no
// command asked for is waiting: the dialogue is out of step.
int command(int fd, const char* format, const char* arg, int want = 2) {
  last_code = 0;
  if (reply_pending(fd)) {
    last_result = SMTP_FAILED;
    return SMTP_FAILED;
  }
  // The trace shows the command without its line end.
  char trace[600];
  std::snprintf(trace, sizeof trace, format, arg);
  std::size_t n = std::strlen(trace);
  while (n > 0 && (trace[n - 1] == '\n' || trace[n - 1] == '\r')) trace[--n] = '\0';
  if (!send_command(fd, trace, format, arg)) {
    set_last_text("the command could not be sent", "", 0);
    last_result = SMTP_FAILED;
    return SMTP_FAILED;
  }
  return expect(fd, nullptr, want);
}

}  // namespace

int smtp_get_reply(int fd, char* area) {
  bool ignored;
  return judge(read_reply(fd, area, &ignored), 2);
}

int smtp_expect_ok(int fd, char* area) { return expect(fd, area, 2); }

int smtp_greet(int fd, const HostRecord& host) {
  data_open = false;
  return command(fd, "HELO %s\r\n", host.servername.c_str());
}

int smtp_sender(int fd, const char* address) {
  return command(fd, "MAIL FROM:<%s>\r\n", address != nullptr ? address : "");
}

int smtp_recipient(int fd, const char* address) {
  return command(fd, "RCPT TO:<%s>\r\n", address != nullptr ? address : "");
}

int smtp_begin_data(int fd) {
  int reply = command(fd, "%sDATA\r\n", "", 3);
  if (reply == SMTP_POSITIVE) data_open = true;
  return reply;
}

int smtp_end_data(int fd) {
  last_code = 0;
  if (reply_pending(fd)) {
    // Whatever came during the data is no answer to its end: the data is
    // left unfinished.
    last_result = SMTP_FAILED;
    return SMTP_FAILED;
  }
  data_open = false;
  if (!send_command(fd, "(EOM)", "%s.\r\n", "")) {
    set_last_text("the end of the data could not be sent", "", 0);
    last_result = SMTP_FAILED;
    return SMTP_FAILED;
  }
  int reply = expect(fd, nullptr, 2);
  // A second answer to the end of the data: which of them is the server's
  // verdict on the message cannot be told, so it does not count as taken.
  if (reply == SMTP_POSITIVE && reply_pending(fd, "more than one reply to the end of the data")) {
    last_result = SMTP_FAILED;
    return SMTP_FAILED;
  }
  return reply;
}

int smtp_quit(int fd) {
  data_open = false;
  return command(fd, "%sQUIT\r\n", "");
}

void smtp_reset(int fd) { send_command(fd, "RSET", "%sRSET\r\n", ""); }

const char* smtp_last_reply() { return last_text; }

bool smtp_refused_permanently() { return last_result == SMTP_NEGATIVE && last_code / 100 == 5; }

bool smtp_data_open() { return data_open; }
