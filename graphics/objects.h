// Classes of the image side of the graphics module: byte stores, images,
// compressed images, palettes, geometries, layers, frames, animations and
// the graphics system component.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "drel/module.h"
#include "drel/object.h"
#include "drel/seq.h"
#include "drelgraphics/graphics.h"
#include "drelgraphics/image.h"
#include "drelgraphics/layer_impl.h"
#include "drelpixel/pixel.h"
#include "drelres/resource.h"

namespace drelgraphics {

using drel::InterfacePtr;
using drelres::CloneType;
using drelres::IResource;
using drelres::ResourcePriority;

// Colour packing shared by everything that turns a Color into a pixel value.
uint32_t PackColor(const Color& c);
Color UnpackColor(uint32_t packed);

// Tells the resource manager (when there is one) about a resource.
void AnnounceResource(IResource* resource, drelres::ResourceNotification code);

// A resource class whose final Release announces RES_FREED.
template <class T>
class Announced : public T {
 public:
  using T::T;
  void OnLastReference() { AnnounceResource(this, drelres::RES_FREED); }
};

// Makes an announcing object: the creator's reference is held before the
// RES_CREATED announcement.
template <class T, class... A>
InterfacePtr<Announced<T>> CreateAnnounced(A&&... a) {
  InterfacePtr<Announced<T>> p = drel::DrelObject<Announced<T>>::Create(std::forward<A>(a)...);
  if (p) AnnounceResource(p.get(), drelres::RES_CREATED);
  return p;
}

// A byte store whose size is fixed once by its owner.
class CMemoryByteSeq : public drel::IByteSeq {
 public:
  using Interfaces = drel::Interfaces<drel::IByteSeq>;
  // Sizes the store to n zero bytes; false when memory cannot be obtained.
  bool Init(uint32_t n);

  uint8_t GetItem(int32_t i) override;
  bool SetItem(int32_t i, uint8_t b) override;
  bool Insert(int32_t, uint8_t) override { return false; }
  bool Erase(int32_t) override { return false; }
  InterfacePtr<drel::IByteSeq> Slice(int32_t b, int32_t e) override;
  bool ReplaceRange(uint32_t b, uint32_t e, drel::IByteSeq* other) override;
  void Resize(uint32_t) override {}
  uint32_t Size() override { return static_cast<uint32_t>(bytes_.size()); }
  void Reserve(uint32_t) override {}
  uint32_t Capacity() override { return Size(); }
  uint8_t* Lock() override {
    Touch();
    return bytes_.empty() ? nullptr : bytes_.data();
  }
  void Unlock() override { Touch(); }

  // Counts the calls through which the bytes can be written (SetItem,
  // ReplaceRange, Lock, Unlock): a reader that sees the same count again
  // sees the same bytes.
  uint64_t generation() const { return generation_.load(std::memory_order_relaxed); }
  // The bytes for reading, without counting.
  const uint8_t* Peek() const { return bytes_.empty() ? nullptr : bytes_.data(); }

 private:
  void Touch() { generation_.fetch_add(1, std::memory_order_relaxed); }
  std::vector<uint8_t> bytes_;
  std::atomic<uint64_t> generation_{0};
};

// A byte sequence over a buffer its owner keeps (often on the stack), for
// stream reads and writes without copying. It is a counted object like any
// other, since a stream implemented by a script may keep what it is handed:
// the owner detaches it when the read or write returns (LentBytes does), and
// from then on it is an empty sequence that refers to nothing.
class CRawByteSeq : public drel::IByteSeq {
 public:
  using Interfaces = drel::Interfaces<drel::IByteSeq>;
  CRawByteSeq(uint8_t* data, uint32_t size, uint32_t capacity) : data_(data), size_(size), capacity_(capacity) {}
  void Detach() {
    data_ = nullptr;
    size_ = capacity_ = 0;
  }

