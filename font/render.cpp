// Text layout and rendering: the greedy wrap, the placement of lines in a
// box, and drawing into one image or into one layer per character.
//
// Pen positions are 32-bit values that wrap as the hardware's registers do
// (a huge or negative box gives positions far outside the image, which the
// blitter cuts); widths of texts are saturated sums.
#include <algorithm>

#include "drel/numeric.h"
#include "drelgraphics/layer_impl.h"
#include "drelpixel/pixel.h"
#include "fontimpl.h"

namespace drelfont {

using drel::SaturatingAdd;
using drel::Wrap32Add;
using drel::Wrap32Sub;
using drelgraphics::CImageLayer;
using drelgraphics::CImageLayerSeq;

namespace {

// The x of a line of width w in a box of width boxW; other justification
// values keep the current x.
int32_t LineX(HorizontalJustification j, int32_t boxW, int32_t w, int32_t current) {
  switch (j) {
    case HJUSTIFY_CENTER: return int32_t((uint32_t(boxW) >> 1) - uint32_t(w / 2));
    case HJUSTIFY_LEFT: return 0;
    case HJUSTIFY_RIGHT: return Wrap32Sub(boxW, w);
    default: return current;
  }
}

// The y of the first of lines `total` high in a box of height boxH.
int32_t FirstLineY(VerticalJustification j, int32_t boxH, int32_t total) {
  switch (j) {
    case VJUSTIFY_CENTER: return int32_t((uint32_t(boxH) >> 1) - (uint32_t(total) >> 1));
    case VJUSTIFY_BOTTOM: return Wrap32Sub(boxH, total);
    default: return 0;
  }
}

// The end of line i of a text in a box: a line break when the line's last
// character (glyph r) has a glyph, else the next line goes on where this one
// stopped. False (stop drawing) when, without clipping, the break would
// leave the box.
bool NextLine(const std::vector<Line>& lines, size_t i, const Rect* r, bool clip, int32_t boxW, int32_t boxH,
              HorizontalJustification j, int32_t& x, int32_t& y) {
  if (!r) return true;
  if (!clip && Wrap32Add(y, r->height) > boxH) return false;
  y = Wrap32Add(y, r->height);
  x = i + 1 == lines.size() ? 0 : LineX(j, boxW, lines[i + 1].width, x);
  return true;
}

// A surface over a font image, or a surface without pixels when the image's
// rows do not lie inside its bytes (an image implemented by a script may
// report any size).
class FontSurface : public drelpixel::CImageSurface {
 public:
  explicit FontSurface(IImage* image) : CImageSurface(image) {
    InterfacePtr<drel::IByteSeq> bytes = image->imgData();
    if (format != drelgraphics::PXL_A8R8G8B8 || width < 0 || height < 0 ||
        !RowsFit(width, height, stride, data && bytes ? bytes->Size() : 0))
      data = nullptr;
  }
};

}  // namespace

bool CFont::WrapText(std::string_view text, int32_t width, int32_t height, std::vector<Line>& lines) {
  lines.clear();
  // A candidate line is the current line, a space and the next word; its
  // size is summed from theirs, which is what measuring it whole gives.
  const Rect* space = Glyph(' ');
  const int32_t spaceW = space ? space->width : 0;
  const int32_t spaceH = space ? space->height : 0;
  bool ok = true;
  Line cur{text.substr(0, 0), 0, 0};
  size_t pos = 0;
  for (;;) {
    const size_t end = text.find(' ', pos);
    const std::string_view word = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    Line w{word, 0, 0};
    Measure(word, w.width, w.height);
    if (uint32_t(w.width) > uint32_t(width)) ok = false;
    Line cand = w;
    if (!cur.text.empty()) {
      cand.text = std::string_view(cur.text.data(), size_t(word.data() + word.size() - cur.text.data()));
      cand.width = SaturatingAdd(SaturatingAdd(cur.width, spaceW), w.width);
      cand.height = std::max(std::max(cur.height, spaceH), w.height);
    }
    if (cand.width > width) {
      lines.push_back(cur);
      cur = w;
    } else {
      cur = cand;
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  lines.push_back(cur);
  uint64_t total = 0;
  for (const Line& l : lines) total += uint32_t(l.height);
  if (total > uint32_t(height)) return false;
  return ok;
}

InterfacePtr<IImage> CFont::RenderToImage(std::string_view text, int32_t constrainedWidth, int32_t constrainedHeight,
                                          HorizontalJustification hJustify, VerticalJustification vJustify,
                                          int32_t flags) {
  if (!image_ || !graphicsSystem_) return {};
  const bool constrained = constrainedWidth != 0 && constrainedHeight != 0;
  const bool clip = (flags & IMGSTR_CLIP) != 0;

  std::vector<Line> lines;
  int32_t w = constrainedWidth, h = constrainedHeight;
  if (!constrained) {
    Measure(text, w, h);
    lines.push_back(Line{text, w, h});
  }
  InterfacePtr<IImage> img = graphicsSystem_->CreateImage(w, h, drelgraphics::PXL_A8R8G8B8);
  if (!img) return {};
  drelpixel::CImageSurface dst(img.get());
  drelpixel::FillRect(dst, 0, nullptr);
  FontSurface src(image_.get());
  const int32_t imgW = img->width(), imgH = img->height();

  int32_t x = 0, y = 0;
  if (constrained) {
    if (!WrapText(text, constrainedWidth, constrainedHeight, lines) && !clip) return {};
    uint32_t total = 0;
    for (const Line& l : lines) total += uint32_t(l.height);
    x = LineX(hJustify, imgW, lines[0].width, x);
    y = FirstLineY(vJustify, imgH, int32_t(total));
  }

  for (size_t i = 0; i < lines.size(); ++i) {
    const Rect* r = nullptr;
    for (char ch : lines[i].text) {
      r = Glyph(uint8_t(ch));
      if (!r) continue;
      if (ch != ' ') {
        if (!clip && Wrap32Sub(Wrap32Add(y, r->height), 1) > Wrap32Sub(imgH, 1)) return img;
        const Rect to{x, y, r->width, r->height};
        drelpixel::Blit(dst, src, drelpixel::BLIT_KEYED, 1.0f, &to, r, false, false);
      }
      x = Wrap32Add(x, r->width);
    }
    if (constrained && !NextLine(lines, i, r, clip, imgW, constrainedHeight, hJustify, x, y)) return img;
  }
  return img;
}

InterfacePtr<IImageLayerSeq> CFont::RenderToLayers(std::string_view text, int32_t constrainedWidth,
                                                   int32_t constrainedHeight, HorizontalJustification hJustify,
                                                   VerticalJustification vJustify, int32_t flags) {
  if (!image_ || !graphicsSystem_) return {};
  InterfacePtr<CImageLayerSeq> seq = drel::DrelObject<CImageLayerSeq>::Create();
  if (!seq) return {};
  const bool constrained = constrainedWidth != 0 && constrainedHeight != 0;
  const bool clip = (flags & IMGSTR_CLIP) != 0;

  std::vector<Line> lines;
  if (constrained) {
    if (!WrapText(text, constrainedWidth, constrainedHeight, lines) && !clip) return {};
  } else {
    Line only{text, 0, 0};
    Measure(text, only.width, only.height);
    lines.push_back(only);
  }
  int32_t x = LineX(hJustify, constrainedWidth, lines[0].width, 0);
  int32_t y = 0;
  uint64_t pixels = 0;  // of the glyph images made so far

  for (size_t i = 0; i < lines.size(); ++i) {
    const Rect* r = nullptr;
    for (char ch : lines[i].text) {
      r = Glyph(uint8_t(ch));
      if (!r) continue;
      // Every character gets an image of its own (a script may change one
      // without the others), so a long text of large glyphs is refused
      // before its images are made.
      const char one[2] = {ch, 0};
      pixels += uint64_t(std::max(r->width, 0)) * uint64_t(std::max(r->height, 0));
      if (pixels > kMaxLayeredPixels) return {};
      // A glyph image that cannot be made leaves a gap: the pen still moves.
      InterfacePtr<IImage> glyph = RenderToImage(std::string_view(one, 1), 0, 0, hJustify, vJustify, flags);
      if (glyph) {
        InterfacePtr<CImageLayer> layer = drel::DrelObject<CImageLayer>::Create();
        if (!layer) return {};
        // The layer sits at the pen position after its glyph.
        const drelscene::Point p{float(Wrap32Add(x, glyph->width())), float(y), 0.0f};
        layer->pos(&p);
        layer->name(one);
        layer->image(glyph.get());
        if (!seq->Insert(int32_t(seq->Size()), layer.get())) return {};
      }
      x = Wrap32Add(x, r->width);
    }
    if (constrained && !NextLine(lines, i, r, clip, constrainedWidth, constrainedHeight, hJustify, x, y))
      return seq;
  }
  return seq;
}

InterfacePtr<drel::IObject> CFont::CreateImageString(const char* text, int32_t constrainedWidth,
                                                     int32_t constrainedHeight, HorizontalJustification hJustify,
                                                     VerticalJustification vJustify, int32_t flags) {
  const std::string_view t = text ? std::string_view(text) : std::string_view();
  if (flags & IMGSTR_MULTI_IMAGE)
    return drel::Query<drel::IObject>(
        RenderToLayers(t, constrainedWidth, constrainedHeight, hJustify, vJustify, flags));
  return drel::Query<drel::IObject>(RenderToImage(t, constrainedWidth, constrainedHeight, hJustify, vJustify, flags));
}

}  // namespace drelfont
