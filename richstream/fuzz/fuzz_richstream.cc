// Fuzz target over the whole conversion: for every input the conversion
// must end, and the datastream it writes must be whole and balanced.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "byte_io.h"
#include "converter.h"
#include "datastream_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  richstream::MemorySource in(input);
  richstream::StringSink out;
  richstream::convert(in, out);
  std::string_view fault = richstream::datastream_fault(out.text());
  if (!fault.empty()) {
    std::fprintf(stderr, "datastream fault: %.*s\n", static_cast<int>(fault.size()),
                 fault.data());
    std::abort();
  }
  return 0;
}
