// Rectangles and clipping, in 64-bit arithmetic.
#include <algorithm>
#include <cstdint>

#include "drelpixel/pixel.h"

namespace drelpixel {
namespace {

int32_t Clamp32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

}  // namespace

void ResolveRect(Rect& storage, const Rect*& rect, const PixelSurface& surface) {
  if (rect)
    storage = *rect;
  else
    storage = Rect{0, 0, surface.width, surface.height};
  rect = &storage;
}

void ResolveClampedRect(Rect& storage, const Rect*& rect, const PixelSurface& surface) {
  ResolveRect(storage, rect, surface);
  int64_t x = storage.x, y = storage.y, w = storage.width, h = storage.height;
  if (x < 0) { w += x; x = 0; }
  if (y < 0) { h += y; y = 0; }
  if (x + w > surface.width) w = int64_t(surface.width) - x;
  if (y + h > surface.height) h = int64_t(surface.height) - y;
  storage = Rect{Clamp32(x), Clamp32(y), Clamp32(w), Clamp32(h)};
}

void ClipBlitRects(Rect& dst, int32_t dstWidth, int32_t dstHeight, Rect& src, int32_t srcWidth,
                   int32_t srcHeight, bool flipX, bool flipY) {
  int64_t dx = dst.x, dy = dst.y, sx = src.x, sy = src.y;
  int64_t w = std::min<int64_t>(src.width, dst.width);
  int64_t h = std::min<int64_t>(src.height, dst.height);
  // Destination left and top edges.
  if (dx < 0) { w += dx; if (!flipX) sx -= dx; dx = 0; }
  if (dy < 0) { h += dy; if (!flipY) sy -= dy; dy = 0; }
  // Source left and top edges.
  if (sx < 0) { w += sx; if (!flipX) dx -= sx; sx = 0; }
  if (sy < 0) { h += sy; if (!flipY) dy -= sy; sy = 0; }
  // Destination right and bottom edges.
  if (dx + w > dstWidth) { if (flipX) sx += dx + w - dstWidth; w = int64_t(dstWidth) - dx; }
  if (dy + h > dstHeight) { if (flipY) sy += dy + h - dstHeight; h = int64_t(dstHeight) - dy; }
  // Source right and bottom edges.
  if (sx + w > srcWidth) { if (flipX) dx += sx + w - srcWidth; w = int64_t(srcWidth) - sx; }
  if (sy + h > srcHeight) { if (flipY) dy += sy + h - srcHeight; h = int64_t(srcHeight) - sy; }
  dst = Rect{Clamp32(dx), Clamp32(dy), Clamp32(w), Clamp32(h)};
  src = Rect{Clamp32(sx), Clamp32(sy), Clamp32(w), Clamp32(h)};
}

}  // namespace drelpixel
