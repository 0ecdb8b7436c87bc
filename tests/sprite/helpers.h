// Shared set-up of the sprite tests: the real graphics, resource, sound
// (over the manual audio back end), events and XML modules registered with
// the core; animations built from layer tables; a recording render target
// behind a camera; a point collider and a sink that record what they get.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "modules.h"
#include "../../graphics/objects.h"  // the graphics module's image, layer, frame and animation classes
#include "recording_target.h"
#include "sprite_objects.h"

namespace spritetest {

using drel::InterfacePtr;
using namespace drelgraphics;
using drelsprite::ISprite;

inline void RegisterModules() {
  drelsound::SetBackendFactory([] { return drelaudio::CreateBackend("manual"); });
  DrelRegisterModule("drelres", &drelres::CreateComponent, nullptr);
  DrelRegisterModule("drelgraphics", &drelgraphics::CreateComponent, nullptr);
  DrelRegisterModule("drelsound", &drelsound::CreateComponent, nullptr);
  DrelRegisterModule("drelevents", &drelevents::CreateComponent, nullptr);
  DrelRegisterModule("drelxml", &drelxml::CreateComponent, nullptr);
  DrelRegisterModule("drelsprite", &drelsprite::CreateComponent, nullptr);
}

inline InterfacePtr<IImage> MakeImage(int32_t w, int32_t h, PixelFormat f) {
  auto gs = drel::CreateInstance<IGraphicsSystem>("drelgraphics.GraphicsSystem");
  return gs ? gs->CreateImage(w, h, f) : nullptr;
}

// Writes the raw bytes of pixel (x, y).
inline void PutPixel(IImage* img, int32_t x, int32_t y, uint32_t v) {
  auto data = img->imgData();
  uint8_t* p = data->Lock();
  int32_t bytes = 0;
  switch (img->pixelFmt()) {
    case PXL_A8: case PXL_LUM8: case PXL_PAL8: case PXL_APAL8: bytes = 1; break;
    case PXL_R8G8B8: bytes = 3; break;
    case PXL_X8R8G8B8: case PXL_A8R8G8B8: bytes = 4; break;
    default: bytes = 2; break;
  }
  std::memcpy(p + y * img->stride() + x * bytes, &v, static_cast<size_t>(bytes));
  data->Unlock();
}

// Every pixel of an A8R8G8B8 image set to v.
inline InterfacePtr<IImage> Solid(int32_t w, int32_t h, uint32_t v) {
  auto img = MakeImage(w, h, PXL_A8R8G8B8);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) PutPixel(img.get(), x, y, v);
  return img;
}

inline InterfacePtr<IPalette> Palette(std::vector<uint32_t> entries) {
  InterfacePtr<CPalette> pal = NewPlainPalette(static_cast<uint32_t>(entries.size()));
  auto packed = pal->packedColors();
  for (size_t i = 0; i < entries.size(); ++i) packed->SetItem(static_cast<int32_t>(i), entries[i]);
  return InterfacePtr<IPalette>(pal.get());
}

struct LayerSpec {
  std::string name;
  float x = 0, y = 0;
  int32_t imageFlags = 0;
  InterfacePtr<IImageBase> image;
};

inline InterfacePtr<IImageLayer> Layer(const LayerSpec& s) {
  auto layer = drel::DrelObject<CImageLayer>::Create();
  layer->name(s.name.c_str());
  drelscene::Point p{s.x, s.y, 0};
  layer->pos(&p);
  layer->imageFlags(s.imageFlags);
  layer->image(s.image.get());
  return InterfacePtr<IImageLayer>(layer.get());
}

