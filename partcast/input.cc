/*
 * Moves bytes from a descriptor to the caller by way of one buffer, in which pos_ to end_ marks
 * what has not been handed out yet. getc and read_rest_of_line refill it when it runs empty.
 * read_block drains it first and then reads past it, so calls can be mixed without bytes changing
 * order.
 */
#include "input.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

std::size_t InputStream::read_some(char* dst, std::size_t n) {
  if (eof_ || failed_) return 0;
  for (;;) {
    // n must not be 0: read(2) would then return 0, which is taken for end of input.
    ssize_t got = ::read(fd_, dst, n);
    if (got > 0) return static_cast<std::size_t>(got);
    if (got == 0) {
      eof_ = true;
      return 0;
    }
    if (errno == EINTR) continue;
    failed_ = true;
    errno_ = errno;
    return 0;
  }
}

bool InputStream::refill() {
  pos_ = 0;
  end_ = read_some(buf_, kBufferSize);
  return end_ > 0;
}

int InputStream::getc() {
  if (pos_ == end_ && !refill()) return -1;
  // The cast keeps a 0xFF byte at 255, apart from the -1 above.
  return static_cast<unsigned char>(buf_[pos_++]);
}

std::size_t InputStream::read_block(char* dst, std::size_t n) {
  std::size_t done = 0;
  std::size_t buffered = end_ - pos_;
  if (buffered > 0) {
    done = buffered < n ? buffered : n;
    std::memcpy(dst, buf_ + pos_, done);
    pos_ += done;
  }
  // The bulk goes straight into the caller's buffer.
  while (done < n) {
    std::size_t got = read_some(dst + done, n - done);
    if (got == 0) break;
    done += got;
  }
  return done;
}

std::size_t InputStream::read_rest_of_line(char* dst, std::size_t room) {
  std::size_t done = 0;
  while (done < room) {
    if (pos_ == end_ && !refill()) break;
    std::size_t avail = end_ - pos_;
    std::size_t want = room - done < avail ? room - done : avail;
    const void* nl = std::memchr(buf_ + pos_, '\n', want);
    std::size_t take = nl ? static_cast<const char*>(nl) - (buf_ + pos_) + 1 : want;
    std::memcpy(dst + done, buf_ + pos_, take);
    pos_ += take;
    done += take;
    if (nl) break;
  }
  return done;
}
