// Sprites: frame-by-frame play of a layered animation, drawing of the
// visible layers, the covered rectangle and the pixel hit test.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "drelpixel/pixel.h"
#include "sprite_objects.h"

namespace drelsprite {

using drelgraphics::Color;
using drelgraphics::IImageBase;
using drelgraphics::IImageFrame;
using drelgraphics::IImageLayer;
using drelgraphics::IImageLayerSeq;
using drelgraphics::Rect;
using drelscene::Point;

int32_t TruncToInt32(double v) {
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(v);
}

int32_t FrameAt(double frames) {
  const double nearest = std::nearbyint(frames);
  if (std::fabs(frames - nearest) <= std::fabs(nearest) * 0x1p-22) return TruncToInt32(nearest);
  return TruncToInt32(frames);
}

namespace {

int32_t Clamp32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// The frame's position, or the origin for a frame without one.
Point PosOf(IImageFrame* frame) {
  const Point* p = frame->pos();
  return p ? *p : Point{0.0f, 0.0f, 0.0f};
}

}  // namespace

CSprite::~CSprite() {
  layerFlags_.clear();
  anim_.reset();
}

int32_t CSprite::LayerWord(const char* name) const {
  if (!name) return 0;
  auto it = layerFlags_.find(std::string_view(name));
  return it == layerFlags_.end() ? 0 : it->second;
}

void CSprite::LayerOrigin(const Point& fp, const Point* lp, int64_t& x, int64_t& y) const {
  const Point l = lp ? *lp : Point{0.0f, 0.0f, 0.0f};
  x = TruncToInt32(position_.x - fp.x + l.x);
  y = TruncToInt32(position_.y - fp.y + l.y);
}

void CSprite::time(float t) {
  time_ = t;
  const InterfacePtr<drelgraphics::IImageAnim> held = anim_;
  if (!held) return;  // no frame rate to place the frame by
  const uint32_t frame =
      static_cast<uint32_t>(FrameAt(static_cast<double>(held->framesPerSecond()) * static_cast<double>(t)));
  currentFrame_ = frameCount() > 0 ? frame : 0;  // an animation without frames stays at frame 0
}

// The animation is held while it is asked: a script's animation may set
// the sprite's to another, or to none.
float CSprite::duration() {
  const InterfacePtr<drelgraphics::IImageAnim> held = anim_;
  if (!held) return 0.0f;
  const float frames = static_cast<float>(frameCount());
  return static_cast<float>(frames / std::fabs(rate_)) / held->framesPerSecond();
}

uint32_t CSprite::frameCount() {
  if (!anim_) return 0;
  InterfacePtr<drelgraphics::IImageFrameSeq> frames = anim_->frames();
  return frames ? frames->Size() : 0;
}

void CSprite::currentFrame(uint32_t n) {
  const InterfacePtr<drelgraphics::IImageAnim> held = anim_;
  if (!held) return;
  const uint32_t frames = frameCount();
  if (n >= frames) n = frames > 0 ? frames - 1 : 0;  // an animation without frames stays at frame 0
  currentFrame_ = n;
  time_ = static_cast<float>(n) / held->framesPerSecond();
}

InterfacePtr<IImageFrame> CSprite::GetFrame(int32_t index) {
  if (!anim_) return {};
  InterfacePtr<drelgraphics::IImageFrameSeq> frames = anim_->frames();
  if (!frames || static_cast<uint32_t>(index) >= frames->Size()) return {};
  return frames->GetItem(index);
}

void CSprite::SetLayerFlag(const char* layerName, int32_t flag, bool on) {
  if (!layerName) return;
  auto it = layerFlags_.find(std::string_view(layerName));
  if (it == layerFlags_.end()) it = layerFlags_.emplace(layerName, 0).first;
  it->second = on ? (it->second | flag) : (it->second & ~flag);
}

int32_t CSprite::GetLayerFlag(const char* layerName, int32_t flag) { return LayerWord(layerName) & flag; }

void CSprite::anim(drelgraphics::IImageAnim* a) {
  InterfacePtr<ISprite> keep(this);
  anim_ = a;
  time_ = 0.0;
  currentFrame_ = 0;
  layerFlags_.clear();
  if (!anim_) return;
  InterfacePtr<drelgraphics::IImageAnim> held = anim_;
  InterfacePtr<drelgraphics::IImageFrameSeq> frames = held->frames();
  if (!frames) return;
  // Through the interface, so that a class built on the sprite sees the calls.
  // Each layer is switched on for itself: a script's frame or layer that
  // fails costs the others nothing, and the first failure is raised after.
  ISprite* self = this;
  drel::FailureCollector failures;
  for (uint32_t i = 0; i < frames->Size(); ++i) {
    InterfacePtr<IImageFrame> frame = frames->GetItem(static_cast<int32_t>(i));
    if (!frame) continue;
    InterfacePtr<IImageLayerSeq> layers;
    failures.Run([&] { layers = frame->layers(); }, frame.get());
    if (!layers) continue;
    for (uint32_t k = 0; k < layers->Size(); ++k) {
      InterfacePtr<IImageLayer> layer = layers->GetItem(static_cast<int32_t>(k));
      if (layer) failures.Run([&] { self->SetLayerFlag(layer->name(), LF_LAYER_ON, true); }, layer.get());
    }
  }
  failures.Rethrow();
}

void CSprite::Seek(float dt) {
  if (!running_ || paused_) return;
  InterfacePtr<ISprite> keep(this);
  ISprite* self = this;
  // A sink or child that raises does not cost the others their events or
  // the step its time: the first failure is raised once the step is done.
  drel::FailureCollector failures;
  const auto send = [&](int32_t code) { failures.Run([&] { SendEvent(code, self); }, self); };
  if (anim_) {
    // The time is summed in double precision; the frame is placed from it
    // as the time setter places it from the float the time reads as.
    const double t = time_ + static_cast<double>(dt) * rate_;
    const uint32_t target = static_cast<uint32_t>(
        FrameAt(static_cast<double>(anim_->framesPerSecond()) * static_cast<double>(static_cast<float>(t))));
    const int32_t lc = self->loopCount();
    const uint32_t frames = frameCount();
    if (target == currentFrame_) {
      time_ = t;
    } else {
      const uint32_t old = currentFrame_;
      currentFrame_ = target;
      if (target < frames) {
        time_ = t;
        if (target > old) {
          for (uint32_t f = old + 1; f <= target; ++f) {
            currentFrame_ = f;
            send(drelscene::SCENE_ADVANCE);
          }
        } else {
          // A frame left past the end (a negative time set by hand) starts
          // the walk at the end, not billions of frames above it.
          for (uint32_t f = std::min(old, frames); f-- > target;) {
            currentFrame_ = f;
            send(drelscene::SCENE_ADVANCE);
          }
        }
        currentFrame_ = target;
      } else if (lc > 1) {
        time_ = 0.0;
        currentFrame_ = 0;
        self->loopCount(lc - 1);
        send(drelscene::SCENE_RUN);
      } else if (lc == 1) {
        running_ = false;
        paused_ = false;
        time_ = self->duration();
        currentFrame_ = frames > 0 ? frames - 1 : 0;
        send(drelscene::SCENE_STOP);
      } else {
        time_ = 0.0;
        currentFrame_ = 0;
        send(drelscene::SCENE_RUN);
      }
    }
  }
  // Each child is fetched, with a reference, at its step: sinks may have
  // added or removed children.
  Walk({drelscene::detail::WalkCall::kSeek, nullptr, dt}, failures);
  failures.Rethrow();
}

void CSprite::Render(drelgraphics::ICamera* camera) {
  if (!anim_ || !camera) return;
  InterfacePtr<ISprite> keep(this);
  InterfacePtr<drelgraphics::IImageAnim> held = anim_;
  InterfacePtr<drelgraphics::IRenderTarget> target = camera->target();
  if (!target) return;
  InterfacePtr<drelgraphics::IPalette> pal = held->palette();
  if (pal) target->palette(pal.get());
  // A script's layer that fails ends the drawing (the layers queued so far
  // stay queued), but the target's palette is taken back all the same; a
  // failure of that too is raised only when the drawing went well.
  drel::FailureCollector failures;
  failures.Run([&] { RenderLayers(target.get()); }, keep.get());
  if (pal) failures.Run([&] { target->palette(nullptr); }, target.get());
  failures.Rethrow();
}

void CSprite::RenderLayers(drelgraphics::IRenderTarget* target) {
  const uint32_t last = frameCount() - 1;
  if (currentFrame_ > last) currentFrame_ = last;
  InterfacePtr<IImageFrame> frame = GetFrame(static_cast<int32_t>(currentFrame_));
  InterfacePtr<IImageLayerSeq> layers = frame ? frame->layers() : nullptr;
  if (layers) {
    const Point fp = PosOf(frame.get());
    const int64_t px = TruncToInt32(position_.x), py = TruncToInt32(position_.y);
    for (uint32_t i = 0; i < layers->Size(); ++i) {
      InterfacePtr<IImageLayer> layer = layers->GetItem(static_cast<int32_t>(i));
      if (!layer) continue;
      const int32_t img = layer->imageFlags();
      if (!(LayerWord(layer->name()) & LF_LAYER_ON) || (img != 0 && !(img & renderMask_))) continue;
      InterfacePtr<IImageBase> image = layer->image();
      if (!image) continue;
      int64_t x, y;
      LayerOrigin(fp, layer->pos(), x, y);
      const int64_t w = image->width(), h = image->height();
      if (hFlip_) x = 2 * px - w - x;
      if (vFlip_) y = 2 * py - h - y;
      const Rect dst{Clamp32(x), Clamp32(y), Clamp32(hFlip_ ? -w : w), Clamp32(vFlip_ ? -h : h)};
      const Rect src{0, 0, Clamp32(w), Clamp32(h)};
      target->RenderImage(image.get(), opacity_, &dst, &src);
    }
  }
}

const Rect* CSprite::renderRect() {
  renderRect_ = Rect{0, 0, 0, 0};
  InterfacePtr<IImageFrame> frame = GetFrame(static_cast<int32_t>(currentFrame_));
  InterfacePtr<IImageLayerSeq> layers = frame ? frame->layers() : nullptr;
  if (!layers) return &renderRect_;  // no animation or no such frame: covers nothing
  int64_t minX = 10000, minY = 10000, maxX = -10000, maxY = -10000;
  const Point fp = PosOf(frame.get());
  for (uint32_t i = 0; i < layers->Size(); ++i) {
    InterfacePtr<IImageLayer> layer = layers->GetItem(static_cast<int32_t>(i));
    if (!layer || !(LayerWord(layer->name()) & LF_LAYER_ON)) continue;
    InterfacePtr<IImageBase> image = layer->image();
    if (!image) continue;
    int64_t x, y;
    LayerOrigin(fp, layer->pos(), x, y);
    minX = std::min(minX, x);
    maxX = std::max(maxX, x + image->width());
    minY = std::min(minY, y);
    maxY = std::max(maxY, y + image->height());
  }
  if (minX == 10000) minX = 0;
  if (minY == 10000) minY = 0;
  int64_t w = maxX - minX, h = maxY - minY;
  int64_t x = minX, y = minY;
  if (hFlip_) x = 2 * int64_t(TruncToInt32(position_.x)) - w - x;
  if (vFlip_) y = 2 * int64_t(TruncToInt32(position_.y)) - h - y;
  renderRect_ = Rect{Clamp32(x), Clamp32(y), Clamp32(w), Clamp32(h)};
  return &renderRect_;
}

// --- Hit test ------------------------------------------------------------

namespace {

uint32_t Widen(uint32_t f, int bits) {
  const int shift = 8 - bits;
  return (f << shift) | ((f & 1) ? ((1u << shift) - 1) : 0);
}

uint32_t Load16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }

// Entry `index` of a palette's packed colours, 0 past its end.
uint32_t PaletteEntry(drelgraphics::IPalette* pal, uint32_t index) {
  if (!pal) return 0;
  InterfacePtr<drel::IUInt32Seq> packed = pal->packedColors();
  if (!packed) return 0;
  const uint32_t* entries = packed->Lock();
  const uint32_t v = entries && index < packed->Size() ? entries[index] : 0;
  packed->Unlock();
  return v;
}

}  // namespace

