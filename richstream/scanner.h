// The richtext token scanner: cuts a text/richtext body into plain
// characters, opening and closing commands and the end of the input.
//
// It keeps the commands it tracks balanced (every opening command pushed on
// the nesting stack is closed exactly once before the end is reported, a
// closing command for an outer command first closes those opened inside
// it, closing commands that match nothing are swallowed), folds command
// names to lower case and cuts them to 49 characters, and reports the
// ISO-2022 shift and designation sequences as pseudo-commands.  Within
// two-byte ISO-2022 text a "<" is a byte of a character, not a command.
#ifndef RICHSTREAM_SCANNER_H
#define RICHSTREAM_SCANNER_H

#include <cstddef>
#include <string_view>

#include "byte_io.h"
#include "token_name.h"

namespace richstream {

// Token codes: 0-255 is a plain character.
constexpr int TOKEN_END = -1;
constexpr int TOKEN_OPEN = -2;
constexpr int TOKEN_CLOSE = -3;

constexpr std::size_t NAME_CHARS = TokenName::CHARS;  // longest command name kept
constexpr std::size_t STACK_ENTRIES = 500;             // deepest nesting tracked

// Names never put on the nesting stack, so never closed by the scanner:
// "nl", "lt", "np" and the ISO-2022 pseudo-commands.
bool is_untracked(std::string_view name);

class RichScanner {
 public:
  // The next token from `in`; for TOKEN_OPEN and TOKEN_CLOSE the command
  // name is left in `name`.  After TOKEN_END the stack is empty and the
  // scanner is not called again.
  int read_token(ByteSource& in, TokenName& name);

  // Removes the innermost open command, if any.  Called by the converter
  // after it has skipped a comment, whose own entry is on top.
  void drop_innermost();

  // One raw byte, bypassing the command syntax: read-ahead bytes handed
  // back by the scanner come first.  For the converter's comment skip.
  int read_char(ByteSource& in) {
    if (queue_len_ == 0) return in.get();
    int c = queue_[queue_head_++];
    if (queue_head_ == queue_len_) queue_head_ = queue_len_ = 0;
    return c;
  }

  std::size_t depth() const { return depth_; }

  // The bytes the scanner acts on; every other byte is a plain character.
  static constexpr std::string_view SPECIAL_BYTES = "<\x0e\x0f\x1b";

  // True when read_token takes its next byte straight from the input: no
  // closing tokens are owed and nothing was handed back.  A caller may
  // then take bytes from in.buffered() itself, up to the first one in
  // SPECIAL_BYTES, as plain characters that read_token would deliver.
  bool reads_input_next() const {
    return pending_ == 0 && replay_size_ == 0 && queue_len_ == 0;
  }

 private:
  void put_back(int c);
  int read_command(ByteSource& in, TokenName& name);
  bool read_name_fast(ByteSource& in, bool& closing, TokenName& name);
  int read_escape(ByteSource& in, TokenName& name);

  TokenName stack_[STACK_ENTRIES];
  std::size_t depth_ = 0;

  TokenName current_;          // the closing command that started a replay
  std::size_t pending_ = 0;    // closing tokens still owed by a replay
  std::size_t replay_size_ = 0;
  bool replay_at_end_ = false; // the replay was started by the end of input

  // ISO-2022 state: a two-byte set designated by escape "$" (until escape
  // "(" designates a one-byte set again), and shift out (until shift in).
  // In such text every printable byte is half of a two-byte character, so
  // a "<" there does not begin a command.
  bool two_byte_ = false;
  bool shifted_ = false;

  // A comment met with the stack full is delivered without being pushed;
  // the drop that follows its skip must then leave the stack alone.
  bool unpushed_comment_ = false;

  // Put-back queue, first in first out.  The scanner reads at most one
  // byte ahead, so a few places are plenty.
  int queue_[4] = {};
  std::size_t queue_head_ = 0;
  std::size_t queue_len_ = 0;
};

}  // namespace richstream

#endif
