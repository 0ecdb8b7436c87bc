// Fuzz target for Blit, FillRect and DrawLines with extreme arguments:
// formats, sizes, strides (bottom-up included), rectangles, alpha, mode,
// flips, a short or missing palette, blits of a surface onto itself, point
// lists and counts. Surfaces have exactly their rows' bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "drelpixel/pixel.h"
#include "fuzz_reader.h"

using namespace drelpixel;

namespace {

struct Reader : fuzzinput::Reader {
  int32_t Coord() {
    return fuzzinput::Reader::Coord(fuzzinput::kFarExtremes, [](uint8_t b) { return int32_t(b % 40) - 12; });
  }
};

// A surface over its own exact-size heap block.
struct Owned {
  Owned(PixelFormat f, int32_t w, int32_t h, bool bottomUp, const uint32_t* pal, uint32_t palSize) {
    const int32_t row = w * int32_t(BitsPerPixel(f) / 8);
    bytes = size_t(row) * size_t(h);
    block = static_cast<uint8_t*>(std::malloc(bytes ? bytes : 1));
    std::memset(block, 0x3C, bytes);
    uint8_t* top = bottomUp && h > 0 ? block + size_t(row) * size_t(h - 1) : block;
    s = PixelSurface(f, bytes ? top : nullptr, w, h, bottomUp ? -row : row, pal, palSize);
  }
  ~Owned() { std::free(block); }
  uint8_t* block;
  size_t bytes;
  PixelSurface s;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{{data, size}};
  const uint8_t what = in.Byte();
  const PixelFormat df = PixelFormat(in.Byte() % 15), sf = PixelFormat(in.Byte() % 15);
  const int32_t dw = in.Byte() % 24, dh = in.Byte() % 12, sw = in.Byte() % 24, sh = in.Byte() % 12;
  const uint8_t flags = in.Byte();
  uint32_t pal[256];
  for (int i = 0; i < 256; ++i) pal[i] = uint32_t(i) * 0x01010101u ^ 0x80FF00FFu;
  const uint8_t palLen = in.Byte();
  Owned dst(df, dw, dh, flags & 1, nullptr, 0);
  Owned src(sf, sw, sh, flags & 2, (flags & 4) ? nullptr : pal, palLen);
  Rect dr{in.Coord(), in.Coord(), in.Coord(), in.Coord()};
  Rect sr{in.Coord(), in.Coord(), in.Coord(), in.Coord()};
  switch (what % 3) {
    case 0: {
      const uint32_t bits = in.Word();
      float alpha;
      std::memcpy(&alpha, &bits, 4);
      const BlitMode mode = BlitMode(in.Byte() % 6);
      // Bit 3: the destination blits onto itself.
      const PixelSurface& source = (flags & 8) ? dst.s : src.s;
      Blit(dst.s, source, mode, alpha, (flags & 16) ? nullptr : &dr, (flags & 32) ? nullptr : &sr, flags & 64,
           flags & 128);
      break;
    }
    case 1:
      FillRect(dst.s, in.Word(), (flags & 16) ? nullptr : &dr);
      break;
    default: {
      std::vector<ScreenPoint> pts;
      while (in.n >= 2 && pts.size() < 64) pts.push_back(ScreenPoint{in.Coord(), in.Coord()});
      int32_t count = int32_t(in.Word());
      if (count > int32_t(pts.size())) count = int32_t(pts.size());
      DrawLines(dst.s, pts.empty() ? nullptr : pts.data(), count, GeomType(flags % 4), 0x12345678);
      break;
    }
  }
  return 0;
}
