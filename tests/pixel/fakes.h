// Test stand-ins for the graphics module's images and palettes: enough of
// IImage, ICompressedImage and IPalette for the pixel engine, with counters
// for the locks and the palette-change notices an unlock stands for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "drel/object.h"
#include "drel/seq.h"
#include "drelgraphics/image.h"
#include "drelpixel/pixel.h"

namespace pixeltest {

using namespace drelgraphics;

class FakeByteSeq : public drel::CValueSeqImpl<FakeByteSeq, drel::IByteSeq, uint8_t> {
 public:
  using Base = drel::CValueSeqImpl<FakeByteSeq, drel::IByteSeq, uint8_t>;
  // Counts each call before handing on, so tests can tell how often the stream is locked.
  uint8_t* Lock() override {
    ++locks;
    return Base::Lock();
  }
  void Unlock() override {
    ++unlocks;
    Base::Unlock();
  }
  // Fills through Base::Lock and Base::Unlock, so setting content up leaves locks and unlocks at
  // zero.
  void Assign(const std::vector<uint8_t>& bytes) {
    Resize(static_cast<uint32_t>(bytes.size()));
    uint8_t* p = Base::Lock();
    for (size_t i = 0; i < bytes.size(); ++i) p[i] = bytes[i];
    Base::Unlock();
  }
  int locks = 0;
  int unlocks = 0;
};

// Every Unlock stands for one RES_MODIFIED notice of the owning palette.
class FakeColorSeq : public drel::CValueSeqImpl<FakeColorSeq, drel::IUInt32Seq, uint32_t> {
 public:
  using Base = drel::CValueSeqImpl<FakeColorSeq, drel::IUInt32Seq, uint32_t>;
  // Counted like FakeByteSeq's Lock; Unlock below counts notices instead of unlocks.
  uint32_t* Lock() override {
    ++locks;
    return Base::Lock();
  }
  void Unlock() override {
    ++modifiedNotices;
    Base::Unlock();
  }
  int locks = 0;
  int modifiedNotices = 0;
};

class FakePalette : public IPalette {
 public:
  using Interfaces = drel::Interfaces<IPalette, drelres::IResource>;
  // Sizes the sequence to the entries and copies them in order; an empty vector makes an empty
  // palette.
  explicit FakePalette(const std::vector<uint32_t>& entries) {
    colors_ = drel::DrelObject<FakeColorSeq>::Create();
    colors_->Resize(static_cast<uint32_t>(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) colors_->Base::SetItem(static_cast<int32_t>(i), entries[i]);
  }
  const char* locator() override { return ""; }
  // 40 plus 4 bytes per entry: 16 entries report 104.
  int32_t size() override { return 40 + 4 * static_cast<int32_t>(colors_->Size()); }
  void priority(drelres::ResourcePriority) override {}
  drelres::ResourcePriority priority() override { return drelres::PRIORITY_DEFAULT; }
  drel::InterfacePtr<drelres::IResource> Clone(drelres::CloneType) override { return {}; }
  // Only packedColors is backed; colors() gives an empty pointer.
  drel::InterfacePtr<IColorSeq> colors() override { return {}; }
  drel::InterfacePtr<drel::IUInt32Seq> packedColors() override { return colors_; }

  // The concrete sequence, so tests can read its counters.
  FakeColorSeq* seq() { return colors_.get(); }

 private:
  drel::InterfacePtr<FakeColorSeq> colors_;
};

// Shared state of both image kinds.
template <class I>
class FakeImageBase : public I {
 public:
  const char* locator() override { return ""; }
  int32_t size() override { return 0; }
  void priority(drelres::ResourcePriority) override {}
  drelres::ResourcePriority priority() override { return drelres::PRIORITY_DEFAULT; }
  drel::InterfacePtr<drelres::IResource> Clone(drelres::CloneType) override { return {}; }
  PixelFormat pixelFmt() override { return format; }
  int32_t width() override { return w; }
  int32_t height() override { return h; }
  drel::InterfacePtr<drel::IByteSeq> imgData() override { return bytes; }
  void palette(IPalette* p) override { pal = p; }
  drel::InterfacePtr<IPalette> palette() override { return pal; }

