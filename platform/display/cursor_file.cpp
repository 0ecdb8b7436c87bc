// The cursor and icon file reader.
#include "dreldisplay/cursor_file.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace dreldisplay {
namespace {

uint16_t U16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t U32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
int32_t I32(const uint8_t* p) { return static_cast<int32_t>(U32(p)); }

// Six bytes of directory header (reserved, type, count), then one 16-byte entry per image; a
// bitmap header must be at least 40 bytes and neither side may exceed 256.
constexpr size_t kDirHeader = 6;
constexpr size_t kDirEntry = 16;
constexpr uint32_t kInfoHeader = 40;
constexpr int32_t kMaxSide = 256;

struct Entry {
  // Candidates are ranked by these directory fields; DecodeBitmap then reads the actual size from
  // the bitmap header.
  int32_t width, height;  // from the directory (0 means 256)
  uint16_t hotX, hotY;    // cursor files: the hot spot
  uint16_t bitCount;      // icon files: the colour depth, when given
  uint32_t size, offset;
};

// Decodes one bitmap entry (header, palette, colour rows, AND mask).
bool DecodeBitmap(const uint8_t* p, uint64_t n, CursorImage& out) {
  if (n < kInfoHeader) return false;
  const uint32_t headerSize = U32(p);
  if (headerSize < kInfoHeader || headerSize > n) return false;
  const int32_t width = I32(p + 4);
  // The header height counts the colour rows and the mask rows together, so it must be even: 64
  // gives a 32-row image.
  const int32_t doubled = I32(p + 8);
  const uint16_t planes = U16(p + 12);
  const uint16_t bpp = U16(p + 14);
  const uint32_t compression = U32(p + 16);
  const uint32_t colorsUsed = U32(p + 32);
  if (planes > 1 || compression != 0) return false;
  if (width <= 0 || width > kMaxSide || doubled <= 0 || doubled % 2 != 0 || doubled / 2 > kMaxSide) return false;
  const int32_t height = doubled / 2;
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32) return false;

  uint64_t pos = headerSize;
  uint32_t palette[256] = {};
  uint32_t paletteSize = 0;
  if (bpp <= 8) {
    const uint32_t full = 1u << bpp;
    // A count of zero means the full table for the depth: at 4 bpp that is 16 entries, 64 bytes.
    // Only the low 24 bits of each entry are kept, as the colour.
    paletteSize = colorsUsed == 0 ? full : colorsUsed;
    if (paletteSize > full) return false;
    if (pos + uint64_t(paletteSize) * 4 > n) return false;
    for (uint32_t i = 0; i < paletteSize; ++i) palette[i] = U32(p + pos + uint64_t(i) * 4) & 0xFFFFFFu;
    pos += uint64_t(paletteSize) * 4;
  }
  // Rows are padded to 4 bytes. At width 20 and 24 bpp, (480 + 31) / 32 * 4 gives 60 bytes; the
  // 1-bit mask row at width 20 takes 4.
  const uint64_t colorStride = ((uint64_t(width) * bpp + 31) / 32) * 4;
  const uint64_t maskStride = ((uint64_t(width) + 31) / 32) * 4;
  const uint64_t colorBytes = colorStride * uint64_t(height);
  if (pos + colorBytes > n) return false;
  const uint8_t* colors = p + pos;
  pos += colorBytes;
  // The AND mask may be left out of 32-bit images, which carry alpha.
  const uint8_t* mask = nullptr;
  if (pos + maskStride * uint64_t(height) <= n) mask = p + pos;
  else if (bpp != 32) return false;

  // A 32-bit image whose alpha bytes are all zero gets no per-pixel alpha, so the mask alone
  // decides transparency; without a mask the entry is refused.
  bool anyAlpha = false;
  if (bpp == 32) {
    for (int32_t y = 0; y < height && !anyAlpha; ++y)
      for (int32_t x = 0; x < width; ++x)
        if (colors[uint64_t(y) * colorStride + uint64_t(x) * 4 + 3] != 0) {
          anyAlpha = true;
          break;
        }
    if (!anyAlpha && !mask) return false;
  }