Color ImagePixelColor(drelgraphics::IImage* image, int32_t x, int32_t y, drelgraphics::IPalette* fallback) {
  using namespace drelgraphics;
  const Color none{0.0f, 0.0f, 0.0f, 0.0f};
  const PixelFormat f = image->pixelFmt();
  const uint32_t bpp = drelpixel::BitsPerPixel(f) / 8;
  const int32_t stride = image->stride();
  if (bpp == 0 || stride <= 0 || static_cast<uint32_t>(x) >= static_cast<uint32_t>(image->width()) ||
      static_cast<uint32_t>(y) >= static_cast<uint32_t>(image->height()))
    return none;
  InterfacePtr<drel::IByteSeq> bytes = image->imgData();
  if (!bytes) return none;
  const uint8_t* data = bytes->Lock();
  const uint64_t at = uint64_t(y) * uint64_t(stride) + uint64_t(x) * bpp;
  if (!data || at + bpp > bytes->Size()) {
    bytes->Unlock();
    return none;
  }
  const uint8_t* p = data + at;
  uint32_t v = 0;
  switch (f) {
    case PXL_LUM8: v = 0xFF000000u | uint32_t(p[0]) * 0x010101u; break;
    case PXL_PAL8:
    case PXL_APAL8: {
      InterfacePtr<IPalette> own = image->palette();
      v = PaletteEntry(own ? own.get() : fallback, p[0]);
      break;
    }
    case PXL_A8LUM8: v = uint32_t(p[1]) << 24 | uint32_t(p[0]) * 0x010101u; break;
    case PXL_R5G6B5: {
      const uint32_t s = Load16(p);
      v = 0xFF000000u | Widen(s >> 11, 5) << 16 | Widen((s >> 5) & 0x3F, 6) << 8 | Widen(s & 0x1F, 5);
      break;
    }
    case PXL_X1R5G5B5:
    case PXL_A1R5G5B5: {
      const uint32_t s = Load16(p);
      const uint32_t a = f == PXL_X1R5G5B5 || (s & 0x8000) ? 0xFF000000u : 0;
      v = a | Widen((s >> 10) & 0x1F, 5) << 16 | Widen((s >> 5) & 0x1F, 5) << 8 | Widen(s & 0x1F, 5);
      break;
    }
    case PXL_R8G8B8: v = 0xFF000000u | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]; break;
    case PXL_X8R8G8B8:
    case PXL_A8R8G8B8:
      std::memcpy(&v, p, 4);
      if (f == PXL_X8R8G8B8) v |= 0xFF000000u;
      break;
    default: v = 0; break;
  }
  bytes->Unlock();
  const float k = 1.0f / 255.0f;
  return Color{float((v >> 16) & 0xFF) * k, float((v >> 8) & 0xFF) * k, float(v & 0xFF) * k, float(v >> 24) * k};
}

