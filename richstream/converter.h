// The conversion loop: richtext tokens in, an ATK text datastream out.
//
// Every richtext formatting command becomes a style environment, a
// backslash, the style name and braces around the text it covers.  The
// braces of the output are balanced whatever the input, and a backslash or
// brace in the text is escaped so that it reads back as text.
#ifndef RICHSTREAM_CONVERTER_H
#define RICHSTREAM_CONVERTER_H

#include <string_view>

#include "byte_io.h"

namespace richstream {

inline constexpr std::string_view DATASTREAM_HEADER =
    "\\begindata{text, 42}\n\\template{messages}\n";
inline constexpr std::string_view DATASTREAM_TRAILER = "\n \n\\enddata{text, 42}\n";

// Converts all of `in` to `out` and flushes `out`.  Stops early, leaving
// the datastream unfinished, once `out` has failed.
void convert(ByteSource& in, ByteSink& out);

}  // namespace richstream

#endif
