// Pixel formats as the display layer describes them (flags, bit count and
// channel masks) and as the graphics module names them, and the packing of a
// colour into one pixel of a format.
#pragma once

#include <cstdint>

#include "dreldisplay/display.h"
#include "drelgraphics/display.h"
#include "drelgraphics/image.h"

namespace drelgraphics::display {

// Decided by the bit count, then by the flags compared for equality, then by
// the masks; anything else is PXL_UNKNOWN.
PixelFormat PixelFormatFromDDPixelFormat(const dreldisplay::FormatDesc* desc);
// The descriptor of a format; PXL_UNKNOWN gives an all-zero descriptor.
void PixelFormatToDDPixelFormat(dreldisplay::FormatDesc* out, PixelFormat format);
void VideoModeFromDisplayMode(VideoMode* out, const dreldisplay::DisplayMode& mode);

// One pixel of `format` holding the colour: each channel byte is the low
// byte of channel x 255 truncated (values outside 0..1 wrap); palettised
// and unknown formats give 0.
uint32_t PackColor(PixelFormat format, const Color* color);

// Formats a screen render target can compose into and present.
bool IsTargetFormat(PixelFormat format);

}  // namespace drelgraphics::display