bool CSprite::Intersect(drelscene::ICollider* collider) {
  if (!collider || collider->type() != drelscene::COLLIDE_POINT) return false;
  InterfacePtr<drelscene::IPointCollider> pc = drel::Query<drelscene::IPointCollider>(collider);
  if (!pc || !anim_) return false;
  // Everything read below is held by its own reference; after Collide
  // nothing of this sprite is touched, so a callback may drop it.
  InterfacePtr<drelgraphics::IPalette> animPal = anim_->palette();
  InterfacePtr<IImageFrame> frame = GetFrame(static_cast<int32_t>(currentFrame_));
  InterfacePtr<IImageLayerSeq> layers = frame ? frame->layers() : nullptr;
  if (!layers) return false;
  const Point* pp = pc->point();
  if (!pp) return false;
  const Point p = *pp;
  const float threshold = pc->threshold();
  const Point fp = PosOf(frame.get());
  // Local offset of the point from a layer at the origin.
  const float bx = p.x - position_.x + fp.x, by = p.y - position_.y + fp.y;
  for (uint32_t i = 0; i < layers->Size(); ++i) {
    InterfacePtr<IImageLayer> layer = layers->GetItem(static_cast<int32_t>(i));
    if (!layer) continue;
    InterfacePtr<IImageBase> image = layer->image();
    if (!image) continue;
    const Point* lpp = layer->pos();
    const Point lp = lpp ? *lpp : Point{0.0f, 0.0f, 0.0f};
    const int32_t lx = TruncToInt32(bx - lp.x);
    const int32_t ly = TruncToInt32(by - lp.y);
    if (lx < 0 || ly < 0 || lx >= image->width() || ly >= image->height()) continue;
    if (!(LayerWord(layer->name()) & LF_LAYER_ON)) continue;
    InterfacePtr<drelgraphics::IPalette> pal = image->palette();
    if (!pal) pal = animPal;
    float alpha;
    if (auto ii = drel::Query<drelgraphics::IImage>(image.get())) {
      alpha = ImagePixelColor(ii.get(), lx, ly, pal.get()).a;
    } else if (auto ci = drel::Query<drelgraphics::ICompressedImage>(image.get())) {
      const Color* c = ci->GetPixelColor(lx, ly, pal.get());
      if (!c) continue;
      alpha = c->a;
    } else {
      continue;
    }
    if (threshold < alpha) {
      pc->Collide(this);
      return true;
    }
  }
  return false;
}

InterfacePtr<ISprite> NewSprite() { return drel::DrelObject<CSprite>::Create(); }

}  // namespace drelsprite
