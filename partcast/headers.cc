/*
 * Reads a message's header block byte by byte, splits it into logical lines and sorts them into a
 * HeaderScan. scan_headers stores the bytes up to the empty line and passes them to
 * parse_header_block, which hands each logical line to classify_header and appends those judged
 * copy to scan.outer. Line ends come from header_line_end both there and in drop_blind_copy_lines,
 * so the two agree on where a folded header stops. That last pass edits a stored block in place
 * and needs no HeaderScan.
 */
#include "headers.h"

#include <cerrno>
#include <cstring>
#include <new>

namespace {

constexpr std::string_view kOuterHeaders[] = {"from", "to", "cc", "bcc", "newsgroup",
                                              "newsgroups"};
constexpr std::string_view kMimeSpecials = "()<>@,;:\\\"/[]?.=";
constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

bool is_token_char(unsigned char c) {
  // The range begins at 32, so a blank counts as a token character, while tabs, newlines and bytes
  // above 126 do not.
  return c >= 32 && c <= 126 && kMimeSpecials.find(static_cast<char>(c)) == std::string_view::npos;
}

bool is_white(char c) { return kWhiteSpace.find(c) != std::string_view::npos; }

std::string_view skip_white(std::string_view s) {
  std::size_t i = s.find_first_not_of(kWhiteSpace);
  return i == std::string_view::npos ? std::string_view{} : s.substr(i);
}

// The first byte of s that is not a token character, or -1.
int first_non_token(std::string_view s) {
  // Bytes come back as 0 to 255, so neither a NUL nor a byte such as 0xE9 (233) can be mistaken
  // for the -1 that means none was found.
  for (char c : s)
    if (!is_token_char(static_cast<unsigned char>(c))) return static_cast<unsigned char>(c);
  return -1;
}

void report_illegal(std::FILE* err, std::string_view value) {
  std::fputs("Illegal content-type specification: ", err);
  std::fwrite(value.data(), 1, value.size(), err);
  std::fputc('\n', err);
}

void report_char(std::FILE* err, std::string_view value, int c, const char* where) {
  report_illegal(err, value);
  std::fprintf(err, "The character '%c' (ASCII %d) is illegal in %s.\n", c, c, where);
}

}  // namespace

bool ByteBuffer::make(std::size_t capacity) {
  // The extra byte holds the terminator, so view().data() also serves as a C string, and make(0)
  // still yields a buffer for which present() is true. Any earlier contents are dropped.
  data_.reset(new (std::nothrow) char[capacity + 1]);
  len_ = 0;
  cap_ = data_ ? capacity : 0;
  if (data_) data_[0] = '\0';
  return data_ != nullptr;
}

bool ByteBuffer::append(std::string_view s) {
  std::size_t n = s.size() < cap_ - len_ ? s.size() : cap_ - len_;
  if (n > 0) std::memcpy(data_.get() + len_, s.data(), n);
  len_ += n;
  if (data_) data_[len_] = '\0';
  return n == s.size();
}

bool header_names_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::size_t header_line_end(std::string_view text, std::size_t pos) {
  for (;;) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) return text.size();
    // A newline followed by a blank or tab only folds the line, so the search goes on: in "To:
    // a,\n\tb\nX" offset 6 is passed over and 9 is returned.
    if (nl + 1 < text.size() && (text[nl + 1] == ' ' || text[nl + 1] == '\t')) {
      pos = nl + 1;
      continue;
    }
    return nl;
  }
}

// Checks run from left to right and stop at the first failure: type, subtype, then each parameter
// in turn. An empty subtype passes, as in " /".
bool validate_content_type(std::string_view value, std::FILE* err) {
  // The value is only read, never changed, so the view serves as the copy.
  std::size_t semi = value.find(';');
  std::string_view head = value.substr(0, semi);
  std::size_t slash = head.find('/');
  if (slash == std::string_view::npos) {
    report_illegal(err, value);
    std::fputs("All MIME content-type headers must contain a type/subtype specification.\n", err);
    return false;
  }
  if (int c = first_non_token(head.substr(0, slash)); c >= 0) {
    report_char(err, value, c, "a MIME content-type");
    return false;
  }
  if (int c = first_non_token(head.substr(slash + 1)); c >= 0) {
    report_char(err, value, c, "a MIME content-subtype");
    return false;
  }
  while (semi != std::string_view::npos) {
    // An offset equal to the size is allowed here and in substr, so a trailing semicolon gives one
    // empty piece, which passes. skip_white takes off the newline and blanks of a folded header.
    std::size_t next = value.find(';', semi + 1);
    std::string_view piece =
        skip_white(value.substr(semi + 1, next == std::string_view::npos ? std::string_view::npos
                                                                         : next - semi - 1));
    semi = next;
    // A piece without an equals sign is a name with an empty value.
    std::size_t eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    std::string_view pvalue =
        eq == std::string_view::npos ? std::string_view{} : skip_white(piece.substr(eq + 1));
    if (int c = first_non_token(name); c >= 0) {
      report_char(err, value, c, "a MIME content-type parameter name");
      return false;
    }
    if (!pvalue.empty() && pvalue[0] == '"') {
      std::size_t close = 1;
      while (close < pvalue.size() && !(pvalue[close] == '"' && pvalue[close - 1] != '\\'))
        ++close;
      if (close >= pvalue.size()) {
        report_illegal(err, value);
        std::fputs("A quoted MIME parameter value must have matching quotation marks.\n", err);
        return false;
      }
      for (char c : pvalue.substr(close + 1)) {
        if (!is_white(c)) {
          report_illegal(err, value);
          std::fputs("A quoted MIME parameter value must stop after the closing quotation mark.\n",
                     err);
          return false;
        }
      }
    } else if (int c = first_non_token(pvalue); c >= 0) {
      report_char(err, value, c, "an unquoted MIME parameter value");
      return false;
    }
  }
  return true;
}

