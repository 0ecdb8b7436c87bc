// The image-format handlers of the graphics module and the stream helpers
// they share.
#pragma once

#include <cstdint>
#include <vector>

#include "drelres/resource.h"
#include "drelres/stream.h"
#include "objects.h"

namespace drelgraphics {

// Reads exactly n bytes into dst; false on a short read or an error.
bool ReadExact(drelres::IStream* stream, void* dst, uint32_t n);
// Writes n bytes; false on an error.
bool WriteAll(drelres::IStream* stream, const void* src, uint32_t n);
// Saves a file made whole in memory: the locator is opened for writing only
// now, the bytes are written and the stream is ended, so that a save that
// fails anywhere leaves the file on disk as it was. False on any failure.
bool SaveFile(drelres::IStreamManager* streams, const char* locator, const std::vector<uint8_t>& bytes);
// The whole rest of a stream (at most `limit` bytes) in one block. The
// block grows as the bytes arrive, read part by part into its end (the
// first part at most 1 MiB, each later one at most three times what came
// before it), so that a size an archive entry only declares costs no more
// than the data behind it.
class StreamBytes {
 public:
  StreamBytes() = default;
  ~StreamBytes();
  StreamBytes(const StreamBytes&) = delete;
  StreamBytes& operator=(const StreamBytes&) = delete;

  // False when the rest is longer than limit or cannot be read whole. Each
  // call into the stream is made in its turn at `streams`' readers.
  bool ReadRest(drelres::IStreamManager* streams, drelres::IStream* stream, uint64_t limit);
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  uint8_t* data_ = nullptr;  // malloc'd, so that growing a large block moves no bytes
  size_t size_ = 0;
};

// Limits of the loaders. A loaded image is at most kMaxLoadedImageSide pixels
// wide and high and its pixel store at most kMaxLoadedImageBytes (256 MiB:
// 8192 x 8192 at 32 bits), and a size a file
// declares must be backed by what the file holds before anything is made for
// it: stored pixels must be present, and a zlib stream yields at most
// kMaxInflateRatio bytes for each byte it holds.
constexpr uint64_t kMaxLoadedImageSide = 65535;
constexpr uint64_t kMaxLoadedImageBytes = uint64_t(1) << 28;
constexpr uint64_t kMaxInflateRatio = 1032;
// True when an image of this size and format stays within both limits (rows
// padded as images pad them).
bool LoadableSize(uint64_t width, uint64_t height, PixelFormat format);

// Shared state of every handler: the graphics system and the stream manager.
class CHandlerBase : public drelres::IResourceFormatHandler {
 public:
  bool Init();

 protected:
  InterfacePtr<IGraphicsSystem> system_;
  InterfacePtr<drelres::IStreamManager> streams_;
};

class CPngHandler : public CHandlerBase {
 public:
  using Interfaces = drel::Interfaces<drelres::IResourceFormatHandler>;
  InterfacePtr<IResource> Load(const char* locator) override;
  InterfacePtr<IResource> LoadStream(const char*) override { return {}; }
  bool Save(IResource* resource, const char* locator) override;
  const char* format() override { return "png"; }
};

class CTargaHandler : public CHandlerBase {
 public:
  using Interfaces = drel::Interfaces<drelres::IResourceFormatHandler>;
  InterfacePtr<IResource> Load(const char* locator) override;
  InterfacePtr<IResource> LoadStream(const char*) override { return {}; }
  bool Save(IResource*, const char*) override { return false; }
  const char* format() override { return "tga"; }
};

class CRleHandler : public CHandlerBase {
 public:
  using Interfaces = drel::Interfaces<drelres::IResourceFormatHandler>;
  bool Init();
  InterfacePtr<IResource> Load(const char* locator) override;
  InterfacePtr<IResource> LoadStream(const char*) override { return {}; }
  bool Save(IResource* resource, const char* locator) override;
  const char* format() override { return "rle"; }

 private:
  InterfacePtr<drelres::IResourceManager> resources_;
};

class CAnimHandler : public CHandlerBase {
 public:
  using Interfaces = drel::Interfaces<drelres::IResourceFormatHandler>;
  bool Init();
  InterfacePtr<IResource> Load(const char* locator) override;
  InterfacePtr<IResource> LoadStream(const char*) override { return {}; }
  bool Save(IResource*, const char*) override { return false; }
  const char* format() override { return "anim"; }

 private:
  InterfacePtr<drelres::IResourceManager> resources_;
};

class CMngHandler : public IMngHandler {
 public:
  using Interfaces = drel::Interfaces<IMngHandler, drelres::IResourceFormatHandler>;
  bool Init();
  InterfacePtr<IResource> Load(const char* locator) override;
  InterfacePtr<IResource> LoadStream(const char*) override { return {}; }
  bool Save(IResource* resource, const char* locator) override;
  const char* format() override { return "mng"; }
  void SetLoadConversion(PixelFormat from, PixelFormat to) override;
  PixelFormat GetLoadConversion(PixelFormat from) override;
  void ClearLoadConversion(PixelFormat from) override;
  void ClearAllLoadConversions() override;

 private:
  InterfacePtr<IGraphicsSystem> system_;
  InterfacePtr<drelres::IStreamManager> streams_;
  InterfacePtr<drelres::IResourceManager> resources_;
};

InterfacePtr<CImageAnim> DecodeMng(IGraphicsSystem* system, const uint8_t* data, uint64_t size, const char* locator);

// Parsers behind the handlers' Load, over bytes held in memory.
InterfacePtr<IImage> DecodeTga(IGraphicsSystem* system, const uint8_t* data, uint64_t size);
InterfacePtr<CImageAnim> DecodeRleAnim(const uint8_t* data, uint64_t size, const char* locator);

// Decodes a PNG held in memory; the parser behind CPngHandler::Load. Each
// call into the stream is made in its turn at `streams`' readers (none
// without a manager).
InterfacePtr<IImage> DecodePng(IGraphicsSystem* system, drelres::IStream* stream,
                               drelres::IStreamManager* streams = nullptr);

}  // namespace drelgraphics
