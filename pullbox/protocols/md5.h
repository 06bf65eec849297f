// The MD5 message digest of RFC 1321, as APOP needs it.
#ifndef PULLBOX_PROTOCOLS_MD5_H
#define PULLBOX_PROTOCOLS_MD5_H

#include <cstddef>
#include <cstdint>

struct Md5Context {
  uint32_t state[4];
  uint64_t bytes;        // message length so far
  unsigned char block[64];
};

void md5_init(Md5Context& ctx);
void md5_update(Md5Context& ctx, const void* data, std::size_t length);
void md5_final(Md5Context& ctx, unsigned char digest[16]);

// The digest of data as 32 lowercase hexadecimal digits and a terminator.
void md5_hex(const void* data, std::size_t length, char out[33]);

#endif
