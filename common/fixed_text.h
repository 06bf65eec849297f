// Text of a fixed capacity, as the record fields and line areas of these
// programs are defined: at most N characters plus a terminator, never
// written past.  Callers choose between refusing a value that does not fit
// (assign) and cutting it on purpose (assign_truncated).
#ifndef ORRERY_FIXED_TEXT_H
#define ORRERY_FIXED_TEXT_H

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>

template <std::size_t N>
class FixedText {
 public:
  FixedText() = default;

  // Takes the whole value or nothing; false (and unchanged) if it does not fit.
  [[nodiscard]] bool assign(std::string_view s) {
    if (s.size() > N) return false;
    set(s);
    return true;
  }

  // Takes at most N characters; returns whether the whole value fitted.
  bool assign_truncated(std::string_view s) {
    set(s.substr(0, std::min(s.size(), N)));
    return len_ == s.size();
  }

  // Appends the whole value or nothing.
  [[nodiscard]] bool append(std::string_view s) {
    if (s.size() > N - len_) return false;
    std::memcpy(buf_ + len_, s.data(), s.size());
    len_ += s.size();
    buf_[len_] = '\0';
    return true;
  }

  // Appends what fits; returns whether the whole value fitted.
  bool append_truncated(std::string_view s) {
    std::size_t n = std::min(s.size(), N - len_);
    std::memcpy(buf_ + len_, s.data(), n);
    len_ += n;
    buf_[len_] = '\0';
    return n == s.size();
  }

  void clear() {
    len_ = 0;
    buf_[0] = '\0';
  }

  const char* c_str() const { return buf_; }
  std::string_view view() const { return {buf_, len_}; }
  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  static constexpr std::size_t capacity() { return N; }

  bool operator==(std::string_view s) const { return view() == s; }

 private:
  void set(std::string_view s) {
    if (!s.empty()) std::memmove(buf_, s.data(), s.size());
    len_ = s.size();
    buf_[len_] = '\0';
  }

  char buf_[N + 1] = {};
  std::size_t len_ = 0;
};

#endif
