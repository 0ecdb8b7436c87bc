// Blit: the four modes, the five workers and the kernel dispatch.
#include <cstdint>
#include <cstring>

#include "drelpixel/pixel.h"
#include "kernels.h"

namespace drelpixel {
namespace {

// The pixels of one side of a clipped blit.
struct Side {
  uint8_t* ptr;
  ptrdiff_t stride;
  PixelFormat format;
};

struct Palette {
  const uint32_t* entries;
  uint32_t count;
};

struct Job {
  Side dst;
  Side src;
  Palette palette;
  uint32_t width;
  uint32_t height;
  bool flipX;
  bool flipY;
};

bool InRange(PixelFormat f) { return f >= PXL_A8 && f <= PXL_A8R8G8B8; }

// First and one-past-last byte addresses of a rectangle of rows.
void Span(const Side& s, uint32_t width, uint32_t height, uintptr_t& lo, uintptr_t& hi) {
  const uintptr_t base = reinterpret_cast<uintptr_t>(s.ptr);
  const ptrdiff_t last = s.stride * (static_cast<ptrdiff_t>(height) - 1);
  const uintptr_t rowBytes = uintptr_t(width) * uintptr_t(fmt::Bytes(s.format));
  lo = last < 0 ? base + uintptr_t(last) : base;
  hi = (last < 0 ? base : base + uintptr_t(last)) + rowBytes;
}

bool Overlaps(const Job& j) {
  uintptr_t dlo, dhi, slo, shi;
  Span(j.dst, j.width, j.height, dlo, dhi);
  Span(j.src, j.width, j.height, slo, shi);
  return dlo < shi && slo < dhi;
}

// Source row of destination row y, and source column of destination column x.
const uint8_t* SourceRow(const Job& j, uint32_t y) {
  const uint32_t sy = j.flipY ? j.height - 1 - y : y;
  return j.src.ptr + j.src.stride * static_cast<ptrdiff_t>(sy);
}

// Runs a kernel over overlapping rectangles in a defined order: destination
// pixels are visited from the end with the higher addresses when the
// destination lies above the source in memory, so an unmirrored blit between
// rectangles of one surface reads every source pixel before it is
// overwritten. The scalar kernels are called row by row (or pixel by pixel
// when the columns must go right to left).
void RunOverlapping(Kernel k, const Job& j, const KernelParams& params) {
  const bool backwards = reinterpret_cast<uintptr_t>(j.dst.ptr) > reinterpret_cast<uintptr_t>(j.src.ptr);
  const bool rowsUp = backwards == (j.dst.stride > 0);
  const ptrdiff_t db = fmt::Bytes(j.dst.format), sb = fmt::Bytes(j.src.format);
  for (uint32_t i = 0; i < j.height; ++i) {
    const uint32_t y = rowsUp ? j.height - 1 - i : i;
    uint8_t* drow = j.dst.ptr + j.dst.stride * static_cast<ptrdiff_t>(y);
    const uint8_t* srow = SourceRow(j, y);
    if (!backwards) {
      k(drow, j.dst.stride, srow, j.src.stride, j.width, 1, j.flipX, false, &params);
      continue;
    }
    for (uint32_t n = 0; n < j.width; ++n) {
      const uint32_t x = j.width - 1 - n;
      const uint32_t sx = j.flipX ? j.width - 1 - x : x;
      k(drow + db * x, j.dst.stride, srow + sb * sx, j.src.stride, 1, 1, false, false, &params);
    }
  }
}

// Runs the slot's kernel; a palettised source is read through a 256-entry
// table (a short palette zero-padded on the stack).
bool RunSlot(KernelOp op, const Job& j, uint32_t factor) {
  if (!InRange(j.dst.format) || !InRange(j.src.format) || IsPalettized(j.dst.format)) return false;
  const int di = j.dst.format - 1, si = j.src.format - 1;
  KernelParams params{nullptr, factor};
  uint32_t padded[256];
  if (IsPalettized(j.src.format)) {
    if (!j.palette.entries) return false;
    params.palette = j.palette.entries;
    if (j.palette.count < 256) {
      std::memset(padded, 0, sizeof padded);
      std::memcpy(padded, j.palette.entries, sizeof(uint32_t) * j.palette.count);
      params.palette = padded;
    }
  }
  if (Overlaps(j)) {
    RunOverlapping(ReferenceKernels().k[op][di][si], j, params);
  } else {
    ActiveKernels().k[op][di][si](j.dst.ptr, j.dst.stride, j.src.ptr, j.src.stride, j.width, j.height,
                                 j.flipX, j.flipY, &params);
  }
  return true;
}

bool BlitCopy(const Job& j) {
  if (j.dst.format != j.src.format) {
    if (IsPalettized(j.dst.format)) return false;
    return RunSlot(kOpConvert, j, 0);
  }
  const int bytes = fmt::Bytes(j.dst.format);
  if (!j.flipX && !Overlaps(j)) {
    const size_t rowBytes = size_t(j.width) * size_t(bytes);
    if (rowBytes) {
      const ptrdiff_t step = j.flipY ? -j.src.stride : j.src.stride;
      ActiveKernels().copyRows(j.dst.ptr, j.dst.stride, SourceRow(j, 0), step, rowBytes, j.height);
    }
    return true;
  }
  if (!j.flipX) {
    // Row memory moves; the row order keeps rows of one surface intact.
    const size_t rowBytes = size_t(j.width) * size_t(bytes);
    const bool backwards = reinterpret_cast<uintptr_t>(j.dst.ptr) > reinterpret_cast<uintptr_t>(j.src.ptr);
    const bool rowsUp = backwards == (j.dst.stride > 0);
    for (uint32_t i = 0; i < j.height && rowBytes; ++i) {
      const uint32_t y = rowsUp ? j.height - 1 - i : i;
      std::memmove(j.dst.ptr + j.dst.stride * static_cast<ptrdiff_t>(y), SourceRow(j, y), rowBytes);
    }
    return true;
  }
  const Kernel k = CopyKernel(bytes);
  if (!k) return false;
  const KernelParams params{nullptr, 0};
  if (Overlaps(j))
    RunOverlapping(k, j, params);
  else
    k(j.dst.ptr, j.dst.stride, j.src.ptr, j.src.stride, j.width, j.height, j.flipX, j.flipY, &params);
  return true;
}

bool BlitKeyed(const Job& j) {
  if (HasAlpha(j.src.format)) return RunSlot(kOpKeyed, j, 0);
  return BlitCopy(j);
}

bool BlitHalf(const Job& j) {
  if (IsPalettized(j.dst.format)) return false;
  return RunSlot(kOpHalf, j, 0);
}

bool BlitAlpha(const Job& j) {
  if (IsPalettized(j.dst.format)) return false;
  return RunSlot(kOpAlpha, j, 0);
}

bool BlitComposite(const Job& j, uint32_t a) {
  if (IsPalettized(j.dst.format)) return false;
  if (a == 0) return true;
  if (HasAlpha(j.src.format) && a == 255) return BlitAlpha(j);
  return RunSlot(kOpScaled, j, (a + 1) * 256);
}

}  // namespace

bool Blit(const PixelSurface& dst, const PixelSurface& src, BlitMode mode, float alpha,
          const Rect* dstRect, const Rect* srcRect, bool flipX, bool flipY) {
  if (!dst.GetRow(0) || !src.GetRow(0)) return false;
  Rect dr, sr;
  ResolveRect(dr, dstRect, dst);
  ResolveRect(sr, srcRect, src);
  ClipBlitRects(dr, dst.width, dst.height, sr, src.width, src.height, flipX, flipY);
  if (dr.width <= 0 || dr.height <= 0) return true;

  Job j;
  j.dst = Side{dst.GetRow(dr.y) + static_cast<ptrdiff_t>(dr.x) * fmt::Bytes(dst.format), dst.stride,
               dst.format};
  j.src = Side{src.GetRow(sr.y) + static_cast<ptrdiff_t>(sr.x) * fmt::Bytes(src.format), src.stride,
               src.format};
  j.palette = Palette{src.palette, src.palette ? src.paletteSize : 0};
  j.width = static_cast<uint32_t>(dr.width);
  j.height = static_cast<uint32_t>(dr.height);
  j.flipX = flipX;
  j.flipY = flipY;

  switch (mode) {
    case BLIT_COPY: return BlitCopy(j);
    case BLIT_KEYED: return BlitKeyed(j);
    case BLIT_HALF: return BlitHalf(j);
    case BLIT_COMPOSITE: {
      const uint32_t a = AlphaByte(alpha);
      const bool srcAlpha = HasAlpha(src.format);
      if (!srcAlpha && a == 127) return BlitHalf(j);
      if (!srcAlpha && a == 255) return BlitCopy(j);
      return BlitComposite(j, a);
    }
    default: return false;
  }
}

}  // namespace drelpixel
