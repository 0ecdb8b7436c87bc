// Conversions between floating-point values and 32-bit integers that never
// leave the integer range: out-of-range values saturate, NaN gives 0.
#pragma once

#include <cstdint>

namespace drel {

// Truncation toward zero into an int32_t, saturating; NaN gives 0.
constexpr int32_t TruncSaturate(double v) {
  if (!(v == v)) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// 32-bit two's-complement arithmetic: the sum and difference wrap as the
// hardware's 32-bit registers do, with no undefined overflow.
constexpr int32_t Wrap32Add(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
constexpr int32_t Wrap32Sub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// A 32-bit sum that sticks at the int32 limits instead of wrapping.
constexpr int32_t SaturatingAdd(int32_t a, int32_t b) {
  const int64_t s = int64_t(a) + int64_t(b);
  return s > INT32_MAX ? INT32_MAX : s < INT32_MIN ? INT32_MIN : static_cast<int32_t>(s);
}

}  // namespace drel
