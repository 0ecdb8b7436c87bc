// Image strings: a text rendered with a font and drawn as a scene element.
#include "drel/numeric.h"
#include "drelgraphics/display.h"
#include "fontimpl.h"

namespace drelfont {

CImageString::~CImageString() {
  layers_.reset();
  image_.reset();
  font_.reset();
}

bool CImageString::Update() {
  layers_.reset();
  image_.reset();
  if (!font_ || text_.empty()) return false;
  // The font draws a copy of the text: listeners of the images it makes
  // (and a script's font) may set another text meanwhile, which renders
  // again. A rendering begun later stands, and this one is dropped.
  const uint64_t mine = ++updates_;
  const InterfacePtr<IFont> f = font_;
  const std::string text = text_;
  const int32_t flags = flags_;
  InterfacePtr<drel::IObject> r =
      f->CreateImageString(text.c_str(), constrainedWidth_, constrainedHeight_, hJustify_, vJustify_, flags);
  if (updates_ != mine) return image_ || layers_;
  if (!r) return false;
  if (flags & IMGSTR_MULTI_IMAGE)
    layers_ = drel::Query<IImageLayerSeq>(r);
  else
    image_ = drel::Query<IImage>(r);
  return true;
}

void CImageString::font(IFont* f) {
  if (f == font_.get()) return;
  font_ = f;
  Update();
}

void CImageString::hJustify(HorizontalJustification j) { Change(hJustify_, j); }
void CImageString::vJustify(VerticalJustification j) { Change(vJustify_, j); }
void CImageString::constrainedWidth(int32_t w) { Change(constrainedWidth_, w); }
void CImageString::constrainedHeight(int32_t h) { Change(constrainedHeight_, h); }
void CImageString::flags(int32_t f) { Change(flags_, f); }

bool CImageString::SetText(const char* text) {
  const uint64_t mine = ++texts_;
  text_ = text ? text : "";
  if (Update()) return true;
  // A text that does not render is dropped, unless one set meanwhile (from
  // inside the rendering) replaced it.
  if (texts_ == mine) text_.clear();
  return false;
}

namespace {

// Calls f with the image of every layer that has one, in sequence order.
template <class F>
void ForEachLayerImage(IImageLayerSeq* layers, F&& f) {
  const uint32_t n = layers ? layers->Size() : 0;
  for (uint32_t i = 0; i < n; ++i) {
    InterfacePtr<drelgraphics::IImageLayer> layer = layers->GetItem(int32_t(i));
    if (InterfacePtr<drelgraphics::IImageBase> img = layer ? layer->image() : nullptr) f(img.get());
  }
}

}  // namespace

// With layers: the widths summed (saturated) and the largest height,
// compared as unsigned values. The layers are held while they are measured:
// a script's image may change the string, which lets them go.
int32_t CImageString::width() {
  if (!(flags_ & IMGSTR_MULTI_IMAGE)) return image_ ? image_->width() : 0;
  int32_t w = 0;
  const InterfacePtr<IImageLayerSeq> layers = layers_;
  ForEachLayerImage(layers.get(), [&](drelgraphics::IImageBase* img) { w = drel::SaturatingAdd(w, img->width()); });
  return w;
}

int32_t CImageString::height() {
  if (!(flags_ & IMGSTR_MULTI_IMAGE)) return image_ ? image_->height() : 0;
  int32_t h = 0;
  const InterfacePtr<IImageLayerSeq> layers = layers_;
  ForEachLayerImage(layers.get(), [&](drelgraphics::IImageBase* img) {
    if (uint32_t(img->height()) > uint32_t(h)) h = img->height();
  });
  return h;
}

// The position is the centre, the left or the right end, the top or the
// bottom of the text, by the two justifications.
const Rect* CImageString::renderRect() {
  const int32_t w = width(), h = height();
  float px = position_.x, py = position_.y;
  if (hJustify_ == HJUSTIFY_CENTER) px = float(double(px) - double(w) * 0.5);
  else if (hJustify_ == HJUSTIFY_RIGHT) px = float(double(px) - double(w));
  if (vJustify_ == VJUSTIFY_CENTER) py = float(double(py) - double(h) * 0.5);
  else if (vJustify_ == VJUSTIFY_BOTTOM) py = float(double(py) - double(h));
  renderRect_ = Rect{drel::TruncSaturate(px), drel::TruncSaturate(py), w, h};
  return &renderRect_;
}

// Layers are drawn side by side in one row from the left edge; their own
// positions are not used.
void CImageString::Render(drelgraphics::ICamera* camera) {
  if (!camera) return;
  InterfacePtr<drelgraphics::ICamera> keep(camera);
  Rect rect = *renderRect();
  if ((flags_ & IMGSTR_MULTI_IMAGE) && layers_) {
    InterfacePtr<IImageLayerSeq> layers = layers_;
    ForEachLayerImage(layers.get(), [&](drelgraphics::IImageBase* img) {
      rect.width = img->width();
      rect.height = img->height();
      if (InterfacePtr<drelgraphics::IRenderTarget> target = camera->target())
        target->RenderImage(img, opacity_, &rect, nullptr);
      rect.x = drel::Wrap32Add(rect.x, rect.width);
    });
  } else if (image_) {
    InterfacePtr<IImage> img = image_;
    rect.width = img->width();
    rect.height = img->height();
    if (InterfacePtr<drelgraphics::IRenderTarget> target = camera->target())
      target->RenderImage(img.get(), opacity_, &rect, nullptr);
  }
}

}  // namespace drelfont
