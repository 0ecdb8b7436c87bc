// Format predicates and surfaces over images.
#include "drelpixel/pixel.h"
#include "formats.h"

namespace drelpixel {

uint32_t BitsPerPixel(PixelFormat format) { return 8u * static_cast<uint32_t>(fmt::Bytes(format)); }

bool HasAlpha(PixelFormat f) {
  return f == PXL_A8 || f == PXL_APAL8 || f == PXL_A8LUM8 || f == PXL_A8PAL8 || f == PXL_A1R5G5B5 ||
         f == PXL_A8R8G8B8;
}

bool IsPalettized(PixelFormat f) { return fmt::UsesPalette(f); }

uint8_t AlphaByte(float alpha) { return arith::GlobalAlphaByte(alpha); }

bool RowsFit(PixelFormat f, int32_t width, int32_t height, int32_t stride, uint64_t bytes) {
  if (width < 0 || height < 0) return false;
  if (width == 0 || height == 0) return true;
  const uint64_t row = uint64_t(width) * fmt::Bytes(f);
  if (row == 0 || stride < 0 || uint64_t(stride) < row) return false;
  return uint64_t(stride) * uint64_t(height - 1) + row <= bytes;
}

CImageSurface::CImageSurface(drelgraphics::IImage* img) : held_(img) {
  image = img;
  format = img->pixelFmt();
  width = img->width();
  height = img->height();
  stride = img->stride();
  bytes_ = img->imgData();
  data = bytes_ ? bytes_->Lock() : nullptr;
  if (!data || !RowsFit(format, width, height, stride, bytes_->Size())) {
    // Nothing is drawn from or into pixels the image does not hold.
    data = nullptr;
    width = height = stride = 0;
  }
  palette = nullptr;
  paletteSize = 0;
  if (drel::InterfacePtr<drelgraphics::IPalette> pal = img->palette()) colors_ = pal->packedColors();
  if (colors_ && IsPalettized(format)) {
    palette = colors_->Lock();
    paletteSize = palette ? colors_->Size() : 0;
  }
}

CImageSurface::~CImageSurface() {
  if (bytes_) bytes_->Unlock();
  if (colors_) colors_->Unlock();
}

}  // namespace drelpixel
