// Format traits: how each pixel format reads as an A8R8G8B8 colour and how a
// colour is written back. Kernels apply these inline; no per-pixel format test.
#pragma once

#include <cstdint>
#include <cstring>

#include "arith.h"
#include "drelpixel/pixel.h"

namespace drelpixel::fmt {

using namespace drelpixel::arith;

constexpr int Bytes(PixelFormat f) {
  switch (f) {
    case PXL_A8: case PXL_LUM8: case PXL_PAL8: case PXL_APAL8: return 1;
    case PXL_A8LUM8: case PXL_A8PAL8: case PXL_R5G6B5: case PXL_X1R5G5B5: case PXL_A1R5G5B5: return 2;
    case PXL_R8G8B8: return 3;
    case PXL_X8R8G8B8: case PXL_A8R8G8B8: return 4;
    default: return 0;
  }
}
// Formats whose pixels can read as alpha 0 (PXL_A8PAL8's alpha byte is
// never read, so it is not among them).
constexpr bool CanBeTransparent(PixelFormat f) {
  return f == PXL_A8 || f == PXL_APAL8 || f == PXL_A8LUM8 || f == PXL_A1R5G5B5 ||
         f == PXL_A8R8G8B8;
}
constexpr bool UsesPalette(PixelFormat f) { return f == PXL_PAL8 || f == PXL_APAL8 || f == PXL_A8PAL8; }
constexpr bool Is16BitColour(PixelFormat f) { return f == PXL_R5G6B5 || f == PXL_X1R5G5B5; }
constexpr LumOrder DefaultOrder(PixelFormat f) {
  return f == PXL_A8LUM8 ? LumOrder::kA8Lum8 : LumOrder::kLum8;
}

template <int N>
constexpr uint32_t W(uint32_t v) { return WidenField<N>(v); }

// ReadPixel.
template <PixelFormat F>
inline uint32_t Read(const uint8_t* p, const uint32_t* pal) {
  if constexpr (F == PXL_A8) {
    return uint32_t(p[0]) << 24;
  } else if constexpr (F == PXL_LUM8) {
    return Pack(255, p[0], p[0], p[0]);
  } else if constexpr (F == PXL_PAL8 || F == PXL_A8PAL8) {
    return pal[p[0]] | 0xFF000000u;
  } else if constexpr (F == PXL_APAL8) {
    return pal[p[0]];
  } else if constexpr (F == PXL_A8LUM8) {
    return Pack(p[1], p[0], p[0], p[0]);
  } else if constexpr (F == PXL_R5G6B5) {
    const uint32_t v = Load16(p);
    return Pack(255, W<5>(v >> 11), W<6>((v >> 5) & 63), W<5>(v & 31));
  } else if constexpr (F == PXL_X1R5G5B5 || F == PXL_A1R5G5B5) {
    const uint32_t v = Load16(p);
    const uint32_t a = F == PXL_X1R5G5B5 ? 255 : ((v & 0x8000) ? 255 : 0);
    return Pack(a, W<5>((v >> 10) & 31), W<5>((v >> 5) & 31), W<5>(v & 31));
  } else if constexpr (F == PXL_R8G8B8) {
    return Pack(255, p[2], p[1], p[0]);
  } else if constexpr (F == PXL_X8R8G8B8) {
    return Load32(p) | 0xFF000000u;
  } else if constexpr (F == PXL_A8R8G8B8) {
    return Load32(p);
  }
}

// The alpha that ReadPixel gives, without the colour.
template <PixelFormat F>
inline uint32_t Alpha(const uint8_t* p, const uint32_t* pal) {
  if constexpr (F == PXL_A8) return p[0];
  else if constexpr (F == PXL_APAL8) return A(pal[p[0]]);
  else if constexpr (F == PXL_A8LUM8) return p[1];
  else if constexpr (F == PXL_A1R5G5B5) return (p[1] & 0x80) ? 255 : 0;
  else if constexpr (F == PXL_A8R8G8B8) return p[3];
  else return 255;
}

// WritePixel. Grey destinations take the order given.
template <PixelFormat F>
inline void Write(uint8_t* p, uint32_t c, LumOrder order = DefaultOrder(F)) {
  if constexpr (F == PXL_A8) {
    p[0] = static_cast<uint8_t>(A(c));
  } else if constexpr (F == PXL_LUM8) {
    p[0] = static_cast<uint8_t>(Luminance(order, c));
  } else if constexpr (F == PXL_A8LUM8) {
    p[0] = static_cast<uint8_t>(Luminance(order, c));
    p[1] = static_cast<uint8_t>(A(c));
  } else if constexpr (F == PXL_R5G6B5) {
    Store16(p, ((R(c) >> 3) << 11) | ((G(c) >> 2) << 5) | (B(c) >> 3));
  } else if constexpr (F == PXL_X1R5G5B5) {
    Store16(p, ((R(c) >> 3) << 10) | ((G(c) >> 3) << 5) | (B(c) >> 3));
  } else if constexpr (F == PXL_A1R5G5B5) {
    Store16(p, (A(c) >= 128 ? 0x8000u : 0u) | ((R(c) >> 3) << 10) | ((G(c) >> 3) << 5) | (B(c) >> 3));
  } else if constexpr (F == PXL_R8G8B8) {
    p[0] = static_cast<uint8_t>(B(c));
    p[1] = static_cast<uint8_t>(G(c));
    p[2] = static_cast<uint8_t>(R(c));
  } else if constexpr (F == PXL_X8R8G8B8) {
    Store32(p, c & 0x00FFFFFFu);
  } else if constexpr (F == PXL_A8R8G8B8) {
    Store32(p, c);
  }
}

}  // namespace drelpixel::fmt

namespace drelpixel {
// The pixel value of a colour for fills (line false) and lines (line true,
// opaque); false for formats that are never filled or drawn.
bool FillValue(PixelFormat format, uint32_t color, bool line, uint8_t* out);
}  // namespace drelpixel
