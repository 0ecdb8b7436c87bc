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

CImageSurface::CImageSurface(drelgraphics::IImage* img) {
  drel::InterfacePtr<drel::IByteSeq> bytes = img->imgData();
  data = bytes ? bytes->Lock() : nullptr;
  stride = img->stride();
  height = img->height();
  width = img->width();
  format = img->pixelFmt();
  palette = nullptr;
  paletteSize = 0;
  bytes.reset();  // the image keeps its pixel bytes alive
  image = img;
  image->AddRef();
  if (IsPalettized(format)) {
    drel::InterfacePtr<drelgraphics::IPalette> pal = image->palette();
    if (pal) {
      drel::InterfacePtr<drel::IUInt32Seq> colors = pal->packedColors();
      if (colors) {
        palette = colors->Lock();
        paletteSize = palette ? colors->Size() : 0;
      }
    }
  }
}

CImageSurface::~CImageSurface() {
  if (drel::InterfacePtr<drel::IByteSeq> bytes = image->imgData()) bytes->Unlock();
  if (drel::InterfacePtr<drelgraphics::IPalette> pal = image->palette()) {
    if (drel::InterfacePtr<drel::IUInt32Seq> colors = pal->packedColors()) colors->Unlock();
  }
  image->Release();
}

}  // namespace drelpixel
