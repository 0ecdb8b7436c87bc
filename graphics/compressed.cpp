// Run-length compressed images: the encoder, the stream check and the
// pixel lookup.
#include <cstring>
#include <typeinfo>

#include "objects.h"

namespace drelgraphics {

namespace {

enum Class { kTransparent, kOpaque, kTranslucent };

Class ClassOf(uint8_t alpha) { return alpha == 0 ? kTransparent : alpha == 255 ? kOpaque : kTranslucent; }

struct Row {
  PixelFormat format;
  const uint8_t* p;
  int32_t width;
  const uint32_t* entries;
  uint32_t entryCount;

  uint32_t Value(int32_t x) const {
    if (format == PXL_A8R8G8B8) {
      uint32_t v;
      std::memcpy(&v, p + size_t(x) * 4, 4);
      return v;
    }
    return p[x];
  }
  Class ClassAt(int32_t x) const {
    if (format == PXL_PAL8) return kOpaque;
    if (format == PXL_A8R8G8B8) return ClassOf(uint8_t(Value(x) >> 24));
    const uint32_t i = p[x];
    return i < entryCount ? ClassOf(uint8_t(entries[i] >> 24)) : kTransparent;
  }
};

void PutValue(std::vector<uint8_t>& out, PixelFormat format, uint32_t v) {
  if (format == PXL_A8R8G8B8) {
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    out.insert(out.end(), b, b + 4);
  } else {
    out.push_back(uint8_t(v));
  }
}

}  // namespace

// Each control byte carries its kind in the top two bits and the run length minus one in the low
// six bits, so a run covers 1 to 64 pixels. Runs are cut at the end of every row because x
// restarts at zero for each y.
bool EncodeRle(PixelFormat format, const uint8_t* pixels, int32_t width, int32_t height, int32_t stride,
               const uint32_t* entries, uint32_t entryCount, std::vector<uint8_t>& out) {
  out.clear();
  if (format != PXL_A8R8G8B8 && format != PXL_APAL8 && format != PXL_PAL8) return false;
  if (width < 0 || height < 0 || (width > 0 && height > 0 && !pixels)) return false;
  // The number of bytes each pixel takes in both the source and the stream: four for A8R8G8B8, one
  // palette index otherwise.
  const uint64_t v = format == PXL_A8R8G8B8 ? 4 : 1;
  if (int64_t(stride) < int64_t(width) * int64_t(v)) return false;
  try {
    // Reserves for the worst case, where every pixel gets its own control byte plus its value:
    // width * height * (v + 1).
    out.reserve(size_t(uint64_t(width) * uint64_t(height) * (v + 1)));
    for (int32_t y = 0; y < height; ++y) {
      const Row row{format, pixels + size_t(y) * size_t(stride), width, entries, entryCount};
      int32_t x = 0;
      while (x < width) {
        const Class c = row.ClassAt(x);
        if (c == kTransparent) {
          int32_t n = 1;
          while (x + n < width && n < 64 && row.ClassAt(x + n) == kTransparent) ++n;
          out.push_back(uint8_t(RLE_TRANSPARENT | (n - 1)));
          x += n;
          continue;
        }
        const uint32_t value = row.Value(x);
        // A repeat run starts only when the next pixel holds the same value. For example, A A A B
        // gives a repeat control with length bits 2 and one copy of A, then B starts a new run.
        if (x + 1 < width && row.Value(x + 1) == value) {
          int32_t n = 1;
          while (x + n < width && n < 64 && row.Value(x + n) == value) ++n;
          out.push_back(uint8_t(RLE_REPEAT | (n - 1)));
          PutValue(out, format, value);
          x += n;
          continue;
        }
        int32_t n = 1;
        while (x + n < width && n < 64 && row.ClassAt(x + n) == c && row.Value(x + n) != row.Value(x + n - 1)) ++n;
        // Gives back the last pixel of a literal run when it matches the pixel that follows. For
        // example, A B C C first counts n = 3 (A B C). Because the fourth value equals the third,
        // n drops to 2, so the literal holds A B and the two Cs become a repeat run.
        if (n > 1 && x + n < width && row.Value(x + n) == row.Value(x + n - 1)) --n;
        out.push_back(uint8_t((c == kTranslucent ? RLE_TRANSLUCENT : RLE_OPAQUE) | (n - 1)));
        for (int32_t i = 0; i < n; ++i) PutValue(out, format, row.Value(x + i));
        x += n;
      }
    }
    out.shrink_to_fit();
  } catch (...) {
    out.clear();
    return false;
  }
  return true;
}

// Checks only the stream's framing. Runs must not cross a row's end, each payload must fit in the
// bytes that remain, and the rows must use up the stream exactly. It does not check whether a
// run's kind matches the alpha of its pixels.
bool CheckRle(PixelFormat format, const uint8_t* data, uint64_t size, int32_t width, int32_t height) {
  if (width < 0 || height < 0) return false;
  if (format != PXL_A8R8G8B8 && format != PXL_APAL8 && format != PXL_PAL8) return false;
  if (size > 0 && !data) return false;
  // An image without pixels has an empty stream; its rows are not walked.
  if (width == 0 || height == 0) return size == 0;
  const uint64_t v = format == PXL_A8R8G8B8 ? 4 : 1;
  uint64_t at = 0;
  for (int32_t y = 0; y < height; ++y) {
    int64_t x = 0;
    while (x < width) {
      if (at >= size) return false;
      const uint8_t c = data[at++];
      const int64_t n = (c & 0x3F) + 1;
      if (x + n > width) return false;
      uint64_t payload = 0;
      switch (c & 0xC0) {
        case RLE_OPAQUE:
        // Literal runs store one value per pixel and repeat runs store one value. Any other kind
        // has no payload.
        case RLE_TRANSLUCENT: payload = uint64_t(n) * v; break;
        case RLE_REPEAT: payload = v; break;
        default: break;
      }
      // The subtraction cannot wrap, because at never passes size: the check above allows at++
      // only while at < size.
      if (payload > size - at) return false;
      at += payload;
      x += n;
    }
  }
  return at == size;
}

int32_t CCompressedImage::size() {
  // A fixed base count plus the palette and stream sizes, clamped so the int32_t result cannot
  // wrap.
  int64_t n = 68;
  if (palette_) n += palette_->size();
  if (data_) n += data_->Size();
  return n > INT32_MAX ? INT32_MAX : int32_t(n);
}

InterfacePtr<IResource> CCompressedImage::Clone(CloneType type) {
  // Only CLONE_STATE is handled, and it hands back this same object rather than a copy. Every
  // other clone type gives an empty pointer.
  if (type != drelres::CLONE_STATE) return {};
  return InterfacePtr<IResource>(this);
}

bool CCompressedImage::CompressFrom(IImage* src, CompressionType type) {
  if (!src || type != COMPRESS_DRLE) return false;
  const PixelFormat f = src->pixelFmt();
  if (f != PXL_PAL8 && f != PXL_APAL8 && f != PXL_A8R8G8B8) return false;
  // These fields are written before the later checks, so a false return after this point leaves
  // them changed while data_ keeps its old stream.
  compression_ = COMPRESS_DRLE;
  format_ = f;
  width_ = src->width();
  height_ = src->height();
  InterfacePtr<drel::IByteSeq> bytes = src->imgData();
  const uint8_t* pixels = bytes ? bytes->Lock() : nullptr;
  const uint64_t have = bytes ? bytes->Size() : 0;
  if (bytes) bytes->Unlock();
  originalSize_ = int32_t(have);
  std::vector<uint32_t> entries;
  if (InterfacePtr<IPalette> pal = src->palette()) {
    if (InterfacePtr<drel::IUInt32Seq> packed = pal->packedColors()) {
      const uint32_t* p = packed->Lock();
      if (p) entries.assign(p, p + packed->Size());
      packed->Unlock();
    }
  }
  // APAL8 needs palette entries to tell transparent pixels from the rest. PAL8 does not, because
  // every PAL8 pixel counts as opaque.
  if (f == PXL_APAL8 && entries.empty()) return false;
  // The source's size fields must describe its own bytes.
  const int32_t stride = src->stride();
  if (width_ < 0 || height_ < 0 || stride < 0) return false;
  const uint64_t rowBytes = uint64_t(width_) * (f == PXL_A8R8G8B8 ? 4 : 1);
  // The last row starts at stride * (height - 1) and needs rowBytes more. For example, an A8R8G8B8
  // image 10 wide, 3 high, with stride 48 needs 48 * 2 + 40 = 136 bytes.
  if (height_ > 0 && width_ > 0 && (uint64_t(stride) * uint64_t(height_ - 1) + rowBytes > have)) return false;
  std::vector<uint8_t> stream;
  if (!EncodeRle(f, pixels, width_, height_, stride, entries.data(), uint32_t(entries.size()), stream)) return false;
  if (stream.size() > INT32_MAX) return false;
  InterfacePtr<CMemoryByteSeq> store = drel::DrelObject<CMemoryByteSeq>::Create();
  if (!store || !store->Init(uint32_t(stream.size()))) return false;
  if (!stream.empty()) std::memcpy(store->Lock(), stream.data(), stream.size());
  data_ = std::move(store);
  compressedSize_ = int32_t(stream.size());
  // The stream was just built by EncodeRle, so it is recorded as checked and StreamView will not
  // walk it again.
  KnownSound();
  return true;
}

bool CCompressedImage::Init(int32_t width, int32_t height, PixelFormat format, CompressionType compression,
                            int32_t originalSize, int32_t compressedSize, const void* data) {
  // Everything is validated before any field changes, so a failing call leaves the image as it
  // was.
  if (compression != COMPRESS_DRLE || compressedSize < 0) return false;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  if (!CheckRle(format, bytes, uint64_t(compressedSize), width, height)) return false;
  InterfacePtr<CMemoryByteSeq> store = drel::DrelObject<CMemoryByteSeq>::Create();
  if (!store || !store->Init(uint32_t(compressedSize))) return false;
  if (compressedSize > 0) std::memcpy(store->Lock(), bytes, size_t(compressedSize));
  width_ = width;
  height_ = height;
  format_ = format;
  compression_ = compression;
  originalSize_ = originalSize;
  compressedSize_ = compressedSize;
  data_ = std::move(store);
  KnownSound();
  return true;
}

// Records the current store and its generation as already checked. It also clears forms_, since
// anything cached there came from the previous stream.
void CCompressedImage::KnownSound() {
  checkedStore_ = data_.get();
  checkedVersion_ = data_ ? data_->generation() : 0;
  sound_ = data_ != nullptr;
  blank_ = sound_ && drelpixel::RleStreamIsBlank(data_->Peek(), data_->Size());
  forms_.Clear();
}

drelpixel::RleStreamView CCompressedImage::StreamView() {
  drelpixel::RleStreamView view;
  if (!data_) return view;
  view.stream = data_->Peek();
  view.size = data_->Size();
  // Checks the stream again only when data_ now points to a different store or its generation has
  // moved on since the last check.
  if (checkedStore_ != data_.get() || checkedVersion_ != data_->generation()) {
    sound_ = CheckRle(format_, view.stream, view.size, width_, height_);
    blank_ = sound_ && drelpixel::RleStreamIsBlank(view.stream, view.size);
    checkedStore_ = data_.get();
    checkedVersion_ = data_->generation();
    forms_.Clear();
  }
  view.sound = sound_;
  view.blank = blank_;
  view.forms = &forms_;
  return view;
}

namespace {

// The module's own images give the pixel engine their stream view without a
// reference taken and given back on every blit: made known when the module
// loads, for objects of exactly this class.
drelpixel::RleStreamView OwnStreamView(ICompressedImage* image) {
  // The qualified call skips virtual dispatch. The cast holds only because the engine calls this
  // for objects whose exact type matches kOwnImages.
  return static_cast<CCompressedImage*>(image)->CCompressedImage::StreamView();
}

const drelpixel::RleStreamType kOwnImages{&typeid(drel::DrelObject<CCompressedImage>), &OwnStreamView};
// The registration runs during static initialization. The flag is kept only so that the call
// happens.
[[maybe_unused]] const bool kOwnImagesKnown = drelpixel::KnowRleStreamType(kOwnImages);

}  // namespace

const Color* CCompressedImage::GetPixelColor(int32_t x, int32_t y, IPalette* palette) {
  // One static result is shared by every call and every image, so each call overwrites what an
  // earlier caller was pointed at.
  static Color result{0, 0, 0, 0};
  std::vector<uint32_t> entries;
  if (palette) {
    if (InterfacePtr<drel::IUInt32Seq> packed = palette->packedColors()) {
      const uint32_t* p = packed->Lock();
      if (p) entries.assign(p, p + packed->Size());
      packed->Unlock();
    }
  }
  const bool paletted = format_ == PXL_PAL8 || format_ == PXL_APAL8;
  if (paletted && !palette) return nullptr;
  if (!paletted && format_ != PXL_A8R8G8B8) return nullptr;
  // Coordinates outside the image return the shared result without writing to it.
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return &result;
  const uint8_t* data = data_ ? data_->Peek() : nullptr;
  const uint64_t size = data_ ? data_->Size() : 0;
  const uint64_t v = paletted ? 1 : 4;
  uint64_t at = 0;
  // Walks the stream to the run holding (x, y); a stream that ends early
  // leaves the result as it was.
  for (int32_t row = 0; row <= y; ++row) {
    int64_t col = 0;
    while (col < width_) {
      if (at >= size) return &result;
      const uint8_t c = data[at++];
      const int64_t n = (c & 0x3F) + 1;
      const uint8_t kind = c & 0xC0;
      const uint64_t payload = (kind == RLE_OPAQUE || kind == RLE_TRANSLUCENT) ? uint64_t(n) * v
                               : kind == RLE_REPEAT                             ? v
                                                                                : 0;
      if (payload > size - at) return &result;
      // The wanted pixel lies in this run when the walk is on row y and x falls before the run's
      // end.
      if (row == y && x < col + n) {
        if (kind == RLE_TRANSPARENT) {
          result = Color{0, 0, 0, 0};
          return &result;
        }
        // A repeat run stores its single value at the start of its payload. A literal run stores
        // one value per pixel, so the offset is (x - col) * v. For example, an A8R8G8B8 literal
        // starting at col 4 with x = 6 reads from at + 8.
        const uint64_t off = at + (kind == RLE_REPEAT ? 0 : uint64_t(x - col) * v);
        if (!paletted) {
          uint32_t packed;
          std::memcpy(&packed, data + off, 4);
          result = UnpackColor(packed);
        } else {
          const uint32_t index = data[off];
          uint32_t packed = index < entries.size() ? entries[index] : 0;
          // PAL8 stores no alpha, so the pixel is forced opaque, matching how the encoder classes
          // PAL8. An index past the palette yields 0 before this.
          if (format_ == PXL_PAL8) packed |= 0xFF000000u;
          result = UnpackColor(packed);
        }
        return &result;
      }
      // Runs before the target are skipped by their payload, in the same way CheckRle steps
      // through the stream.
      at += payload;
      col += n;
    }
  }
  return &result;
}

}  // namespace drelgraphics
