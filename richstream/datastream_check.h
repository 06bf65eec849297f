// Structural check of a written datastream, for the tests and the fuzz
// target: the header, the trailer, and braces that balance once the
// escaped ones (a backslash before a backslash or brace) are set aside.
#ifndef RICHSTREAM_DATASTREAM_CHECK_H
#define RICHSTREAM_DATASTREAM_CHECK_H

#include <cstddef>
#include <string_view>

#include "converter.h"

namespace richstream {

// Empty when the datastream is whole and balanced, otherwise what is wrong.
inline std::string_view datastream_fault(std::string_view ds) {
  if (!ds.starts_with(DATASTREAM_HEADER)) return "header missing";
  if (!ds.ends_with(DATASTREAM_TRAILER)) return "trailer missing";
  if (ds.size() < DATASTREAM_HEADER.size() + DATASTREAM_TRAILER.size())
    return "header and trailer overlap";
  long depth = 0;
  for (std::size_t i = 0; i < ds.size(); ++i) {
    char c = ds[i];
    if (c == '\\' && i + 1 < ds.size() &&
        (ds[i + 1] == '\\' || ds[i + 1] == '{' || ds[i + 1] == '}')) {
      ++i;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (--depth < 0) return "brace closed that was never opened";
    }
  }
  if (depth != 0) return "brace left open";
  return {};
}

}  // namespace richstream

#endif