// An animation: one entry per frame, each a list of layers.
inline InterfacePtr<IImageAnim> Anim(const std::vector<std::vector<LayerSpec>>& frames, float fps = 10.0f,
                                     IPalette* palette = nullptr) {
  auto anim = drel::DrelObject<CImageAnim>::Create();
  auto seq = drel::NewSeq<IImageFrameSeq>();
  for (const auto& layers : frames) {
    auto frame = drel::DrelObject<CImageFrame>::Create();
    auto ls = drel::NewSeq<IImageLayerSeq>();
    for (const auto& l : layers) ls->Insert(static_cast<int32_t>(ls->Size()), Layer(l).get());
    frame->layers(ls.get());
    seq->Insert(static_cast<int32_t>(seq->Size()), frame.get());
  }
  anim->frames(seq.get());
  anim->framesPerSecond(fps);
  anim->palette(palette);
  return InterfacePtr<IImageAnim>(anim.get());
}

// An animation of n frames, each one 8x8 opaque layer "BODY".
inline InterfacePtr<IImageAnim> Frames(int n, float fps = 10.0f) {
  auto img = Solid(8, 8, 0xFF00FF00u);
  std::vector<std::vector<LayerSpec>> frames(static_cast<size_t>(n), {{"BODY", 0, 0, 0, img}});
  return Anim(frames, fps);
}

// A render target that records, behind a camera.
struct Screen {
  InterfacePtr<drelsupport::CRecordingTarget> target = drel::DrelObject<drelsupport::CRecordingTarget>::Create();
  InterfacePtr<drelsupport::CTargetCamera> camera = drel::DrelObject<drelsupport::CTargetCamera>::Create();
  Screen() { camera->target(target.get()); }
  ICamera* cam() { return camera.get(); }
  std::vector<drelsupport::RecordedImage>& images() { return target->images; }
};

// Scene events with the sprite's frame at the time of each.
class FrameLog : public drelscene::ISceneEventSink {
 public:
  using Interfaces = drel::Interfaces<drelscene::ISceneEventSink>;
  struct Entry {
    int32_t code;
    uint32_t frame;
    const void* source;
  };
  ISprite* sprite = nullptr;
  std::vector<Entry> log;
  void Event(int32_t code, drelscene::ISceneElement* source) override {
    log.push_back({code, sprite ? sprite->currentFrame() : 0, source ? source->GetIdentity() : nullptr});
  }
};

// A point collider that records its Collide calls.
class PointCollider : public drelscene::IPointCollider {
 public:
  using Interfaces = drel::Interfaces<drelscene::IPointCollider, drelscene::ICollider>;
  drelscene::ColliderType kind = drelscene::COLLIDE_POINT;
  float limit = 0.0f;
  drelscene::Point at{0, 0, 0};
  std::vector<const void*> hits;
  int calls = 0;  // every operation but type()

  drelscene::ColliderType type() override { return kind; }
  void threshold(float t) override { limit = t; }
  float threshold() override {
    ++calls;
    return limit;
  }
  void collideCallback(drelscene::IColliderEvent*) override {}
  InterfacePtr<drelscene::IColliderEvent> collideCallback() override { return {}; }
  void Collide(drelscene::ISceneElement* e) override {
    ++calls;
    hits.push_back(e ? e->GetIdentity() : nullptr);
  }
  void point(const drelscene::Point* p) override { at = *p; }
  const drelscene::Point* point() override {
    ++calls;
    return &at;
  }
};

// A line of the talkies: playing or not, with a cue token and a time.
class Line : public drelscene::CSceneElementImpl<drelsound::ISound> {
 public:
  using Interfaces = drel::Interfaces<drelsound::ISound, drelscene::ISceneElement>;
  bool playing = true;
  int32_t token = 0;
  float t = 0.0f;
  void time(float v) override { t = v; }
  float time() override { return t; }
  bool isPlaying() override { return playing; }
  void volume(float) override {}
  float volume() override { return 1.0f; }
  int32_t curToken() override { return token; }
  void position(const drelscene::Point*) override {}
  const drelscene::Point* position() override { return &p_; }

 private:
  drelscene::Point p_{};
};

}  // namespace spritetest
