// A fuzz input read as a stream of values, for the targets that drive an
// API with sequences of calls. Reads past the end give zeros, so every input
// is a whole sequence.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzzinput {

struct Reader {
  const uint8_t* p;
  size_t n;

  bool empty() const { return n == 0; }
  uint8_t Byte() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  uint32_t Word() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | Byte();
    return v;
  }
  // A coordinate: bytes 250-255 pick one of six extremes, others map
  // through small() to values near the surfaces.
  template <class Small>
  int32_t Coord(const int32_t (&extremes)[6], Small small) {
    const uint8_t b = Byte();
    return b >= 250 ? extremes[b - 250] : small(b);
  }
};

// Extremes of 32-bit coordinates and sizes, with two values far outside any
// surface.
inline constexpr int32_t kFarExtremes[6] = {INT32_MIN, INT32_MIN + 1, -1000000, 1000000, INT32_MAX - 1, INT32_MAX};

}  // namespace fuzzinput
