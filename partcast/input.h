// The message as partcast reads it: a buffered byte stream over a file
// descriptor, handled with explicit lengths so that any byte (NUL included)
// passes through unchanged.  End of input is noticed only when a read finds
// no more data, as with a stdio stream, and a read error is kept apart from
// end of input so that a failing disk is never taken for a short message.
#ifndef PARTCAST_INPUT_H
#define PARTCAST_INPUT_H

#include <cstddef>

class InputStream {
 public:
  explicit InputStream(int fd) : fd_(fd) {}
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;

  // The next byte, or -1 at end of input or on a read error.
  int getc();

  // Reads up to n bytes into dst, stopping early only at end of input or
  // on an error; returns the count stored.
  std::size_t read_block(char* dst, std::size_t n);

  // Reads bytes into dst up to and including the next newline, stopping
  // early at end of input, on an error or when room bytes are stored;
  // returns the count stored.
  std::size_t read_rest_of_line(char* dst, std::size_t room);

  bool eof() const { return eof_; }
  bool failed() const { return failed_; }
  int error_number() const { return errno_; }

 private:
  // Reads more data into buf_; false at end of input or on an error.
  bool refill();
  // One read(2) into dst, retried on EINTR; records end of input and errors.
  std::size_t read_some(char* dst, std::size_t n);

  static constexpr std::size_t kBufferSize = 64 * 1024;
  int fd_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  bool failed_ = false;
  int errno_ = 0;
  char buf_[kBufferSize];
};

#endif