  uint8_t GetItem(int32_t i) override { return (i >= 0 && uint32_t(i) < size_) ? data_[i] : 0; }
  bool SetItem(int32_t i, uint8_t b) override {
    if (i < 0 || uint32_t(i) >= size_) return false;
    data_[i] = b;
    return true;
  }
  bool Insert(int32_t, uint8_t) override { return false; }
  bool Erase(int32_t) override { return false; }
  InterfacePtr<drel::IByteSeq> Slice(int32_t, int32_t) override { return {}; }
  bool ReplaceRange(uint32_t, uint32_t, drel::IByteSeq*) override { return false; }
  void Resize(uint32_t n) override { size_ = n < capacity_ ? n : capacity_; }
  uint32_t Size() override { return size_; }
  void Reserve(uint32_t) override {}
  uint32_t Capacity() override { return capacity_; }
  uint8_t* Lock() override { return data_; }
  void Unlock() override {}

 private:
  uint8_t* data_;
  uint32_t size_;
  uint32_t capacity_;
};

// A CRawByteSeq lent for the scope: detached when the scope ends, also when
// the stream call throws.
class LentBytes {
 public:
  LentBytes(uint8_t* data, uint32_t size, uint32_t capacity)
      : seq_(drel::DrelObject<CRawByteSeq>::Create(data, size, capacity)) {}
  ~LentBytes() {
    if (seq_) seq_->Detach();
  }
  LentBytes(const LentBytes&) = delete;
  LentBytes& operator=(const LentBytes&) = delete;
  CRawByteSeq* get() const { return seq_.get(); }

 private:
  InterfacePtr<CRawByteSeq> seq_;
};

class CImage : public IImage {
 public:
  using Interfaces = drel::Interfaces<IImage, IImageBase, IResource>;
  ~CImage() override = default;

  bool Init(int32_t width, int32_t height, PixelFormat format);

  const char* locator() override { return locator_.c_str(); }
  int32_t size() override;
  void priority(ResourcePriority p) override { priority_ = p; }
  ResourcePriority priority() override { return priority_; }
  InterfacePtr<IResource> Clone(CloneType type) override;
  PixelFormat pixelFmt() override { return format_; }
  int32_t width() override { return width_; }
  int32_t height() override { return height_; }
  InterfacePtr<drel::IByteSeq> imgData() override { return pixels_; }
  void palette(IPalette* p) override { palette_ = p; }
  InterfacePtr<IPalette> palette() override { return palette_; }
  int32_t stride() override { return stride_; }
  void alphaMask(IImageBase* m) override { alphaMask_ = m; }
  InterfacePtr<IImageBase> alphaMask() override { return alphaMask_; }
  void Fill(const Color* color, const Rect* rect) override;
  void Copy(IImage* src, const Rect* dstRect, const Rect* srcRect) override;
  void Composite(IImageBase* src, float alpha, const Rect* dstRect, const Rect* srcRect) override;
  void DrawLine(const ScreenPoint* from, const ScreenPoint* to, const Color* color) override;
  InterfacePtr<IImage> GenerateAlphaMask() override;
  InterfacePtr<ICompressedImage> Compress(CompressionType type) override;

  // The pixel bytes for reading without a lock, and the count of their
  // possible writes (CMemoryByteSeq::generation).
  const uint8_t* PeekPixels() const { return pixels_ ? pixels_->Peek() : nullptr; }
  uint64_t pixelGeneration() const { return pixels_ ? pixels_->generation() : 0; }

 private:
  PixelFormat format_ = PXL_UNKNOWN;
  int32_t stride_ = 0;
  int32_t width_ = 0;
  int32_t height_ = 0;
  InterfacePtr<IPalette> palette_;
  InterfacePtr<CMemoryByteSeq> pixels_;
  std::string locator_;
  ResourcePriority priority_ = drelres::PRIORITY_DEFAULT;
  InterfacePtr<IImageBase> alphaMask_;
};

// Bytes per row of an image: rows padded to a multiple of 4 bytes. 0 when
// the row does not fit the 32-bit range.
int32_t ImageStride(int32_t width, PixelFormat format);

class CCompressedImage : public ICompressedImage, public drelpixel::IRleStreamSource {
 public:
  using Interfaces = drel::Interfaces<ICompressedImage, IImageBase, IResource, drelpixel::IRleStreamSource>;
  ~CCompressedImage() override = default;