std::string_view cut_at_char_boundary(std::string_view value, std::size_t max) {
  if (value.size() <= max) return value;
  std::size_t n = max;
  // Back over the continuation bytes of a UTF-8 sequence that would be
  // split (at most three, so other 8-bit text loses no more than that).
  for (int i = 0; i < 3 && n > 0 && (static_cast<unsigned char>(value[n]) & 0xC0) == 0x80; ++i)
    --n;
  // Still standing on a continuation byte after the steps back means the text is not UTF-8, so the
  // plain cut is taken. With 300 bytes of 0xA9 and max 250, n goes down to 247 and then returns to
  // 250.
  if ((static_cast<unsigned char>(value[n]) & 0xC0) == 0x80) n = max;
  return value.substr(0, n);
}

// The name is everything before the first colon, compared untrimmed, so "Subject : x" is not taken
// for a subject. When a header is repeated, the last Subject and the last Message-ID win.
HeaderVerdict classify_header(std::string_view line, HeaderScan& scan, std::FILE* err) {
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return HeaderVerdict::skip;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);

  if (header_names_equal(name, "message-id")) {
    std::string_view id = skip_white(value);
    if (!scan.references.make(id.size())) {
      std::fputs("partcast: Not enough memory\n", err);
      return HeaderVerdict::fatal;
    }
    scan.references.append(id);
    return HeaderVerdict::skip;
  }
  if (header_names_equal(name, "subject")) {
    scan.subject.assign_truncated(cut_at_char_boundary(value, SUBJECT_MAX));
    return HeaderVerdict::skip;
  }
  if (header_names_equal(name, "content-type")) {
    if (!validate_content_type(value, err)) {
      std::fputs("partcast: message has illegal content-type header, delivery cancelled.\n", err);
      return HeaderVerdict::fatal;
    }
    return HeaderVerdict::skip;
  }
  for (std::string_view outer : kOuterHeaders)
    if (header_names_equal(name, outer)) return HeaderVerdict::copy;
  return HeaderVerdict::skip;
}

bool parse_header_block(std::string_view block, HeaderScan& scan, std::FILE* err) {
  if (!scan.outer.make(block.size())) {
    std::fputs("partcast: Not enough memory\n", err);
    return false;
  }
  // The default goes in first so that a Subject line, even an empty one, replaces it.
  scan.subject.assign_truncated(DEFAULT_SUBJECT);
  std::size_t pos = 0;
  while (pos < block.size()) {
    std::size_t end = header_line_end(block, pos);
    std::string_view line = block.substr(pos, end - pos);
    switch (classify_header(line, scan, err)) {
      case HeaderVerdict::fatal:
        return false;
      case HeaderVerdict::copy:
        // The block holds every copied line and its newline, so this fits.
        scan.outer.append(line);
        scan.outer.append("\n");
        break;
      case HeaderVerdict::skip:
        break;
    }
    pos = end + 1;
  }
  return true;
}

std::size_t drop_blind_copy_lines(char* block, std::size_t len) {
  // This view looks at the very bytes being moved. That works because kept never passes pos, so a
  // move writes only below next, where everything has been read already.
  const std::string_view text(block, len);
  std::size_t kept = 0;
  std::size_t pos = 0;
  while (pos < len) {
    std::size_t end = header_line_end(text, pos);
    std::size_t next = end < len ? end + 1 : end;
    std::string_view line = text.substr(pos, end - pos);
    std::size_t colon = line.find(':');
    // Blanks before the colon are not let through: whoever reads the name
    // more loosely would still find a blind copy in it.
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    const bool blind = colon != std::string_view::npos &&
                       (header_names_equal(name, "bcc") || header_names_equal(name, "resent-bcc"));
    if (!blind) {
      // Source and target can overlap, hence memmove. Until the first line is dropped kept equals
      // pos and nothing has to move.
      if (kept != pos) std::memmove(block + kept, block + pos, next - pos);
      kept += next - pos;
    }
    pos = next;
  }
  return kept;
}

// buf needs room for limit + 1 bytes, as the terminator is put after up to limit stored ones. It
// is not part of the returned count.
long scan_headers(InputStream& in, char* buf, std::size_t limit, HeaderScan& scan,
                  std::FILE* err) {
  std::size_t len = 0;
  // Starting as true makes a newline in the very first byte an empty header block of length 1.
  bool after_newline = true;
  for (;;) {
    int c = in.getc();
    if (c < 0 && in.failed()) {
      std::fprintf(err, "partcast: Error reading the message: %s\n",
                   std::strerror(in.error_number()));
      return -1;
    }
    if (c < 0 || len >= limit) {
      std::fputs("partcast: Could not find the end of the headers!\n", err);
      return -1;
    }
    buf[len++] = static_cast<char>(c);
    // Stopping here leaves the stream at the first byte of the body. It also comes before the next
    // limit check, so a block of exactly limit bytes is accepted.
    if (c == '\n' && after_newline) break;
    after_newline = c == '\n';
  }
  buf[len] = '\0';
  if (!parse_header_block({buf, len}, scan, err)) return -1;
  return static_cast<long>(len);
}
