#include "scanner.h"

#include <algorithm>

#include "byte_block.h"

namespace richstream {

namespace {

// Internal results of the command and escape readers, never returned.
constexpr int SWALLOWED = -100;    // no token: go on reading
constexpr int AT_END = -101;       // the input ended inside a command
constexpr int REPLAY = -102;       // a replay of closing tokens was started

constexpr bool is_space(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

constexpr char fold(int c) {
  if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
  return static_cast<char>(c);
}

// The same two questions as tables, for the fast path over whole names.
struct NameBytes {
  bool ends[256] = {};   // ">" or white space
  char lower[256] = {};  // folded
};
constexpr NameBytes make_name_bytes() {
  NameBytes t;
  for (int c = 0; c < 256; ++c) {
    t.ends[c] = c == '>' || is_space(c);
    t.lower[c] = fold(c);
  }
  return t;
}
constexpr NameBytes name_bytes = make_name_bytes();

// The name of an escape sequence that designates a character set, from its
// final byte: "x-iso-2022-gen-" and the byte in lower-case hexadecimal, at
// least two positions padded with a blank.
void gen_name(int x, TokenName& name) {
  static constexpr char hex[] = "0123456789abcdef";
  char buf[] = "x-iso-2022-gen-  ";
  buf[15] = x < 16 ? ' ' : hex[(x >> 4) & 15];
  buf[16] = hex[x & 15];
  name.assign_truncated(std::string_view(buf, 17));
}

}  // namespace

bool is_untracked(std::string_view name) {
  if (name.size() < 2) return false;
  switch (name[0]) {
    case 'n':
      return name == "nl" || name == "np";
    case 'l':
      return name == "lt";
    case 'x':
      return name.starts_with("x-iso-2022-gen-") || name.starts_with("x-iso-shift-") ||
             name.starts_with("x-iso-charset-");
    default:
      return false;
  }
}

void RichScanner::put_back(int c) {
  if (queue_len_ < sizeof queue_ / sizeof queue_[0]) queue_[queue_len_++] = c;
}

void RichScanner::drop_innermost() {
  if (unpushed_comment_) {
    unpushed_comment_ = false;
    return;
  }
  if (depth_ > 0) --depth_;
}

int RichScanner::read_token(ByteSource& in, TokenName& name) {
  unpushed_comment_ = false;
  for (;;) {
    // A replay in progress: the entries opened inside the matched command
    // (or, at the end of the input, every open entry), innermost first.
    if (pending_ > 0) {
      --pending_;
      name = stack_[depth_ - replay_size_ + pending_];
      return TOKEN_CLOSE;
    }
    // The replay is over: drop its entries and deliver what started it.
    if (replay_size_ != 0) {
      depth_ -= replay_size_;
      if (depth_ > 0) --depth_;
      replay_size_ = 0;
      name = current_;
      if (replay_at_end_) {
        replay_at_end_ = false;
        return TOKEN_END;
      }
      return TOKEN_CLOSE;
    }

    int c = read_char(in);
    int token;
    switch (c) {
      case '<':
        // Inside two-byte text "<" is half of a character, not a command.
        if (two_byte_ || shifted_) return c;
        token = read_command(in, name);
        break;
      case 15:
        shifted_ = false;
        name.assign_truncated("x-iso-shift-in");
        return TOKEN_OPEN;
      case 14:
        shifted_ = true;
        name.assign_truncated("x-iso-shift-out");
        return TOKEN_OPEN;
      case 27:
        token = read_escape(in, name);
        break;
      case BYTE_EOF:
        token = AT_END;
        break;
      default:
        return c;
    }
    if (token == SWALLOWED || token == REPLAY) continue;
    if (token != AT_END) return token;

    // End of the input: close whatever is still open, then report the end.
    if (depth_ == 0) return TOKEN_END;
    replay_size_ = pending_ = depth_;
    replay_at_end_ = true;
  }
}

// The name is read from the input's buffer in one go when the whole
// command is there already, as it nearly always is.  A short name is found
// with one look at sixteen bytes and taken, folded, as a block.  Otherwise
// (a command across the end of the buffer, a name too long, a byte handed
// back) it is read a byte at a time.
inline bool RichScanner::read_name_fast(ByteSource& in, bool& closing, TokenName& name) {
  if (queue_len_ != 0) return false;
  std::string_view ahead = in.buffered();
  std::size_t start = !ahead.empty() && ahead[0] == '/' ? 1 : 0;
  if (ahead.size() >= start + 16) {
    bytes16 v = load16(ahead.data() + start);
    unsigned ends = bits16((v == '>') | is_space16(v));
    if (ends != 0) {
      unsigned len = static_cast<unsigned>(__builtin_ctz(ends));
      closing = start == 1;
      name.assign_block(fold16(v), len);
      in.skip(start + len + 1);
      return true;
    }
  }
  std::size_t limit = std::min(ahead.size(), start + NAME_CHARS + 1);
  std::size_t i = start;
  char folded[NAME_CHARS + 1];  // the 50th byte is stored before it is seen to be too many
  while (i < limit) {
    unsigned char b = static_cast<unsigned char>(ahead[i]);
    if (name_bytes.ends[b]) break;
    folded[i - start] = name_bytes.lower[b];
    ++i;
  }
  if (i == limit) return false;
  closing = start == 1;
  name.assign_truncated(std::string_view(folded, i - start));
  in.skip(i + 1);
  return true;
}

int RichScanner::read_command(ByteSource& in, TokenName& name) {
  bool closing = false;
  if (!read_name_fast(in, closing, name)) {
    int c = read_char(in);
    if (c == '/') {
      closing = true;
      c = read_char(in);
    }
    char buf[NAME_CHARS];
    std::size_t n = 0;
    for (;;) {
      if (c == BYTE_EOF) return AT_END;
      if (c == '>' || is_space(c)) break;
      if (n == NAME_CHARS) {
        // Too long: the rest of the name is read and thrown away.
        do c = read_char(in);
        while (c != BYTE_EOF && c != '>' && !is_space(c));
        if (c == BYTE_EOF) return AT_END;
        break;
      }
      buf[n++] = fold(c);
      c = read_char(in);
    }
    name.assign_truncated(std::string_view(buf, n));
  }

  if (!closing) {
    if (!is_untracked(name.view())) {
      if (depth_ < STACK_ENTRIES) {
        stack_[depth_++] = name;
      } else if (name == "comment") {
        // Still skipped by the converter, but there is no entry to drop.
        unpushed_comment_ = true;
      } else {
        // No room to track it: the command is dropped and its text stays
        // in the enclosing style; its closing command will match nothing.
        return SWALLOWED;
      }
    }
    return TOKEN_OPEN;
  }

  // A closing command matches one of the three innermost entries or nothing.
  for (std::size_t distance = 1; distance <= 3 && distance <= depth_; ++distance) {
    if (!stack_[depth_ - distance].same_as(name)) continue;
    if (distance == 1) {
      --depth_;
      return TOKEN_CLOSE;
    }
    // Delivered itself once the inner ones are closed.
    current_ = name;
    replay_size_ = pending_ = distance - 1;
    replay_at_end_ = false;
    return REPLAY;
  }
  return SWALLOWED;
}

int RichScanner::read_escape(ByteSource& in, TokenName& name) {
  int c = read_char(in);
  if (c == '$') {
    int x = read_char(in);
    if (x == BYTE_EOF) return AT_END;  // cut off: the sequence is dropped
    if (x == ')') {
      if (read_char(in) == BYTE_EOF) return AT_END;
      name.assign_truncated("x-iso-charset-");
      return TOKEN_OPEN;
    }
    gen_name(x, name);
    two_byte_ = true;
    return TOKEN_OPEN;
  }
  if (c == '(') {
    int x = read_char(in);
    if (x == BYTE_EOF) return AT_END;
    gen_name(x, name);
    two_byte_ = false;
    return TOKEN_CLOSE;
  }
  // Not a sequence we know: the escape is a plain character and the byte
  // after it is read again.
  put_back(c);
  return 27;
}

}  // namespace richstream