  out.width = width;
  out.height = height;
  out.argb.assign(size_t(width) * size_t(height), 0);
  for (int32_t row = 0; row < height; ++row) {
    const int32_t y = height - 1 - row;  // rows are stored bottom-up
    const uint8_t* c = colors + uint64_t(row) * colorStride;
    const uint8_t* m = mask ? mask + uint64_t(row) * maskStride : nullptr;
    for (int32_t x = 0; x < width; ++x) {
      uint32_t rgb = 0;
      uint32_t alpha = 255;
      switch (bpp) {
        case 1:
        case 4:
        case 8: {
          const uint32_t bit = uint32_t(x) * bpp;
          // Pixels are packed from the high bit down. At 4 bpp and x = 3, bit 12 falls in byte 1
          // with shift 8 - 4 - 4 = 0, which picks the low nibble.
          const uint32_t index = (c[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
          // An index past a short palette fails the whole entry, not just the pixel.
          if (index >= paletteSize) return false;
          rgb = palette[index];
          break;
        }
        case 24:
          rgb = uint32_t(c[x * 3]) | uint32_t(c[x * 3 + 1]) << 8 | uint32_t(c[x * 3 + 2]) << 16;
          break;
        case 32:
          rgb = uint32_t(c[x * 4]) | uint32_t(c[x * 4 + 1]) << 8 | uint32_t(c[x * 4 + 2]) << 16;
          if (anyAlpha) alpha = c[x * 4 + 3];
          break;
      }
      // The mask is ignored when the alpha bytes carry transparency.
      const bool masked = m && !(bpp == 32 && anyAlpha) && ((m[x / 8] >> (7 - x % 8)) & 1);
      if (masked || alpha != 255) continue;  // transparent (also pixels the mask would invert)
      out.argb[size_t(y) * size_t(width) + size_t(x)] = 0xFF000000u | rgb;
    }
  }
  return true;
}

}  // namespace

bool ReadCursorFile(const uint8_t* data, size_t size, CursorImage& out) {
  if (!data || size < kDirHeader) return false;
  const uint16_t reserved = U16(data);
  const uint16_t type = U16(data + 2);
  const uint16_t count = U16(data + 4);
  // Type 2 entries carry a hot spot; type 1 entries carry a bit count instead.
  if (reserved != 0 || (type != 1 && type != 2) || count == 0) return false;
  if (kDirHeader + uint64_t(count) * kDirEntry > size) return false;

  std::vector<Entry> entries;
  for (uint16_t i = 0; i < count; ++i) {
    const uint8_t* e = data + kDirHeader + size_t(i) * kDirEntry;
    Entry en;
    en.width = e[0] ? e[0] : 256;
    en.height = e[1] ? e[1] : 256;
    en.hotX = U16(e + 4);
    en.hotY = U16(e + 6);
    // For type 1 the bit count comes from the same two bytes that type 2 uses for hotY.
    en.bitCount = type == 1 ? U16(e + 6) : 0;
    en.size = U32(e + 8);
    en.offset = U32(e + 12);
    // Entries that run past the data or are under 8 bytes are skipped, as are PNG entries, which
    // this reader does not decode.
    if (uint64_t(en.offset) + en.size > size || en.size < 8) continue;
    if (std::memcmp(data + en.offset, "\x89PNG", 4) == 0) continue;
    entries.push_back(en);
  }
  auto distance = [](const Entry& e) { return std::abs(e.width - 32) + std::abs(e.height - 32); };
  // The closest entry to 32x32 comes first, by the sum of side differences; ties go to the deeper
  // colour, and the stable sort keeps directory order otherwise. Type 2 bit counts are all 0, so
  // their ties stay in file order.
  std::stable_sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
    if (distance(a) != distance(b)) return distance(a) < distance(b);
    return a.bitCount > b.bitCount;
  });
  // The first entry that decodes wins; `out` is written only then, and a file with no decodable
  // entry leaves it as it was.
  for (const Entry& e : entries) {
    CursorImage img;
    if (!DecodeBitmap(data + e.offset, e.size, img)) continue;
    if (type == 2) {
      // A stored hot spot is clamped into the decoded image; type 1 images get their centre.
      img.hotX = std::min<int32_t>(e.hotX, img.width - 1);
      img.hotY = std::min<int32_t>(e.hotY, img.height - 1);
    } else {
      img.hotX = img.width / 2;
      img.hotY = img.height / 2;
    }
    out = std::move(img);
    return true;
  }
  return false;
}

}  // namespace dreldisplay
