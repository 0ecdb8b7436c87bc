// Fonts: the glyph scan of a font image and the measuring of text.
#include <cstring>

#include "drel/core.h"
#include "drel/numeric.h"
#include "fontimpl.h"

namespace drelfont {

using drelgraphics::PXL_A8R8G8B8;

namespace {

// The pixel bytes of an image, locked for the scope.
class LockedBytes {
 public:
  explicit LockedBytes(IImage* image) : bytes_(image->imgData()) {
    if (bytes_) {
      data_ = bytes_->Lock();
      size_ = bytes_->Size();
    }
  }
  ~LockedBytes() {
    if (bytes_) bytes_->Unlock();
  }
  LockedBytes(const LockedBytes&) = delete;
  LockedBytes& operator=(const LockedBytes&) = delete;
  const uint8_t* data() const { return data_; }
  uint64_t size() const { return data_ ? size_ : 0; }

 private:
  InterfacePtr<drel::IByteSeq> bytes_;
  const uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
};

}  // namespace

bool RowsFit(int32_t width, int32_t height, int64_t stride, uint64_t bytes) {
  if (width <= 0 || height <= 0) return true;
  const int64_t row = int64_t(width) * 4;
  return stride >= row && uint64_t(stride) * uint64_t(height - 1) + uint64_t(row) <= bytes;
}

CFont::CFont()
    : graphicsSystem_(drel::CreateInstance<drelgraphics::IGraphicsSystem>("drelgraphics.GraphicsSystem")) {}

CFont::~CFont() = default;

bool CFont::InitFromImage(IImage* image, const char* name, const AsciiData* asciiData) {
  if (!image || !asciiData) return false;
  InterfacePtr<IImage> keep(image);
  if (!ScanGlyphs(image, asciiData)) {
    glyphs_.clear();
    return false;
  }
  image_ = image;
  id_ = name ? name : "";
  asciiData_ = *asciiData;
  return true;
}

// A glyph is a run of columns holding an opaque pixel (alpha not 0), closed
// by an empty column; a run touching the right edge is not a glyph. While
// scanning, a glyph's height holds the row of its lowest opaque pixel.
bool CFont::ScanGlyphs(IImage* image, const AsciiData* ad) {
  if (image->pixelFmt() != PXL_A8R8G8B8) return false;
  const int32_t w = image->width();
  const int32_t h = image->height();
  if (w < 0 || h < 0) return false;
  LockedBytes pixels(image);
  const int64_t stride = image->stride();
  if (!RowsFit(w, h, stride, pixels.size())) return false;

  // The lowest opaque row of every column, -1 for an empty column.
  std::vector<int32_t> lowest(size_t(w), -1);
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* p = pixels.data() + stride * y;
    for (int32_t x = 0; x < w; ++x)
      if (p[4 * x + 3] != 0) lowest[size_t(x)] = y;
  }

  glyphs_.clear();
  bool open = false;
  Rect work{0, 0, 0, 0};
  for (int32_t c = 0; c < w; ++c) {
    const int32_t low = lowest[size_t(c)];
    if (low >= 0) {
      if (!open) {
        open = true;
        work.x = c;
      }
      if (low > work.height) work.height = low;
    } else if (open) {
      glyphs_.push_back(Rect{work.x, 0, c - work.x, work.height});
      work = Rect{0, 0, 0, 0};
      open = false;
    }
  }

  const int32_t count = int32_t(ad->maxChar) - int32_t(ad->minChar);
  if (count < 0 || size_t(count) != glyphs_.size()) return false;

  // A baseline character without a glyph leaves the font without baseline.
  const int32_t b = int32_t(ad->baselineChar) - int32_t(ad->minChar);
  if (b >= 0 && b < count) {
    const Rect& g = glyphs_[size_t(b)];
    baselineY_ = g.y + g.height - 1;
  } else {
    baselineY_ = -1;
  }
  for (Rect& g : glyphs_) {
    g.y = 0;
    g.height = h;
  }
  return true;
}

void CFont::Measure(std::string_view text, int32_t& width, int32_t& height) const {
  width = 0;
  height = 0;
  for (char ch : text) {
    const Rect* r = Glyph(uint8_t(ch));
    if (!r) continue;
    width = drel::SaturatingAdd(width, r->width);
    if (r->height > height) height = r->height;
  }
}

const Rect* CFont::GetStringRect(const char* text) {
  if (!image_) return nullptr;
  stringRect_ = Rect{0, 0, 0, 0};
  Measure(text ? std::string_view(text) : std::string_view(), stringRect_.width, stringRect_.height);
  return &stringRect_;
}

}  // namespace drelfont
