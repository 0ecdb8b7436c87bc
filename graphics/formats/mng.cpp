// MNG handler: layered animations as MNG files with embedded PNG-style
// images, the engine's own "flAG" and "liNK" chunks, and the process-wide
// load conversions. The file is taken into memory and every chunk is checked
// against it.
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "drelpixel/pixel.h"
#include "formats/handlers.h"

namespace drelgraphics {

namespace {

// The eight bytes every file must start with: DecodeMng rejects any other start, and Save writes
// them first.
const uint8_t kSignature[8] = {0x8A, 0x4D, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// Process-wide map from a decoded format to the format a loaded layer is converted to, shared by
// every CMngHandler; the function-local static is built on first use.
std::map<PixelFormat, PixelFormat>& Conversions() {
  static std::map<PixelFormat, PixelFormat> m;
  return m;
}

uint32_t BE32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
// The four bytes are copied in host byte order, so this matches PutLE32 below rather than a fixed
// order.
int32_t LE32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The format in which rows are stored in the file: 16-bit and X8 formats widen to 24-bit RGB,
// A1R5G5B5 to 32-bit ARGB. For example, an R5G6B5 row 10 pixels wide is stored as 30 bytes.
PixelFormat RowFormat(PixelFormat f) {
  switch (f) {
    case PXL_R5G6B5:
    case PXL_X1R5G5B5:
    case PXL_X8R8G8B8: return PXL_R8G8B8;
    case PXL_A1R5G5B5: return PXL_A8R8G8B8;
    default: return f;
  }
}

// PNG colour type for each format (0 grey, 2 truecolour, 3 indexed, 4 grey with alpha, 6
// truecolour with alpha); 255 marks a format the writer cannot describe.
int ColourType(PixelFormat f) {
  switch (f) {
    case PXL_A8:
    case PXL_LUM8: return 0;
    case PXL_PAL8:
    case PXL_APAL8:
    case PXL_A8PAL8: return 3;
    case PXL_A8LUM8: return 4;
    case PXL_R5G6B5:
    case PXL_X1R5G5B5:
    case PXL_R8G8B8:
    case PXL_X8R8G8B8: return 2;
    case PXL_A1R5G5B5:
    case PXL_A8R8G8B8: return 6;
    default: return 255;
  }
}

// Swaps bytes 0 and 2 of each pixel between the file's RGB order and memory order; 1- and 2-byte
// pixels are left alone. With bytes = 4, pixel 1 swaps row[4] and row[6].
void SwapRB(uint8_t* row, uint64_t pixels, uint32_t bytes) {
  if (bytes < 3) return;
  for (uint64_t i = 0; i < pixels; ++i) std::swap(row[i * bytes], row[i * bytes + 2]);
}

// Copies one row between formats: plainly when they agree, else by Blit.
void ConvertRow(PixelFormat dstFormat, uint8_t* dst, PixelFormat srcFormat, uint8_t* src, int32_t width,
                int32_t dstStride, int32_t srcStride, uint32_t rowBytes) {
  if (dstFormat == srcFormat) {
    std::memcpy(dst, src, rowBytes);
    return;
  }
  // The one-row surfaces carry no palette, so a blit needing one gets none.
  drelpixel::PixelSurface d(dstFormat, dst, width, 1, dstStride, nullptr);
  drelpixel::PixelSurface s(srcFormat, src, width, 1, srcStride, nullptr);
  drelpixel::Blit(d, s, drelpixel::BLIT_COPY, 1.0f, nullptr, nullptr, false, false);
}

// Chunk-to-chunk state: the animation being built, the current frame, and the pending image's
// header, name, position, flags and palette, which DecodeIdat consumes.
struct ReaderState {
  IGraphicsSystem* system = nullptr;
  InterfacePtr<CImageAnim> anim;
  InterfacePtr<IImageFrame> frame;
  InterfacePtr<IPalette> animPalette;
  InterfacePtr<IPalette> layerPalette;
  Point pos{0, 0, 0};
  std::string name;
  int32_t flags = 0;
  bool framSeen = false;
  bool trnsSeen = false;
  bool sbitSeen = false;
  uint8_t sbit[4] = {};
  bool ihdr = false;  // an IHDR waits for its IDAT
  uint32_t width = 0, height = 0;
  uint8_t depth = 0, colourType = 0;
};

PixelFormat ImageFormat(const ReaderState& s) {
  // Only 8-bit depth is decoded. sBIT 5,5,5 or 5,6,5 narrows truecolour to a 16-bit format.
  // trnsSeen is not cleared by DecodeIdat, so once any tRNS has been read, later indexed images
  // load as APAL8.
  if (s.depth != 8) return PXL_UNKNOWN;
  switch (s.colourType) {
    case 0: return PXL_LUM8;
    case 2:
      if (s.sbitSeen && s.sbit[0] == 5 && s.sbit[1] == 5 && s.sbit[2] == 5) return PXL_X1R5G5B5;
      if (s.sbitSeen && s.sbit[0] == 5 && s.sbit[1] == 6 && s.sbit[2] == 5) return PXL_R5G6B5;
      return PXL_R8G8B8;
    case 3: return s.trnsSeen ? PXL_APAL8 : PXL_PAL8;
    case 4: return PXL_A8LUM8;
    case 6:
      if (s.sbitSeen && s.sbit[0] == 5 && s.sbit[1] == 5 && s.sbit[2] == 5) return PXL_A1R5G5B5;
      return PXL_A8R8G8B8;
    default: return PXL_UNKNOWN;
  }
}

// Inflates one image's rows block by block into the image. The stream must
// hold exactly the rows: every block is filled, every filter byte is 0, and
// the stream ends inside the chunk with nothing after the last row.
bool InflateRows(const ReaderState& s, const uint8_t* data, uint32_t length, PixelFormat format, IImage* image) {
  const PixelFormat rowFormat = RowFormat(format);
  const uint32_t bpp = drelpixel::BitsPerPixel(rowFormat) / 8;
  const uint64_t rowBytes = uint64_t(s.width) * bpp;
  // A file row is one filter byte followed by the pixels.
  const uint64_t l = rowBytes + 1;
  std::vector<uint8_t> block;
  uint64_t blockRows = 0;
  if (s.height > 0) {
    // Rows are inflated in blocks of about 20480 bytes: all rows when they fit, else as many whole
    // rows as fit, at least one. Width 100 in RGB gives l = 301; with height 200 that is 60200
    // bytes, so blockRows = 20480 / 301 = 68.
    blockRows = s.height * l <= 20480 ? s.height : std::max<uint64_t>(20480 / l, 1);
    try {
      // A single very wide row can make the allocation throw; that is reported as a failed decode.
      block.resize(size_t(blockRows * l));
    } catch (...) {
      return false;
    }
  }
  InterfacePtr<drel::IByteSeq> bytes = image->imgData();
  uint8_t* pixels = bytes ? bytes->Lock() : nullptr;
  const int32_t stride = image->stride();
  // An image with no pixels needs no store; any other image without one fails.
  if (s.height > 0 && s.width > 0 && !pixels) return false;
  z_stream z{};
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = length;
  // windowBits 15 expects a zlib header and trailer around the deflate data.
  if (inflateInit2(&z, 15) != Z_OK) return false;
  bool ok = true;
  for (uint64_t y0 = 0; ok && y0 < s.height; y0 += blockRows) {
    const uint64_t rows = std::min<uint64_t>(blockRows, s.height - y0);
    z.next_out = block.data();
    z.avail_out = uInt(rows * l);
    const int r = inflate(&z, Z_NO_FLUSH);
    // Each call must fill the block exactly; a stream that ends early leaves avail_out non-zero
    // and the image fails.
    if ((r != Z_OK && r != Z_STREAM_END) || z.avail_out != 0) {
      ok = false;
      break;
    }
    for (uint64_t i = 0; ok && i < rows; ++i) {
      uint8_t* row = block.data() + i * l;
      ok = row[0] == 0;  // only unfiltered rows
      SwapRB(row + 1, s.width, bpp);
    }
    if (ok && s.width > 0) {
      // The source starts after the first filter byte and steps by l, so every row's filter byte
      // is skipped while the blit converts from the row format.
      drelpixel::PixelSurface from(rowFormat, block.data() + 1, int32_t(s.width), int32_t(rows), int32_t(l), nullptr);
      drelpixel::PixelSurface to(format, pixels + y0 * uint64_t(stride), int32_t(s.width), int32_t(rows), stride,
                                 nullptr);
      drelpixel::Blit(to, from, drelpixel::BLIT_COPY, 1.0f, nullptr, nullptr, false, false);
    }
  }
  if (ok) {
    // After the last row, one more inflate into a single byte must report stream end without
    // writing, which rejects data left after the rows.
    uint8_t extra = 0;
    z.next_out = &extra;
    z.avail_out = 1;
    ok = inflate(&z, Z_NO_FLUSH) == Z_STREAM_END && z.avail_out == 1;
  }
  inflateEnd(&z);
  if (bytes) bytes->Unlock();
  return ok;
}

bool DecodeIdat(ReaderState& s, const uint8_t* data, uint32_t length) {
  // An IDAT counts only inside a frame and after an IHDR that has not yet been consumed.
  if (!s.frame || !s.ihdr) return false;
  const PixelFormat format = ImageFormat(s);
  if (format == PXL_UNKNOWN || !LoadableSize(s.width, s.height, format)) return false;
  // The chunk must be able to hold the rows before the image is made.
  const uint64_t l = uint64_t(s.width) * (drelpixel::BitsPerPixel(RowFormat(format)) / 8) + 1;
  // For example, height 1000 with l = 301 needs 301000 bytes, so the chunk must hold at least 292
  // bytes (292 × 1032 = 301344).
  if (uint64_t(s.height) * l > uint64_t(length) * kMaxInflateRatio) return false;
  InterfacePtr<IImage> image = s.system->CreateImage(int32_t(s.width), int32_t(s.height), format);
  if (!image) return false;
  // The layer's own palette is attached only when the animation has none; otherwise the image is
  // given no palette here.
  if (!s.animPalette && s.layerPalette) image->palette(s.layerPalette.get());
  InterfacePtr<CImageLayer> layer = drel::DrelObject<CImageLayer>::Create();
  auto layers = s.frame->layers();
  if (!layer || !layers) return false;
  layer->name(s.name.c_str());
  layer->pos(&s.pos);
  layer->imageFlags(s.flags);
  // The layer is inserted before its rows are inflated; a failure after this aborts the whole
  // decode, so DecodeMng returns null and no half-made layer escapes.
  if (!layers->Insert(int32_t(layers->Size()), layer.get())) return false;
  if (!InflateRows(s, data, length, format, image.get())) return false;

  // Per-image state is reset so the next image starts with a fresh name, position, flags, sBIT and
  // palette; the frame, animation palette and trnsSeen carry over.
  s.name.clear();
  s.pos = Point{0, 0, 0};
  s.flags = 0;
  s.sbitSeen = false;
  std::memset(s.sbit, 0, 4);
  s.ihdr = false;
  s.width = s.height = 0;
  s.depth = s.colourType = 0;
  s.layerPalette = nullptr;

  // When a load conversion is registered for the decoded format, the pixels are blitted into a new
  // image of the target format and the layer holds that image instead.
  auto it = Conversions().find(format);
  if (it == Conversions().end()) {
    layer->image(image.get());
    return true;
  }
  InterfacePtr<IImage> converted = s.system->CreateImage(image->width(), image->height(), it->second);
  if (!converted) return false;
  {
    drelpixel::CImageSurface d(converted.get());
    drelpixel::CImageSurface src(image.get());
    drelpixel::Blit(d, src, drelpixel::BLIT_COPY, 1.0f, nullptr, nullptr, false, false);
  }
  layer->image(converted.get());
  return true;
}

// Dispatches on the four-byte type. Chunks not named here (BACK, IEND, MEND and any unknown type)
// are skipped, and a false return aborts the decode.
bool HandleChunk(ReaderState& s, const char* type, const uint8_t* d, uint32_t n) {
  auto is = [&](const char* t) { return std::memcmp(type, t, 4) == 0; };
  if (is("MHDR")) {
    // MHDR's third word (bytes 8 to 11) is the frame rate; zero leaves the animation's own value.
    // Save writes 100 there.
    if (n >= 28 && BE32(d + 8) != 0) s.anim->framesPerSecond(float(BE32(d + 8)));
  } else if (is("FRAM")) {
    // Only the first FRAM after an image makes a frame; later ones are ignored until an IHDR
    // clears framSeen, so the pair Save writes for each frame yields one frame.
    if (!s.framSeen) {
      InterfacePtr<CImageFrame> f = drel::DrelObject<CImageFrame>::Create();
      auto frames = s.anim->frames();
      if (!f || !frames || !frames->Insert(int32_t(frames->Size()), f.get())) return false;
      s.frame = f.get();
      s.framSeen = true;
    }
  } else if (is("liNK")) {
    // liNK holds the frame position as two 32-bit integers in host order; it needs a current
    // frame.
    if (n != 8 || !s.frame) return false;
    const Point p{float(LE32(d)), float(LE32(d + 4)), 0.0f};
    s.frame->pos(&p);
  } else if (is("DEFI")) {
    // DEFI bytes 4 to 11 are the next layer's signed big-endian position; the object id in bytes 0
    // and 1 is ignored.
    if (n >= 12) s.pos = Point{float(int32_t(BE32(d + 4))), float(int32_t(BE32(d + 8))), 0.0f};
  } else if (is("tEXt")) {
    // The text after the first NUL (the keyword is skipped) becomes the next layer's name; a chunk
    // without a NUL is ignored.
    const void* zero = std::memchr(d, 0, n);
    if (zero) {
      const uint8_t* t = static_cast<const uint8_t*>(zero) + 1;
      s.name.assign(reinterpret_cast<const char*>(t), size_t(d + n - t));
      s.name = s.name.c_str();  // up to an inner NUL
    }
  } else if (is("flAG")) {
    if (n != 4) return false;
    // flAG holds the next layer's image flags as one host-order integer.
    s.flags = LE32(d);
  } else if (is("IHDR")) {
    // Interlaced images are outside the subset this reader decodes.
    if (n != 13 || d[8] != 8 || d[12] != 0 || !s.frame) return false;
    // A valid IHDR also clears framSeen, so the next FRAM starts a new frame.
    s.ihdr = true;
    s.width = BE32(d);
    s.height = BE32(d + 4);
    s.depth = d[8];
    s.colourType = d[9];
    s.framSeen = false;
  } else if (is("sBIT")) {
    if (n != 3 && n != 4) return false;
    s.sbitSeen = true;
    // A three-byte sBIT leaves the fourth entry 0.
    std::memset(s.sbit, 0, 4);
    std::memcpy(s.sbit, d, n);
  } else if (is("PLTE")) {
    if (n % 3) return false;
    // An empty PLTE is accepted only when the animation already has a palette.
    if (n == 0) return bool(s.animPalette);
    InterfacePtr<IPalette> pal = NewAnnouncedPalette(n / 3);
    if (!pal) return false;
    auto packed = pal->packedColors();
    uint32_t* e = packed->Lock();
    // Entries are packed as R<<16 | G<<8 | B with the top byte 0; bytes 10, 20, 30 give
    // 0x000A141E.
    for (uint32_t i = 0; i < n / 3; ++i) e[i] = uint32_t(d[3 * i]) << 16 | uint32_t(d[3 * i + 1]) << 8 | d[3 * i + 2];
    packed->Unlock();
    // A palette inside a frame belongs to the next image; one read before any frame becomes the
    // animation's palette.
    if (s.frame) {
      s.layerPalette = pal;
    } else {
      s.animPalette = pal;
      s.anim->palette(pal.get());
    }
  } else if (is("tRNS")) {
    if (n == 0) return true;
    // tRNS goes to the pending layer palette, else the animation's; it may not hold more alphas
    // than the palette has entries.
    IPalette* target = s.layerPalette ? s.layerPalette.get() : s.animPalette.get();
    if (!target) return false;
    auto packed = target->packedColors();
    const uint32_t count = packed ? packed->Size() : 0;
    if (count < n) return false;
    uint32_t* e = packed->Lock();
    // Entries past the given alphas get 255: with count 4 and n 2, entries 0 and 1 take d[0] and
    // d[1], and entries 2 and 3 become opaque.
    for (uint32_t i = 0; i < count; ++i) e[i] = (e[i] & 0x00FFFFFFu) | uint32_t(i < n ? d[i] : 255) << 24;
    packed->Unlock();
    s.trnsSeen = true;
  } else if (is("IDAT")) {
    return DecodeIdat(s, d, n);
  }
  return true;
}

// Chunk writer.
void PutBE32(std::vector<uint8_t>& o, uint32_t v) {
  const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  o.insert(o.end(), b, b + 4);
}
void PutSignedBE32(std::vector<uint8_t>& o, int32_t v) { PutBE32(o, uint32_t(v)); }
// Host-order bytes, matching LE32 on load.
void PutLE32(std::vector<uint8_t>& o, int32_t v) {
  uint8_t b[4];
  std::memcpy(b, &v, 4);
  o.insert(o.end(), b, b + 4);
}
// Writes the length, type, data, then a CRC over type and data as PNG defines; the loader skips
// the CRC without checking it.
void Chunk(std::vector<uint8_t>& o, const char* type, const std::vector<uint8_t>& data) {
  PutBE32(o, uint32_t(data.size()));
  const size_t start = o.size();
  o.insert(o.end(), type, type + 4);
  o.insert(o.end(), data.begin(), data.end());
  PutBE32(o, uint32_t(crc32(crc32(0, nullptr, 0), o.data() + start, uInt(o.size() - start))));
}

int32_t Truncate(float v) {
  // A NaN fails both comparisons, so NaN and anything outside the int32 range become 0; others
  // truncate toward zero (3.9 to 3, -3.9 to -3).
  if (!(v > -2147483649.0f && v < 2147483648.0f)) return 0;
  return int32_t(v);
}

// Layer formats whose rows this reader reads back; A8PAL8 (colour type 3 with
// 2-byte pixels) and formats without a colour type are left out of a save.
bool Writable(PixelFormat f) { return f != PXL_A8PAL8 && ColourType(f) != 255; }

// One layer image as the writer stores it: its format and size as read once,
// and its IDAT data.
struct EncodedImage {
  PixelFormat format = PXL_UNKNOWN;
  int32_t width = 0, height = 0;
  std::vector<uint8_t> idat;
};

// The IDAT data of pixels in `format`: unfiltered rows of the row format,
// deflated. False when the image is larger than a load would take, or zlib
// fails.
bool EncodeRows(const uint8_t* pixels, int32_t stride, EncodedImage& out) {
  const PixelFormat format = out.format;
  const PixelFormat rowFormat = RowFormat(format);
  const uint32_t bpp = drelpixel::BitsPerPixel(rowFormat) / 8;
  const int32_t width = out.width, height = out.height;
  // The same size limits as the loader are checked before the raw buffer is allocated.
  if (width < 0 || height < 0 || !LoadableSize(uint64_t(width), uint64_t(height), format)) return false;
  const uint64_t rowBytes = uint64_t(width) * bpp, l = rowBytes + 1;
  // The buffer starts zero-filled, so every row's filter byte is 0, the only filter InflateRows
  // accepts.
  std::vector<uint8_t> raw(size_t(l * uint64_t(height)), 0);
  // Each row is converted into tmp, which is sized by the row format's stride plus 4 spare bytes,
  // then copied after its filter byte.
  const int32_t rowStride = ImageStride(width, rowFormat);
  std::vector<uint8_t> tmp(size_t(rowStride) + 4, 0);
  for (int32_t y = 0; y < height && width > 0; ++y) {
    ConvertRow(rowFormat, tmp.data(), format, const_cast<uint8_t*>(pixels) + size_t(y) * size_t(stride), width,
               rowStride, stride, uint32_t(rowBytes));
    SwapRB(tmp.data(), uint64_t(width), bpp);
    std::memcpy(raw.data() + y * l + 1, tmp.data(), size_t(rowBytes));
  }
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, 15, 9, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  std::vector<uint8_t>& idat = out.idat;
  // deflateBound sizes the output so one Z_FINISH call can finish the stream; the vector is then
  // cut to total_out.
  idat.assign(size_t(deflateBound(&z, uLong(raw.size()))), 0);
  z.next_in = raw.data();
  z.avail_in = uInt(raw.size());
  z.next_out = idat.data();
  z.avail_out = uInt(idat.size());
  const int r = deflate(&z, Z_FINISH);
  idat.resize(z.total_out);
  deflateEnd(&z);
  return r == Z_STREAM_END;
}

// An uncompressed image: its own rows. False when it does not hold them.
bool EncodeImage(IImage* image, EncodedImage& out) {
  out.width = image->width();
  out.height = image->height();
  const int32_t stride = image->stride();
  if (out.width < 0 || out.height < 0 || !LoadableSize(uint64_t(out.width), uint64_t(out.height), out.format))
    return false;
  InterfacePtr<drel::IByteSeq> bytes = image->imgData();
  uint8_t* pixels = bytes ? bytes->Lock() : nullptr;
  // The rows must fit the store at the image's stride; an empty image may lack pixels but must
  // still have a store.
  const bool fits = (pixels || out.width == 0 || out.height == 0) && bytes &&
                    drelpixel::RowsFit(out.format, out.width, out.height, stride, bytes->Size());
  const bool ok = fits && EncodeRows(pixels, stride, out);
  if (bytes) bytes->Unlock();
  return ok;
}

// The index that stands for a transparent pixel of a palettised run-length
// image: the first entry of its palette with alpha 0 (of the animation's
// palette, which lent it its classes, when it has none of its own); 0 when
// there is none.
uint8_t TransparentIndex(ICompressedImage* image, IPalette* animPalette) {
  InterfacePtr<IPalette> pal = image->palette();
  // A run-length image without a palette uses the animation's palette.
  if (!pal) pal = animPalette;
  InterfacePtr<drel::IUInt32Seq> packed = pal ? pal->packedColors() : nullptr;
  // At most 256 entries are searched, since an index is one byte.
  const uint32_t n = packed ? std::min<uint32_t>(packed->Size(), 256) : 0;
  for (uint32_t i = 0; i < n; ++i)
    if ((packed->GetItem(int32_t(i)) >> 24) == 0) return uint8_t(i);
  return 0;
}

// A run-length image: its runs decoded into the pixels they were made from,
// transparent runs as fully transparent pixels (0 for 32-bit pixels, the
// transparent index for palettised ones: the colour bits the encoder dropped
// do not come back). False for a stream that cannot be decoded.
bool EncodeCompressed(ICompressedImage* image, IPalette* animPalette, EncodedImage& out) {
  // Only DRLE streams in A8R8G8B8, APAL8 or PAL8 are decoded; anything else is left out of the
  // save.
  if (image->compression() != COMPRESS_DRLE) return false;
  const PixelFormat format = out.format;
  if (format != PXL_A8R8G8B8 && format != PXL_APAL8 && format != PXL_PAL8) return false;
  out.width = image->width();
  out.height = image->height();
  const int32_t width = out.width, height = out.height;
  if (width < 0 || height < 0 || !LoadableSize(uint64_t(width), uint64_t(height), format)) return false;
  // Transparent runs are filled with the transparent index for APAL8 and with 0 for PAL8 and
  // 32-bit pixels.
  const uint8_t clear = format == PXL_APAL8 ? TransparentIndex(image, animPalette) : 0;
  const uint32_t v = format == PXL_A8R8G8B8 ? 4 : 1;
  const int32_t stride = ImageStride(width, format);
  std::vector<uint8_t> pixels(size_t(stride) * size_t(height), 0);
  InterfacePtr<drel::IByteSeq> bytes = image->imgData();
  const uint32_t size = bytes ? bytes->Size() : 0;
  const uint8_t* s = bytes ? bytes->Lock() : nullptr;
  // The whole stream is validated first; the decoding loop below has no bounds checks of its own.
  bool ok = (s || size == 0) && CheckRle(format, s, size, width, height);
  for (int32_t y = 0; ok && y < height; ++y) {
    uint8_t* row = pixels.data() + size_t(y) * size_t(stride);
    for (int32_t x = 0; x < width;) {
      const uint8_t c = *s++;
      // The low six bits are the run length minus one, so c = 0x05 gives a run of 6 pixels; the
      // top two bits pick the run kind.
      const int32_t n = (c & 0x3F) + 1;
      uint8_t* p = row + size_t(x) * v;
      switch (c & 0xC0) {
        // A transparent run writes n × v bytes; a repeat run copies one v-byte pixel n times and
        // consumes v bytes; a literal run consumes n pixels.
        case RLE_TRANSPARENT: std::memset(p, clear, size_t(n) * v); break;
        case RLE_REPEAT:
          for (int32_t i = 0; i < n; ++i) std::memcpy(p + size_t(i) * v, s, v);
          s += v;
          break;
        default:
          std::memcpy(p, s, size_t(n) * v);
          s += size_t(n) * v;
      }
      x += n;
    }
  }
  if (bytes) bytes->Unlock();
  // The decoded pixels are then encoded like an uncompressed image's.
  return ok && EncodeRows(pixels.data(), stride, out);
}

// A position as the file keeps it; a missing position is (0, 0).
void PutPos(std::vector<uint8_t>& d, const Point* p, void (*put)(std::vector<uint8_t>&, int32_t)) {
  put(d, p ? Truncate(p->x) : 0);
  put(d, p ? Truncate(p->y) : 0);
}

}  // namespace

InterfacePtr<CImageAnim> DecodeMng(IGraphicsSystem* system, const uint8_t* data, uint64_t size, const char* locator) {
  // The animation is made before the signature is checked, so a bad start still returns null.
  if (!system || !data) return {};
  ReaderState s;
  s.system = system;
  s.anim = NewAnnouncedAnim(locator);
  if (!s.anim) return {};
  s.anim->frames(drel::DrelObject<CImageFrameSeq>::Create().get());
  if (size < 8 || std::memcmp(data, kSignature, 8) != 0) return {};
  uint64_t at = 8;
  // Chunks are read while a full 8-byte header remains; fewer trailing bytes are ignored.
  while (size - at >= 8) {
    const uint32_t length = BE32(data + at);
    char type[4];
    std::memcpy(type, data + at + 4, 4);
    at += 8;
    // The data plus its 4 CRC bytes must lie inside the file; the 64-bit sum cannot overflow.
    if (uint64_t(length) + 4 > size - at) return {};
    if (!HandleChunk(s, type, data + at, length)) return {};
    at += uint64_t(length) + 4;
  }
  return s.anim;
}

bool CMngHandler::Init() {
  system_ = drel::CreateInstance<IGraphicsSystem>("drelgraphics.GraphicsSystem");
  streams_ = drel::CreateInstance<drelres::IStreamManager>("drelres.StreamManager");
  resources_ = drel::CreateInstance<drelres::IResourceManager>("drelres.ResourceManager");
  return system_ && streams_ && resources_;
}

InterfacePtr<IResource> CMngHandler::Load(const char* locator) {
  if (!locator) return {};
  InterfacePtr<drelres::IStream> stream = streams_->OpenStream(locator, drelres::OPEN_READ);
  StreamBytes bytes;
  // The whole file is read into memory, up to UINT32_MAX bytes, before decoding.
  if (!stream || !bytes.ReadRest(streams_.get(), stream.get(), UINT32_MAX)) return {};
  InterfacePtr<CImageAnim> anim = DecodeMng(system_.get(), bytes.data(), bytes.size(), locator);
  if (!anim) return {};
  if (resources_->verboseOutput()) std::printf("Mng file %s loaded %d bytes\n", locator, anim->size());
  return InterfacePtr<IResource>(static_cast<IImageAnim*>(anim.get()));
}

bool CMngHandler::Save(IResource* resource, const char* locator) {
  auto anim = drel::Query<IImageAnim>(resource);
  if (!anim || !locator) return false;
  // The file is made whole in memory before the locator is opened, so that a
  // save that fails leaves the file on disk as it was.
  std::vector<uint8_t> o(kSignature, kSignature + 8), d;
  d.clear();
  // Seven big-endian words; the third, 100, is read back as the frame rate.
  for (uint32_t v : {0u, 0u, 100u, 0u, 0u, 0u, 0u}) PutBE32(d, v);
  Chunk(o, "MHDR", d);
  Chunk(o, "BACK", {0, 0, 0, 0, 0, 0, 0xBB});
  InterfacePtr<IPalette> pal = anim->palette();
  if (pal) {
    auto packed = pal->packedColors();
    const uint32_t n = packed ? packed->Size() : 0;
    // The palette is always written as 256 entries, padded with zeros; tRNS is written only when
    // some alpha is non-zero.
    std::vector<uint8_t> plte(768, 0), trns(256, 0);
    bool alpha = false;
    for (uint32_t i = 0; i < 256 && i < n; ++i) {
      const uint32_t e = packed->GetItem(int32_t(i));
      plte[3 * i] = uint8_t(e >> 16), plte[3 * i + 1] = uint8_t(e >> 8), plte[3 * i + 2] = uint8_t(e);
      trns[i] = uint8_t(e >> 24);
      alpha |= trns[i] != 0;
    }
    Chunk(o, "PLTE", plte);
    if (alpha) Chunk(o, "tRNS", trns);
  }
  uint32_t defiId = 0;
  auto frames = anim->frames();
  const uint32_t nf = frames ? frames->Size() : 0;
  for (uint32_t f = 0; f < nf; ++f) {
    auto frame = frames->GetItem(int32_t(f));
    if (!frame) continue;
    // The first frame's first FRAM carries data; every frame writes two FRAMs, which the loader
    // reads as one frame.
    if (f == 0) {
      d = {3, 0, 2, 0, 0, 0};
      PutBE32(d, 20);
      Chunk(o, "FRAM", d);
      Chunk(o, "FRAM", {});
    } else {
      Chunk(o, "FRAM", {});
      Chunk(o, "FRAM", {});
    }
    d.clear();
    PutPos(d, frame->pos(), PutLE32);
    // liNK is written only for a non-zero position.
    if (d != std::vector<uint8_t>(8, 0)) Chunk(o, "liNK", d);
    auto layers = frame->layers();
    const uint32_t nl = layers ? layers->Size() : 0;
    for (uint32_t l = 0; l < nl; ++l) {
      auto layer = layers->GetItem(int32_t(l));
      InterfacePtr<IImageBase> held = layer ? layer->image() : nullptr;
      // A run-length layer (an animation saved as "rle" before, which
      // compressed it) is written with its pixels decoded.
      auto image = drel::Query<IImage>(held);
      auto packed = image ? nullptr : drel::Query<ICompressedImage>(held);
      if (!image && !packed) continue;
      EncodedImage enc;
      enc.format = image ? image->pixelFmt() : packed->pixelFmt();
      if (!Writable(enc.format)) continue;
      if (image ? !EncodeImage(image.get(), enc) : !EncodeCompressed(packed.get(), pal.get(), enc)) {
        // A failing uncompressed image aborts the save and leaves the file untouched.
        if (image) return false;
        continue;  // a stream that does not decode is left out, as unreadable formats are
      }
      d.clear();
      // DEFI: a two-byte big-endian id, then bytes 0 and 1, then the signed position; the loader
      // reads only the position.
      d.push_back(uint8_t(defiId >> 8)), d.push_back(uint8_t(defiId)), d.push_back(0), d.push_back(1);
      ++defiId;
      PutPos(d, layer->pos(), PutSignedBE32);
      Chunk(o, "DEFI", d);
      // Read once: a script's layer hands out a new string on every read.
      const char* name = layer->name();
      if (name && *name) {
        // The keyword and its NUL come first, since the loader takes the name from after the first
        // NUL.
        d.assign({'L', 'A', 'Y', 'E', 'R', 0});
        d.insert(d.end(), name, name + std::strlen(name));
        Chunk(o, "tEXt", d);
      }
      d.clear();
      PutBE32(d, uint32_t(enc.width));
      PutBE32(d, uint32_t(enc.height));
      // Depth 8 and zero compression, filter and interlace, as the loader requires.
      d.insert(d.end(), {8, uint8_t(ColourType(enc.format)), 0, 0, 0});
      Chunk(o, "IHDR", d);
      // sBIT lets the loader restore the 16-bit formats from 24- or 32-bit rows.
      if (enc.format == PXL_R5G6B5) Chunk(o, "sBIT", {5, 6, 5});
      if (enc.format == PXL_X1R5G5B5) Chunk(o, "sBIT", {5, 5, 5});
      if (enc.format == PXL_A1R5G5B5) Chunk(o, "sBIT", {5, 5, 5, 1});
      Chunk(o, "IDAT", enc.idat);
      // An IEND is written after each layer; the loader ignores it.
      Chunk(o, "IEND", {});
    }
  }
  Chunk(o, "MEND", {});
  // Only now is the locator opened, through SaveFile.
  return SaveFile(streams_.get(), locator, o);
}

void CMngHandler::SetLoadConversion(PixelFormat from, PixelFormat to) {
  auto& m = Conversions();
  auto it = m.find(from);
  // Mapping a format to itself removes an existing entry; with no entry present it is stored as an
  // identity mapping, which makes DecodeIdat copy each such image into a new image of the same
  // format.
  if (to == from && it != m.end())
    m.erase(it);
  else
    m[from] = to;
}

PixelFormat CMngHandler::GetLoadConversion(PixelFormat from) {
  auto it = Conversions().find(from);
  // A format with no conversion maps to itself.
  return it == Conversions().end() ? from : it->second;
}

void CMngHandler::ClearLoadConversion(PixelFormat from) { Conversions().erase(from); }
void CMngHandler::ClearAllLoadConversions() { Conversions().clear(); }

}  // namespace drelgraphics
