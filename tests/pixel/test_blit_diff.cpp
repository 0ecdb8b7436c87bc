// Blit against the reference model over every (mode, destination, source,
// mirroring) slot, and exhaustively over every 16-bit pixel.
#include <gtest/gtest.h>

#include <random>

#include "helpers.h"

using namespace pixeltest;

namespace {

long changed = 0;  // blits that drew something, to show the cases draw

struct ModeCase {
  BlitMode mode;
  int alphaByte;  // for BLIT_COMPOSITE
};

std::vector<ModeCase> AllModes() {
  std::vector<ModeCase> m = {{BLIT_COPY, 255}, {BLIT_KEYED, 255}, {BLIT_HALF, 255}, {BlitMode(7), 255}};
  for (int a : {0, 1, 2, 63, 126, 127, 128, 254, 255}) m.push_back({BLIT_COMPOSITE, a});
  return m;
}

// Runs one blit through the engine and the model on identical buffers and
// compares results and every byte, guards and row padding included.
void Compare(Buffer& dstE, Buffer& src, const std::vector<uint32_t>* pal, uint32_t palSize, ModeCase mc,
             const Rect* dr, const Rect* sr, bool fx, bool fy, const char* what) {
  Buffer dstR = dstE;
  const std::vector<uint8_t> dst0 = dstE.bytes;
  const uint32_t* p = pal ? pal->data() : nullptr;
  const float alpha = AlphaFor(mc.alphaByte);
  const bool got = Blit(dstE.Surface(), src.Surface(p, palSize), mc.mode, alpha, dr, sr, fx, fy);
  const bool want = ref::Blit(dstR.Ref(), src.Ref(p, palSize), mc.mode, alpha, dr, sr, fx, fy);
  ASSERT_EQ(got, want) << what;
  if (got && dstE.bytes != dst0) ++changed;
  if (dstE.bytes != dstR.bytes) {
    size_t i = 0;
    while (dstE.bytes[i] == dstR.bytes[i]) ++i;
    FAIL() << what << ": first differing byte " << i << " engine " << int(dstE.bytes[i]) << " model "
           << int(dstR.bytes[i]);
  }
}

class BlitDifferential : public PerLevel {};
DREL_PIXEL_EVERY_LEVEL(BlitDifferential);

TEST_P(BlitDifferential, EverySlotModeAndMirroring) {
  std::mt19937 rng(12345);
  const auto modes = AllModes();
  const std::vector<uint32_t> fullPal = RandomPalette(rng);
  const Rect rects[][2] = {
      {{-2, 1, 7, 5}, {1, 0, 6, 5}},
      {{3, -1, 9, 9}, {-2, 1, 5, 4}},
  };
  for (int d = 0; d <= 13; ++d) {
    for (int s = 0; s <= 13; ++s) {
      Buffer src(PixelFormat(s), 7, 5, 3);
      for (int v = 0; v < 3; ++v) {
        src.Randomise(rng);
        Buffer dst(PixelFormat(d), 9, 6, 5, v == 2);
        dst.Randomise(rng);
        for (const ModeCase& mc : modes) {
          for (int f = 0; f < 4; ++f) {
            Buffer work = dst;
            char what[128];
            snprintf(what, sizeof what, "dst %d src %d mode %d alpha %d flips %d variant %d", d, s, mc.mode,
                     mc.alphaByte, f, v);
            const Rect* dr = v == 0 ? nullptr : &rects[v - 1][0];
            const Rect* sr = v == 0 ? nullptr : &rects[v - 1][1];
            Compare(work, src, &fullPal, 256, mc, dr, sr, f & 1, f & 2, what);
            if (HasFatalFailure()) return;
          }
        }
      }
    }
  }
  EXPECT_GT(changed, 10000);
}

TEST_P(BlitDifferential, ShortAndMissingPalettes) {
  std::mt19937 rng(777);
  const std::vector<uint32_t> shortPal = RandomPalette(rng, 37);
  for (int s : {int(PXL_PAL8), int(PXL_APAL8), int(PXL_A8PAL8)}) {
    Buffer src(PixelFormat(s), 7, 5, 1);
    src.Randomise(rng);
    for (int d : {int(PXL_A8), int(PXL_LUM8), int(PXL_A8LUM8), int(PXL_R5G6B5), int(PXL_X1R5G5B5), int(PXL_A1R5G5B5), int(PXL_R8G8B8),
                  int(PXL_X8R8G8B8), int(PXL_A8R8G8B8), s}) {
      Buffer dst(PixelFormat(d), 7, 5, 2);
      dst.Randomise(rng);
      for (const ModeCase& mc : AllModes()) {
        Buffer a = dst, b = dst;
        Compare(a, src, &shortPal, 37, mc, nullptr, nullptr, false, true, ("short palette " + std::to_string(d) + " " + std::to_string(s) + " " + std::to_string(mc.mode)).c_str());
        Compare(b, src, nullptr, 0, mc, nullptr, nullptr, true, false, "no palette");
        if (HasFatalFailure()) return;
      }
    }
  }
}

// Rows several vector blocks wide with a partial last block, content in runs
// of transparent, opaque and mixed alpha so that whole blocks are uniform.
TEST_P(BlitDifferential, WideRowsWithUniformRuns) {
  std::mt19937 rng(2024);
  const std::vector<ModeCase> modes = {{BLIT_COPY, 255},     {BLIT_KEYED, 255},     {BLIT_HALF, 255},
                                       {BLIT_COMPOSITE, 1},  {BLIT_COMPOSITE, 127}, {BLIT_COMPOSITE, 200},
                                       {BLIT_COMPOSITE, 255}};
  const std::vector<uint32_t> pal = RandomPalette(rng);
  const Rect dr{1, 0, 61, 3}, sr{2, 1, 61, 3};
  for (int s = 1; s <= 12; ++s) {
    Buffer src(PixelFormat(s), 67, 4, 1);
    src.Randomise(rng);
    if (ref::Bpp(PixelFormat(s)) == 4)
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 67; ++x) {
          const int run = (x / 9 + y) % 3;
          if (run < 2) src.Pixel(x, y)[3] = run == 0 ? 0 : 255;
        }
    for (int d = 1; d <= 12; ++d) {
      Buffer dst(PixelFormat(d), 66, 3, 2);
      dst.Randomise(rng);
      for (const ModeCase& mc : modes)
        for (int f = 0; f < 4; ++f) {
          Buffer work = dst;
          char what[96];
          snprintf(what, sizeof what, "wide dst %d src %d mode %d alpha %d flips %d", d, s, mc.mode,
                   mc.alphaByte, f);
          Compare(work, src, &pal, 256, mc, f == 3 ? nullptr : &dr, f == 3 ? nullptr : &sr, f & 1, f & 2,
                  what);
          if (HasFatalFailure()) return;
        }
    }
  }
}

