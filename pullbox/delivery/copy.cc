// Copying one message from the mail server to the delivery channel.
//
// The message is read in pieces of at most 2048 bytes from the server
// connection's read buffer.  Only the carriage return directly before a
// line feed belongs to the line end; every other one is message text and
// is delivered as it came.  The header is collected in memory (so that the
// envelope sender can be taken from it before anything is sent), its
// addresses qualified with the server's name, and written when the first
// body line arrives; the body streams through one line area and a batch
// buffer.  Lines longer than a piece are written whole: the line end goes
// only after the last piece.  On the SMTP channel every line ends in CR LF
// and a leading "." is doubled; on the MDA channel every line ends in LF.
//
// When the delivery fails (a refused envelope, a failed write) the rest of
// the message is still read, and dropped, so that the dialogue with the
// server stays in step.  The end of the delivery (the end of the SMTP
// data) is a step of its own: the driver takes it only once the server has
// vouched for the text.
#include "delivery/copy.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "delivery/smtp.h"
#include "transport/transport.h"
#include "run.h"

namespace {

constexpr int PIECE_MAX = 2048;              // bytes of a line per read
constexpr std::size_t LINE_AREA = 2052;      // the line area
constexpr std::size_t REWRITE_MAX = 515;     // the rewrite scratch area holds 516
constexpr std::size_t ADDRESS_MAX = 515;     // the address area holds 516
constexpr std::size_t SENDER_MAX = 254;      // a path longer than RFC 5321 allows is refused
constexpr std::size_t HEADER_HOLD_MAX = 256 * 1024;  // header text held before delivery starts
constexpr std::size_t OUT_BATCH = 64 * 1024;

// Messages begun at V_NORMAL, over the whole run.
int messages_read = 0;

bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool starts_with(const char* s, const char* prefix) {
  return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

bool starts_with_nocase(const char* s, std::size_t len, const char* prefix) {
  std::size_t n = std::strlen(prefix);
  if (len < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char a = static_cast<unsigned char>(s[i]);
    unsigned char b = static_cast<unsigned char>(prefix[i]);
    if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// A sender that an MTA takes in "MAIL FROM:<%s>": printable ASCII without
// blanks or angle brackets, within the length of an SMTP path, with text on
// both sides of an "@" (an empty "<>" in the header comes out of rewriting
// as "@server", which MTAs refuse as malformed).
bool usable_sender(const char* address) {
  if (address == nullptr || *address == '\0') return false;
  std::size_t total = std::strlen(address);
  if (address[0] == '@' || address[total - 1] == '@') return false;
  std::size_t n = 0;
  for (const char* p = address; *p != '\0'; ++p, ++n) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c <= ' ' || c >= 0x7f || c == '<' || c == '>') return false;
  }
  return n <= SENDER_MAX;
}

// Reads the message text off the server connection, one piece of a line at
// a time, into its own area.  A sized message is read exactly to its size
// (never into what the server sends after it), a delimited one line by
// line; SockReadLine stops at each line feed, so nothing after the
// terminating line is taken from the buffer.
class MessageReader {
 public:
  MessageReader(int fd, bool delimited, long size)
      : fd_(fd), delimited_(delimited), remaining_(delimited ? 0 : size) {}

  // Whether another line may follow (for a sized message: bytes are left).
  bool more() const { return delimited_ || remaining_ > 0; }

  // Gives up to PIECE_MAX bytes of the current line in *text (valid until
  // the next call); *ended tells whether the line is complete (its line
  // end consumed, or the sized message's last byte).  The line may hold NUL
  // bytes: its length is what was stored.  Returns the length, or -1 when
  // the stream ended or a read failed.
  int piece(const char** text, bool* ended) {
    *text = area_;
    int n = delimited_ ? SockReadLine(fd_, area_, PIECE_MAX + 1)
                       : SockReadLineWithin(fd_, area_, PIECE_MAX + 1, &remaining_);
    if (n < 0) return -1;
    *ended = SockLineEnded();
    return SockLineStored();
  }

 private:
  int fd_;
  bool delimited_;
  long remaining_;
  char area_[LINE_AREA];
};

// Text on the heap that grows; always terminated after its length.
struct GrowText {
  char* data = nullptr;
  std::size_t len = 0;
  std::size_t cap = 0;

  bool append(const char* p, std::size_t n) {
    if (len + n + 1 > cap) {
      std::size_t want = cap == 0 ? 4096 : cap;
      while (want < len + n + 1) want *= 2;
      char* grown = static_cast<char*>(std::realloc(data, want));
      if (grown == nullptr) return false;
      data = grown;
      cap = want;
    }
    if (n > 0) std::memcpy(data + len, p, n);
    len += n;
    data[len] = '\0';
    return true;
  }
  void clear() {
    len = 0;
    if (data != nullptr) data[0] = '\0';
  }
  void release() {
    std::free(data);
    data = nullptr;
    len = cap = 0;
  }
};

// The delivery channel's writer: batches bytes, doubles a leading "." on
// SMTP and puts the channel's line end after each line.
class Output {
 public:
  Output(int fd, bool smtp) : fd_(fd), smtp_(smtp) {}

  // Text of the current line (any piece of it).
  bool text(const char* p, std::size_t n) {
    if (n == 0) return true;
    if (at_line_start_ && smtp_ && p[0] == '.' && !put(".", 1)) return false;
    at_line_start_ = false;
    return put(p, n);
  }
  bool line_end() {
    at_line_start_ = true;
    return smtp_ ? put("\r\n", 2) : put("\n", 1);
  }
  std::size_t line_end_size() const { return smtp_ ? 2 : 1; }

  // The batch now holds header text: a failed write reports the header.
  void holding_header() { holds_header_ = true; }
  bool holds_header() const { return holds_header_; }

  bool flush() {
    std::size_t done = 0;
    while (done < len_) {
      ssize_t n = write(fd_, buf_ + done, len_ - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0) errno = EIO;
        len_ = 0;
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    len_ = 0;
    holds_header_ = false;
    return true;
  }

 private:
  bool put(const char* p, std::size_t n) {
    while (n > 0) {
      if (len_ == sizeof buf_ && !flush()) return false;
      std::size_t room = sizeof buf_ - len_;
      std::size_t take = n < room ? n : room;
      std::memcpy(buf_ + len_, p, take);
      len_ += take;
      p += take;
      n -= take;
    }
    return true;
  }

  int fd_;
  bool smtp_;
  bool at_line_start_ = true;
  bool holds_header_ = false;
  std::size_t len_ = 0;
  char buf_[OUT_BATCH];
};

class Copier {
 public:
  Copier(int server_fd, int delivery_fd, long size, bool delimited, HostRecord& host)
      : reader_(server_fd, delimited, size),
        out_(delivery_fd, host.mda.empty()),
        delivery_fd_(delivery_fd),
        delimited_(delimited),
        smtp_(host.mda.empty()),
        host_(host) {
    marks_open_ = verbosity == V_NORMAL;
  }
  ~Copier() { hdr_.release(); }

  int run();
  // Ends an open progress or mark line, so that what follows starts a line.
  void close_marks() {
    flush_marks();
    if (marks_open_) std::fputc('\n', stderr);
    marks_open_ = false;
  }

 private:
  int header_line(const char* p, int n, bool ended);
  int body_line(const char* p, int n, bool ended);
  int rest_of_line(bool ended, int status);
  void fail(int status);
  int rewrite(std::size_t line_start);
  int start_delivery();
  int emit_header();
  int write_failed();
  const char* envelope_sender();

  void progress(std::size_t n) {
    progress_ += n;
    while (progress_ >= 1024) {
      if (verbosity == V_NORMAL) ++marks_pending_;
      progress_ -= 1024;
    }
  }
  void flush_marks() {
    static const char dots[] = "................................................................";
    static const char stars[] = "****************************************************************";
    const char* marks = verbosity == V_NORMAL ? dots : stars;
    while (marks_pending_ > 0) {
      std::size_t n = marks_pending_ < sizeof dots - 1 ? marks_pending_ : sizeof dots - 1;
      std::fwrite(marks, 1, n, stderr);
      marks_pending_ -= n;
    }
  }
  bool flush() {
    flush_marks();
    return out_.flush();
  }

  MessageReader reader_;
  Output out_;
  int delivery_fd_;
  bool delimited_;
  bool smtp_;
  HostRecord& host_;
  GrowText hdr_;
  std::size_t sender_pos_ = SIZE_MAX;
  bool in_header_ = true;
  bool started_ = false;
  bool marks_open_ = false;
  int failure_ = ST_OK;  // the delivery failed: the rest is read and dropped
  int line_count_ = 0;
  std::size_t progress_ = 0;
  std::size_t marks_pending_ = 0;
  char sender_[SENDER_MAX + 1];
  char recipient_[SENDER_MAX + 1];
};

int Copier::write_failed() {
  int err = errno;
  close_marks();
  errno = err;
  std::perror(out_.holds_header() ? "gen_readmsg: writing RFC822 headers"
                                : "gen_readmsg: writing message text");
  return ST_IOERR;
}

void Copier::fail(int status) {
  failure_ = status;
  hdr_.release();
  marks_pending_ = 0;
  close_marks();
}

// Reads and drops what is left of a line whose delivery failed; ST_SOCKET
// when the stream ends first, else status.
int Copier::rest_of_line(bool ended, int status) {
  while (!ended) {
    const char* p;
    if (reader_.piece(&p, &ended) < 0) return ST_SOCKET;
  }
  return status;
}

// The address of the sender line for the envelope.  The sender line runs
// on over its continuation lines; for first_header_address the line feeds
// before them become fold markers (a carriage return, which it treats as
// white space between words and as the end inside quotes and brackets, as
// it treats a carriage return of the text itself).
const char* Copier::envelope_sender() {
  if (sender_pos_ == SIZE_MAX || sender_pos_ >= hdr_.len) return "";
  std::string folded(hdr_.data + sender_pos_, hdr_.len - sender_pos_);
  for (std::size_t i = 0; i < folded.size(); ++i) {
    if (folded[i] != '\n') continue;
    if (i + 1 < folded.size() && (folded[i + 1] == ' ' || folded[i + 1] == '\t')) {
      folded[i] = '\r';
    } else {
      folded.resize(i + 1);
      break;
    }
  }
  const char* address = first_header_address(folded.c_str());
  // Without a usable From: address the null reverse-path, which every MTA
  // accepts, stands in.
  if (!usable_sender(address)) return "";
  // A bare name is the mail server's local user, as header rewriting has it.
  if (std::strchr(address, '@') != nullptr) return address;
  int n = std::snprintf(sender_, sizeof sender_, "%s@%s", address, host_.servername.c_str());
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof sender_ || !usable_sender(sender_)) return "";
  return sender_;
}

int Copier::run() {
  while (reader_.more()) {
    bool ended;
    const char* p;
    int n = reader_.piece(&p, &ended);
    if (n < 0) return ST_SOCKET;
    if (n == 0 && ended) in_header_ = false;
    if (delimited_ && n > 0 && p[0] == '.') {
      ++p;
      --n;
      if (n == 0 && ended) break;  // the line holding a single "." ends the message
    }
    int st;
    if (failure_ != ST_OK) {
      st = rest_of_line(ended, ST_OK);
    } else {
      st = in_header_ ? header_line(p, n, ended) : body_line(p, n, ended);
      if (st != ST_OK && st != ST_SOCKET) {
        fail(st);
        st = ST_OK;
      }
    }
    if (st == ST_SOCKET) return ST_SOCKET;
    ++line_count_;
  }
  if (failure_ == ST_OK && !started_) {
    if (int st = start_delivery(); st != ST_OK) fail(st);
  }
  if (failure_ == ST_OK && !flush()) fail(write_failed());
  if (failure_ != ST_OK) return failure_;
  if (verbosity == V_VERBOSE) {
    std::fprintf(stderr, "\n(%d lines of message content)\n", line_count_);
    marks_open_ = false;
  } else if (verbosity == V_NORMAL) {
    std::fputc('\n', stderr);
    marks_open_ = false;
  }
  return ST_OK;
}

// One header line, p[0..n) its first piece.  Before the delivery starts the
// line joins the collected header; after that (a header too big to hold)
// the buffer holds just this line, which is written as soon as it is
// complete.  A failure leaves the line read to its end.
int Copier::header_line(const char* p, int n, bool ended) {
  std::size_t line_start = hdr_.len;
  bool partly_written = false;
  for (;;) {
    if (!hdr_.append(p, static_cast<std::size_t>(n))) return rest_of_line(ended, ST_IOERR);
    progress(static_cast<std::size_t>(n));
    if (ended) break;
    if (hdr_.len > HEADER_HOLD_MAX) {
      // Hold no more: what is collected goes out now, this line unrewritten.
      int st = started_ ? emit_header() : start_delivery();
      if (st != ST_OK) return rest_of_line(ended, st);
      line_start = 0;
      partly_written = true;
    }
    n = reader_.piece(&p, &ended);
    if (n < 0) return ST_SOCKET;
  }
  if (!hdr_.append("\n", 1)) return ST_IOERR;
  progress(out_.line_end_size());
  if (!partly_written) {
    // Progress counts the line as stored, so what rewriting adds too.
    std::size_t before = hdr_.len;
    if (int st = rewrite(line_start); st != ST_OK) return st;
    if (hdr_.len > before) progress(hdr_.len - before);
    if (!started_ && starts_with_nocase(hdr_.data + line_start, hdr_.len - line_start, "From: "))
      sender_pos_ = line_start;
  }
  if (started_) return emit_header();
  if (hdr_.len > HEADER_HOLD_MAX) return start_delivery();
  return ST_OK;
}

// Qualifies the addresses of the header line that starts at line_start (it
// ends with its line feed).  A line too long for the rewrite areas, or one
// holding a NUL byte or a carriage return of its own, stays as it came.
int Copier::rewrite(std::size_t line_start) {
  if (host_.norewrite) return ST_OK;
  std::size_t len = hdr_.len - line_start;
  const char* line_text = hdr_.data + line_start;
  if (len > REWRITE_MAX || std::memchr(line_text, '\0', len) != nullptr ||
      std::memchr(line_text, '\r', len) != nullptr)
    return ST_OK;
  char line[LINE_AREA];
  std::memcpy(line, line_text, len + 1);
  qualify_addresses(line, LINE_AREA - 1, host_.servername.c_str());
  std::size_t grown = std::strlen(line);
  if (grown == len) return ST_OK;
  hdr_.len = line_start;
  return hdr_.append(line, grown) ? ST_OK : ST_IOERR;
}

// Puts the held header text into the batch, every line feed turned into
// the channel's line end, and empties the buffer.
int Copier::emit_header() {
  const char* p = hdr_.data;
  const char* end = hdr_.data + hdr_.len;
  if (hdr_.len > 0) out_.holding_header();
  while (p < end) {
    const char* q = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (q == nullptr) q = end;
    if (!out_.text(p, static_cast<std::size_t>(q - p))) return write_failed();
    if (q < end && !out_.line_end()) return write_failed();
    p = q < end ? q + 1 : q;
  }
  hdr_.clear();
  return ST_OK;
}

// The envelope (SMTP), then the collected header.
int Copier::start_delivery() {
  if (smtp_) {
    // A recipient without a domain is a user of the local MTA: "localhost"
    // is a local domain in the MTAs' own default configurations, and an
    // MTA elsewhere takes it as its own local part too.
    const char* to = host_.localname.c_str();
    if (std::strchr(to, '@') == nullptr) {
      std::snprintf(recipient_, sizeof recipient_, "%s@localhost", to);
      to = recipient_;
    }
    if (smtp_sender(delivery_fd_, envelope_sender()) != SMTP_POSITIVE) return ST_SMTP;
    if (smtp_recipient(delivery_fd_, to) != SMTP_POSITIVE) return ST_SMTP;
    if (smtp_begin_data(delivery_fd_) != SMTP_POSITIVE) return ST_SMTP;
    if (verbosity == V_VERBOSE) {
      std::fputs("SMTP> ", stderr);
      marks_open_ = true;
    }
  }
  bool had_header = hdr_.len > 0;
  started_ = true;
  if (int st = emit_header(); st != ST_OK) return st;
  if (had_header && verbosity == V_VERBOSE) {
    std::fputc('#', stderr);
    marks_open_ = true;
  }
  if (hdr_.cap > LINE_AREA) hdr_.release();  // from here on it holds one line at most
  return ST_OK;
}

int Copier::body_line(const char* p, int n, bool ended) {
  if (!started_) {
    if (int st = start_delivery(); st != ST_OK) return rest_of_line(ended, st);
  }
  for (;;) {
    if (!out_.text(p, static_cast<std::size_t>(n))) return rest_of_line(ended, write_failed());
    progress(static_cast<std::size_t>(n));
    if (ended) break;
    n = reader_.piece(&p, &ended);
    if (n < 0) return ST_SOCKET;
  }
  if (!out_.line_end()) return write_failed();
  progress(out_.line_end_size());
  if (verbosity == V_VERBOSE) {
    ++marks_pending_;
    marks_open_ = true;
  }
  if (marks_pending_ >= 64) flush_marks();
  return ST_OK;
}

}  // namespace

int gen_readmsg(int server_fd, int delivery_fd, long size, bool delimited, HostRecord& host) {
  if (verbosity == V_NORMAL) {
    ++messages_read;
    std::fprintf(stderr, "reading message %d", messages_read);
  }
  Copier copier(server_fd, delivery_fd, size, delimited, host);
  int status = copier.run();
  if (status != ST_OK) copier.close_marks();
  return status;
}

int gen_skipmsg(int server_fd, long size, bool delimited) {
  MessageReader reader(server_fd, delimited, size);
  while (reader.more()) {
    const char* p;
    bool ended;
    int n = reader.piece(&p, &ended);
    if (n < 0) return ST_SOCKET;
    if (delimited && n == 1 && ended && p[0] == '.') break;
    while (!ended) {
      if (reader.piece(&p, &ended) < 0) return ST_SOCKET;
    }
  }
  return ST_OK;
}

int gen_endmsg(int delivery_fd, const HostRecord& host) {
  if (!host.mda.empty()) return ST_OK;
  return smtp_end_data(delivery_fd) == SMTP_POSITIVE ? ST_OK : ST_SMTP;
}

void qualify_addresses(char* line, std::size_t capacity, const char* server) {
  if (!(starts_with(line, "From: ") || starts_with(line, "To: ") || starts_with(line, "Reply-") ||
        starts_with(line, "Cc: ") || starts_with(line, "Bcc: ")))
    return;
  std::size_t len = std::strlen(line);
  if (len > REWRITE_MAX || len > capacity) return;
  char scratch[REWRITE_MAX + 1];
  std::memcpy(scratch, line, len + 1);
  std::size_t server_len = std::strlen(server);
  std::size_t out = 0;
  int state = 0;
  auto put = [&](char c) {
    if (out >= capacity) return false;
    line[out++] = c;
    return true;
  };
  for (std::size_t i = 0; i < len; ++i) {
    char c = scratch[i];
    unsigned char uc = static_cast<unsigned char>(c);
    switch (state) {
      case 0:
        if (c == ':') state = 1;
        break;
      case 1:
        if (c == '"')
          state = 2;
        else if (c == '(')
          state = 3;
        else if (c == '<' || is_ascii_alnum(uc))
          state = 4;
        break;
      case 2:
        if (c == '"') state = 1;
        break;
      case 3:
        if (c == ')') state = 1;
        break;
      case 4:
        if (c == '@') {
          state = 5;
        } else if (c == ' ' || c == '\t') {
          state = 1;
        } else if (c == '>' || c == ',' || c == '\r' || c == '\n') {
          if (out + 1 + server_len > capacity) {
            std::memcpy(line, scratch, len + 1);  // would not fit: left as it was
            return;
          }
          line[out++] = '@';
          std::memcpy(line + out, server, server_len);
          out += server_len;
          state = 1;
        }
        break;
      case 5:
        if (c == '>' || c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n' ||
            c == '\v' || c == '\f')
          state = 1;
        break;
    }
    if (!put(c)) {
      std::memcpy(line, scratch, len + 1);
      return;
    }
  }
  line[out] = '\0';
}

const char* first_header_address(const char* header) {
  static char address[ADDRESS_MAX + 1];
  std::size_t len = 0;
  int state = 0;
  auto keep = [&](char c) {
    if (len >= ADDRESS_MAX) return false;  // longer than the area: no address
    address[len++] = c;
    return true;
  };
  auto done = [&]() {
    address[len] = '\0';
    return static_cast<const char*>(address);
  };
  if (header == nullptr) return nullptr;
  for (const char* p = header; *p != '\0'; ++p) {
    char c = *p;
    bool eol = c == '\n' || c == '\r';
    switch (state) {
      case 0:
        if (c == '\n') return nullptr;
        if (c == ':') {
          len = 0;
          state = 1;
        }
        break;
      case 1:
        if (c == '\n' || c == ',') return done();
        if (c == '"') {
          if (!keep(c)) return nullptr;
          state = 2;
        } else if (c == '(') {
          state = 3;
        } else if (c == '<') {
          len = 0;
          state = 4;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f') {
          // white space, fold markers included: skipped
        } else if (!keep(c)) {
          return nullptr;
        }
        break;
      case 2:
        if (eol) return nullptr;
        if (!keep(c)) return nullptr;
        if (c == '"') state = 1;
        break;
      case 3:
        if (c == '\n') return nullptr;
        if (c == ')') state = 1;
        break;
      case 4:
        if (eol) return nullptr;
        if (c == '>') return done();
        if (c == '<') {
          len = 0;
        } else {
          if (!keep(c)) return nullptr;
          if (c == '"') state = 5;
        }
        break;
      case 5:
        if (eol) return nullptr;
        if (!keep(c)) return nullptr;
        if (c == '"') state = 4;
        break;
    }
  }
  return nullptr;
}
