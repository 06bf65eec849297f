#include "converter.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "byte_block.h"
#include "scanner.h"

namespace richstream {

namespace {

// Commands that write nothing, opening or closing.
bool is_ignored(std::string_view name) {
  return name == "us-ascii" || name == "paragraph" || name == "no-op";
}

// The bytes that the scanner acts on (RichScanner::SPECIAL_BYTES): text
// taken straight from the input stops there.
bool is_scanner_byte(unsigned char b) { return b == '<' || b == 14 || b == 15 || b == 27; }
static_assert(RichScanner::SPECIAL_BYTES == std::string_view("<\x0e\x0f\x1b"),
              "is_scanner_byte() must test the scanner's bytes");

// For each byte of a block: where text taken from the input must stop (a
// byte the scanner acts on), and which bytes are escaped.
unsigned stop_bits(bytes16 v) {
  return bits16((v == '<') | (v == 14) | (v == 15) | (v == 27));
}
unsigned escape_bits(bytes16 v) { return bits16((v == '\\') | (v == '{') | (v == '}')); }

// The block as written: line ends become blanks.
bytes16 as_written(bytes16 v) {
  bytes16 eol = reinterpret_cast<bytes16>(v == '\n');
  return (v & ~eol) | (eol & ' ');
}

// Names that may have a meaning of their own, by their first byte: "lt",
// "nl", "np", "no-op", "comment", "paragraph", "us-ascii", the ISO-2022
// pseudo-commands and the renamed "fixed" and "excerpt".  A name that
// begins with any other byte is written as it stands.
struct FirstBytes {
  bool special[256] = {};
  bool markup[256] = {};  // a backslash or brace: not part of a style name
};
constexpr FirstBytes make_first_bytes() {
  FirstBytes t;
  for (unsigned char c : std::string_view("lncpuxfe")) t.special[c] = true;
  t.markup['\\'] = t.markup['{'] = t.markup['}'] = true;
  return t;
}
constexpr FirstBytes first_bytes = make_first_bytes();

// A name that can stand as a style name in the datastream: not empty (a
// backslash before a brace reads back as an escaped brace) and free of the
// datastream's own markup characters.
bool is_writable(const TokenName& name) {
  std::size_t len = name.size();
  if (len == 0) return false;
  for (std::size_t off = 0; off < len; off += 16) {
    unsigned markup = escape_bits(load16(name.block() + off));
    if (len - off < 16) markup &= (1u << (len - off)) - 1;
    if (markup != 0) return false;
  }
  return true;
}

std::string_view style_for(std::string_view name) {
  if (name == "fixed") return "typewriter";
  if (name == "excerpt") return "quotation";
  return name;
}

class Converter {
 public:
  Converter(ByteSource& in, ByteSink& out) : in_(in), out_(out) {}
  void run();

 private:
  bool take_text();
  void text(int c);
  void command(bool closing, const TokenName& token_name);
  void skip_comment();

  void begin_environment(std::string_view style) {
    out_.put('\\');
    out_.write(style);
    out_.put('{');
  }
  // The same for a name held in a TokenName, copied whole: a fixed-size
  // copy costs less than one of the name's own length.
  void begin_environment(const TokenName& style) {
    constexpr std::size_t whole = TokenName::BLOCK;
    std::size_t room;
    char* dst = out_.space(whole + 2, room);
    dst[0] = '\\';
    std::memcpy(dst + 1, style.block(), whole);
    dst[1 + style.size()] = '{';
    out_.commit(style.size() + 2);
  }

  // ISO-2022 designations ("x-iso-2022-gen-" pseudo-commands) are a state
  // of the text rather than a structure: an opening one selects a character
  // set until a closing one selects the default again, without regard to
  // the richtext commands around it.  The selection is written as an
  // environment that is always the innermost one: it is closed before any
  // brace of a richtext command and opened again before the next text.
  void iso_select(std::string_view name);
  void iso_deselect();
  void iso_suspend() {
    if (iso_written_) {
      out_.put('}');
      iso_written_ = false;
    }
  }
  void iso_resume() {
    if (iso_active_ && !iso_written_) {
      begin_environment(iso_name_);
      iso_written_ = true;
    }
  }

  ByteSource& in_;
  ByteSink& out_;
  RichScanner scanner_;
  bool line_break_ = false;  // last output was newlines from nl or /paragraph

