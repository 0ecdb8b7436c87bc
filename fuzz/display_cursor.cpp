// Fuzz target: cursor and icon files through the display layer's reader.
#include <cstddef>
#include <cstdint>

#include "dreldisplay/cursor_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dreldisplay::CursorImage image;
  if (dreldisplay::ReadCursorFile(data, size, image)) {
    // A decoded image is whole: its pixels match its size, the hot spot lies inside.
    if (image.argb.size() != size_t(image.width) * size_t(image.height)) __builtin_trap();
    if (image.hotX < 0 || image.hotY < 0 || image.hotX >= image.width || image.hotY >= image.height)
      __builtin_trap();
  }
  return 0;
}
