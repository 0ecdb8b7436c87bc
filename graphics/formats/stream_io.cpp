// Stream helpers and the shared handler state.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "drelpixel/pixel.h"
#include "formats/handlers.h"

namespace drelgraphics {

// Wraps dst as a byte sequence of length 0 with room for n, so success needs the stream's Read to
// succeed and leave exactly n bytes in it; a short read fails. A null stream fails, and n of 0
// succeeds without touching the stream.
bool ReadExact(drelres::IStream* stream, void* dst, uint32_t n) {
  if (!stream) return false;
  if (n == 0) return true;
  LentBytes buf(static_cast<uint8_t*>(dst), 0, n);
  return buf.get() && stream->Read(buf.get(), n) && buf.get()->Size() == n;
}

// Wraps src as a full sequence of n bytes and hands it to one Write call. A null stream fails, and
// n of 0 succeeds without writing.
bool WriteAll(drelres::IStream* stream, const void* src, uint32_t n) {
  if (!stream) return false;
  if (n == 0) return true;
  LentBytes buf(static_cast<uint8_t*>(const_cast<void*>(src)), n, n);
  return buf.get() && stream->Write(buf.get());
}

// Opens the locator for writing and writes the bytes in parts. FinishWriting receives whether
// every part was written, so it also runs after a failed write.
bool SaveFile(drelres::IStreamManager* streams, const char* locator, const std::vector<uint8_t>& bytes) {
  if (!streams || !locator) return false;
  InterfacePtr<drelres::IStream> stream = streams->OpenStream(locator, drelres::OPEN_WRITE);
  if (!stream) return false;
  // One Write for any file below 1 GiB, the largest in parts of that size.
  constexpr size_t kPart = size_t(1) << 30;
  bool written = true;
  // The loop stops after the first failed part, and an empty vector writes nothing and reports
  // success. Example: 2.5 GiB is written as 1, 1 and 0.5 GiB, each small enough for WriteAll's
  // uint32_t count.
  for (size_t at = 0; written && at < bytes.size(); at += kPart)
    written = WriteAll(stream.get(), bytes.data() + at, uint32_t(std::min(kPart, bytes.size() - at)));
  return drelres::FinishWriting(stream.get(), written);
}

StreamBytes::~StreamBytes() { std::free(data_); }

// Reads everything from the stream's position to its end. A second call on an object that already
// holds data fails, so each object is filled at most once.
bool StreamBytes::ReadRest(drelres::IStreamManager* streams, drelres::IStream* stream, uint64_t limit) {
  if (!stream || data_) return false;
  uint64_t size = 0, pos = 0;
  {
    // Stream sounds may read a stream of the stream cache meanwhile: each
    // call is made in the stream's turn, and they leave it where it stood.
    drelres::StreamTurnHold turn(streams, stream);
    if (!turn) return false;
    size = stream->size();
    pos = stream->pos();
  }
  // Refuses a position past the end, and more than limit or 2^32-1 remaining bytes, which could
  // not be passed to ReadExact as one count.
  if (pos > size || size - pos > limit || size - pos > UINT32_MAX) return false;
  const uint64_t total = size - pos;
  constexpr uint64_t kFirstPart = 1u << 20;
  uint64_t have = 0;
  while (have < total) {
    // The first part is 1 MiB, and each later part is three times what is held, so the buffer
    // grows fourfold per step. Example: 10 MiB remaining is read as 1, 3 and then 6 MiB (capped
    // from 12 by what is left).
    const uint64_t part = std::min(total - have, std::max(kFirstPart, have * 3));
    uint8_t* grown = static_cast<uint8_t*>(std::realloc(data_, size_t(have + part)));
    if (!grown) return false;
    data_ = grown;
    // The turn is held for each read only, not across the realloc.
    drelres::StreamTurnHold turn(streams, stream);
    if (!turn || !ReadExact(stream, data_ + have, uint32_t(part))) return false;
    have += part;
  }
  // size_ is set only when every part was read. After a failure data_ may still hold a partial
  // buffer, which the destructor frees.
  size_ = size_t(total);
  return true;
}

// Rejects any side over kMaxLoadedImageSide, then rounds each row up to a multiple of 4 bytes, as
// ImageStride does. Example: width 3 at 24 bits gives 9 bytes per row, rounded to 12.
bool LoadableSize(uint64_t width, uint64_t height, PixelFormat format) {
  if (width > kMaxLoadedImageSide || height > kMaxLoadedImageSide) return false;
  const uint64_t stride = (width * (drelpixel::BitsPerPixel(format) / 8) + 3) & ~uint64_t(3);
  return stride * height <= kMaxLoadedImageBytes;
}

// Init succeeds only if both components could be created.
bool CHandlerBase::Init() {
  system_ = drel::CreateInstance<IGraphicsSystem>("drelgraphics.GraphicsSystem");
  streams_ = drel::CreateInstance<drelres::IStreamManager>("drelres.StreamManager");
  return system_ && streams_;
}

}  // namespace drelgraphics