  // Public so tests can set format, size, data and palette directly after construction.
  PixelFormat format = PXL_UNKNOWN;
  int32_t w = 0;
  int32_t h = 0;
  // Each fake image gets its own byte sequence when constructed.
  drel::InterfacePtr<FakeByteSeq> bytes = drel::DrelObject<FakeByteSeq>::Create();
  drel::InterfacePtr<IPalette> pal;
};

class FakeImage : public FakeImageBase<IImage> {
 public:
  using Interfaces = drel::Interfaces<IImage, IImageBase, drelres::IResource>;
  // The byte sequence holds rowStride * height bytes and stride() reports rowStride as given, so a
  // row may be longer than width times bytes per pixel.
  FakeImage(PixelFormat f, int32_t width, int32_t height, int32_t rowStride) {
    format = f;
    w = width;
    h = height;
    strideValue = rowStride;
    bytes->Resize(static_cast<uint32_t>(rowStride * height));
  }
  int32_t stride() override { return strideValue; }
  // Masking, drawing and compressing do nothing here and return empty pointers.
  void alphaMask(IImageBase*) override {}
  drel::InterfacePtr<IImageBase> alphaMask() override { return {}; }
  void Fill(const Color*, const Rect*) override {}
  void Copy(IImage*, const Rect*, const Rect*) override {}
  void Composite(IImageBase*, float, const Rect*, const Rect*) override {}
  void DrawLine(const ScreenPoint*, const ScreenPoint*, const Color*) override {}
  drel::InterfacePtr<IImage> GenerateAlphaMask() override { return {}; }
  drel::InterfacePtr<ICompressedImage> Compress(CompressionType) override { return {}; }

  int32_t strideValue = 0;
};

class FakeCompressedImage : public FakeImageBase<ICompressedImage> {
 public:
  using Interfaces = drel::Interfaces<ICompressedImage, IImageBase, drelres::IResource>;
  // The stream is copied in with Assign, so its lock counters start at zero.
  FakeCompressedImage(PixelFormat f, int32_t width, int32_t height, const std::vector<uint8_t>& stream) {
    format = f;
    w = width;
    h = height;
    bytes->Assign(stream);
  }
  // Compression is always DRLE and the original size always 0; compressedSize is the stream's
  // length.
  CompressionType compression() override { return COMPRESS_DRLE; }
  int32_t originalSize() override { return 0; }
  int32_t compressedSize() override { return static_cast<int32_t>(bytes->Size()); }
  const Color* GetPixelColor(int32_t, int32_t, IPalette*) override { return nullptr; }
};

// A compressed image whose stream its owner vouches for, with drawing forms
// kept beside it, as the graphics module's images do.
class FakeKnownRleImage : public FakeCompressedImage, public drelpixel::IRleStreamSource {
 public:
  using Interfaces = drel::Interfaces<ICompressedImage, IImageBase, drelres::IResource, drelpixel::IRleStreamSource>;
  using FakeCompressedImage::FakeCompressedImage;
  // Each call adds one lock and one unlock; the pointer is taken under the lock and kept after
  // Unlock, and sound is set without looking at the bytes.
  drelpixel::RleStreamView StreamView() override {
    drelpixel::RleStreamView v;
    v.stream = bytes->Lock();
    v.size = bytes->Size();
    bytes->Unlock();
    v.sound = true;
    v.forms = &forms;
    return v;
  }
  // Owned by the image; a view points at it, so a view must not outlive the image.
  drelpixel::RleForms forms;
};

// Reads the count through DrelObject<T>, so p must point at an object made by
// DrelObject<T>::Create.
template <class T>
long RefCountOf(const drel::InterfacePtr<T>& p) {
  return static_cast<drel::DrelObject<T>*>(p.get())->RefCount();
}

}  // namespace pixeltest
