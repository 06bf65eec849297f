// Fuzz target over the whole conversion.  For every input the conversion
// must end, the datastream it writes must be whole and balanced, and the
// same datastream must come out when the input arrives in small pieces
// (the first byte chooses their size), as it may from a pipe.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "byte_io.h"
#include "chunk_source.h"
#include "converter.h"
#include "datastream_check.h"

namespace {

[[noreturn]] void fail(std::string_view what) {
  std::fprintf(stderr, "fuzz_richstream: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  richstream::MemorySource whole(input);
  richstream::StringSink out;
  richstream::convert(whole, out);
  std::string_view fault = richstream::datastream_fault(out.text());
  if (!fault.empty()) fail(fault);

  std::size_t chunk = size > 0 ? 1 + data[0] % 40 : 1;
  richstream::ChunkSource pieces(input, chunk);
  richstream::StringSink out2;
  richstream::convert(pieces, out2);
  if (out2.text() != out.text()) fail("output depends on how the input is cut into pieces");
  return 0;
}
