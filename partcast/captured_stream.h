// Test helper: a stdio stream that collects what a function writes to it.
#ifndef PARTCAST_CAPTURED_STREAM_H
#define PARTCAST_CAPTURED_STREAM_H

#include <cstdio>
#include <cstdlib>
#include <string>

class Captured {
 public:
  Captured() : f_(open_memstream(&data_, &size_)) {}
  ~Captured() {
    std::fclose(f_);
    std::free(data_);
  }
  Captured(const Captured&) = delete;
  Captured& operator=(const Captured&) = delete;
  std::FILE* file() { return f_; }
  std::string text() {
    std::fflush(f_);
    return std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* f_;
};

#endif
