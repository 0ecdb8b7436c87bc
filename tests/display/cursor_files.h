// Builds cursor and icon files in memory for tests and fuzz seeds.
#pragma once

#include <cstdint>
#include <vector>

namespace cursorfiles {

inline void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
inline void Put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// One image: `pixel(x, y)` gives 0xAARRGGBB (top-down), `masked(x, y)` the
// AND-mask bit. Depths 1, 4, 8 (a palette of the colours used, in order of
// first use), 24 and 32.
struct Image {
  int32_t width = 0, height = 0;
  uint16_t bpp = 32;
  std::vector<uint32_t> argb;   // top-down
  std::vector<bool> mask;       // top-down, true = transparent
  uint16_t hotX = 0, hotY = 0;  // cursor files only
  bool withMask = true;
};

// A bitmap entry: header, palette, bottom-up colour rows, AND mask.
inline std::vector<uint8_t> Bitmap(const Image& im) {
  std::vector<uint8_t> b;
  std::vector<uint32_t> palette;
  auto indexOf = [&](uint32_t c) {
    c &= 0xFFFFFF;
    for (size_t i = 0; i < palette.size(); ++i)
      if (palette[i] == c) return uint32_t(i);
    palette.push_back(c);
    return uint32_t(palette.size() - 1);
  };
  std::vector<uint32_t> index(im.argb.size());
  if (im.bpp <= 8)
    for (size_t i = 0; i < im.argb.size(); ++i) index[i] = indexOf(im.argb[i]);
  Put32(b, 40);
  Put32(b, uint32_t(im.width));
  Put32(b, uint32_t(im.height * 2));
  Put16(b, 1);
  Put16(b, im.bpp);
  Put32(b, 0);
  Put32(b, 0);
  Put32(b, 0);
  Put32(b, 0);
  Put32(b, im.bpp <= 8 ? uint32_t(palette.size()) : 0);
  Put32(b, 0);
  if (im.bpp <= 8)
    for (uint32_t c : palette) Put32(b, c);
  const size_t colorStride = ((size_t(im.width) * im.bpp + 31) / 32) * 4;
  for (int32_t row = 0; row < im.height; ++row) {
    const int32_t y = im.height - 1 - row;
    std::vector<uint8_t> line(colorStride, 0);
    for (int32_t x = 0; x < im.width; ++x) {
      const uint32_t c = im.argb[size_t(y) * im.width + x];
      switch (im.bpp) {
        case 1:
        case 4:
        case 8: {
          const uint32_t bit = uint32_t(x) * im.bpp;
          line[bit / 8] |= uint8_t(index[size_t(y) * im.width + x] << (8 - im.bpp - bit % 8));
          break;
        }
        case 24:
          line[x * 3] = uint8_t(c), line[x * 3 + 1] = uint8_t(c >> 8), line[x * 3 + 2] = uint8_t(c >> 16);
          break;
        case 32:
          for (int i = 0; i < 4; ++i) line[x * 4 + i] = uint8_t(c >> (8 * i));
          break;
      }
    }
    b.insert(b.end(), line.begin(), line.end());
  }
  if (im.withMask) {
    const size_t maskStride = ((size_t(im.width) + 31) / 32) * 4;
    for (int32_t row = 0; row < im.height; ++row) {
      const int32_t y = im.height - 1 - row;
      std::vector<uint8_t> line(maskStride, 0);
      for (int32_t x = 0; x < im.width; ++x)
        if (!im.mask.empty() && im.mask[size_t(y) * im.width + x]) line[x / 8] |= uint8_t(0x80 >> (x % 8));
      b.insert(b.end(), line.begin(), line.end());
    }
  }
  return b;
}

// A whole file: type 2 cursor, 1 icon. `raw` entries are stored as given.
inline std::vector<uint8_t> File(uint16_t type, const std::vector<Image>& images,
                                 const std::vector<std::vector<uint8_t>>& raw = {}) {
  std::vector<std::vector<uint8_t>> bodies;
  for (const Image& im : images) bodies.push_back(Bitmap(im));
  for (const auto& r : raw) bodies.push_back(r);
  std::vector<uint8_t> b;
  Put16(b, 0);
  Put16(b, type);
  Put16(b, uint16_t(bodies.size()));
  uint32_t offset = uint32_t(6 + 16 * bodies.size());
  for (size_t i = 0; i < bodies.size(); ++i) {
    const Image* im = i < images.size() ? &images[i] : nullptr;
    b.push_back(uint8_t(im ? im->width : 0));
    b.push_back(uint8_t(im ? im->height : 0));
    b.push_back(0);
    b.push_back(0);
    Put16(b, type == 2 && im ? im->hotX : 1);
    Put16(b, type == 2 && im ? im->hotY : (im ? im->bpp : 32));
    Put32(b, uint32_t(bodies[i].size()));
    Put32(b, offset);
    offset += uint32_t(bodies[i].size());
  }
  for (const auto& body : bodies) b.insert(b.end(), body.begin(), body.end());
  return b;
}

// A w x h image of a few colours, masked in its left column.
inline Image Pattern(int32_t w, int32_t h, uint16_t bpp) {
  Image im;
  im.width = w, im.height = h, im.bpp = bpp;
  const uint32_t colours[] = {0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu, 0xFFFFFFFFu};
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      im.argb.push_back(bpp == 1 ? (((x + y) & 1) ? 0xFFFFFFFFu : 0xFF000000u) : colours[(x + 2 * y) % 4]);
      im.mask.push_back(x == 0);
      if (bpp == 32 && x == 0) im.argb.back() &= 0x00FFFFFFu;  // alpha agrees with the mask
    }
  return im;
}

}  // namespace cursorfiles
