// The engine's one arithmetic. Every rule of rounding lives here, written
// beside the helper that applies it; kernels of every instruction set give
// the same bytes as these helpers.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

namespace drelpixel::arith {

// Unaligned little-endian pixel access, always through memcpy.
inline uint16_t Load16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void Store16(uint8_t* p, uint32_t v) {
  const uint16_t w = static_cast<uint16_t>(v);
  std::memcpy(p, &w, 2);
}
inline void Store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Packed A8R8G8B8 colour value.
constexpr uint32_t A(uint32_t c) { return c >> 24; }
constexpr uint32_t R(uint32_t c) { return (c >> 16) & 0xFF; }
constexpr uint32_t G(uint32_t c) { return (c >> 8) & 0xFF; }
constexpr uint32_t B(uint32_t c) { return c & 0xFF; }
constexpr uint32_t Pack(uint32_t a, uint32_t r, uint32_t g, uint32_t b) {
  return (a << 24) | (r << 16) | (g << 8) | b;
}

// A field of n bits (1, 5 or 6) becomes 8 bits: shifted left by 8 - n, the
// vacated low bits all copies of the field's lowest bit. 5-bit 16 -> 128,
// 5-bit 31 -> 255, 6-bit 1 -> 7. Narrowing back (>> (8 - n)) restores it.
template <int N>
constexpr uint32_t WidenField(uint32_t v) {
  return (v << (8 - N)) | ((v & 1) ? ((1u << (8 - N)) - 1) : 0);
}

// Grey level: products and sums each rounded to double, the final sum
// truncated toward zero. The order of the two additions is part of the rule.
enum class LumOrder { kLum8, kA8Lum8 };
inline constexpr double kLumR = 0.2125;
inline constexpr double kLumG = 0.7154;
inline constexpr double kLumB = 0.0721;

// (0.7154 g + 0.2125 r) + 0.0721 b
inline uint32_t LuminanceLum8(uint32_t r, uint32_t g, uint32_t b) {
  const double gr = kLumG * static_cast<double>(g) + kLumR * static_cast<double>(r);
  return static_cast<uint32_t>(gr + kLumB * static_cast<double>(b));
}
// (0.7154 g + 0.0721 b) + 0.2125 r
inline uint32_t LuminanceA8Lum8(uint32_t r, uint32_t g, uint32_t b) {
  const double gb = kLumG * static_cast<double>(g) + kLumB * static_cast<double>(b);
  return static_cast<uint32_t>(gb + kLumR * static_cast<double>(r));
}
inline uint32_t Luminance(LumOrder order, uint32_t c) {
  return order == LumOrder::kLum8 ? LuminanceLum8(R(c), G(c), B(c))
                                  : LuminanceA8Lum8(R(c), G(c), B(c));
}

// d + floor((s - d) * k / 2^bits): the signed product shifted right
// arithmetically, so the division rounds toward minus infinity
// (101 + floor(-101 * 128 / 256) = 50, where '/' would give 51). The result
// lies between d and s; never rounded to nearest.
template <int Bits>
constexpr uint32_t Lerp(uint32_t s, uint32_t d, uint32_t k) {
  const int32_t diff = static_cast<int32_t>(s) - static_cast<int32_t>(d);
  return static_cast<uint32_t>(static_cast<int32_t>(d) + ((diff * static_cast<int32_t>(k)) >> Bits));
}

// Effective alpha of a scaled blend: ((a * f) >> 16) & 255 in unsigned
// 32-bit arithmetic, f = (A + 1) * 256 for the global alpha byte A.
constexpr uint32_t ScaledAlpha(uint32_t a, uint32_t factor) { return ((a * factor) >> 16) & 0xFF; }

// The global alpha byte: low 8 bits of alpha * 255.0 truncated toward zero
// (exact in double). NaN or a product outside int32 gives 0.
inline uint8_t GlobalAlphaByte(float alpha) {
  const double p = static_cast<double>(alpha) * 255.0;
  if (!(p > -2147483649.0 && p < 2147483648.0)) return 0;
  return static_cast<uint8_t>(static_cast<uint32_t>(static_cast<int32_t>(p)) & 0xFF);
}

}  // namespace drelpixel::arith
