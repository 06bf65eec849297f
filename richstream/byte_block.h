// Sixteen bytes of text examined at once, for the scanner's and the
// converter's fast paths: load, compare, and turn a comparison into one
// bit per byte so that the first byte of interest is found with one count.
#ifndef RICHSTREAM_BYTE_BLOCK_H
#define RICHSTREAM_BYTE_BLOCK_H

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace richstream {

typedef unsigned char bytes16 __attribute__((vector_size(16)));
typedef signed char flags16 __attribute__((vector_size(16)));  // a comparison: 0 or -1

inline bytes16 load16(const char* p) {
  bytes16 v;
  std::memcpy(&v, p, 16);
  return v;
}

inline void store16(char* p, bytes16 v) { std::memcpy(p, &v, 16); }

// Bit i set when byte i of the comparison is true.
inline unsigned bits16(flags16 f) {
#if defined(__SSE2__)
  return static_cast<unsigned>(_mm_movemask_epi8(reinterpret_cast<__m128i>(f)));
#else
  unsigned r = 0;
  for (int i = 0; i < 16; ++i) r |= static_cast<unsigned>(f[i] & 1) << i;
  return r;
#endif
}

// Bytes that are a blank, tab, newline, vertical tab, form feed or
// carriage return: the white space that ends a command name.
inline flags16 is_space16(bytes16 v) {
  return (v == ' ') | (static_cast<bytes16>(v - '\t') < 5);
}

// The first n bytes of the block (n at most 16), the others zero.
inline bytes16 keep_first(bytes16 v, unsigned n) {
  constexpr bytes16 index = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  return v & reinterpret_cast<bytes16>(index < static_cast<unsigned char>(n));
}

// A-Z folded to a-z, every other byte kept.
inline bytes16 fold16(bytes16 v) {
  return v + (reinterpret_cast<bytes16>(static_cast<bytes16>(v - 'A') < 26) & 0x20);
}

}  // namespace richstream

#endif