  TokenName iso_name_;
  bool iso_active_ = false;   // a designation is in effect
  bool iso_written_ = false;  // its environment is open in the output
};

void Converter::run() {
  out_.write(DATASTREAM_HEADER);
  TokenName name;
  for (;;) {
    if (out_.failed()) return;
    if (scanner_.reads_input_next() && take_text()) continue;
    int token = scanner_.read_token(in_, name);
    if (token == TOKEN_END) break;
    if (token >= 0)
      text(token);
    else
      command(token == TOKEN_CLOSE, name);
  }
  iso_suspend();
  out_.write(DATASTREAM_TRAILER);
  out_.flush();
}

// Text is taken straight from the input buffer, up to the next byte that
// the scanner acts on (or the end of the buffer), and written as text()
// would write it: what the scanner would deliver one plain character at a
// time.  Sixteen bytes at a time where they need no escaping, translating
// line ends to blanks on the way.  False if there was no text.
bool Converter::take_text() {
  std::string_view ahead = in_.buffered();
  if (ahead.empty() || is_scanner_byte(static_cast<unsigned char>(ahead[0]))) return false;
  iso_resume();
  line_break_ = false;

  const char* src = ahead.data();
  const std::size_t n = ahead.size();
  std::size_t i = 0;
  for (;;) {
    // A block of input writes at most twice its size.
    std::size_t room;
    char* dst = out_.space(32, room);
    std::size_t o = 0;
    bool stopped = false;
    while (o + 32 <= room) {
      if (i + 16 <= n) {
        bytes16 v = load16(src + i);
        store16(dst + o, as_written(v));
        unsigned stop = stop_bits(v);
        unsigned marked = stop | escape_bits(v);
        if (marked == 0) {
          i += 16;
          o += 16;
          continue;
        }
        // Up to the first byte that needs care, as written already.
        unsigned k = static_cast<unsigned>(__builtin_ctz(marked));
        i += k;
        o += k;
        if (stop & (1u << k)) {
          stopped = true;
          break;
        }
        dst[o++] = '\\';
        dst[o++] = src[i++];
        continue;
      }
      // The last bytes of the buffer, one at a time.
      if (i == n) {
        stopped = true;
        break;
      }
      unsigned char c = static_cast<unsigned char>(src[i]);
      if (is_scanner_byte(c)) {
        stopped = true;
        break;
      }
      if (c == '\n') {
        dst[o++] = ' ';
      } else if (first_bytes.markup[c]) {
        dst[o++] = '\\';
        dst[o++] = static_cast<char>(c);
      } else {
        dst[o++] = static_cast<char>(c);
      }
      ++i;
    }
    out_.commit(o);
    if (stopped) break;
  }
  in_.skip(i);
  return true;
}

void Converter::text(int c) {
  iso_resume();
  switch (c) {
    case '\n':
      out_.put(' ');
      break;
    case '\\':
    case '{':
    case '}':
      out_.put('\\');
      out_.put(static_cast<char>(c));
      break;
    default:
      out_.put(static_cast<char>(c));
  }
  line_break_ = false;
}

void Converter::command(bool closing, const TokenName& token_name) {
  std::string_view name = token_name.view();
  // The common case first: a style whose name means nothing more.
  if (!name.empty() && !first_bytes.special[static_cast<unsigned char>(name[0])] &&
      is_writable(token_name)) {
    iso_suspend();
    if (closing) {
      out_.put('}');
      return;
    }
    begin_environment(token_name);
    line_break_ = false;
    return;
  }

  if (!closing) {
    if (name == "lt") {
      iso_resume();
      out_.put('<');
      line_break_ = false;
      return;
    }
    if (name == "nl") {
      out_.write(line_break_ ? "\n" : "\n\n");
      line_break_ = true;
      return;
    }
    if (name == "comment") {
      skip_comment();
      scanner_.drop_innermost();
      return;
    }
  } else {
    if (name == "paragraph") {
      out_.write(line_break_ ? "\n\n" : "\n\n\n");
      line_break_ = true;
      return;
    }
    // A comment's entry is dropped after the skip, so no closing token is
    // owed for it; should one come, it has no brace to close.
    if (name == "comment") return;
  }
  if (is_ignored(name) || !is_writable(token_name)) return;

  if (name.starts_with("x-iso-2022-gen-")) {
    if (closing)
      iso_deselect();
    else
      iso_select(name);
    return;
  }
  if (is_untracked(name)) {
    // np, the shifts and the G1 designation never get a closing command:
    // each is written as an empty environment that marks its place.
    if (!closing) {
      begin_environment(token_name);
      out_.put('}');
      line_break_ = false;
    }
    return;
  }

  iso_suspend();
  if (closing) {
    out_.put('}');
    return;
  }
  begin_environment(style_for(name));
  line_break_ = false;
}

void Converter::iso_select(std::string_view name) {
  iso_suspend();
  iso_name_.assign_truncated(name);
  iso_active_ = true;
  begin_environment(iso_name_);
  iso_written_ = true;
  line_break_ = false;
}

void Converter::iso_deselect() {
  iso_suspend();
  iso_active_ = false;
}

// Reads the comment's raw text up to the closing tag "</comment>" (in any
// case) or the end of the input, writing nothing.  A tag is compared only
// when it is short enough to be the closing one; longer tags are read and
// passed over without being stored.
void Converter::skip_comment() {
  constexpr std::string_view closing_tag = "/comment";
  for (;;) {
    int c;
    do c = scanner_.read_char(in_);
    while (c != '<' && c != BYTE_EOF);
    if (c == BYTE_EOF) return;

    char tag[closing_tag.size()];
    std::size_t n = 0;
    bool too_long = false;
    for (;;) {
      c = scanner_.read_char(in_);
      if (c == BYTE_EOF) return;
      if (c == '>') break;
      if (n == sizeof tag) {
        too_long = true;
        continue;
      }
      if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
      tag[n++] = static_cast<char>(c);
    }
    if (!too_long && std::string_view(tag, n) == closing_tag) return;
  }
}

}  // namespace

void convert(ByteSource& in, ByteSink& out) {
  Converter converter(in, out);
  converter.run();
}

}  // namespace richstream
