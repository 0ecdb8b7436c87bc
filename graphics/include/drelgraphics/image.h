// Images, compressed images and palettes of the graphics module, and the
// value types shared by everything that draws.
#pragma once

#include <cstdint>

#include "drel/core.h"
#include "drel/seq.h"
#include "drelres/resource.h"

namespace drelgraphics {

// The pixel-format vocabulary of the whole system.
enum PixelFormat : uint32_t {
  PXL_UNKNOWN = 0,
  PXL_A8 = 1,
  PXL_LUM8 = 2,
  PXL_PAL8 = 3,
  PXL_APAL8 = 4,
  PXL_A8LUM8 = 5,
  PXL_A8PAL8 = 6,
  PXL_R5G6B5 = 7,
  PXL_X1R5G5B5 = 8,
  PXL_A1R5G5B5 = 9,
  PXL_R8G8B8 = 10,
  PXL_X8R8G8B8 = 11,
  PXL_A8R8G8B8 = 12,
  PXL_NUMFORMATS = 13,
};

enum CompressionType : int32_t {
  COMPRESS_UNKNOWN = 0,
  COMPRESS_DRLE = 1,
};

// Kinds of a run of a COMPRESS_DRLE stream (bits 7-6 of its control byte).
enum RleRunKind : uint8_t {
  RLE_OPAQUE = 0x00,
  RLE_TRANSLUCENT = 0x40,
  RLE_REPEAT = 0x80,
  RLE_TRANSPARENT = 0xC0,
};

enum GeomType : int32_t {
  GEOMTYPE_POINT_LIST = 0,
  GEOMTYPE_LINE_LIST = 1,
  GEOMTYPE_LINE_STRIP = 2,
};

// Integer rectangle in pixels; a width or height of 0 or less is empty.
struct Rect {
  int32_t x;
  int32_t y;
  int32_t width;
  int32_t height;
};

struct ScreenPoint {
  int32_t x;
  int32_t y;
};

// Colour with channels 0.0 to 1.0.
struct Color {
  float r;
  float g;
  float b;
  float a;
};

struct IColorSeq : drel::IValueSeq<IColorSeq, Color> {
  DREL_INTERFACE("drelgraphics.IColorSeq");
};

struct IPalette : drelres::IResource {
  DREL_INTERFACE("drelgraphics.IPalette");
  // A new float view of the entries.
  virtual drel::InterfacePtr<IColorSeq> colors() = 0;
  // The palette's own packed A8R8G8B8 entries; Unlock announces RES_MODIFIED.
  virtual drel::InterfacePtr<drel::IUInt32Seq> packedColors() = 0;
};

struct IImageBase : drelres::IResource {
  DREL_INTERFACE("drelgraphics.IImageBase");
  virtual PixelFormat pixelFmt() = 0;
  virtual int32_t width() = 0;
  virtual int32_t height() = 0;
  // The pixel bytes (IImage) or the run-length stream (ICompressedImage).
  virtual drel::InterfacePtr<drel::IByteSeq> imgData() = 0;
  virtual void palette(IPalette* palette) = 0;
  virtual drel::InterfacePtr<IPalette> palette() = 0;
};

struct ICompressedImage;

struct IImage : IImageBase {
  DREL_INTERFACE("drelgraphics.IImage");
  // Bytes from one row to the next.
  virtual int32_t stride() = 0;
  virtual void alphaMask(IImageBase* mask) = 0;
  virtual drel::InterfacePtr<IImageBase> alphaMask() = 0;
  virtual void Fill(const Color* color, const Rect* rect) = 0;
  virtual void Copy(IImage* src, const Rect* dstRect, const Rect* srcRect) = 0;
  virtual void Composite(IImageBase* src, float alpha, const Rect* dstRect, const Rect* srcRect) = 0;
  virtual void DrawLine(const ScreenPoint* from, const ScreenPoint* to, const Color* color) = 0;
  virtual drel::InterfacePtr<IImage> GenerateAlphaMask() = 0;
  virtual drel::InterfacePtr<ICompressedImage> Compress(CompressionType type) = 0;

 protected:
  virtual ~IImage() = default;
};

struct ICompressedImage : IImageBase {
  DREL_INTERFACE("drelgraphics.ICompressedImage");
  virtual CompressionType compression() = 0;
  // Byte size of the pixels it was made from, and of its stream.
  virtual int32_t originalSize() = 0;
  virtual int32_t compressedSize() = 0;
  virtual const Color* GetPixelColor(int32_t x, int32_t y, IPalette* palette) = 0;

 protected:
  virtual ~ICompressedImage() = default;
};

}  // namespace drelgraphics
