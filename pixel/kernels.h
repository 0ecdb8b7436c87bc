// Per-pixel operations of the five kernel families, the one row loop that
// runs them, and the dispatch tables built from them.
//
// A kernel follows one contract: (destination, destination stride, source,
// source stride, width, height, flipX, flipY, extra). Destination row y takes
// source row y (height - 1 - y with flipY), column x takes column x
// (width - 1 - x with flipX); the destination is filled left to right, top to
// bottom, and bytes between rows are never touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "formats.h"

namespace drelpixel {

// The extra-parameter record: the source palette (palettised sources) and the
// blend factor (scaled blends).
struct KernelParams {
  const uint32_t* palette;
  uint32_t factor;
};

using Kernel = void (*)(uint8_t* dst, ptrdiff_t dstStride, const uint8_t* src, ptrdiff_t srcStride,
                        uint32_t width, uint32_t height, bool flipX, bool flipY,
                        const KernelParams* extra);

enum KernelOp { kOpConvert, kOpKeyed, kOpHalf, kOpAlpha, kOpScaled, kNumOps };

// Fills a rectangle with one pixel value (FillRect8/16/24/32).
using FillKernel = void (*)(uint8_t* p, ptrdiff_t stride, uint32_t width, uint32_t height,
                            const uint8_t* value);

// Copies rowBytes bytes of each of height rows (same-format copies without
// mirroring; the rectangles do not overlap).
using CopyRowsKernel = void (*)(uint8_t* dst, ptrdiff_t dstStride, const uint8_t* src,
                                ptrdiff_t srcStride, size_t rowBytes, uint32_t height);

// The part of a run-length image to draw: rows [sy, sy + h), columns
// [sx, sx + w), image pixel (sx, sy) landing on dstRow0.
struct RleWindow {
  int32_t sx, sy, w, h;
  uint8_t* dstRow0;
  ptrdiff_t dstStride;
};

// Bytes a run takes in a COMPRESS_DRLE stream (control byte and values), by
// control byte: n values for opaque and translucent runs, one for a repeat
// run, none for a transparent one. Computed, not looked up: the next control
// byte's place depends on this one, and a table lookup would add a load to
// that chain.
template <int ValueBytes>
inline uint32_t RleRunBytes(uint32_t c) {
  const uint32_t kind = c >> 6, n = (c & 0x3F) + 1;
  return 1 + ValueBytes * (kind < 2 ? n : uint32_t(kind == 2));
}

// Draws a checked COMPRESS_DRLE stream of an image of the given width.
using RleWalker = void (*)(const uint8_t* stream, const RleWindow& win, int32_t width,
                           const KernelParams& params);

// Destinations of the whole-walk run-length kernels of A8R8G8B8 images.
enum RleDst { kRleX8R8G8B8, kRleA8R8G8B8, kRleR5G6B5, kRleX1R5G5B5, kNumRleDst };

// The drawing form of an A8R8G8B8 run-length stream for one kind of
// destination (RleForms). words holds the row table, height + 1 offsets (in
// words, from the first op) of where each row's ops start, then
// kFormSlackWords words, the ops, and kFormSlackWords words again (no op owns
// the slack, so that the kernels may read a vector's width before the first
// payload and past the last). An op is a head word (first column,
// pixel count - 1, kind) and its payload:
//   kFormCopy     n pixels in the destination's format (2-byte pixels two to
//                 a word, the last word padded);
//   kFormFill     one pixel value (2-byte values twice in the word);
//   kFormBlend    n weighted pixels;
//   kFormBlendRep one weighted pixel for all n.
// Ops of a row do not overlap and run left to right; columns and counts fit
// 15 bits, so forms are made for images up to kFormMaxWidth wide. A
// weighted pixel of alpha a (1 to 254), k = a + 1, for 32-bit destinations is
// two words, B*k | G*k << 16 and R*k | (256 - k) << 16 (blend:
// (s*k + d*(256 - k)) >> 8 per channel, which is d + floor((s - d) * k / 256)).
// For 16-bit destinations it is five 16-bit fields: with the 5-bit fields r5,
// b5, the green field g (6 bits of R5G6B5, 5 of X1R5G5B5), k5 = k >> 3 and kg
// (k >> 2 for R5G6B5, k5 otherwise): b5*k5, g*kg, r5*k5, 32 - k5 and
// 2^bits - kg (the same floor form per field). A blend op of n pixels holds
// them as five planes of n fields each (b5*k5 of every pixel, then g*kg of
// every pixel, ...), the last word padded; a repeated blend holds the five
// fields of its pixel in three words. An opaque pixel in a blend op (of a
// short opaque stretch joined to its translucent neighbours) has k5 = 32 and
// kg = 2^bits, which makes its blend the conversion.
enum RleFormKind : uint32_t { kFormCopy, kFormFill, kFormBlend, kFormBlendRep };
enum RleFormFamily { kForm32, kForm565, kForm555, kNumFormFamilies };
inline constexpr int32_t kFormMaxWidth = 1 << 15;
inline constexpr size_t kFormSlackWords = 8;
constexpr uint32_t FormHead(uint32_t x, uint32_t n, uint32_t kind) { return x | ((n - 1) << 15) | (kind << 30); }

// A form is solid when every row is one copy of the whole width and a row's
// pixels fill whole words: its ops are then the rows' pixels alone, one row
// after the other (no heads), drawn as one block.
struct RleForm {
  int32_t width = 0, height = 0;
  bool solid = false;
  std::vector<uint32_t> words;
  const uint32_t* rows() const { return words.data(); }
  const uint32_t* ops() const { return words.data() + height + 1 + kFormSlackWords; }
};

// Draws rows [sy, sy + h), columns [sx, sx + w) of a form.
using RleFormWalker = void (*)(const RleForm& form, const RleWindow& win);

// Kernels indexed by operation, destination format - 1 and source format - 1.
// Palettised destinations hold null. fill is indexed by bytes per pixel.
// rle32 (by destination, clipped, scaled) may hold walkers of A8R8G8B8
// images; where null, the walker of rle.cpp runs with the row kernels.
// rleForm (by destination, clipped) may hold walkers of drawing forms; where
// null, the scalar walker of rle.cpp runs.
struct KernelTable {
  Kernel k[kNumOps][12][12];
  FillKernel fill[5];
  CopyRowsKernel copyRows;
  RleWalker rle32[kNumRleDst][2][2];
  RleFormWalker rleForm[kNumRleDst][2];
};

// Copies of at least this many bytes are written past the caches (source and
// destination would not both stay in them anyway), as memcpy does.
inline constexpr size_t kStreamingBytes = size_t(3) << 20;

// Instruction-set levels: each lays its row kernels over the one below it.
enum class IsaLevel { kScalar, kSse2, kAvx2 };

// The scalar kernels: the reference every faster level must equal byte for
// byte, and the path taken when source and destination overlap.
const KernelTable& ReferenceKernels();
// The kernels in use: the highest level the processor has, chosen once when
// the library loads. DREL_PIXEL_DISABLE (a comma list of "avx2", "sse2")
// forces lower levels; disabling sse2 leaves the scalar kernels.
const KernelTable& ActiveKernels();
IsaLevel ActiveLevel();
// The table of one level; false when the processor lacks it.
bool LevelAvailable(IsaLevel level);
const KernelTable& KernelsOf(IsaLevel level);

namespace testonly {
// Makes ActiveKernels() answer the table of the given level (one the
// processor has). For tests only: it lets one process check every level.
void UseLevel(IsaLevel level);
}  // namespace testonly

// A kernel that fetches palette entries with the gather instruction, and its
// twin that fetches them with one load each: the same bytes, but which of
// the two runs faster depends on the processor (on some, a gather costs more
// than the loads it replaces).
struct GatherTwin {
  Kernel gathers;
  Kernel loads;
};
// Seconds one run of a kernel takes: the loader's clock, or a test's.
using KernelTimer = std::function<double(Kernel)>;
// Times the two forms of a twin in turn, kTwinRounds runs each, and lays
// twin.loads in every slot of t that holds twin.gathers unless the fastest
// run of the gather form beats the fastest of the other (a run slowed by the
// system counts only if every run of its form was). True when the gather
// form stays.
inline constexpr int kTwinRounds = 7;
bool KeepFasterForm(KernelTable& t, const GatherTwin& twin, const KernelTimer& time);

// Row kernels of the faster levels, laid over a copy of the level below.
namespace sse2 {
void Overlay(KernelTable& t);
}
namespace avx2 {
// Lays the gather forms; the loader then keeps, per twin, the faster form.
void Overlay(KernelTable& t);
// The level's kernels that gather, with their twins.
inline constexpr int kGatherTwins = 2;
void GatherTwins(GatherTwin (&twins)[kGatherTwins]);
}  // namespace avx2
// True when the AVX2 level's palette kernels use the gather instruction:
// the loader found it the faster form on this processor.
bool Avx2Gathers();
// Same-layout copies by bytes per pixel (Copy8, Copy16, Copy24, Copy32).
Kernel CopyKernel(int bytesPerPixel);

namespace ops {

using namespace drelpixel::fmt;

template <int N>
struct RawCopy {
  static constexpr int kDst = N, kSrc = N;
  static void Apply(uint8_t* d, const uint8_t* s, const KernelParams&) { std::memcpy(d, s, N); }
};

template <PixelFormat D, PixelFormat S>
struct Convert {
  static constexpr int kDst = Bytes(D), kSrc = Bytes(S);
  static void Apply(uint8_t* d, const uint8_t* s, const KernelParams& p) {
    if constexpr (D == S) {
      std::memcpy(d, s, kDst);
    } else if constexpr (D == PXL_LUM8 && S == PXL_A8) {
      d[0] = s[0];  // the alpha becomes the grey level
    } else if constexpr (D == PXL_X1R5G5B5 && S == PXL_A1R5G5B5) {
      std::memcpy(d, s, 2);  // bit 15 carried along
    } else if constexpr (D == PXL_X8R8G8B8 && S == PXL_A8R8G8B8) {
      std::memcpy(d, s, 4);  // the fourth byte receives the alpha
    } else if constexpr (D == PXL_X8R8G8B8 && (S == PXL_PAL8 || S == PXL_APAL8)) {
      Store32(d, p.palette[s[0]]);  // the entry whole
    } else if constexpr (D == PXL_X8R8G8B8 && S == PXL_A8PAL8) {
      Store32(d, (p.palette[s[0]] & 0x00FFFFFFu) | (uint32_t(s[1]) << 24));
    } else if constexpr (D == PXL_LUM8 && S == PXL_X8R8G8B8) {
      Write<D>(d, Read<S>(s, p.palette), LumOrder::kA8Lum8);
    } else if constexpr (D == PXL_A8LUM8 && S == PXL_A8R8G8B8) {
      Write<D>(d, Read<S>(s, p.palette), LumOrder::kLum8);
    } else {
      Write<D>(d, Read<S>(s, p.palette));
    }
  }
};

template <PixelFormat D, PixelFormat S>
struct Keyed {
  static constexpr int kDst = Bytes(D), kSrc = Bytes(S);
  static void Apply(uint8_t* d, const uint8_t* s, const KernelParams& p) {
    if (Alpha<S>(s, p.palette) == 0) return;
    Convert<D, S>::Apply(d, s, p);
  }
};

template <PixelFormat D, PixelFormat S>
struct Half {
  static constexpr int kDst = Bytes(D), kSrc = Bytes(S);
  static void Apply(uint8_t* d, const uint8_t* s, const KernelParams& p) {
    const uint32_t c = Read<S>(s, p.palette);
    if constexpr (CanBeTransparent(S)) {
      if (A(c) == 0) return;
    }
    if constexpr (Is16BitColour(D) && (S == PXL_A8R8G8B8 || S == PXL_APAL8)) {
      // Field-wise mean: the destination fields are not widened.
      const uint32_t v = Load16(d);
      if constexpr (D == PXL_R5G6B5) {
        Store16(d, ((((R(c) >> 3) + (v >> 11)) >> 1) << 11) |
                       ((((G(c) >> 2) + ((v >> 5) & 63)) >> 1) << 5) | (((B(c) >> 3) + (v & 31)) >> 1));
      } else {
        Store16(d, ((((R(c) >> 3) + ((v >> 10) & 31)) >> 1) << 10) |
                       ((((G(c) >> 3) + ((v >> 5) & 31)) >> 1) << 5) | (((B(c) >> 3) + (v & 31)) >> 1));
      }
    } else {
      const uint32_t o = Read<D>(d, nullptr);
      Write<D>(d, Pack(255, (R(c) + R(o)) >> 1, (G(c) + G(o)) >> 1, (B(c) + B(o)) >> 1));
    }
  }
};

// Blend of colour c into d with weight k (2..255), made opaque. Field
// arithmetic works on the stored 5- and 6-bit fields, channel arithmetic on
// widened 8-bit channels.
template <PixelFormat D, bool kFields>
inline void BlendInto(uint8_t* d, uint32_t c, uint32_t k) {
  if constexpr (kFields) {
    const uint32_t v = Load16(d);
    const uint32_t k5 = k >> 3;
    if constexpr (D == PXL_R5G6B5) {
      const uint32_t k6 = k >> 2;
      Store16(d, (Lerp<5>(R(c) >> 3, v >> 11, k5) << 11) | (Lerp<6>(G(c) >> 2, (v >> 5) & 63, k6) << 5) |
                     Lerp<5>(B(c) >> 3, v & 31, k5));
    } else {
      Store16(d, (Lerp<5>(R(c) >> 3, (v >> 10) & 31, k5) << 10) |
                     (Lerp<5>(G(c) >> 3, (v >> 5) & 31, k5) << 5) | Lerp<5>(B(c) >> 3, v & 31, k5));
    }
  } else {
    const uint32_t o = Read<D>(d, nullptr);
    Write<D>(d, Pack(255, Lerp<8>(R(c), R(o), k), Lerp<8>(G(c), G(o), k), Lerp<8>(B(c), B(o), k)));
  }
}

template <PixelFormat D, PixelFormat S>
struct AlphaBlend {
  static constexpr int kDst = Bytes(D), kSrc = Bytes(S);
  static void Apply(uint8_t* d, const uint8_t* s, const KernelParams& p) {
    if constexpr (!CanBeTransparent(S)) {
      Convert<D, S>::Apply(d, s, p);  // every pixel opaque: the blend is the conversion
    } else if constexpr (D == PXL_A8R8G8B8 && S == PXL_A8) {
      d[3] = s[0];  // alpha replacement: colour kept, nothing skipped
    } else {
      const uint32_t c = Read<S>(s, p.palette);
      const uint32_t a = A(c);
      if (a == 0) return;
      if (a == 255) {
        if constexpr (D == PXL_A8LUM8 && S == PXL_A1R5G5B5)
          Write<D>(d, c, LumOrder::kLum8);
        else
          Convert<D, S>::Apply(d, s, p);
        return;
      }
      BlendInto<D, Is16BitColour(D) && (S == PXL_APAL8 || S == PXL_A8R8G8B8)>(d, c, a + 1);
    }
  }
};

template <PixelFormat D, PixelFormat S>
struct ScaledAlphaBlend {
  static constexpr int kDst = Bytes(D), kSrc = Bytes(S);
  static void Apply(uint8_t* d, const uint8_t* s, const KernelParams& p) {
    const uint32_t e = ScaledAlpha(Alpha<S>(s, p.palette), p.factor);
    if (e == 0) return;
    BlendInto<D, Is16BitColour(D)>(d, Read<S>(s, p.palette), e + 1);
  }
};

}  // namespace ops

// The one row loop. Mirroring is folded into the source start and steps.
template <class Op>
void RowLoop(uint8_t* dst, ptrdiff_t dstStride, const uint8_t* src, ptrdiff_t srcStride,
             uint32_t width, uint32_t height, bool flipX, bool flipY, const KernelParams* extra) {
  if (width == 0 || height == 0) return;
  const KernelParams& p = *extra;
  if (flipY) {
    src += srcStride * (static_cast<ptrdiff_t>(height) - 1);
    srcStride = -srcStride;
  }
  ptrdiff_t step = Op::kSrc;
  if (flipX) {
    src += static_cast<ptrdiff_t>(Op::kSrc) * (static_cast<ptrdiff_t>(width) - 1);
    step = -step;
  }
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* d = dst;
    const uint8_t* s = src;
    for (uint32_t x = 0; x < width; ++x) {
      Op::Apply(d, s, p);
      d += Op::kDst;
      s += step;
    }
    dst += dstStride;
    src += srcStride;
  }
}

