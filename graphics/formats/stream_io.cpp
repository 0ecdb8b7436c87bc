// Stream helpers and the shared handler state.
#include <cstring>

#include "drelpixel/pixel.h"
#include "formats/handlers.h"

namespace drelgraphics {

bool ReadExact(drelres::IStream* stream, void* dst, uint32_t n) {
  if (!stream) return false;
  if (n == 0) return true;
  LentBytes buf(static_cast<uint8_t*>(dst), 0, n);
  return buf.get() && stream->Read(buf.get(), n) && buf.get()->Size() == n;
}

bool WriteAll(drelres::IStream* stream, const void* src, uint32_t n) {
  if (!stream) return false;
  if (n == 0) return true;
  LentBytes buf(static_cast<uint8_t*>(const_cast<void*>(src)), n, n);
  return buf.get() && stream->Write(buf.get());
}

bool ReadRest(drelres::IStream* stream, std::vector<uint8_t>& out, uint64_t limit) {
  out.clear();
  if (!stream) return false;
  const uint64_t size = stream->size();
  const uint64_t pos = stream->pos();
  if (pos > size || size - pos > limit || size - pos > UINT32_MAX) return false;
  try {
    out.resize(size_t(size - pos));
  } catch (...) {
    return false;
  }
  return ReadExact(stream, out.data(), uint32_t(out.size()));
}

bool LoadableSize(uint64_t width, uint64_t height, PixelFormat format) {
  if (width > kMaxLoadedImageSide || height > kMaxLoadedImageSide) return false;
  const uint64_t stride = (width * (drelpixel::BitsPerPixel(format) / 8) + 3) & ~uint64_t(3);
  return stride * height <= kMaxLoadedImageBytes;
}

bool CHandlerBase::Init() {
  system_ = drel::CreateInstance<IGraphicsSystem>("drelgraphics.GraphicsSystem");
  streams_ = drel::CreateInstance<drelres::IStreamManager>("drelres.StreamManager");
  return system_ && streams_;
}

}  // namespace drelgraphics
