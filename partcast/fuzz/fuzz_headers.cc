// Feeds arbitrary bytes to the header block parser, the Content-Type
// validator and the removal of the blind-copy lines.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "headers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::FILE* sink = std::fopen("/dev/null", "w");
  std::string_view text(reinterpret_cast<const char*>(data), size);
  HeaderScan scan;
  parse_header_block(text, scan, sink);
  validate_content_type(text, sink);
  cut_at_char_boundary(text, SUBJECT_MAX);
  // Lines are only ever taken out, and what is left is parsed again.
  std::string block(text);
  std::size_t kept = drop_blind_copy_lines(block.data(), block.size());
  if (kept > block.size()) __builtin_trap();
  HeaderScan again;
  parse_header_block({block.data(), kept}, again, sink);
  return 0;
}
