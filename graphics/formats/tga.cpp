// TGA handler: uncompressed and run-length colour-mapped, true-colour and
// grey files. The file is taken into memory and every read is checked
// against it.
#include <cstring>

#include "formats/handlers.h"

namespace drelgraphics {

namespace {

// A bounded cursor over memory. at never passes size, so size - at cannot wrap, and a failed Take
// or Skip leaves at where it was.
struct Reader {
  const uint8_t* data;
  uint64_t size;
  uint64_t at = 0;
  bool Take(void* dst, uint64_t n) {
    if (n > size - at) return false;
    if (n) std::memcpy(dst, data + at, size_t(n));
    at += n;
    return true;
  }
  bool Skip(uint64_t n) {
    if (n > size - at) return false;
    at += n;
    return true;
  }
};

// Little-endian 16-bit value from two bytes.
uint16_t U16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

// Widens a 5-bit channel to 8 bits, filling the three new low bits with ones when the lowest bit
// is set. Examples: 31 gives 255, 16 gives 128, 0 gives 0.
uint32_t Widen5(uint32_t v) { return (v & 1) ? (v << 3) | 7 : v << 3; }

// The entry size is (bits + 1) / 8, so 15 and 16 bits give 2, 24 gives 3 and 32 gives 4. Requiring
// map type 1 and first + length of at most 256 bounds the read to 256 * 4 bytes, the size of raw.
bool ReadColorMap(Reader& in, const uint8_t* h, IPalette* palette) {
  const uint32_t first = U16(h + 3), length = U16(h + 5);
  const uint32_t b = (uint32_t(h[7]) + 1) / 8;
  if (h[1] != 1 || first + length > 256 || b < 1 || b > 4) return false;
  InterfacePtr<drel::IUInt32Seq> packed = palette->packedColors();
  if (!packed) return false;
  uint8_t raw[1024];
  if (!in.Take(raw, uint64_t(length) * b)) return false;
  packed->Resize(first + length);
  if (packed->Size() != first + length) return false;
  uint32_t* e = packed->Lock();
  // An empty palette may have no buffer to lock, so a null lock is refused only when there are
  // entries to write.
  if (!e && first + length) return false;
  // Entries below the map's first index have no data in the file and are set to 0.
  for (uint32_t i = 0; i < first; ++i) e[i] = 0;
  for (uint32_t i = 0; i < length; ++i) {
    const uint8_t* p = raw + size_t(i) * b;
    uint32_t v = 0;
    switch (b) {
      // A grey entry is repeated into red, green and blue with full alpha. Example: 0x80 gives
      // 0xFF808080.
      case 1: v = 0xFF000000u | p[0] * 0x010101u; break;
      case 2: {
        const uint32_t w = U16(p);
        // The top bit is the alpha bit, and the three 5-bit fields are red, green and blue from
        // high to low.
        v = ((w & 0x8000) ? 0xFF000000u : 0) | Widen5((w >> 10) & 31) << 16 | Widen5((w >> 5) & 31) << 8 |
            Widen5(w & 31);
        break;
      }
      // Stored in blue, green, red order.
      case 3: v = 0xFF000000u | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]; break;
      // Four bytes are copied as they stand, in host byte order.
      default: std::memcpy(&v, p, 4); break;
    }
    e[first + i] = v;
  }
  packed->Unlock();
  return true;
}

}  // namespace

