// Fuzz target for BlitRle: stream bytes, image and destination sizes,
// rectangles, global alpha, palette length, clipping, all from the input.
// The destination has exactly its rows' bytes, so any overrun is caught; a
// false result must leave it untouched. Sound A8R8G8B8 streams are drawn
// again through drawing forms, which must match the stream walker exactly.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "../tests/pixel/fakes.h"
#include "drelpixel/pixel.h"
#include "fuzz_reader.h"

using namespace drelpixel;
using namespace pixeltest;

namespace {

struct Reader : fuzzinput::Reader {
  int32_t Coord() {
    static constexpr int32_t kExtremes[6] = {INT32_MIN, INT32_MIN + 1, -65, 65, INT32_MAX - 1, INT32_MAX};
    return fuzzinput::Reader::Coord(kExtremes, [](uint8_t b) { return int32_t(b % 80) - 10; });
  }
};

float AlphaOf(uint8_t b) {
  switch (b) {
    case 250: return std::numeric_limits<float>::quiet_NaN();
    case 251: return std::numeric_limits<float>::infinity();
    case 252: return -1.0f;
    case 253: return 2.0f;
    case 254: return 1e20f;
    case 255: return 1.0f;
    default: return (float(b) + 0.5f) / 255.0f;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{{data, size}};
  static const PixelFormat sources[] = {PXL_A8R8G8B8, PXL_APAL8, PXL_PAL8, PXL_A8};
  const PixelFormat sf = sources[in.Byte() % 4];
  const PixelFormat df = PixelFormat(in.Byte() % 14);
  const int32_t iw = int32_t(in.Byte() % 90) - 2, ih = int32_t(in.Byte() % 20) - 2;
  const int32_t dw = in.Byte() % 70, dh = in.Byte() % 20;
  const float alpha = AlphaOf(in.Byte());
  const uint8_t palLen = in.Byte();
  const uint8_t flags = in.Byte();
  Rect dr{in.Coord(), in.Coord(), in.Coord(), in.Coord()};
  Rect sr{in.Coord(), in.Coord(), in.Coord(), in.Coord()};
  std::vector<uint8_t> stream(in.p, in.p + in.n);

  auto img = drel::DrelObject<FakeCompressedImage>::Create(sf, iw, ih, stream);
  if (palLen != 255) {
    std::vector<uint32_t> entries(palLen);
    for (size_t i = 0; i < entries.size(); ++i) entries[i] = uint32_t(i * 0x9E3779B9u);
    img->palette(drel::DrelObject<FakePalette>::Create(entries).get());
  }
  const int bpp = int(BitsPerPixel(df) / 8);
  const size_t bytes = size_t(dw) * size_t(dh) * size_t(bpp);
  uint8_t* dst = static_cast<uint8_t*>(std::malloc(bytes ? bytes : 1));
  std::memset(dst, 0x5A, bytes);
  std::vector<uint8_t> before(dst, dst + bytes);
  const PixelSurface surface(df, bytes ? dst : nullptr, dw, dh, dw * bpp, nullptr);
  const bool ok = BlitRle(surface, img.get(), alpha, (flags & 2) ? nullptr : &dr, (flags & 4) ? nullptr : &sr,
                          flags & 1);
  if (!ok && bytes && std::memcmp(before.data(), dst, bytes) != 0) std::abort();

  // A stream that draws whole is sound, as its owner would have found it:
  // drawn again through a drawing form (made at the second full-alpha draw),
  // it must give the walker's pixels exactly.
  if (ok && bytes && sf == PXL_A8R8G8B8 && iw > 0 && ih > 0) {
    std::vector<uint32_t> whole(size_t(iw) * size_t(ih));
    const PixelSurface wholeSurface(PXL_A8R8G8B8, reinterpret_cast<uint8_t*>(whole.data()), iw, ih, iw * 4, nullptr);
    if (BlitRle(wholeSurface, img.get(), 1.0f, nullptr, nullptr, false)) {
      auto known = drel::DrelObject<FakeKnownRleImage>::Create(sf, iw, ih, stream);
      std::vector<uint8_t> walked(before), formed(before);
      const PixelSurface w(df, walked.data(), dw, dh, dw * bpp, nullptr);
      const PixelSurface f(df, formed.data(), dw, dh, dw * bpp, nullptr);
      const Rect* d = (flags & 2) ? nullptr : &dr;
      const Rect* r = (flags & 4) ? nullptr : &sr;
      const bool walkedOk = BlitRle(w, img.get(), 1.0f, d, r, flags & 1);
      bool formedOk = true;
      for (int i = 0; i < 3; ++i) {
        std::memcpy(formed.data(), before.data(), bytes);
        formedOk = BlitRle(f, known.get(), 1.0f, d, r, flags & 1);
      }
      if (walkedOk != formedOk || walked != formed) std::abort();
    }
  }
  std::free(dst);
  return 0;
}
