// Conversions between the display layer's format descriptors and the
// module's pixel formats, and colour packing.
#include "display/pixel_formats.h"

#include "objects.h"

namespace drelgraphics::display {

using namespace dreldisplay;

// The format is chosen by the bit count, then by flags that must equal one combination exactly (an
// extra flag bit matches nothing), then by the masks. For example, 16 bits with only kPfRgb and
// masks 0xF800/0x07E0/0x001F gives PXL_R5G6B5. A null descriptor gives PXL_UNKNOWN.
PixelFormat PixelFormatFromDDPixelFormat(const FormatDesc* d) {
  if (!d) return PXL_UNKNOWN;
  const uint32_t f = d->flags;
  // Only the red, green and blue masks are compared here; the formats with alpha check aMask
  // separately.
  auto masks = [d](uint32_t r, uint32_t g, uint32_t b) { return d->rMask == r && d->gMask == g && d->bMask == b; };
  switch (d->bitCount) {
    case 8:
      if (f == kPfAlpha) return PXL_A8;
      if (f == kPfPaletteIndexed8) return PXL_PAL8;
      if (f == kPfLuminance) return PXL_LUM8;
      break;
    case 16:
      if (f == kPfRgb && masks(0xF800, 0x07E0, 0x001F)) return PXL_R5G6B5;
      if (f == kPfRgb && masks(0x7C00, 0x03E0, 0x001F)) return PXL_X1R5G5B5;
      if (f == (kPfRgb | kPfAlphaPixels) && masks(0x7C00, 0x03E0, 0x001F) && d->aMask == 0x8000)
        return PXL_A1R5G5B5;
      if (f == (kPfLuminance | kPfAlphaPixels) && d->rMask == 0xFF && d->aMask == 0xFF00) return PXL_A8LUM8;
      break;
    case 24:
      // A 24-bit RGB descriptor is accepted whatever its masks hold.
      if (f == kPfRgb) return PXL_R8G8B8;
      break;
    case 32:
      if (f == kPfRgb && masks(0xFF0000, 0xFF00, 0xFF)) return PXL_X8R8G8B8;
      if (f == (kPfRgb | kPfAlphaPixels) && masks(0xFF0000, 0xFF00, 0xFF) && d->aMask == 0xFF000000u)
        return PXL_A8R8G8B8;
      break;
    default: break;
  }
  return PXL_UNKNOWN;
}

// The output is zeroed first, so PXL_APAL8, PXL_A8PAL8 and any format without a case leave an
// all-zero descriptor.
void PixelFormatToDDPixelFormat(FormatDesc* out, PixelFormat format) {
  if (!out) return;
  *out = FormatDesc{};
  FormatDesc& d = *out;
  // Each call replaces the whole descriptor, so masks from an earlier assignment cannot remain.
  auto rgb = [&d](uint32_t flags, uint32_t bits, uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
    d = FormatDesc{flags, bits, r, g, b, a};
  };
  switch (format) {
    case PXL_A8: rgb(kPfAlpha, 8, 0, 0, 0, 0); break;
    case PXL_LUM8: rgb(kPfLuminance, 8, 0, 0, 0, 0); break;
    case PXL_PAL8: rgb(kPfPaletteIndexed8, 0, 0, 0, 0, 0); break;
    case PXL_APAL8:
    case PXL_A8PAL8: break;
    case PXL_A8LUM8: rgb(kPfLuminance | kPfAlphaPixels, 16, 0xFF, 0, 0, 0xFF00); break;
    case PXL_R5G6B5: rgb(kPfRgb, 16, 0xF800, 0x07E0, 0x001F, 0); break;
    case PXL_X1R5G5B5: rgb(kPfRgb, 16, 0x7C00, 0x03E0, 0x001F, 0); break;
    case PXL_A1R5G5B5: rgb(kPfRgb | kPfAlphaPixels, 16, 0x7C00, 0x03E0, 0x001F, 0x8000); break;
    case PXL_R8G8B8: rgb(kPfRgb, 24, 0xFF0000, 0xFF00, 0xFF, 0); break;
    case PXL_X8R8G8B8: rgb(kPfRgb, 32, 0xFF0000, 0xFF00, 0xFF, 0); break;
    case PXL_A8R8G8B8: rgb(kPfRgb | kPfAlphaPixels, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000u); break;
    default: break;
  }
}

// Only the size and format are copied; a mode whose descriptor matches no case gets PXL_UNKNOWN.
void VideoModeFromDisplayMode(VideoMode* out, const DisplayMode& mode) {
  if (!out) return;
  out->width = mode.width;
  out->height = mode.height;
  out->format = PixelFormatFromDDPixelFormat(&mode.format);
}

uint32_t PackColor(PixelFormat format, const Color* color) {
  if (!color) return 0;
  const uint32_t argb = drelgraphics::PackColor(*color);
  // The shifts read alpha from the top byte of the packed colour, then red, green and blue.
  const uint32_t a8 = argb >> 24, r8 = (argb >> 16) & 0xFF, g8 = (argb >> 8) & 0xFF, b8 = argb & 0xFF;
  // A weighted sum of the channels, truncated and kept to one byte. For example, pure red (r8 =
  // 255) gives 0.2125 × 255 = 54.19, which becomes 54.
  const uint32_t lum = static_cast<uint32_t>(0.7154 * g8 + 0.2125 * r8 + 0.0721 * b8) & 0xFF;
  switch (format) {
    case PXL_A8: return a8;
    case PXL_LUM8: return lum;
    case PXL_A8LUM8: return a8 << 8 | lum;
    // Each channel keeps its top bits. For example, r8 = 255, g8 = 128, b8 = 0 gives 31 << 11 | 32
    // << 5 = 0xFC00.
    case PXL_R5G6B5: return (r8 >> 3) << 11 | (g8 >> 2) << 5 | b8 >> 3;
    case PXL_X1R5G5B5: return (r8 >> 3) << 10 | (g8 >> 3) << 5 | b8 >> 3;
    // Alpha becomes the single top bit: a8 = 128 sets 0x8000, while a8 = 127 leaves it clear.
    case PXL_A1R5G5B5: return ((r8 >> 3) << 10 | (g8 >> 3) << 5 | b8 >> 3) | (a8 >= 128 ? 0x8000u : 0u);
    case PXL_R8G8B8:
    // Both formats drop alpha, so the top byte is always zero.
    case PXL_X8R8G8B8: return r8 << 16 | g8 << 8 | b8;
    case PXL_A8R8G8B8: return argb;
    default: return 0;
  }
}

// True for exactly the six RGB formats; alpha-only, luminance and palettised formats give false.
bool IsTargetFormat(PixelFormat format) {
  switch (format) {
    case PXL_R5G6B5:
    case PXL_X1R5G5B5:
    case PXL_A1R5G5B5:
    case PXL_R8G8B8:
    case PXL_X8R8G8B8:
    case PXL_A8R8G8B8: return true;
    default: return false;
  }
}

}  // namespace drelgraphics::display