// Same-format copies large enough to be written past the caches, at
// unaligned addresses, upright and flipped top to bottom.
TEST_P(BlitDifferential, LargeCopies) {
  std::mt19937 rng(77);
  Buffer src(PXL_A8R8G8B8, 1031, 1030, 5), dst(PXL_A8R8G8B8, 1033, 1031, 7);
  src.Randomise(rng);
  dst.Randomise(rng);
  const Rect dr{1, 1, 1031, 1030};
  for (bool fy : {false, true}) {
    Buffer work = dst;
    Compare(work, src, nullptr, 0, {BLIT_COPY, 255}, &dr, nullptr, false, fy, "large copy");
    if (HasFatalFailure()) return;
  }
}

// All 65536 values of each 16-bit format, as source and as destination.
TEST_P(BlitDifferential, EverySixteenBitPixel) {
  std::mt19937 rng(99);
  const std::vector<uint32_t> pal = RandomPalette(rng);
  const std::vector<ModeCase> modes = {{BLIT_COPY, 255},      {BLIT_KEYED, 255},     {BLIT_HALF, 255},
                                       {BLIT_COMPOSITE, 1},   {BLIT_COMPOSITE, 128}, {BLIT_COMPOSITE, 254},
                                       {BLIT_COMPOSITE, 255}};
  constexpr int rows = 256;
  const int sixteen[] = {PXL_A8LUM8, PXL_A8PAL8, PXL_R5G6B5, PXL_X1R5G5B5, PXL_A1R5G5B5};
  const int targets[] = {PXL_A8, PXL_LUM8, PXL_A8LUM8, PXL_R5G6B5, PXL_X1R5G5B5,
                         PXL_A1R5G5B5, PXL_R8G8B8, PXL_X8R8G8B8, PXL_A8R8G8B8};
  auto allValues = [](Buffer& b) {
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < 256; ++x) {
        b.Pixel(x, y)[0] = uint8_t(x);
        b.Pixel(x, y)[1] = uint8_t(y);
      }
  };
  for (int s : sixteen) {
    Buffer src(PixelFormat(s), 256, rows, 0);
    allValues(src);
    for (int d : targets) {
      Buffer dst(PixelFormat(d), 256, rows, 1);
      dst.Randomise(rng);
      for (const ModeCase& mc : modes) {
        Buffer work = dst;
        Compare(work, src, &pal, 256, mc, nullptr, nullptr, false, false, "all source values");
        if (HasFatalFailure()) return;
      }
    }
  }
  for (int d : {int(PXL_A8LUM8), int(PXL_R5G6B5), int(PXL_X1R5G5B5), int(PXL_A1R5G5B5)}) {
    Buffer dst(PixelFormat(d), 256, rows, 0);
    allValues(dst);
    for (int s = 1; s <= 12; ++s) {
      Buffer src(PixelFormat(s), 256, rows, 2);
      src.Randomise(rng);
      for (const ModeCase& mc : modes) {
        Buffer work = dst;
        Compare(work, src, &pal, 256, mc, nullptr, nullptr, false, false, "all destination values");
        if (HasFatalFailure()) return;
      }
    }
  }
}

}  // namespace