  bool CompressFrom(IImage* src, CompressionType type);
  // Takes a stream as stored; the stream is checked against the size and
  // format before it is accepted.
  bool Init(int32_t width, int32_t height, PixelFormat format, CompressionType compression,
            int32_t originalSize, int32_t compressedSize, const void* data);

  const char* locator() override { return locator_.c_str(); }
  int32_t size() override;
  void priority(ResourcePriority p) override { priority_ = p; }
  ResourcePriority priority() override { return priority_; }
  InterfacePtr<IResource> Clone(CloneType type) override;
  PixelFormat pixelFmt() override { return format_; }
  int32_t width() override { return width_; }
  int32_t height() override { return height_; }
  InterfacePtr<drel::IByteSeq> imgData() override { return data_; }
  void palette(IPalette* p) override { palette_ = p; }
  InterfacePtr<IPalette> palette() override { return palette_; }
  CompressionType compression() override { return compression_; }
  int32_t originalSize() override { return originalSize_; }
  int32_t compressedSize() override { return compressedSize_; }
  const Color* GetPixelColor(int32_t x, int32_t y, IPalette* palette) override;
  // The stream, checked once after it was made, loaded or could have
  // changed (the blits then check nothing), with the drawing forms made of
  // it (dropped whenever it could have changed).
  drelpixel::RleStreamView StreamView() override;
  // The bytes the drawing forms take (not part of size()).
  size_t formBytes() const { return forms_.Bytes(); }

 private:
  // The stream just made or loaded is sound.
  void KnownSound();

  std::string locator_;
  ResourcePriority priority_ = drelres::PRIORITY_DEFAULT;
  PixelFormat format_ = PXL_UNKNOWN;
  int32_t width_ = 0;
  int32_t height_ = 0;
  InterfacePtr<IPalette> palette_;
  InterfacePtr<CMemoryByteSeq> data_;
  CompressionType compression_ = COMPRESS_UNKNOWN;
  int32_t originalSize_ = 0;
  int32_t compressedSize_ = 0;
  // What the last check of the stream found, and for which store and
  // change count.
  const CMemoryByteSeq* checkedStore_ = nullptr;
  uint64_t checkedVersion_ = 0;
  bool sound_ = false;
  bool blank_ = false;
  drelpixel::RleForms forms_;
};

// The run-length encoder: the stream of a PXL_A8R8G8B8, PXL_APAL8 or
// PXL_PAL8 image. `entries` (entryCount of them) give the class of palette
// indexes for PXL_APAL8; an index past them counts as transparent.
bool EncodeRle(PixelFormat format, const uint8_t* pixels, int32_t width, int32_t height, int32_t stride,
               const uint32_t* entries, uint32_t entryCount, std::vector<uint8_t>& out);
// True when the stream's runs add up to exactly width x height pixels and
// their payloads lie inside it.
bool CheckRle(PixelFormat format, const uint8_t* data, uint64_t size, int32_t width, int32_t height);

// A plain sequence of packed entries.
class CUInt32Seq : public drel::CValueSeqImpl<CUInt32Seq, drel::IUInt32Seq, uint32_t> {};

class CPalette;

// The palette's entries: every change is announced for the owning palette.
class CPackedColorSeq : public drel::IUInt32Seq {
 public:
  using Interfaces = drel::Interfaces<drel::IUInt32Seq>;
  CPackedColorSeq();

  uint32_t GetItem(int32_t i) override { return seq_->GetItem(i); }
  bool SetItem(int32_t i, uint32_t v) override;
  bool Insert(int32_t i, uint32_t v) override;
  bool Erase(int32_t i) override;
  InterfacePtr<drel::IUInt32Seq> Slice(int32_t b, int32_t e) override { return seq_->Slice(b, e); }
  bool ReplaceRange(uint32_t b, uint32_t e, drel::IUInt32Seq* other) override;
  void Resize(uint32_t n) override { seq_->Resize(n); }
  uint32_t Size() override { return seq_->Size(); }
  void Reserve(uint32_t n) override { seq_->Reserve(n); }
  uint32_t Capacity() override { return seq_->Capacity(); }
  uint32_t* Lock() override { return seq_->Lock(); }
  void Unlock() override;

