// Byte stores and uncompressed images.
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>

#include "drel/failures.h"
#include "drelpixel/pixel.h"
#include "objects.h"

namespace drelgraphics {

namespace {
// Channel * 255 truncated toward zero, low 8 bits; NaN and values outside the
// int32 range give 0.
uint32_t PackChannel(float v) {
  // Examples: 0.5 gives 127.5, truncated to 127; 1.0 gives 255; -0.1 gives -25, whose low 8 bits
  // are 231; 2.0 gives 510, whose low 8 bits are 254.
  const double d = static_cast<double>(v) * 255.0;
  // Written as a negated range test so that NaN, for which both comparisons are false, also gives
  // 0.
  if (!(d > -2147483649.0 && d < 2147483648.0)) return 0;
  return static_cast<uint32_t>(static_cast<int32_t>(d)) & 0xFFu;
}
}  // namespace

// Packs alpha, red, green and blue from high byte to low, the A8R8G8B8 layout.
uint32_t PackColor(const Color& c) {
  return (PackChannel(c.a) << 24) | (PackChannel(c.r) << 16) | (PackChannel(c.g) << 8) | PackChannel(c.b);
}

// Each byte is divided by 255, so it inverts PackColor only for channels already in 0 to 1.
Color UnpackColor(uint32_t v) {
  const float k = 1.0f / 255.0f;
  return Color{float((v >> 16) & 0xFF) * k, float((v >> 8) & 0xFF) * k, float(v & 0xFF) * k,
               float((v >> 24) & 0xFF) * k};
}

namespace {
// Set by the exit hooks: the resource manager has been released (or is
// about to be), and resources freed from then on, while the interpreter
// finalises, must not make a new one.
std::atomic<bool> g_exiting{false};
void OnExit(void*) { g_exiting = true; }
}  // namespace

void AnnounceResource(IResource* resource, drelres::ResourceNotification code) {
  // A function-local static, so the exit hook is registered once, by the first announcement.
  static const bool hooked = (DrelAtExit(&OnExit, nullptr), true);
  (void)hooked;
  if (g_exiting) return;
  auto manager = drel::CreateInstance<drelres::IResourceManager>("drelres.ResourceManager");
  if (!manager) return;
  // Notifications other than RES_FREED go straight to the manager.
  if (code != drelres::RES_FREED) {
    manager->Notify(resource, code);
    return;
  }
  // Sent from a final Release, where nobody receives a failure: a quit
  // request a sink raised is reported, as one raised in __del__ is.
  drel::FailureCollector failures;
  failures.Run([&] { manager->Notify(resource, code); });
  failures.ReportAll();
}

// ---- CMemoryByteSeq ----

bool CMemoryByteSeq::Init(uint32_t n) {
  // assign may throw when memory runs out; that becomes a false result. New bytes are zero.
  try {
    bytes_.assign(n, 0);
  } catch (...) {
    return false;
  }
  return true;
}

// Out-of-range indexes, negative ones included, read as 0 rather than failing.
uint8_t CMemoryByteSeq::GetItem(int32_t i) {
  return (i >= 0 && uint32_t(i) < bytes_.size()) ? bytes_[i] : 0;
}

// Out-of-range indexes fail without a change; a stored byte is followed by Touch.
bool CMemoryByteSeq::SetItem(int32_t i, uint8_t b) {
  if (i < 0 || uint32_t(i) >= bytes_.size()) return false;
  bytes_[i] = b;
  Touch();
  return true;
}

// Copies the half-open range [b, e) into a new store that shares no memory with this one. Example:
// b = 2 and e = 5 copy three bytes, and b == e gives an empty store.
InterfacePtr<drel::IByteSeq> CMemoryByteSeq::Slice(int32_t b, int32_t e) {
  if (b < 0 || b > e || uint32_t(e) > bytes_.size()) return {};
  InterfacePtr<CMemoryByteSeq> copy = drel::DrelObject<CMemoryByteSeq>::Create();
  if (!copy || !copy->Init(uint32_t(e - b))) return {};
  if (e > b) std::memcpy(copy->bytes_.data(), bytes_.data() + b, size_t(e - b));
  return copy;
}

// The other sequence must hold exactly e - b bytes. memmove is used because the source may overlap
// this store.
bool CMemoryByteSeq::ReplaceRange(uint32_t b, uint32_t e, drel::IByteSeq* other) {
  if (!other || b > e || e > bytes_.size() || other->Size() != e - b) return false;
  uint8_t* src = other->Lock();
  if (!src) return false;
  if (e > b) std::memmove(bytes_.data() + b, src, e - b);
  other->Unlock();
  Touch();
  return true;
}

// ---- CImage ----

int32_t ImageStride(int32_t width, PixelFormat format) {
  // Row bytes rounded up to a multiple of 4. Example: width 5 at 24 bits gives 15, rounded to 16.
  // It returns 0 for width 0 or less, or for a stride over INT32_MAX.
  if (width <= 0) return 0;
  const int64_t row = int64_t(width) * (drelpixel::BitsPerPixel(format) / 8);
  const int64_t stride = (row + 3) & ~int64_t(3);
  return stride > INT32_MAX ? 0 : int32_t(stride);
}

bool CImage::Init(int32_t width, int32_t height, PixelFormat format) {
  // Negative sizes and stores past the 32-bit range are refused.
  if (width < 0 || height < 0) return false;
  const int32_t stride = ImageStride(width, format);
  // A zero stride for a positive width of a format with bits per pixel means the stride
  // overflowed.
  if (width > 0 && drelpixel::BitsPerPixel(format) != 0 && stride == 0) return false;
  const uint64_t bytes = uint64_t(stride) * uint64_t(height);
  // Width or height 0 gives an empty store, and totals over INT32_MAX are refused.
  if (bytes > INT32_MAX) return false;
  InterfacePtr<CMemoryByteSeq> store = drel::DrelObject<CMemoryByteSeq>::Create();
  if (!store || !store->Init(uint32_t(bytes))) return false;
  // The fields change only after the store exists, so a failed Init leaves the image as it was.
  format_ = format;
  width_ = width;
  height_ = height;
  stride_ = stride;
  pixels_ = std::move(store);
  return true;
}

int32_t CImage::size() {
  // 64 bytes for the object plus the palette's and pixel store's sizes, clamped to INT32_MAX.
  int64_t n = 64;
  if (palette_) n += palette_->size();
  if (pixels_) n += pixels_->Size();
  return n > INT32_MAX ? INT32_MAX : int32_t(n);
}

InterfacePtr<IResource> CImage::Clone(CloneType type) {
  // Only CLONE_STATE is handled, and it returns this image itself, not a copy.
  if (type != drelres::CLONE_STATE) return {};
  return InterfacePtr<IResource>(this);
}

void CImage::Fill(const Color* color, const Rect* rect) {
  if (!color) return;
  drelpixel::CImageSurface surface(this);
  drelpixel::FillRect(surface, PackColor(*color), rect);
}

void CImage::Copy(IImage* src, const Rect* dstRect, const Rect* srcRect) {
  if (!src) return;
  drelpixel::CImageSurface dst(this);
  drelpixel::CImageSurface from(src);
  drelpixel::Blit(dst, from, drelpixel::BLIT_COPY, 1.0f, dstRect, srcRect, false, false);
}

void CImage::Composite(IImageBase* src, float alpha, const Rect* dstRect, const Rect* srcRect) {
  if (!src) return;
  // Null rectangles stand for the whole destination and the whole source.
  Rect dst = dstRect ? *dstRect : Rect{0, 0, width_, height_};
  Rect from = srcRect ? *srcRect : Rect{0, 0, src->width(), src->height()};
  if (auto rle = drel::Query<ICompressedImage>(src)) {
    drelpixel::CImageSurface surface(this);
    drelpixel::BlitRle(surface, rle.get(), alpha, &dst, &from, true);
    return;
  }
  auto image = drel::Query<IImage>(src);
  if (!image) return;
  // A negative destination width or height is turned into mirroring along that axis, and the size
  // is made positive for Blit.
  const bool mirrorX = dst.width < 0;
  const bool mirrorY = dst.height < 0;
  // INT32_MIN has no absolute value: such a rectangle draws nothing.
  if (dst.width == INT32_MIN || dst.height == INT32_MIN) return;
  if (mirrorX) dst.width = -dst.width;
  if (mirrorY) dst.height = -dst.height;
  drelpixel::CImageSurface surface(this);
  drelpixel::CImageSurface source(image.get());
  drelpixel::Blit(surface, source, drelpixel::BLIT_COMPOSITE, alpha, &dst, &from, mirrorX, mirrorY);
}

void CImage::DrawLine(const ScreenPoint* from, const ScreenPoint* to, const Color* color) {
  if (!from || !to || !color) return;
  // The alpha byte is cleared, so only the colour's red, green and blue reach DrawLines.
  const uint32_t packed = PackColor(*color) & 0x00FFFFFFu;
  const ScreenPoint points[2] = {*from, *to};
  drelpixel::CImageSurface surface(this);
  drelpixel::DrawLines(surface, points, 2, GEOMTYPE_LINE_LIST, packed);
}

// Makes a PXL_A8 image of the same size and copies the whole image into it with BLIT_COPY. The
// block ends both surfaces before the mask is returned.
InterfacePtr<IImage> CImage::GenerateAlphaMask() {
  InterfacePtr<CImage> mask = drel::DrelObject<CImage>::Create();
  if (!mask || !mask->Init(width_, height_, PXL_A8)) return {};
  {
    drelpixel::CImageSurface dst(mask.get());
    drelpixel::CImageSurface src(this);
    drelpixel::Blit(dst, src, drelpixel::BLIT_COPY, 1.0f, nullptr, nullptr, false, false);
  }
  return mask;
}

InterfacePtr<ICompressedImage> CImage::Compress(CompressionType type) {
  InterfacePtr<CCompressedImage> c = drel::DrelObject<CCompressedImage>::Create();
  // A failed compression returns null.
  if (!c || !c->CompressFrom(this, type)) return {};
  return c;
}

}  // namespace drelgraphics
