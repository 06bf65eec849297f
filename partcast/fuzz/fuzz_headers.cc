// Feeds arbitrary bytes to the header block parser and the Content-Type
// validator.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "headers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::FILE* sink = std::fopen("/dev/null", "w");
  std::string_view text(reinterpret_cast<const char*>(data), size);
  HeaderScan scan;
  parse_header_block(text, scan, sink);
  validate_content_type(text, sink);
  cut_at_char_boundary(text, SUBJECT_MAX);
  return 0;
}
