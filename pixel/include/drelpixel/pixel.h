// The software pixel engine: pixel surfaces over caller-owned memory, and the
// blit, run-length blit, rectangle fill and line entries. The engine keeps no
// state between calls and takes no lock; it allocates only the drawing forms
// of run-length images, which their owners keep (RleForms).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <typeinfo>

#include "drelgraphics/image.h"

namespace drelpixel {

using drelgraphics::GeomType;
using drelgraphics::PixelFormat;
using drelgraphics::Rect;
using drelgraphics::ScreenPoint;
using namespace drelgraphics;  // the PXL_*, GEOMTYPE_* and RLE_* values

enum BlitMode : uint32_t {
  BLIT_COPY = 0,
  BLIT_KEYED = 1,
  BLIT_HALF = 2,
  BLIT_COMPOSITE = 3,
};

// 8, 16, 24 or 32 for the twelve formats, 0 for every other value.
uint32_t BitsPerPixel(PixelFormat format);
bool HasAlpha(PixelFormat format);
bool IsPalettized(PixelFormat format);

// A format, a pointer to the top row, a palette, a size and a stride over
// memory that someone else owns. A negative stride describes a bottom-up
// buffer. paletteSize is the number of entries behind palette: indexes at or
// past it read as 0 (transparent black).
class PixelSurface {
 public:
  PixelSurface() = default;
  PixelSurface(PixelFormat format, uint8_t* data, int32_t width, int32_t height, int32_t stride,
               const uint32_t* palette, uint32_t paletteSize = 256)
      : format(format),
        data(data),
        palette(palette),
        width(width),
        height(height),
        stride(stride),
        paletteSize(palette ? paletteSize : 0) {}
  PixelSurface(const PixelSurface&) = default;
  PixelSurface& operator=(const PixelSurface&) = default;
  virtual ~PixelSurface() = default;

  // data + y * stride, for any y, without a bound check.
  uint8_t* GetRow(int32_t y) const {
    return data ? data + static_cast<ptrdiff_t>(y) * static_cast<ptrdiff_t>(stride) : nullptr;
  }

  PixelFormat format = drelgraphics::PXL_UNKNOWN;
  uint8_t* data = nullptr;
  const uint32_t* palette = nullptr;
  int32_t width = 0;
  int32_t height = 0;
  int32_t stride = 0;
  uint32_t paletteSize = 0;
};

// True when `bytes` bytes hold `height` rows of `width` pixels `stride`
// bytes apart (64-bit arithmetic; a stride below the row's size fails). An
// empty image always fits; a format of no pixel size fits only when empty.
bool RowsFit(PixelFormat format, int32_t width, int32_t height, int32_t stride, uint64_t bytes);

// A surface over an image of the graphics module, locked while it lives. It
// holds the image, its pixel bytes and its palette's entries, so an image
// implemented by a script that hands out new objects stays sound. An image
// whose stride or byte count cannot hold its rows has no pixels here.
class CImageSurface : public PixelSurface {
 public:
  explicit CImageSurface(drelgraphics::IImage* image);
  CImageSurface(const CImageSurface&) = delete;
  CImageSurface& operator=(const CImageSurface&) = delete;
  ~CImageSurface() override;

  drelgraphics::IImage* image = nullptr;

