// Run-length animation files: animations whose layers hold run-length
// streams, stored as they are.
#include <cstdio>
#include <cstring>

#include "formats/handlers.h"

namespace drelgraphics {

namespace {

// Checked against the first four header bytes on load and written first on save; a mismatch makes
// the decoder return empty before any object is made.
constexpr uint32_t kMagic = 0x726C65F2u;

// Walks a byte range from front to back and hands out pointers into it; nothing is copied.
struct Reader {
  const uint8_t* data;
  uint64_t size;
  uint64_t at = 0;
  // Returns a pointer to the next n bytes and advances, or null with the position unchanged if
  // fewer than n remain. Because at never passes size, size - at cannot wrap: with size 20 and at
  // 16, Take(8) fails and Take(4) returns data + 16.
  const uint8_t* Take(uint64_t n) {
    if (n > size - at) return nullptr;
    const uint8_t* p = data + at;
    at += n;
    return p;
  }
};

// memcpy reads four bytes at any alignment, in the machine's byte order. F32 does the same for a
// float, and Put32 and PutF write the same layout back.
uint32_t U32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
float F32(const uint8_t* p) {
  float v;
  std::memcpy(&v, p, 4);
  return v;
}

// Reads a fixed 1024-byte block as 256 packed 32-bit colors into a new 256-entry palette. A short
// input yields empty.
InterfacePtr<CPalette> ReadPalette(Reader& in) {
  const uint8_t* p = in.Take(1024);
  if (!p) return {};
  InterfacePtr<CPalette> pal = NewPlainPalette(256);
  if (!pal) return {};
  InterfacePtr<drel::IUInt32Seq> packed = pal->packedColors();
  uint32_t* e = packed->Lock();
  std::memcpy(e, p, 1024);
  packed->Unlock();
  return pal;
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t b[4];
  std::memcpy(b, &v, 4);
  out.insert(out.end(), b, b + 4);
}
void PutF(std::vector<uint8_t>& out, float v) {
  uint32_t u;
  std::memcpy(&u, &v, 4);
  Put32(out, u);
}
// Always writes exactly 256 entries so that ReadPalette's fixed block lines up: a 16-color palette
// gives its 16 colors followed by 240 zeros, and entries past 256 are dropped.
void PutPalette(std::vector<uint8_t>& out, IPalette* pal) {
  InterfacePtr<drel::IUInt32Seq> packed = pal->packedColors();
  const uint32_t n = packed ? packed->Size() : 0;
  for (uint32_t i = 0; i < 256; ++i) Put32(out, i < n ? packed->GetItem(int32_t(i)) : 0);
}

}  // namespace

// The header is 16 bytes: magic, frames per second, frame count and palette flag. Any short read
// or failed creation returns empty, so no partly built animation is returned.
InterfacePtr<CImageAnim> DecodeRleAnim(const uint8_t* data, uint64_t size, const char* locator) {
  if (!data) return {};
  Reader in{data, size};
  const uint8_t* h = in.Take(16);
  if (!h || U32(h) != kMagic) return {};
  InterfacePtr<CImageAnim> anim = NewAnnouncedAnim(locator);
  if (!anim) return {};
  anim->framesPerSecond(F32(h + 4));
  // Nonzero means a 1024-byte animation palette follows the header.
  if (h[12] != 0) {
    InterfacePtr<CPalette> pal = ReadPalette(in);
    if (!pal) return {};
    anim->palette(pal.get());
  }
  InterfacePtr<CImageFrameSeq> frames = drel::DrelObject<CImageFrameSeq>::Create();
  if (!frames) return {};
  const uint32_t frameCount = U32(h + 8);
  for (uint32_t f = 0; f < frameCount; ++f) {
    // Frame record: position x, y and z, then the layer count.
    const uint8_t* fr = in.Take(16);
    if (!fr) return {};
    InterfacePtr<CImageFrame> frame = drel::DrelObject<CImageFrame>::Create();
    if (!frame) return {};
    const Point fpos{F32(fr), F32(fr + 4), F32(fr + 8)};
    frame->pos(&fpos);
    InterfacePtr<IImageLayerSeq> layers = frame->layers();
    const uint32_t layerCount = U32(fr + 12);
    for (uint32_t l = 0; l < layerCount; ++l) {
      // Layer record of 108 bytes: position 0..11, flags 12, name 16..79, format 80, width 84,
      // height 88, palette flag 92, original size 96, compression 100, compressed size 104. An
      // optional palette and then the compressed bytes follow in that order, as Save writes them.
      const uint8_t* lr = in.Take(108);
      if (!lr) return {};
      InterfacePtr<CImageLayer> layer = drel::DrelObject<CImageLayer>::Create();
      if (!layer) return {};
      const Point lpos{F32(lr), F32(lr + 4), F32(lr + 8)};
      layer->pos(&lpos);
      layer->imageFlags(int32_t(U32(lr + 12)));
      const char* name = reinterpret_cast<const char*>(lr + 16);
      // strnlen stops at 64, so a name that fills the field without a terminator is cut at the
      // field's end.
      layer->name(std::string(name, strnlen(name, 64)).c_str());
      InterfacePtr<CPalette> pal;
      if (lr[92] != 0 && !(pal = ReadPalette(in))) return {};
      const uint32_t width = U32(lr + 84), height = U32(lr + 88), compressedSize = U32(lr + 104);
      const PixelFormat format = PixelFormat(U32(lr + 80));
      // These sizes come from the file, so they are checked before Init, and the compressed size
      // must fit the int32_t that Init takes.
      if (!LoadableSize(width, height, format) || compressedSize > INT32_MAX) return {};
      const uint8_t* stream = in.Take(compressedSize);
      if (!stream) return {};
      InterfacePtr<CCompressedImage> img = drel::DrelObject<CCompressedImage>::Create();
      if (!img || !img->Init(int32_t(width), int32_t(height), format, CompressionType(U32(lr + 100)),
                             int32_t(U32(lr + 96)), int32_t(compressedSize), stream))
        return {};
      if (pal) img->palette(pal.get());
      layer->image(img.get());
      // Inserting at Size() appends, which keeps the layers in file order.
      if (!layers->Insert(int32_t(layers->Size()), layer.get())) return {};
    }
    if (!frames->Insert(int32_t(frames->Size()), frame.get())) return {};
  }
  anim->frames(frames.get());
  anim->MarkCompressed();
  return anim;
}

// The resource manager is used here only for its verbose flag in Load.
bool CRleHandler::Init() {
  if (!CHandlerBase::Init()) return false;
  resources_ = drel::CreateInstance<drelres::IResourceManager>("drelres.ResourceManager");
  return bool(resources_);
}

InterfacePtr<IResource> CRleHandler::Load(const char* locator) {
  if (!locator) return {};
  InterfacePtr<drelres::IStream> stream = streams_->OpenStream(locator, drelres::OPEN_READ);
  StreamBytes bytes;
  if (!stream || !bytes.ReadRest(streams_.get(), stream.get(), UINT32_MAX)) return {};
  InterfacePtr<CImageAnim> anim = DecodeRleAnim(bytes.data(), bytes.size(), locator);
  if (!anim) return {};
  if (resources_->verboseOutput()) std::printf("Rle file %s loaded %d bytes\n", locator, anim->size());
  return InterfacePtr<IResource>(static_cast<IImageAnim*>(anim.get()));
}

bool CRleHandler::Save(IResource* resource, const char* locator) {
  auto anim = drel::Query<IImageAnim>(resource);
  if (!anim || !locator) return false;
  // Compressing first lets each layer's image be queried as ICompressedImage. A layer whose image
  // still isn't one fails the save at the check below.
  anim->Compress(COMPRESS_DRLE, true);
  // The file is made whole in memory before the locator is opened: a layer
  // the format cannot hold, or a script's part that fails, leaves the file on
  // disk as it was.
  std::vector<uint8_t> out;
  InterfacePtr<IImageFrameSeq> frames = anim->frames();
  InterfacePtr<IPalette> pal = anim->palette();
  Put32(out, kMagic);
  PutF(out, anim->framesPerSecond());
  // The count read once: a script's palette below could change the sequence.
  const uint32_t nf = frames ? frames->Size() : 0;
  Put32(out, nf);
  Put32(out, pal ? 1 : 0);
  if (pal) PutPalette(out, pal.get());
  for (uint32_t f = 0; f < nf; ++f) {
    auto frame = frames->GetItem(int32_t(f));
    auto layers = frame ? frame->layers() : nullptr;
    const uint32_t nl = layers ? layers->Size() : 0;
    const Point* fp = frame ? frame->pos() : nullptr;
    PutF(out, fp ? fp->x : 0), PutF(out, fp ? fp->y : 0), PutF(out, fp ? fp->z : 0);
    Put32(out, nl);
    for (uint32_t l = 0; l < nl; ++l) {
      auto layer = layers->GetItem(int32_t(l));
      auto img = layer ? drel::Query<ICompressedImage>(layer->image()) : nullptr;
      if (!img) return false;
      InterfacePtr<IPalette> lpal = img->palette();
      const Point* lp = layer->pos();
      PutF(out, lp ? lp->x : 0), PutF(out, lp ? lp->y : 0), PutF(out, lp ? lp->z : 0);
      Put32(out, uint32_t(layer->imageFlags()));
      char name[64] = {};
      const char* ln = layer->name();
      // At most 63 characters are copied into the zeroed field, so the stored name always ends in
      // a zero within its 64 bytes.
      std::strncpy(name, ln ? ln : "", 63);
      out.insert(out.end(), name, name + 64);
      Put32(out, img->pixelFmt());
      Put32(out, uint32_t(img->width()));
      Put32(out, uint32_t(img->height()));
      Put32(out, lpal ? 1 : 0);
      Put32(out, uint32_t(img->originalSize()));
      Put32(out, uint32_t(img->compression()));
      InterfacePtr<drel::IByteSeq> data = img->imgData();
      const uint32_t n = data ? data->Size() : 0;
      Put32(out, n);
      // The layer palette goes after the 108-byte record and before the data, the order in which
      // DecodeRleAnim reads them.
      if (lpal) PutPalette(out, lpal.get());
      if (n) {
        const uint8_t* p = data->Lock();
        if (p) out.insert(out.end(), p, p + n);
        data->Unlock();
        if (!p) return false;
      }
    }
  }
  return SaveFile(streams_.get(), locator, out);
}

}  // namespace drelgraphics
