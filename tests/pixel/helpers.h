// Buffers with guard bytes around every row, random pixel content, and the
// glue between engine surfaces and reference surfaces.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drelpixel/pixel.h"
#include "kernels.h"
#include "refmodel.h"

namespace pixeltest {

using namespace drelpixel;

// A surface in its own buffer: 16 guard bytes before and after the rows, and
// 'pad' bytes after each row (odd strides). bottomUp stores row 0 last and
// uses a negative stride.
struct Buffer {
  Buffer(PixelFormat f, int w, int h, int pad = 3, bool bottomUp = false)
      : format(f), width(w), height(h), bottomUp(bottomUp) {
    rowBytes = w * ref::Bpp(f);
    absStride = rowBytes + pad;
    if (absStride == 0) absStride = 1;
    bytes.assign(size_t(kGuard) * 2 + size_t(absStride) * h, 0xA5);
  }
  static constexpr int kGuard = 16;
  uint8_t* Row0() {
    uint8_t* base = bytes.data() + kGuard;
    return bottomUp ? base + size_t(absStride) * (height - 1) : base;
  }
  int32_t Stride() const { return bottomUp ? -absStride : absStride; }
  PixelSurface Surface(const uint32_t* pal = nullptr, uint32_t palSize = 256) {
    return PixelSurface(format, Row0(), width, height, Stride(), pal, palSize);
  }
  ref::Surface Ref(const uint32_t* pal = nullptr, uint32_t palSize = 256) {
    return ref::Surface{format, Row0(), width, height, Stride(), ref::Palette{pal, pal ? palSize : 0}};
  }
  uint8_t* Pixel(int x, int y) { return Row0() + ptrdiff_t(y) * Stride() + x * ref::Bpp(format); }
  // Random pixels, with alpha-like bytes drawn often from 0, 1, 127, 128, 254, 255.
  void Randomise(std::mt19937& rng) {
    std::uniform_int_distribution<int> byte(0, 255), pick(0, 3);
    static const uint8_t special[] = {0, 1, 127, 128, 254, 255};
    for (int y = 0; y < height; ++y)
      for (int i = 0; i < rowBytes; ++i)
        Pixel(0, y)[i] = pick(rng) == 0 ? special[byte(rng) % 6] : uint8_t(byte(rng));
  }

  PixelFormat format;
  int width, height, rowBytes = 0, absStride = 0;
  bool bottomUp;
  std::vector<uint8_t> bytes;
};

inline std::vector<uint32_t> RandomPalette(std::mt19937& rng, size_t n = 256) {
  std::vector<uint32_t> p(n);
  std::uniform_int_distribution<uint32_t> any;
  static const uint32_t alphas[] = {0, 1, 2, 127, 128, 200, 254, 255};
  for (size_t i = 0; i < n; ++i) {
    uint32_t a = (i % 3 == 0) ? alphas[any(rng) % 8] : (any(rng) >> 24);
    p[i] = (a << 24) | (any(rng) & 0xFFFFFF);
  }
  return p;
}

// Tests that run once per instruction-set level: the level's kernel table is
// made the active one for the test (skipped when the processor lacks it).
class PerLevel : public ::testing::TestWithParam<IsaLevel> {
 protected:
  void SetUp() override {
    if (!LevelAvailable(GetParam())) GTEST_SKIP() << "the processor lacks this instruction set";
    saved_ = ActiveLevel();
    drelpixel::testonly::UseLevel(GetParam());
  }
  void TearDown() override { drelpixel::testonly::UseLevel(saved_); }

 private:
  IsaLevel saved_ = IsaLevel::kScalar;
};

inline std::string LevelName(const ::testing::TestParamInfo<IsaLevel>& info) {
  switch (info.param) {
    case IsaLevel::kScalar: return "scalar";
    case IsaLevel::kSse2: return "sse2";
    default: return "avx2";
  }
}

#define DREL_PIXEL_EVERY_LEVEL(Suite)                                                      \
  INSTANTIATE_TEST_SUITE_P(Levels, Suite,                                                  \
                           ::testing::Values(IsaLevel::kScalar, IsaLevel::kSse2, IsaLevel::kAvx2), \
                           LevelName)

// A float whose alpha byte is exactly a (0..255).
inline float AlphaFor(int a) { return (float(a) + 0.5f) / 255.0f; }

}  // namespace pixeltest
