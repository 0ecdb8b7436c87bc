// Pieces shared by the frame tests, the frame fuzz target and the frame
// benchmark: target-sized buffers, images with made-up pixels and the
// whole-frame software composition that partial composition must equal.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "display/frame.h"
#include "drelpixel/pixel.h"
#include "fake_res.h"
#include "objects.h"

namespace gfxtest {

using drel::InterfacePtr;
using drelgraphics::PixelFormat;

inline InterfacePtr<drelgraphics::IGraphicsSystem> GraphicsSystem() {
  Install();
  return drel::CreateInstance<drelgraphics::IGraphicsSystem>("drelgraphics.GraphicsSystem");
}

inline int BytesPerPixel(PixelFormat f) { return int(drelpixel::BitsPerPixel(f) / 8); }

// A buffer the size of a target, like the surfaces a render target hands
// to composition.
struct Buffer {
  Buffer(PixelFormat f, int32_t w, int32_t h)
      : format(f), width(w), height(h), stride((w * BytesPerPixel(f) + 3) & ~3), bytes(size_t(stride) * h, 0) {}
  drelpixel::PixelSurface Surface() {
    return drelpixel::PixelSurface(format, bytes.data(), width, height, stride, nullptr);
  }
  // The pixel's bytes as one little-endian value.
  uint32_t Pixel(int32_t x, int32_t y) const {
    uint32_t v = 0;
    std::memcpy(&v, bytes.data() + size_t(y) * stride + size_t(x) * BytesPerPixel(format), BytesPerPixel(format));
    return v;
  }
  void Fill(uint32_t argb) {
    auto s = Surface();
    drelpixel::FillRect(s, argb, nullptr);
  }
  PixelFormat format;
  int32_t width, height, stride;
  std::vector<uint8_t> bytes;
};

// The bits of a pixel that reach the screen.
inline uint32_t VisibleMask(PixelFormat f) {
  switch (f) {
    case drelgraphics::PXL_X1R5G5B5: return 0x7FFF;
    case drelgraphics::PXL_R5G6B5: return 0xFFFF;
    case drelgraphics::PXL_R8G8B8: return 0xFFFFFF;
    default: return 0x00FFFFFF;
  }
}

// Number of pixels whose visible bits differ; the first one in *x, *y.
inline int CountDifferences(const Buffer& a, const Buffer& b, int* fx = nullptr, int* fy = nullptr) {
  const uint32_t mask = VisibleMask(a.format);
  int n = 0;
  for (int32_t y = 0; y < a.height; ++y)
    for (int32_t x = 0; x < a.width; ++x)
      if ((a.Pixel(x, y) ^ b.Pixel(x, y)) & mask) {
        if (n++ == 0 && fx) {
          *fx = x;
          *fy = y;
        }
      }
  return n;
}

// Writes the image's pixel bytes from a generator of 32-bit values (the low
// bytes are used for narrower formats).
template <class Gen>
void FillPixels(drelgraphics::IImage* image, Gen&& gen) {
  InterfacePtr<drel::IByteSeq> bytes = image->imgData();
  uint8_t* p = bytes->Lock();
  const int bpp = BytesPerPixel(image->pixelFmt());
  if (!p || bpp == 0) {
    bytes->Unlock();
    return;
  }
  for (int32_t y = 0; y < image->height(); ++y)
    for (int32_t x = 0; x < image->width(); ++x) {
      const uint32_t v = gen(x, y);
      std::memcpy(p + size_t(y) * image->stride() + size_t(x) * bpp, &v, bpp);
    }
  bytes->Unlock();
}

// A 256-entry palette: varied colours, alpha 0, 255 or in between.
inline InterfacePtr<drelgraphics::IPalette> MakePalette(uint32_t seed) {
  InterfacePtr<drelgraphics::IPalette> pal = drelgraphics::NewAnnouncedPalette(256);
  std::mt19937 rng(seed);
  auto packed = pal->packedColors();
  for (int32_t i = 0; i < 256; ++i) {
    const uint32_t a = i % 3 == 0 ? 0xFFu : i % 3 == 1 ? 0u : (rng() & 0xFF);
    packed->SetItem(i, (a << 24) | (rng() & 0xFFFFFF));
  }
  return pal;
}

// Random pixels; alpha (for formats with alpha) in runs of transparent,
// opaque and translucent pixels, as sprites have.
inline uint32_t SpritePixel(std::mt19937& rng) {
  const uint32_t kind = rng() % 4;
  const uint32_t a = kind == 0 ? 0u : kind == 1 ? 0xFFu : kind == 2 ? 0xFFu : (rng() & 0xFF);
  return (a << 24) | (rng() & 0xFFFFFF);
}

// The whole-frame software composition of a queue: every entry drawn whole
// in queue order, palettised images without palette drawn with the entry's.
inline void ComposeWhole(const drelpixel::PixelSurface& target,
                         const std::vector<drelgraphics::display::RenderQueueEntry>& queue) {
  using namespace drelgraphics;
  for (const display::RenderQueueEntry& e : queue) {
    const PixelFormat f = e.image->pixelFmt();
    const bool lend = (f == PXL_PAL8 || f == PXL_APAL8) && !e.image->palette();
    if (lend) e.image->palette(e.palette.get());
    CImage* own = dynamic_cast<CImage*>(e.image.get());
    if (own && !drelpixel::IsPalettized(f)) {
      // Read without the lock, which would count as a write of the pixels.
      const drelpixel::PixelSurface s(f, const_cast<uint8_t*>(own->PeekPixels()), own->width(), own->height(),
                                      own->stride(), nullptr);
      drelpixel::Blit(target, s, drelpixel::BLIT_COMPOSITE, e.alpha, &e.dst, &e.src, e.flipX, e.flipY);
    } else if (auto img = drel::Query<IImage>(e.image)) {
      drelpixel::CImageSurface s(img.get());
      drelpixel::Blit(target, s, drelpixel::BLIT_COMPOSITE, e.alpha, &e.dst, &e.src, e.flipX, e.flipY);
    } else if (auto rle = drel::Query<ICompressedImage>(e.image)) {
      drelpixel::BlitRle(target, rle.get(), e.alpha, &e.dst, &e.src, true);
    }
    if (lend) e.image->palette(nullptr);
  }
}

}  // namespace gfxtest
