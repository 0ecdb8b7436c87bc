// The front end of the printing layer: fitting, rendering with cairo, and
// the one flag that stops printing after a spooler failure.
#include <cairo-pdf.h>
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "drelprint/print.h"

namespace drelprint {

namespace {

cairo_status_t Append(void* closure, const unsigned char* data, unsigned int length) {
  auto* out = static_cast<std::vector<uint8_t>*>(closure);
  try {
    out->insert(out->end(), data, data + length);
  } catch (...) {
    return CAIRO_STATUS_NO_MEMORY;
  }
  return CAIRO_STATUS_SUCCESS;
}

// Owns one cairo surface.
struct Surface {
  explicit Surface(cairo_surface_t* s) : s(s) {}
  ~Surface() { cairo_surface_destroy(s); }
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;
  bool ok() const { return cairo_surface_status(s) == CAIRO_STATUS_SUCCESS; }
  cairo_surface_t* s;
};

// The part of the page as an opaque cairo picture.
bool FillPicture(cairo_surface_t* picture, const PageBitmap& page, const PixelRect& part) {
  cairo_surface_flush(picture);
  uint8_t* data = cairo_image_surface_get_data(picture);
  const int stride = cairo_image_surface_get_stride(picture);
  if (!data) return false;
  for (int32_t y = 0; y < part.height; ++y) {
    const uint8_t* src = page.pixels + static_cast<ptrdiff_t>(part.y + y) * page.stride +
                         static_cast<ptrdiff_t>(part.x) * 3;
    uint8_t* dst = data + static_cast<ptrdiff_t>(y) * stride;
    for (int32_t x = 0; x < part.width; ++x, src += 3, dst += 4) {
      const uint32_t v = 0xFF000000u | (uint32_t(src[2]) << 16) | (uint32_t(src[1]) << 8) | src[0];
      std::memcpy(dst, &v, 4);
    }
  }
  cairo_surface_mark_dirty(picture);
  return true;
}

}  // namespace

Paper Landscape(const Paper& p) {
  // Turned a quarter anticlockwise: the top edge becomes the left one.
  Paper l;
  l.width = p.height;
  l.height = p.width;
  l.left = p.top;
  l.top = p.right;
  l.right = p.bottom;
  l.bottom = p.left;
  return l;
}

Placement FitToPage(double areaWidth, double areaHeight, double w, double h) {
  if (!(w > 0 && h > 0 && areaWidth > 0 && areaHeight > 0)) return {};
  double scale = areaHeight / h;
  if (scale * w > areaWidth) scale = areaWidth / w;
  Placement p;
  p.x = std::trunc((areaWidth - w * scale) / 2);
  p.y = std::trunc((areaHeight - h * scale) / 2);
  p.width = std::trunc(w * scale);
  p.height = std::trunc(h * scale);
  return p;
}

bool RenderDocument(DocumentFormat format, const Paper& sheet, const Placement& at, const PageBitmap& page,
                    const PixelRect& part, const std::string& title, std::vector<uint8_t>& out) {
  if (!page.pixels || part.width <= 0 || part.height <= 0 || !(at.width > 0 && at.height > 0) ||
      !(sheet.width > 0 && sheet.height > 0))
    return false;
  Surface picture(cairo_image_surface_create(CAIRO_FORMAT_RGB24, part.width, part.height));
  if (!picture.ok() || !FillPicture(picture.s, page, part)) return false;

  std::vector<uint8_t> doc;
  const bool pdf = format == DocumentFormat::kPdf;
  Surface target(pdf ? cairo_pdf_surface_create_for_stream(Append, &doc, sheet.width, sheet.height)
                     : cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(std::ceil(sheet.width)),
                                                  static_cast<int>(std::ceil(sheet.height))));
  if (!target.ok()) return false;
  if (pdf) cairo_pdf_surface_set_metadata(target.s, CAIRO_PDF_METADATA_TITLE, title.c_str());

  cairo_t* cr = cairo_create(target.s);
  if (!pdf) {
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
  }
  cairo_translate(cr, sheet.left + at.x, sheet.top + at.y);
  // In a PDF the picture stops 1/256 point short of the right and bottom of
  // its box: poppler's rasteriser (that of the CUPS filters and pdftoppm)
  // widens an image whose edge falls exactly on a device pixel by one pixel
  // and resamples it, which would blur the page and spill past the box.
  const double inset = pdf ? 1.0 / 256 : 0.0;
  cairo_scale(cr, (at.width - inset) / part.width, (at.height - inset) / part.height);
  cairo_set_source_surface(cr, picture.s, 0, 0);
  // Pixels stay sharp when the page is enlarged.
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
  cairo_paint(cr);  // a plain image draw (a filled pattern would be resampled by viewers)
  if (pdf) cairo_show_page(cr);
  cairo_status_t status = cairo_status(cr);
  cairo_destroy(cr);
  if (status == CAIRO_STATUS_SUCCESS && !pdf) status = cairo_surface_write_to_png_stream(target.s, Append, &doc);
  cairo_surface_finish(target.s);
  if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(target.s);
  if (status != CAIRO_STATUS_SUCCESS) return false;
  out = std::move(doc);
  return true;
}

Printer::Printer(std::unique_ptr<PrintBackend> backend) : backend_(std::move(backend)) {}

PrintResult Printer::PrintPage(const PageBitmap& page, const PixelRect& part, const std::string& title) {
  // The part cut to the page, in 64-bit so that no sum wraps.
  const int64_t x0 = std::max<int64_t>(part.x, 0), y0 = std::max<int64_t>(part.y, 0);
  const int64_t x1 = std::min<int64_t>(int64_t(part.x) + part.width, page.width);
  const int64_t y1 = std::min<int64_t>(int64_t(part.y) + part.height, page.height);
  if (!page.pixels || page.stride < int64_t(page.width) * 3 || x1 <= x0 || y1 <= y0)
    return PrintResult::kNothingToPrint;
  const PixelRect cut{int32_t(x0), int32_t(y0), int32_t(x1 - x0), int32_t(y1 - y0)};

  Destination dest;
  if (!backend_ || !backend_->DefaultDestination(&dest)) return PrintResult::kNoDestination;
  const Paper sheet = cut.width > cut.height ? Landscape(dest.paper) : dest.paper;
  const Placement at = FitToPage(sheet.width - sheet.left - sheet.right, sheet.height - sheet.top - sheet.bottom,
                                 cut.width, cut.height);
  std::vector<uint8_t> doc;
  if (!RenderDocument(backend_->format(), sheet, at, page, cut, title, doc)) return PrintResult::kNotStarted;
  if (!continue_) return PrintResult::kAborted;
  switch (backend_->Submit(dest, title, doc)) {
    case SubmitResult::kPrinted:
      return PrintResult::kPrinted;
    case SubmitResult::kFailed:
      continue_ = false;
      return PrintResult::kFailed;
    case SubmitResult::kNotStarted:
      break;
  }
  return PrintResult::kNotStarted;
}

}  // namespace drelprint
