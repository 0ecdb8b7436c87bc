// The print device and the print render target.
#include "display/print.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "display/frame.h"
#include "drel/failures.h"
#include "drelpixel/pixel.h"

namespace drelgraphics {

namespace {

PrintBackendFactory g_factory;
std::unique_ptr<drelprint::Printer> g_printer;
drelprint::PrintResult g_lastResult = drelprint::PrintResult::kNothingToPrint;

drelprint::Printer& ThePrinter() {
  if (!g_printer)
    g_printer = std::make_unique<drelprint::Printer>(g_factory ? g_factory() : drelprint::CreateBackend(nullptr));
  return *g_printer;
}

bool FitsInt32(int64_t v) {
  return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

}  // namespace

void SetPrintBackendFactory(PrintBackendFactory factory) {
  g_factory = std::move(factory);
  g_printer.reset();
}

drelprint::PrintResult LastPrintResult() { return g_lastResult; }

// ---- CPrintRenderTarget ----

CPrintRenderTarget::CPrintRenderTarget()
    : graphicsSystem_(drel::CreateInstance<IGraphicsSystem>("drelgraphics.GraphicsSystem")) {}

uint32_t CPrintRenderTarget::width() { return page_ ? uint32_t(std::max(page_->width(), 0)) : 0; }
uint32_t CPrintRenderTarget::height() { return page_ ? uint32_t(std::max(page_->height(), 0)) : 0; }

void CPrintRenderTarget::viewport(const Rect* rect) {
  if (!rect) {
    viewportSet_ = false;
    return;
  }
  pageRect_ = *rect;
  viewportSet_ = true;
  GrowPage(pageRect_);
}

InterfacePtr<IImage> CPrintRenderTarget::NewPage(int32_t width, int32_t height) {
  InterfacePtr<IImage> page = graphicsSystem_->CreateImage(width, height, PXL_R8G8B8);
  if (!page) return {};
  drelpixel::CImageSurface surface(page.get());
  drelpixel::FillRect(surface, PackColor(clearColor_), nullptr);
  return page;
}

void CPrintRenderTarget::GrowPage(Rect r) {
  if (!graphicsSystem_ || r.width <= 0 || r.height <= 0) return;
  // A new page is announced to the resource manager's listeners, which may
  // draw into this target or print its page meanwhile: when they changed
  // the page, the growth starts again from the page as it is then.
  const InterfacePtr<IImage> old = page_;
  const Rect oldRect = pageRect_;
  const auto changed = [&] {
    return page_ != old || pageRect_.x != oldRect.x || pageRect_.y != oldRect.y ||
           pageRect_.width != oldRect.width || pageRect_.height != oldRect.height;
  };
  if (!page_) {
    // The first page keeps to the same cap as every growth.
    if (r.width > kMaxPageSize || r.height > kMaxPageSize) return;
    if (InterfacePtr<IImage> page = NewPage(r.width, r.height)) {
      if (changed()) return GrowPage(r);
      page_ = std::move(page);
      pageRect_ = r;
    }
    return;
  }
  const int64_t x0 = std::min(pageRect_.x, r.x), y0 = std::min(pageRect_.y, r.y);
  const int64_t x1 = std::max(int64_t(pageRect_.x) + pageRect_.width, int64_t(r.x) + r.width);
  const int64_t y1 = std::max(int64_t(pageRect_.y) + pageRect_.height, int64_t(r.y) + r.height);
  const int64_t w = x1 - x0, h = y1 - y0;
  if (w > kMaxPageSize || h > kMaxPageSize) return;
  if (x0 == pageRect_.x && y0 == pageRect_.y && w == pageRect_.width && h == pageRect_.height) return;
  InterfacePtr<IImage> page = NewPage(int32_t(w), int32_t(h));
  if (!page) return;
  if (changed()) return GrowPage(r);
  {
    drelpixel::CImageSurface to(page.get());
    drelpixel::CImageSurface from(page_.get());
    const Rect at{int32_t(pageRect_.x - x0), int32_t(pageRect_.y - y0), from.width, from.height};
    drelpixel::Blit(to, from, drelpixel::BLIT_COPY, 1.0f, &at, nullptr, false, false);
  }
  page_ = std::move(page);
  pageRect_ = Rect{int32_t(x0), int32_t(y0), int32_t(w), int32_t(h)};
}

CPrintRenderTarget::Drawing::Drawing(CPrintRenderTarget& target) : target_(target) {
  target_.drawing_.push_back(std::this_thread::get_id());
}

CPrintRenderTarget::Drawing::~Drawing() {
  auto& d = target_.drawing_;
  d.erase(std::find(d.begin(), d.end(), std::this_thread::get_id()));
}

void CPrintRenderTarget::RefuseInsideDraw(const char* what) const {
  if (std::find(drawing_.begin(), drawing_.end(), std::this_thread::get_id()) != drawing_.end())
    throw std::runtime_error(std::string("the print target cannot ") + what +
                             " from inside a drawing on it (an image's or a palette's script, or a listener)");
}

bool CPrintRenderTarget::RenderBegin(int32_t) {
  RefuseInsideDraw("begin a page");
  return true;
}

void CPrintRenderTarget::RenderImage(IImageBase* image, float alpha, const Rect* dstRect, const Rect* srcRect) {
  if (!image) return;
  const Rect whole{0, 0, image->width(), image->height()};
  const Rect dst = dstRect ? *dstRect : whole;
  const Rect src = srcRect ? *srcRect : whole;
  if (dst.x < -kMaxPageSize) return;
  const Drawing drawing(*this);
  // A palettised image without a palette borrows the target's for the
  // call; held, since the image's scripts may set another on the target.
  const InterfacePtr<IPalette> palette = palette_;
  display::WithLentPalette(image, palette.get(), [&] { Draw(image, alpha, dst, src); });
}

void CPrintRenderTarget::Draw(IImageBase* image, float alpha, const Rect& dst, const Rect& src) {
  if (!viewportSet_) GrowPage(dst);
  // Compressed images are not drawn.
  InterfacePtr<IImage> picture = drel::Query<IImage>(image);
  if (!picture) return;
  // Reading the image (its pixels, its palette's entries) may run scripts
  // that draw on this target too and so grow the page, or set a viewport:
  // the page is chosen once everything is read, grown again to hold the
  // image when something else took its place meanwhile.
  drelpixel::CImageSurface from(picture.get());
  if (!viewportSet_) GrowPage(dst);
  const int64_t x = int64_t(dst.x) - pageRect_.x, y = int64_t(dst.y) - pageRect_.y;
  if (!page_ || !FitsInt32(x) || !FitsInt32(y)) return;
  drelpixel::CImageSurface to(page_.get());
  const Rect at{int32_t(x), int32_t(y), dst.width, dst.height};
  drelpixel::Blit(to, from, drelpixel::BLIT_COMPOSITE, alpha, &at, &src, false, false);
}

bool CPrintRenderTarget::RenderEnd() {
  RefuseInsideDraw("end a page");
  if (!page_) return false;
  InterfacePtr<IImage> page = std::move(page_);  // dropped whatever happens; pageRect stays
  drelpixel::CImageSurface surface(page.get());
  drelprint::PageBitmap bitmap;
  bitmap.pixels = surface.data;
  bitmap.width = surface.width;
  bitmap.height = surface.height;
  bitmap.stride = surface.stride;
  // From column 0 (the page's left edge), the top rows of the page as far as
  // the page rectangle reaches.
  const drelprint::PixelRect part{0, 0, std::min(pageRect_.width, surface.width),
                                  std::min(pageRect_.height, surface.height)};
  g_lastResult = ThePrinter().PrintPage(bitmap, part, kPrintTitle);
  return g_lastResult == drelprint::PrintResult::kPrinted;
}

// ---- CPrintDevice ----

bool CPrintDevice::Init() {
  target_ = drel::DrelObject<CPrintRenderTarget>::Create();
  return target_ != nullptr;
}

InterfacePtr<IPrintDevice> NewPrintDevice() {
  InterfacePtr<CPrintDevice> device = drel::DrelObject<CPrintDevice>::Create();
  if (!device || !device->Init()) return {};
  return InterfacePtr<IPrintDevice>(device.get());
}

}  // namespace drelgraphics
