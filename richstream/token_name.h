// A command name as the scanner delivers it: at most 49 characters, kept
// with a terminator.  Its buffer is four whole 16-byte blocks, so that a
// name is copied, compared and written a block at a time: the cost of a
// command then does not depend on the length of its name, and no call to
// the library's byte copy (whose path depends on the length) is made.
#ifndef RICHSTREAM_TOKEN_NAME_H
#define RICHSTREAM_TOKEN_NAME_H

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "byte_block.h"

namespace richstream {

class alignas(16) TokenName {
 public:
  static constexpr std::size_t CHARS = 49;   // longest name kept
  static constexpr std::size_t BLOCK = 64;   // the whole buffer, terminator included
  static_assert(CHARS < BLOCK);

  TokenName() = default;

  // Takes at most CHARS characters of s.
  void assign_truncated(std::string_view s) {
    std::size_t n = std::min(s.size(), CHARS);
    std::memcpy(buf_, s.data(), n);
    buf_[n] = '\0';
    len_ = static_cast<unsigned char>(n);
  }

  // The first n bytes of a block (n < 16).  The terminator goes in with
  // them, in one store: a byte stored on its own into the block just
  // written would hold up the block's next load.
  void assign_block(bytes16 v, unsigned n) {
    store16(buf_, keep_first(v, n));
    len_ = static_cast<unsigned char>(n);
  }

  // The whole buffer, for a copy of fixed size: the name is its first
  // size() bytes.
  const char* block() const { return buf_; }

  const char* c_str() const { return buf_; }
  std::string_view view() const { return {buf_, len_}; }
  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  static constexpr std::size_t capacity() { return CHARS; }

  bool operator==(std::string_view s) const { return view() == s; }

  // Whether the two names are the same, a block at a time.
  bool same_as(const TokenName& other) const {
    if (len_ != other.len_) return false;
    for (std::size_t off = 0; off < len_; off += 16) {
      unsigned differ = bits16(load16(buf_ + off) != load16(other.buf_ + off));
      std::size_t left = len_ - off;
      if (left < 16) differ &= (1u << left) - 1;
      if (differ != 0) return false;
    }
    return true;
  }

 private:
  char buf_[BLOCK] = {};
  unsigned char len_ = 0;
};

}  // namespace richstream

#endif
