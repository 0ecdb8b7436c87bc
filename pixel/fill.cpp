// Rectangle fill.
#include <cstdint>
#include <cstring>

#include "drelpixel/pixel.h"
#include "formats.h"
#include "kernels.h"

namespace drelpixel {

bool FillValue(PixelFormat format, uint32_t color, bool line, uint8_t* out) {
  using namespace fmt;
  const uint32_t given = color;
  if (line) color |= 0xFF000000u;  // lines are opaque, except in X8R8G8B8's fourth byte
  switch (format) {
    case PXL_LUM8:
      out[0] = static_cast<uint8_t>(LuminanceLum8(R(color), G(color), B(color)));
      return true;
    case PXL_A8LUM8: {
      // Grey in the LUM8 order, then read and written once more as A8LUM8.
      uint8_t first[2] = {static_cast<uint8_t>(LuminanceLum8(R(color), G(color), B(color))),
                          static_cast<uint8_t>(A(color))};
      Write<PXL_A8LUM8>(out, Read<PXL_A8LUM8>(first, nullptr));
      return true;
    }
    case PXL_R5G6B5: Write<PXL_R5G6B5>(out, color); return true;
    case PXL_X1R5G5B5: Write<PXL_X1R5G5B5>(out, color); return true;
    case PXL_A1R5G5B5: Write<PXL_A1R5G5B5>(out, color); return true;
    case PXL_R8G8B8: Write<PXL_R8G8B8>(out, color); return true;
    case PXL_X8R8G8B8: Store32(out, given); return true;
    case PXL_A8R8G8B8: Store32(out, color); return true;
    default: return false;
  }
}

bool FillRect(const PixelSurface& surface, uint32_t color, const Rect* rect) {
  if (!surface.GetRow(0)) return false;
  Rect r;
  ResolveClampedRect(r, rect, surface);
  if (r.width <= 0 || r.height <= 0) return true;
  uint8_t value[4];
  if (!FillValue(surface.format, color, false, value)) return false;
  const int bytes = fmt::Bytes(surface.format);
  uint8_t* first = surface.GetRow(r.y) + static_cast<ptrdiff_t>(r.x) * bytes;
  const uint32_t w = static_cast<uint32_t>(r.width), h = static_cast<uint32_t>(r.height);
  ActiveKernels().fill[bytes](first, surface.stride, w, h, value);
  return true;
}

}  // namespace drelpixel
