// Cursor and icon files (.cur, .ico): the directory of images and their
// device-independent bitmaps with an AND mask. Every size and offset is
// checked against the bytes held; a damaged file is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dreldisplay {

struct CursorImage {
  int32_t width = 0;
  int32_t height = 0;
  int32_t hotX = 0;
  int32_t hotY = 0;
  // 0xAARRGGBB, rows top-down. A pixel is either opaque (alpha 255) or
  // wholly transparent (0): masked pixels and any alpha below 255 give 0.
  std::vector<uint32_t> argb;
};

// Reads the image nearest to 32 x 32 (among equals the deepest) that can be
// decoded; PNG-compressed entries are passed over. A cursor file gives its
// entry's hot spot, an icon file the image's centre. False when no entry
// can be read.
bool ReadCursorFile(const uint8_t* data, size_t size, CursorImage& out);

}  // namespace dreldisplay
