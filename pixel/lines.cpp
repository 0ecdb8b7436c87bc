// Line drawing: a symmetric double-step walk from both ends of a line.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "drelpixel/pixel.h"
#include "formats.h"

namespace drelpixel {
namespace {

template <int N>
void DrawLineN(const ScreenPoint* from, const ScreenPoint* to, uint8_t* row0, ptrdiff_t stride,
               int32_t width, int32_t height, const uint8_t* value) {
  const int64_t x0 = from->x, y0 = from->y, x1 = to->x, y1 = to->y;
  if (x0 < 0 || x0 >= width || y0 < 0 || y0 >= height || x1 < 0 || x1 >= width || y1 < 0 ||
      y1 >= height)
    return;
  bool majorX = false;
  auto plot = [&](int64_t a, int64_t b) {
    const int64_t x = majorX ? a : b, y = majorX ? b : a;
    std::memcpy(row0 + static_cast<ptrdiff_t>(y) * stride + static_cast<ptrdiff_t>(x) * N, value, N);
  };
  const int64_t dx = x1 >= x0 ? x1 - x0 : x0 - x1, dy = y1 >= y0 ? y1 - y0 : y0 - y1;
  const int64_t stx = x1 >= x0 ? 1 : -1, sty = y1 >= y0 ? 1 : -1;
  majorX = true;
  plot(x0, y0);
  plot(x1, y1);
  if (dx == 0 && dy == 0) return;
  majorX = dx > dy;
  int64_t a0, b0, a1, b1, da, db, sa, sb;
  if (majorX) {
    a0 = x0; b0 = y0; a1 = x1; b1 = y1; da = dx; db = dy; sa = stx; sb = sty;
  } else {
    a0 = y0; b0 = x0; a1 = y1; b1 = x1; da = dy; db = dx; sa = sty; sb = stx;
  }
  const int64_t n = (da - 1) / 4, left = (da - 1) % 4;
  const int64_t incr2 = 4 * db - 2 * da;
  // The two ordinary steps of both walks.
  auto stepStraight = [&] {  // D < c: minor moves on the second pixel
    plot(a0, b0); a0 += sa; b0 += sb; plot(a0, b0);
    plot(a1, b1); a1 -= sa; b1 -= sb; plot(a1, b1);
  };
  auto stepEarly = [&] {  // minor moves on the first pixel
    b0 += sb; plot(a0, b0); a0 += sa; plot(a0, b0);
    b1 -= sb; plot(a1, b1); a1 -= sa; plot(a1, b1);
  };
  if (incr2 < 0) {
    const int64_t c = 2 * db;
    int64_t D = 4 * db - da;
    for (int64_t i = 0; i < n; ++i) {
      a0 += sa; a1 -= sa;
      if (D < 0) {
        plot(a0, b0); a0 += sa; plot(a0, b0);
        plot(a1, b1); a1 -= sa; plot(a1, b1);
        D += 2 * c;
      } else if (D < c) {
        stepStraight();
        D += incr2;
      } else {
        stepEarly();
        D += incr2;
      }
    }
    if (left > 0) {
      if (D < 0) {
        plot(a0 + sa, b0);
        if (left > 1) plot(a0 + 2 * sa, b0);
        if (left > 2) plot(a1 - sa, b1);
      } else if (D < c) {
        plot(a0 + sa, b0);
        if (left > 1) plot(a0 + 2 * sa, b0 + sb);
        if (left > 2) plot(a1 - sa, b1);
      } else {
        plot(a0 + sa, b0 + sb);
        if (left > 1) plot(a0 + 2 * sa, b0 + sb);
        if (left > 2) plot(a1 - sa, b1 - sb);
      }
    }
  } else {
    const int64_t c = 2 * (db - da);
    int64_t D = 2 * c + da;
    for (int64_t i = 0; i < n; ++i) {
      a0 += sa; a1 -= sa;
      if (D > 0) {
        b0 += sb; plot(a0, b0); a0 += sa; b0 += sb; plot(a0, b0);
        b1 -= sb; plot(a1, b1); a1 -= sa; b1 -= sb; plot(a1, b1);
        D += 2 * c;
      } else if (D < c) {
        stepStraight();
        D += incr2;
      } else {
        stepEarly();
        D += incr2;
      }
    }
    if (left > 0) {
      if (D > 0) {
        plot(a0 + sa, b0 + sb);
        if (left > 1) plot(a0 + 2 * sa, b0 + 2 * sb);
        if (left > 2) plot(a1 - sa, b1 - sb);
      } else if (D < c) {
        plot(a0 + sa, b0);
        if (left > 1) plot(a0 + 2 * sa, b0 + sb);
        if (left > 2) plot(a1 - sa, b1);
      } else {
        plot(a0 + sa, b0 + sb);
        if (left > 1) plot(a0 + 2 * sa, b0 + sb);
        if (left > 2) {
          if (D > c) plot(a1 - sa, b1 - sb);
          else plot(a1 - sa, b1);
        }
      }
    }
  }
}

using LineFn = void (*)(const ScreenPoint*, const ScreenPoint*, uint8_t*, ptrdiff_t, int32_t, int32_t,
                        const uint8_t*);

}  // namespace

void DrawLines(const PixelSurface& surface, const ScreenPoint* points, int32_t count, GeomType type,
               uint32_t color) {
  if (!surface.GetRow(0)) return;
  int64_t step;
  if (type == GEOMTYPE_LINE_LIST)
    step = 2;
  else if (type == GEOMTYPE_LINE_STRIP)
    step = 1;
  else
    return;
  uint8_t value[4];
  if (!FillValue(surface.format, color, true, value)) return;
  LineFn fn;
  switch (fmt::Bytes(surface.format)) {
    case 1: fn = &DrawLineN<1>; break;
    case 2: fn = &DrawLineN<2>; break;
    case 3: fn = &DrawLineN<3>; break;
    default: fn = &DrawLineN<4>; break;
  }
  if (!points) return;
  for (int64_t i = 0; i < int64_t(count) - 1; i += step)
    fn(&points[i], &points[i + 1], surface.GetRow(0), surface.stride, surface.width, surface.height,
       value);
}

}  // namespace drelpixel
