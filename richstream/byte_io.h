// Buffered byte streams for the filter: a source read one byte at a time
// and a sink written one byte at a time, each over a fixed buffer so that
// memory use does not depend on the size of the document.  The per-byte
// calls are inline; only an empty or full buffer costs a virtual call.
#ifndef RICHSTREAM_BYTE_IO_H
#define RICHSTREAM_BYTE_IO_H

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace richstream {

// The byte reader's end-of-file indication.
constexpr int BYTE_EOF = -1;

class ByteSource {
 public:
  virtual ~ByteSource() = default;

  // The next byte (0-255), or BYTE_EOF.  The end is sticky: once reported
  // it is reported again without reading further.
  int get() {
    if (pos_ < end_) return static_cast<unsigned char>(*pos_++);
    return fill() ? static_cast<unsigned char>(*pos_++) : BYTE_EOF;
  }

  // The bytes read ahead but not yet taken, reading more first if there
  // are none; empty at the end of the input.  For callers that take a
  // stretch of bytes at once, followed by skip().
  std::string_view buffered() {
    if (pos_ == end_ && !fill()) return {};
    return {pos_, static_cast<std::size_t>(end_ - pos_)};
  }
  // Takes n bytes of buffered(), n no more than its size.
  void skip(std::size_t n) { pos_ += n; }

 protected:
  // Makes the next stretch of input available in [pos_, end_); false at
  // the end of the input (or on a read error, which the source records).
  virtual bool refill() = 0;

  const char* pos_ = nullptr;
  const char* end_ = nullptr;

 private:
  bool fill();  // false at the end
  bool at_end_ = false;
};

// Bytes held in memory (tests, the fuzz target).  The data is not copied.
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::string_view data) : data_(data) {}

 protected:
  bool refill() override;

 private:
  std::string_view data_;
  bool given_ = false;
};

// A file descriptor, read in large blocks.
class FdSource : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  // 0, or the errno of a failed read (the input then ends there).
  int error() const { return error_; }

 protected:
  bool refill() override;

 private:
  int fd_;
  int error_ = 0;
  char buf_[1 << 17];
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;

  void put(char c) {
    if (pos_ == sizeof buf_) flush();
    buf_[pos_++] = c;
  }
  void write(std::string_view s) {
    while (!s.empty()) {
      if (pos_ == sizeof buf_) flush();
      std::size_t n = std::min(s.size(), sizeof buf_ - pos_);
      std::memcpy(buf_ + pos_, s.data(), n);
      pos_ += n;
      s.remove_prefix(n);
    }
  }
  // Room to write at least `want` bytes (at most the buffer's size) in
  // place: the free part of the buffer, flushed first if it is too small.
  // The bytes written there count once commit() is called.
  char* space(std::size_t want, std::size_t& room) {
    if (sizeof buf_ - pos_ < want) flush();
    room = sizeof buf_ - pos_;
    return buf_ + pos_;
  }
  void commit(std::size_t n) { pos_ += n; }

  // Hands the buffered bytes on; false once any hand-over has failed.
  bool flush();
  bool failed() const { return failed_; }

 protected:
  // Takes n bytes; false on failure.  After a failure the sink discards
  // everything it is given.
  virtual bool drain(const char* data, std::size_t n) = 0;

 private:
  char buf_[1 << 17];
  std::size_t pos_ = 0;
  bool failed_ = false;
};

class StringSink : public ByteSink {
 public:
  ~StringSink() override = default;
  // Everything written so far (flushes first).
  const std::string& text() {
    flush();
    return out_;
  }

 protected:
  bool drain(const char* data, std::size_t n) override {
    out_.append(data, n);
    return true;
  }

 private:
  std::string out_;
};

// A file descriptor; a failed write (a full disk, a closed pipe) is kept
// as its errno.
class FdSink : public ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  int error() const { return error_; }

 protected:
  bool drain(const char* data, std::size_t n) override;

 private:
  int fd_;
  int error_ = 0;
};

}  // namespace richstream

#endif