// Palette indices to 32-bit pixels (the entry, ORed with kOr): the row loop's
// result, a load and a store a pixel (the entries are ORed once, first).
template <uint32_t kOr>
void PaletteRows(uint8_t* dst, ptrdiff_t dstStride, const uint8_t* src, ptrdiff_t srcStride,
                 uint32_t width, uint32_t height, bool flipX, bool flipY, const KernelParams* extra) {
  if (width == 0 || height == 0) return;
  const uint32_t* pal = extra->palette;
  uint32_t ored[kOr != 0 ? 256 : 1];
  if constexpr (kOr != 0) {
    for (int k = 0; k < 256; ++k) ored[k] = pal[k] | kOr;
    pal = ored;
  }
  if (flipY) {
    src += srcStride * (static_cast<ptrdiff_t>(height) - 1);
    srcStride = -srcStride;
  }
  for (uint32_t y = 0; y < height; ++y, dst += dstStride, src += srcStride) {
    uint8_t* d = dst;
    if (flipX) {
      for (const uint8_t* s = src + width; s != src; d += 4) arith::Store32(d, pal[*--s]);
      continue;
    }
    const uint8_t* s = src;
    for (const uint8_t* const end = src + (width & ~3u); s != end; s += 4, d += 16) {
      arith::Store32(d, pal[s[0]]);
      arith::Store32(d + 4, pal[s[1]]);
      // An empty barrier: without it the compiler packs the four entries
      // into one vector store, which costs more than it saves here.
      asm("" ::: "memory");
      arith::Store32(d + 8, pal[s[2]]);
      arith::Store32(d + 12, pal[s[3]]);
    }
    for (const uint8_t* const end = src + width; s != end; ++s, d += 4) arith::Store32(d, pal[*s]);
  }
}

}  // namespace drelpixel
