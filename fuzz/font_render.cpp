// Fuzz target: a font image and a text from the input. The image is scanned
// into a font; the text is measured, wrapped and drawn in both forms and
// through an image string, which is rendered through a camera before and
// after its justification, box and flags change. Nothing may read or write
// outside the image or the glyph table, every drawn pixel is 0 or a copy of
// a font pixel, and a rendered string queues its images at their own sizes.
//
// Input: width, height (one byte each), the four ascii-data bytes, box
// width and height (little-endian int16 each), the two justifications and
// the flags (one byte each), then width x height x 4 pixel bytes (short
// input is padded with 0), then the text.
#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include "fake_res.h"
#include "fontimpl.h"
#include "glyph_strip.h"
#include "recording_target.h"

namespace {

// Renders the string through a camera on a recording target: every image
// queued is drawn at its own size.
void RenderChecked(drelfont::CImageString* s) {
  auto target = drel::DrelObject<drelsupport::CRecordingTarget>::Create();
  auto camera = drel::DrelObject<drelsupport::CTargetCamera>::Create();
  camera->target(target.get());
  s->Render(camera.get());
  s->Render(nullptr);
  for (const auto& r : target->images)
    if (!r.hasDst || r.dst.width != r.image->width() || r.dst.height != r.image->height()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gfxtest::Install();
  if (size < 13) return 0;
  const int32_t w = data[0] % 64, h = data[1] % 32;
  const drelfont::AsciiData ad{data[2], data[3], data[4], data[5]};
  const int32_t boxW = int16_t(data[6] | data[7] << 8), boxH = int16_t(data[8] | data[9] << 8);
  const auto hj = drelfont::HorizontalJustification(int8_t(data[10]));
  const auto vj = drelfont::VerticalJustification(int8_t(data[11]));
  const int32_t flags = data[12] & 3;
  size_t pos = 13;

  auto gs = drel::CreateInstance<drelgraphics::IGraphicsSystem>("drelgraphics.GraphicsSystem");
  auto img = gs->CreateImage(w, h, drelgraphics::PXL_A8R8G8B8);
  std::set<uint32_t> fontPixels{0};
  if (w > 0 && h > 0) {
    uint8_t* p = img->imgData()->Lock();
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) {
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k, ++pos) v |= uint32_t(pos < size ? data[pos] : 0) << (8 * k);
        std::memcpy(p + y * img->stride() + x * 4, &v, 4);
        if (v >> 24) fontPixels.insert(v);
      }
    img->imgData()->Unlock();
  }
  const std::string text = pos < size ? std::string(reinterpret_cast<const char*>(data + pos), size - pos) : "";
  const std::string ctext = text.substr(0, text.find('\0'));

  auto font = drel::DrelObject<drelfont::CFont>::Create();
  if (font->InitFromImage(img.get(), "fuzz", &ad)) {
    if (const drelgraphics::Rect* r = font->GetStringRect(ctext.c_str()))
      if (r->width < 0 || r->height < 0) __builtin_trap();
    font->GetStringRect(nullptr);
    std::vector<drelfont::Line> lines;
    font->WrapText(ctext, boxW, boxH, lines);
    if (lines.empty()) __builtin_trap();
    // Boxes of any size are laid out as layers; images are drawn only for
    // boxes of at most a million pixels, to keep the runs fast.
    font->CreateImageString(ctext.c_str(), boxW, boxH, hj, vj, flags | drelfont::IMGSTR_MULTI_IMAGE);
    const bool small = int64_t(boxW) * int64_t(boxH) <= (int64_t(1) << 20) && boxW >= -1024 && boxH >= -1024;
    if (small) {
      auto out = drel::Query<drelgraphics::IImage>(font->CreateImageString(ctext.c_str(), boxW, boxH, hj, vj, flags));
      if (out)
        for (uint32_t v : drelsupport::ImagePixels(out.get()))
          if (!fontPixels.count(v)) __builtin_trap();
    }
    auto s = drel::DrelObject<drelfont::CImageString>::Create();
    s->font(font.get());
    s->flags(flags | (small ? 0 : drelfont::IMGSTR_MULTI_IMAGE));
    s->SetText(ctext.c_str());
    s->constrainedWidth(boxW);
    s->constrainedHeight(boxH);
    s->renderRect();
    const drelscene::Point at{float(int8_t(data[10])), float(int8_t(data[11])), 0};
    s->position(&at);
    s->opacity(float(data[12] >> 2) / 63.0f);
    RenderChecked(s.get());
    // The same string changed under its layers: justification, box, flags.
    s->hJustify(drelfont::HorizontalJustification(int8_t(data[11])));
    s->vJustify(drelfont::VerticalJustification(int8_t(data[10])));
    if (small) {
      // Through layers while the box is half changed (its one image could
      // be large), then in the other form.
      s->flags(flags | drelfont::IMGSTR_MULTI_IMAGE);
      s->constrainedWidth(boxH);
      s->constrainedHeight(boxW);
      s->flags(flags ^ drelfont::IMGSTR_MULTI_IMAGE);
    }
    s->width();
    s->height();
    RenderChecked(s.get());
  }
  gfxtest::Res().notices.clear();
  return 0;
}
