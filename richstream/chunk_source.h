// Test input handed over a few bytes at a time, as a pipe may deliver
// it: commands, escape sequences and runs of text then straddle the ends
// of the source's buffer.
#ifndef RICHSTREAM_CHUNK_SOURCE_H
#define RICHSTREAM_CHUNK_SOURCE_H

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "byte_io.h"

namespace richstream {

class ChunkSource : public ByteSource {
 public:
  ChunkSource(std::string_view data, std::size_t chunk) : data_(data), chunk_(chunk) {}

 protected:
  bool refill() override {
    if (data_.empty()) return false;
    std::size_t n = std::min(chunk_, data_.size());
    pos_ = data_.data();
    end_ = pos_ + n;
    data_.remove_prefix(n);
    return true;
  }

 private:
  std::string_view data_;
  std::size_t chunk_;
};

}  // namespace richstream

#endif
