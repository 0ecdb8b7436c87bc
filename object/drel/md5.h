// Compile-time MD5 (RFC 1321), used to derive interface ids from their
// qualified Python type names.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace drel::md5 {

// Left-rotation amount for each of the 64 steps: step i rotates by kS[i], and each group of
// sixteen steps repeats four amounts.
constexpr uint32_t kS[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                             5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                             4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                             6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// Added constant for each step, indexed by the step number i in digest.
constexpr uint32_t kK[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};

// Rotates left by c; the only values passed are 4 to 23, so neither shift reaches 32.
constexpr uint32_t rotl(uint32_t x, uint32_t c) { return (x << c) | (x >> (32 - c)); }

// Byte i of the padded message: the input, 0x80, zeros, then the bit length.
constexpr uint8_t padded_byte(std::string_view s, uint64_t i, uint64_t total) {
  const uint64_t n = s.size();
  if (i < n) return static_cast<uint8_t>(s[i]);
  if (i == n) return 0x80;
  // The last eight bytes hold the input length in bits, low byte first: for a 3-byte input, total
  // is 64 and byte 56 is 24.
  if (i >= total - 8) return static_cast<uint8_t>((n * 8) >> (8 * (i - (total - 8))));
  return 0;
}

constexpr std::array<uint8_t, 16> digest(std::string_view s) {
  uint32_t a0 = 0x67452301, b0 = 0xefcdab89, c0 = 0x98badcfe, d0 = 0x10325476;
  // The smallest multiple of 64 that fits the input, the 0x80 byte and 8 length bytes: 55 bytes
  // give 64, and 56 give 128.
  const uint64_t total = ((s.size() + 8) / 64 + 1) * 64;
  for (uint64_t block = 0; block < total; block += 64) {
    uint32_t m[16] = {};
    // Each word is built little-endian, so byte b of word w lands at bits 8*b.
    for (int w = 0; w < 16; ++w)
      for (int b = 0; b < 4; ++b)
        m[w] |= static_cast<uint32_t>(padded_byte(s, block + w * 4 + b, total)) << (8 * b);
    uint32_t a = a0, b = b0, c = c0, d = d0;
    // Four rounds of sixteen steps, each with its own mixing function and word order g: at i = 17,
    // g = 86 % 16 = 6.
    for (uint32_t i = 0; i < 64; ++i) {
      uint32_t f = 0, g = 0;
      if (i < 16) {
        f = (b & c) | (~b & d);
        g = i;
      } else if (i < 32) {
        f = (d & b) | (~d & c);
        g = (5 * i + 1) % 16;
      } else if (i < 48) {
        f = b ^ c ^ d;
        g = (3 * i + 5) % 16;
      } else {
        f = c ^ (b | ~d);
        g = (7 * i) % 16;
      }
      f = f + a + kK[i] + m[g];
      // Shifts the registers along so that only b takes the newly mixed value.
      a = d;
      d = c;
      c = b;
      b = b + rotl(f, kS[i]);
    }
    // Adds this block's result to the running state, wrapping at 2^32.
    a0 += a;
    b0 += b;
    c0 += c;
    d0 += d;
  }
  std::array<uint8_t, 16> out{};
  const uint32_t words[4] = {a0, b0, c0, d0};
  // The digest is a0, b0, c0 and d0 in turn, each written low byte first.
  for (int w = 0; w < 4; ++w)
    for (int b = 0; b < 4; ++b) out[w * 4 + b] = static_cast<uint8_t>(words[w] >> (8 * b));
  return out;
}

}  // namespace drel::md5
