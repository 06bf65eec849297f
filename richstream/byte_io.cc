#include "byte_io.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace richstream {

namespace {

// A descriptor left non-blocking by whoever handed it over: wait until it
// is ready rather than take "try again" for a failure.
bool wait_ready(int fd, short events) {
  pollfd p = {fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, -1);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

bool try_again(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

bool ByteSource::fill() {
  if (at_end_) return false;
  if (!refill() || pos_ >= end_) {
    at_end_ = true;
    pos_ = end_ = nullptr;
    return false;
  }
  return true;
}

bool MemorySource::refill() {
  if (given_ || data_.empty()) return false;
  given_ = true;
  pos_ = data_.data();
  end_ = data_.data() + data_.size();
  return true;
}

bool FdSource::refill() {
  for (;;) {
    ssize_t n = ::read(fd_, buf_, sizeof buf_);
    if (n > 0) {
      pos_ = buf_;
      end_ = buf_ + n;
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (try_again(errno) && wait_ready(fd_, POLLIN)) continue;
    error_ = errno;
    return false;
  }
}

bool ByteSink::flush() {
  if (pos_ > 0 && !failed_ && !drain(buf_, pos_)) failed_ = true;
  pos_ = 0;
  return !failed_;
}

bool FdSink::drain(const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd_, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (try_again(errno) && wait_ready(fd_, POLLOUT)) continue;
      error_ = errno;
      return false;
    }
    if (w == 0) {  // no progress and no reason given: do not spin
      error_ = EIO;
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace richstream