 private:
  drel::InterfacePtr<drelgraphics::IImage> held_;
  drel::InterfacePtr<drel::IByteSeq> bytes_;
  drel::InterfacePtr<drel::IUInt32Seq> colors_;
};

// A null *rect becomes {0, 0, surface width, surface height}; otherwise the
// rectangle is copied into storage. rect then points at storage.
void ResolveRect(Rect& storage, const Rect*& rect, const PixelSurface& surface);
// ResolveRect, then cut to the surface.
void ResolveClampedRect(Rect& storage, const Rect*& rect, const PixelSurface& surface);
// Cuts a destination and a source rectangle to their surfaces without
// changing which source pixel lands on which destination pixel. Computed in
// 64-bit; values written back are clamped to the int32 range.
void ClipBlitRects(Rect& dst, int32_t dstWidth, int32_t dstHeight, Rect& src, int32_t srcWidth,
                   int32_t srcHeight, bool flipX, bool flipY);

// The global alpha byte: the low 8 bits of alpha * 255 truncated toward zero;
// 0 for NaN and for products outside the int32 range.
uint8_t AlphaByte(float alpha);

bool Blit(const PixelSurface& dst, const PixelSurface& src, BlitMode mode, float alpha,
          const Rect* dstRect, const Rect* srcRect, bool flipX, bool flipY);

// Drawing forms of one A8R8G8B8 run-length stream, one per kind of
// destination (the two 32-bit formats, R5G6B5, X1R5G5B5): opaque pixels
// already in the destination's format, translucent ones as weighted fields
// that blend with a few multiplies, transparent runs gone, neighbouring runs
// of one kind joined, and where every row starts. BlitRle makes the form of a
// kind of destination when an image is drawn onto it a second time at full
// alpha, and draws from it from then on. A form that would take more than
// twice the stream's bytes (plus its row table) is not made. The owner keeps
// the forms beside the stream and clears them whenever the stream's bytes may
// have changed. Not for concurrent use.
class RleForms {
 public:
  RleForms();
  ~RleForms();
  RleForms(const RleForms&) = delete;
  RleForms& operator=(const RleForms&) = delete;

  // Drops every form and every count of draws.
  void Clear();
  // The bytes the forms take.
  size_t Bytes() const;

  struct Store;  // the engine's
  Store& store();

 private:
  std::unique_ptr<Store> store_;
};

// The stream of a run-length image as its owner knows it: its bytes, and
// whether they were found sound for the image's format and size (every
// row's runs add up to the width, every payload lies inside) since they last
// could change, and whether a sound stream is blank (transparent runs only,
// so a blit draws nothing); forms, when the owner keeps drawing forms for
// these bytes.
// The graphics module's compressed images answer this interface, so their
// streams are checked once, not on every blit, and drawn from their forms.
struct RleStreamView {
  const uint8_t* stream = nullptr;
  size_t size = 0;
  bool sound = false;
  bool blank = false;
  RleForms* forms = nullptr;
};

// Whether a sound stream holds transparent runs only: then every byte is the
// control byte of a transparent run.
bool RleStreamIsBlank(const uint8_t* stream, size_t size);
struct IRleStreamSource : drel::IObject {
  DREL_INTERFACE("drelpixel.IRleStreamSource");
  virtual RleStreamView StreamView() = 0;
};

// An image class whose stream view BlitRle reads without asking for the
// interface (which would take a reference and give it back on every blit):
// for an image whose dynamic type is exactly `type`, `view` casts it to its
// class and returns its StreamView(). The caller's reference keeps the image
// alive for the call. Any other image, a subclass of that class included, is
// asked through IRleStreamSource as before.
struct RleStreamType {
  const std::type_info* type;
  RleStreamView (*view)(drelgraphics::ICompressedImage* image);
};

// Makes an image class known to this copy of the engine; `type` must last as
// long as the engine. One class is known: the first made known stays, and
// the result says whether `type` is the known one. The graphics module makes
// its own images known when it loads.
bool KnowRleStreamType(const RleStreamType& type);

// Draws a COMPRESS_DRLE image. False (destination untouched) for a surface
// without pixels, a null image, unsupported formats, a palettised image
// without palette or a damaged stream. A stream not known sound is checked
// up to the last row drawn before anything is drawn.
bool BlitRle(const PixelSurface& dst, drelgraphics::ICompressedImage* src, float alpha,
             const Rect* dstRect, const Rect* srcRect, bool clipped);

bool FillRect(const PixelSurface& surface, uint32_t color, const Rect* rect);

void DrawLines(const PixelSurface& surface, const ScreenPoint* points, int32_t count,
               GeomType type, uint32_t color);

}  // namespace drelpixel