// Reads the 18-byte header and skips the ID field, whose length is h[0]. Types 1, 2 and 3 are
// colour-mapped, true-colour and grey; 9, 10 and 11 are their run-length forms.
InterfacePtr<IImage> DecodeTga(IGraphicsSystem* system, const uint8_t* data, uint64_t size) {
  if (!system || !data) return {};
  Reader in{data, size};
  uint8_t h[18];
  if (!in.Take(h, 18) || !in.Skip(h[0])) return {};
  const uint8_t type = h[2], depth = h[16];
  PixelFormat format = PXL_UNKNOWN;
  switch (type) {
    case 1:
    case 9: format = PXL_PAL8; break;
    case 2:
    // Depths 15 and 16 both decode as A1R5G5B5.
    case 10: format = depth == 15 || depth == 16 ? PXL_A1R5G5B5 : depth == 24 ? PXL_R8G8B8 : depth == 32 ? PXL_A8R8G8B8 : PXL_UNKNOWN; break;
    case 3:
    case 11: format = depth == 8 ? PXL_LUM8 : PXL_UNKNOWN; break;
    default: break;
  }
  const int32_t width = U16(h + 12), height = U16(h + 14);
  // Width and height come from 16-bit fields, so they are at most 65535 before LoadableSize limits
  // them further.
  if (format == PXL_UNKNOWN || width == 0 || height == 0 || !LoadableSize(width, height, format)) return {};
  const uint32_t bpp = format == PXL_PAL8 || format == PXL_LUM8 ? 1 : format == PXL_A1R5G5B5 ? 2 : format == PXL_R8G8B8 ? 3 : 4;
  // The pixels must be in the file before the image is made: every pixel
  // stored, or for run-length files at least one packet (a header and a
  // value) per 128 pixels of every row, since packets never cross rows.
  const uint64_t mapBytes = h[1] == 1 ? uint64_t(U16(h + 5)) * ((uint32_t(h[7]) + 1) / 8) : 0;
  // Example: width 300 at 24 bits needs 3 packets per row, so 10 run-length rows need at least 10
  // * 3 * 4 = 120 bytes, against 300 * 10 * 3 = 9000 uncompressed.
  const uint64_t packetsPerRow = (uint64_t(width) + 127) / 128;
  const uint64_t least = type >= 9 ? uint64_t(height) * packetsPerRow * (1 + bpp) : uint64_t(width) * height * bpp;
  // mapBytes is checked first, so the second subtraction cannot wrap.
  if (mapBytes > size - in.at || least > size - in.at - mapBytes) return {};
  InterfacePtr<IImage> image = system->CreateImage(width, height, format);
  if (!image) return {};
  if (format == PXL_PAL8) {
    InterfacePtr<CPalette> palette = NewPlainPalette(0);
    if (!palette || !ReadColorMap(in, h, palette.get())) return {};
    image->palette(palette.get());
  } else if (h[1] == 1) {
    if (!in.Skip(uint64_t(U16(h + 5)) * ((uint32_t(h[7]) + 1) / 8))) return {};
  }
  InterfacePtr<drel::IByteSeq> bytes = image->imgData();
  const int32_t stride = image->stride();
  // Rows are written as stride * height bytes, so a smaller store is refused.
  if (!bytes || uint64_t(bytes->Size()) < uint64_t(stride) * uint64_t(height)) return {};
  uint8_t* pixels = bytes->Lock();
  // Bit 5 of the descriptor byte marks top-down rows; otherwise the first row in the file is the
  // bottom row of the image.
  const bool topDown = (h[17] & 0x20) != 0;
  const bool rle = type >= 9;
  bool ok = true;
  for (int32_t fileRow = 0; ok && fileRow < height; ++fileRow) {
    const int32_t y = topDown ? fileRow : height - 1 - fileRow;
    uint8_t* row = pixels + size_t(y) * size_t(stride);
    if (!rle) {
      ok = in.Take(row, uint64_t(width) * bpp);
      continue;
    }
    int32_t x = 0;
    while (ok && x < width) {
      uint8_t head;
      if (!in.Take(&head, 1)) {
        ok = false;
        break;
      }
      // The low 7 bits give 1 to 128 pixels, and the high bit marks a repeated value rather than
      // raw values.
      int32_t count = (head & 0x7F) + 1;
      if (count > width - x) count = width - x;  // the rest of the packet is abandoned with its row
      if (head & 0x80) {
        uint8_t value[4];
        ok = in.Take(value, bpp);
        for (int32_t i = 0; ok && i < count; ++i) std::memcpy(row + size_t(x + i) * bpp, value, bpp);
      } else {
        ok = in.Take(row + size_t(x) * bpp, uint64_t(count) * bpp);
        // The raw values of the abandoned part are still passed over.
        if (ok) ok = in.Skip(uint64_t((head & 0x7F) + 1 - count) * bpp);
      }
      x += count;
    }
  }
  bytes->Unlock();
  // The store is unlocked before a failure returns, and a failed image is not returned.
  if (!ok) return {};
  return image;
}

// Reads the whole rest of the stream and decodes it. A failed decode yields a null resource.
InterfacePtr<IResource> CTargaHandler::Load(const char* locator) {
  if (!locator) return {};
  InterfacePtr<drelres::IStream> stream = streams_->OpenStream(locator, drelres::OPEN_READ);
  StreamBytes bytes;
  if (!stream || !bytes.ReadRest(streams_.get(), stream.get(), UINT32_MAX)) return {};
  InterfacePtr<IImage> image = DecodeTga(system_.get(), bytes.data(), bytes.size());
  return InterfacePtr<IResource>(image.get());
}

}  // namespace drelgraphics
