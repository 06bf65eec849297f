#include "converter.h"

#include "scanner.h"

namespace richstream {

namespace {

// Commands that write nothing, opening or closing.
bool is_ignored(std::string_view name) {
  return name == "us-ascii" || name == "paragraph" || name == "no-op";
}

// A name that can stand as a style name in the datastream: not empty (a
// backslash before a brace reads back as an escaped brace) and free of the
// datastream's own markup characters.
bool is_writable(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (c == '\\' || c == '{' || c == '}') return false;
  return true;
}

std::string_view style_for(std::string_view name) {
  if (name == "fixed") return "typewriter";
  if (name == "excerpt") return "quotation";
  return name;
}

class Converter {
 public:
  Converter(ByteSource& in, ByteSink& out) : in_(in), out_(out) {
    for (char c : RichScanner::SPECIAL_BYTES) stops_[static_cast<unsigned char>(c)] = true;
    for (char c : {'\n', '\\', '{', '}'}) stops_[static_cast<unsigned char>(c)] = true;
  }
  void run();

 private:
  void text(int c);
  void command(bool closing, std::string_view name);
  void skip_comment();

  void begin_environment(std::string_view style) {
    out_.put('\\');
    out_.write(style);
    out_.put('{');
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
      begin_environment(iso_name_.view());
      iso_written_ = true;
    }
  }

  ByteSource& in_;
  ByteSink& out_;
  RichScanner scanner_;
  // Bytes that end a run of text copied as it stands: the scanner's own
  // and those that text() writes differently.
  RichScanner::ByteSet stops_ = {};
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
    // Runs of ordinary text go straight from the input buffer to the output.
    std::string_view run = scanner_.take_plain_run(in_, stops_);
    if (!run.empty()) {
      iso_resume();
      out_.write(run);
      line_break_ = false;
      continue;
    }
    int token = scanner_.read_token(in_, name);
    if (token == TOKEN_END) break;
    if (token >= 0)
      text(token);
    else
      command(token == TOKEN_CLOSE, name.view());
  }
  iso_suspend();
  out_.write(DATASTREAM_TRAILER);
  out_.flush();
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

void Converter::command(bool closing, std::string_view name) {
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
  if (is_ignored(name) || !is_writable(name)) return;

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
      begin_environment(name);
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
  begin_environment(name);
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