  // Back pointer, no reference; cleared when the owner dies, since the
  // entries may outlive it (a script keeps them, a clone shares them).
  IPalette* owner = nullptr;

 private:
  void Modified();
  InterfacePtr<CUInt32Seq> seq_;
  InterfacePtr<drelres::IResourceManager> manager_;
};

class CPalette : public IPalette {
 public:
  using Interfaces = drel::Interfaces<IPalette, IResource>;
  ~CPalette();
  bool Init();
  void SetEntries(drel::IUInt32Seq* entries) { packed_ = entries; }

  const char* locator() override { return locator_.c_str(); }
  int32_t size() override;
  void priority(ResourcePriority p) override { priority_ = p; }
  ResourcePriority priority() override { return priority_; }
  InterfacePtr<IResource> Clone(CloneType type) override;
  InterfacePtr<IColorSeq> colors() override;
  InterfacePtr<drel::IUInt32Seq> packedColors() override { return packed_; }

 private:
  std::string locator_;
  InterfacePtr<drel::IUInt32Seq> packed_;
  ResourcePriority priority_ = drelres::PRIORITY_DEFAULT;
};

// A new plain palette with `count` entries.
InterfacePtr<CPalette> NewPlainPalette(uint32_t count);
// A new announcing palette with `count` entries.
InterfacePtr<IPalette> NewAnnouncedPalette(uint32_t count);

// Plain value sequences of the module.
class CColorSeq : public drel::CValueSeqImpl<CColorSeq, IColorSeq, Color> {};

// A float view of a palette's packed entries.
class CPaletteColorSeq : public IColorSeq {
 public:
  using Interfaces = drel::Interfaces<IColorSeq>;
  explicit CPaletteColorSeq(drel::IUInt32Seq* packed) : packed_(packed) {}

  const Color* GetItem(int32_t i) override;
  bool SetItem(int32_t i, const Color* c) override;
  bool Insert(int32_t i, const Color* c) override;
  bool Erase(int32_t i) override { return packed_->Erase(i); }
  InterfacePtr<IColorSeq> Slice(int32_t b, int32_t e) override;
  bool ReplaceRange(uint32_t b, uint32_t e, IColorSeq* other) override;
  void Resize(uint32_t n) override { packed_->Resize(n); }
  uint32_t Size() override { return packed_->Size(); }
  void Reserve(uint32_t n) override { packed_->Reserve(n); }
  uint32_t Capacity() override { return packed_->Capacity(); }
  Color* Lock() override;
  void Unlock() override { locked_ = false; }

 private:
  bool UnpackAll();
  bool locked_ = false;
  std::vector<Color> cache_;
  InterfacePtr<drel::IUInt32Seq> packed_;
};

class CGeometry : public IGeometry {
 public:
  using Interfaces = drel::Interfaces<IGeometry, IResource>;
  bool AllocateGeometry(int32_t flags);

  const char* locator() override { return name_.c_str(); }
  int32_t size() override;
  void priority(ResourcePriority p) override { priority_ = p; }
  ResourcePriority priority() override { return priority_; }
  InterfacePtr<IResource> Clone(CloneType) override { return {}; }
  void geomFlags(int32_t flags) override { AllocateGeometry(flags); }
  int32_t geomFlags() override { return flags_; }
  void vertices(IPointSeq* s) override { vertices_ = s; }
  InterfacePtr<IPointSeq> vertices() override { return vertices_; }
  void normals(IVectorSeq* s) override { normals_ = s; }
  InterfacePtr<IVectorSeq> normals() override { return normals_; }
  void texCoords(drel::IFloatSeq* s) override { texCoords_ = s; }
  InterfacePtr<drel::IFloatSeq> texCoords() override { return texCoords_; }
  void diffuse(IColorSeq* s) override { diffuse_ = s; }
  InterfacePtr<IColorSeq> diffuse() override { return diffuse_; }
  void specular(IColorSeq* s) override { specular_ = s; }
  InterfacePtr<IColorSeq> specular() override { return specular_; }
  void pointSize(float s) override { pointSize_ = s; }
  float pointSize() override { return pointSize_; }

