#include "converter.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "byte_block.h"
#include "scanner.h"

namespace richstream {

namespace {

// The bytes that the scanner acts on (RichScanner::SPECIAL_BYTES): text
// taken straight from the input stops there.
bool is_scanner_byte(unsigned char b) { return b == '<' || b == 14 || b == 15 || b == 27; }
static_assert(RichScanner::SPECIAL_BYTES == std::string_view("<\x0e\x0f\x1b"),
              "is_scanner_byte() and stops16() must test the scanner's bytes");

// For each byte of a block: where text taken from the input must stop (a
// byte the scanner acts on), and which bytes are escaped.
flags16 stops16(bytes16 v) { return (v == '<') | (v == 14) | (v == 15) | (v == 27); }
flags16 escapes16(bytes16 v) { return (v == '\\') | (v == '{') | (v == '}'); }
unsigned escape_bits(bytes16 v) { return bits16(escapes16(v)); }

// The block as written: line ends become blanks.
bytes16 as_written(bytes16 v) {
  return v ^ (reinterpret_cast<bytes16>(v == '\n') & ('\n' ^ ' '));
}

// The text bytes that are escaped, one at a time.
struct MarkupBytes {
  bool markup[256] = {};
};
constexpr MarkupBytes make_markup_bytes() {
  MarkupBytes t;
  for (unsigned char c : {'\\', '{', '}'}) t.markup[c] = true;
  return t;
}
constexpr MarkupBytes markup_bytes = make_markup_bytes();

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

// What a command name stands for in the datastream.
enum class Meaning {
  style,        // a style environment of the same name
  typewriter,   // "fixed", renamed
  quotation,    // "excerpt", renamed
  lt,           // "<"
  nl,           // a forced line break
  paragraph,    // its closing ends a paragraph
  comment,      // skipped with everything in it
  designation,  // "x-iso-2022-gen-": a character set selected
  mark,         // "np", the shifts and the G1 designation: never closed
  nothing,      // "us-ascii", "no-op", and names that cannot be written
};

// One look at the length first: only names of a few lengths are special.
Meaning meaning_of(const TokenName& token_name) {
  std::string_view name = token_name.view();
  switch (name.size()) {
    case 0:
      return Meaning::nothing;
    case 2:
      if (name == "lt") return Meaning::lt;
      if (name == "nl") return Meaning::nl;
      if (name == "np") return Meaning::mark;
      break;
    case 5:
      if (name == "fixed") return Meaning::typewriter;
      if (name == "no-op") return Meaning::nothing;
      break;
    case 7:
      if (name == "comment") return Meaning::comment;
      if (name == "excerpt") return Meaning::quotation;
      break;
    case 8:
      if (name == "us-ascii") return Meaning::nothing;
      break;
    case 9:
      if (name == "paragraph") return Meaning::paragraph;
      break;
  }
  if (!is_writable(token_name)) return Meaning::nothing;
  if (name.size() >= 12 && name[0] == 'x') {
    if (name.starts_with("x-iso-2022-gen-")) return Meaning::designation;
    if (is_untracked(name)) return Meaning::mark;
  }
  return Meaning::style;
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
  bool skip_to_tag();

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
  void iso_select(const TokenName& name);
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
    // Text up to the next byte the scanner acts on, then that byte's token.
    if (scanner_.reads_input_next()) take_text();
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
    // A block of input writes at most 17 bytes (an escape ends a step).
    std::size_t room;
    char* dst = out_.space(32, room);
    std::size_t o = 0;
    bool stopped = false;
    while (o + 32 <= room) {
      if (i + 16 <= n) {
        bytes16 v = load16(src + i);
        store16(dst + o, as_written(v));
        flags16 stop = stops16(v);
        unsigned marked = bits16(stop | escapes16(v));
        if (marked == 0) {
          i += 16;
          o += 16;
          continue;
        }
        // Up to the first byte that needs care, as written already.
        unsigned k = static_cast<unsigned>(__builtin_ctz(marked));
        i += k;
        o += k;
        if (bits16(stop) & (1u << k)) {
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
      } else if (markup_bytes.markup[c]) {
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
  switch (meaning_of(token_name)) {
    case Meaning::style:
      iso_suspend();
      if (closing) {
        out_.put('}');
        return;
      }
      begin_environment(token_name);
      line_break_ = false;
      return;
    case Meaning::typewriter:
    case Meaning::quotation:
      iso_suspend();
      if (closing) {
        out_.put('}');
        return;
      }
      begin_environment(token_name == "fixed" ? "typewriter" : "quotation");
      line_break_ = false;
      return;
    case Meaning::lt:
      // Never closed: lt is not tracked.
      if (!closing) {
        iso_resume();
        out_.put('<');
        line_break_ = false;
      }
      return;
    case Meaning::nl:
      if (!closing) {
        out_.write(line_break_ ? "\n" : "\n\n");
        line_break_ = true;
      }
      return;
    case Meaning::paragraph:
      // The opening paragraph writes nothing.
      if (closing) {
        out_.write(line_break_ ? "\n\n" : "\n\n\n");
        line_break_ = true;
      }
      return;
    case Meaning::comment:
      // A comment's entry is dropped after the skip, so no closing token is
      // owed for it; should one come, it has no brace to close.
      if (!closing) {
        skip_comment();
        scanner_.drop_innermost();
      }
      return;
    case Meaning::designation:
      if (closing)
        iso_deselect();
      else
        iso_select(token_name);
      return;
    case Meaning::mark:
      // np, the shifts and the G1 designation never get a closing command:
      // each is written as an empty environment that marks its place.
      if (!closing) {
        begin_environment(token_name);
        out_.put('}');
        line_break_ = false;
      }
      return;
    case Meaning::nothing:
      return;
  }
}

void Converter::iso_select(const TokenName& name) {
  iso_suspend();
  iso_name_ = name;
  iso_active_ = true;
  begin_environment(iso_name_);
  iso_written_ = true;
  line_break_ = false;
}

void Converter::iso_deselect() {
  iso_suspend();
  iso_active_ = false;
}

// Passes over raw input up to and including the next "<"; false at the
// end of the input.  Bytes handed back by the scanner are taken first, then
// the input's buffer is searched a stretch at a time.
bool Converter::skip_to_tag() {
  for (;;) {
    if (!scanner_.reads_input_next()) {
      int c = scanner_.read_char(in_);
      if (c == '<') return true;
      if (c == BYTE_EOF) return false;
      continue;
    }
    std::string_view ahead = in_.buffered();
    if (ahead.empty()) return false;
    const void* lt = std::memchr(ahead.data(), '<', ahead.size());
    if (lt == nullptr) {
      in_.skip(ahead.size());
      continue;
    }
    in_.skip(static_cast<std::size_t>(static_cast<const char*>(lt) - ahead.data()) + 1);
    return true;
  }
}

// Reads the comment's raw text up to the closing tag "</comment>" (in any
// case) or the end of the input, writing nothing.  A tag is compared only
// when it is short enough to be the closing one; longer tags are read and
// passed over without being stored.
void Converter::skip_comment() {
  constexpr std::string_view closing_tag = "/comment";
  for (;;) {
    if (!skip_to_tag()) return;

    int c;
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
