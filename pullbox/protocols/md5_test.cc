/*
 * Compares digests with the published examples of the RFCs, then checks that feeding the same data
 * in pieces gives the same result as md5_hex does in one call.
 */
#include "protocols/md5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

std::string hex(const std::string& s) {
  char out[33];
  md5_hex(s.data(), s.size(), out);
  return out;
}

TEST(Md5, TestSuiteOfRfc1321) {
  EXPECT_EQ(hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(hex("a"), "0cc175b9c0f1b6a831c399e269772661");
  EXPECT_EQ(hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(hex("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
  EXPECT_EQ(hex("abcdefghijklmnopqrstuvwxyz"), "c3fcd3d76192e4007dfb496cca67e13b");
  EXPECT_EQ(hex("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
            "d174ab98d277d9f5a5611c2c9f419d9f");
  EXPECT_EQ(hex("1234567890123456789012345678901234567890123456789012345678901234567890"
                "1234567890"),
            "57edf4a22be3c955ac49da2e2107b67a");
}

TEST(Md5, ApopExampleOfRfc1939) {
  EXPECT_EQ(hex("<1896.697170952@dbc.mtview.ca.us>tanstaaf"), "c4c9334bac560ecc979e58001b3e22fb");
}

TEST(Md5, PiecewiseUpdatesAcrossBlockBoundaries) {
  std::string data(1000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
  // The sizes lie around 56, where the padding needs an extra block, and around 64, the block
  // size. A step of 999 leaves a final piece of one byte.
  for (std::size_t step : {1u, 55u, 56u, 63u, 64u, 65u, 999u}) {
    Md5Context ctx;
    md5_init(ctx);
    for (std::size_t off = 0; off < data.size(); off += step)
      md5_update(ctx, data.data() + off, std::min(step, data.size() - off));
    unsigned char d[16];
    md5_final(ctx, d);
    char out[33];
    // Each call writes two digits and a terminator that the next one overwrites; the last
    // terminator lands in out[32].
    for (int i = 0; i < 16; ++i) std::snprintf(out + 2 * i, 3, "%02x", d[i]);
    EXPECT_EQ(std::string(out), hex(data)) << step;
  }
}

}  // namespace