 private:
  int32_t flags_ = 0;
  InterfacePtr<IPointSeq> vertices_;
  InterfacePtr<IVectorSeq> normals_;
  InterfacePtr<drel::IFloatSeq> texCoords_;
  InterfacePtr<IColorSeq> diffuse_;
  InterfacePtr<IColorSeq> specular_;
  float pointSize_ = 1.0f;
  std::string name_;
  ResourcePriority priority_ = drelres::PRIORITY_DEFAULT;
};

class CImageFrameSeq : public drel::CInterfaceSeqImpl<CImageFrameSeq, IImageFrameSeq, IImageFrame> {};

class CImageFrame : public IImageFrame {
 public:
  using Interfaces = drel::Interfaces<IImageFrame, IResource>;
  CImageFrame();
  const char* locator() override { return ""; }
  int32_t size() override;
  void priority(ResourcePriority) override {}
  ResourcePriority priority() override { return drelres::PRIORITY_DEFAULT; }
  InterfacePtr<IResource> Clone(CloneType type) override;
  void layers(IImageLayerSeq* s) override;
  InterfacePtr<IImageLayerSeq> layers() override { return layers_; }
  void pos(const Point* p) override {
    if (p) pos_ = *p;
  }
  const Point* pos() override { return &pos_; }
  InterfacePtr<IImageBase> GetLayer(const char* name) override;

 private:
  Point pos_{0, 0, 0};
  InterfacePtr<IImageLayerSeq> layers_;
};

class CImageAnim : public IImageAnim {
 public:
  using Interfaces = drel::Interfaces<IImageAnim, IResource>;
  const char* locator() override { return locator_.c_str(); }
  int32_t size() override;
  void priority(ResourcePriority) override {}
  ResourcePriority priority() override { return drelres::PRIORITY_DEFAULT; }
  InterfacePtr<IResource> Clone(CloneType type) override;
  void palette(IPalette* p) override { palette_ = p; }
  InterfacePtr<IPalette> palette() override { return palette_; }
  void frames(IImageFrameSeq* s) override { frames_ = s; }
  InterfacePtr<IImageFrameSeq> frames() override { return frames_; }
  void framesPerSecond(float f) override { fps_ = f; }
  float framesPerSecond() override { return fps_; }
  InterfacePtr<IImageAnim> Compress(CompressionType type, bool inPlace) override;
  virtual void SetLocator(const char* locator) { locator_ = locator ? locator : ""; }
  // An animation whose layers are compressed already.
  void MarkCompressed() { compressed_ = true; }

 private:
  InterfacePtr<IPalette> palette_;
  InterfacePtr<IImageFrameSeq> frames_;
  std::string locator_;
  float fps_ = 10.0f;
  bool compressed_ = false;
};

// A new announcing animation loaded from `locator`.
InterfacePtr<CImageAnim> NewAnnouncedAnim(const char* locator);

class CGraphicsSystem : public IGraphicsSystem {
 public:
  using Interfaces = drel::Interfaces<IGraphicsSystem>;
  bool Init() {
    initialised_ = true;
    return true;
  }
  bool Check3DAPIVersion(int32_t version) override;
  InterfacePtr<ICamera> CreateCamera() override;
  InterfacePtr<IGeometry> CreateGeometry(int32_t geomFlags) override;
  InterfacePtr<IImage> CreateImage(int32_t width, int32_t height, PixelFormat format) override;
  void systemType(GraphicsHardware) override {}
  GraphicsHardware systemType() override { return systemType_; }
  InterfacePtr<IVideoDevEnum> videoDevices() override;
  InterfacePtr<IVideoDevice> primaryVideoDev() override;
  InterfacePtr<IPrintDevEnum> printDevices() override;
  InterfacePtr<IPrintDevice> primaryPrintDev() override;

 private:
  GraphicsHardware systemType_ = SYSTEM_SOFTWARE;
  bool initialised_ = false;
};

drel::IObject* CreateComponent(const char* short_name, const drel::InterfaceId* iid);

}  // namespace drelgraphics
