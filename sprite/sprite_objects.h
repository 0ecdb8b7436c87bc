// The drelsprite implementation classes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "drel/core.h"
#include "drelevents/events.h"
#include "drelevents/stream.h"
#include "drelgraphics/display.h"
#include "drelgraphics/graphics.h"
#include "drelres/resource.h"
#include "drelscene/element_impl.h"
#include "drelsound/sound.h"
#include "drelsprite/sprite.h"
#include "drelvideo/video.h"

namespace drelsprite {

using drel::InterfacePtr;

// trunc(v) as a 32-bit integer, saturating at the ends of the range; NaN
// gives 0.
int32_t TruncToInt32(double v);

// The frame a time falls in, given in frames (rate x time, in double
// precision): trunc, except that a time within a float's rounding of the
// start of a frame is that frame's. A time kept in a float is off by up to
// half a float step: the time a frame reads as, and k / rate for frame k,
// can land just before the frame's start. Sprites and videos place their
// frames by it.
int32_t FrameAt(double frames);

// --- Pixel colours -------------------------------------------------------
// The colour of pixel (x, y) of an uncompressed image: formats as the hit
// test reads them; palettised pixels through the image's own palette, else
// `fallback`; an index past the palette's end, a coordinate outside the
// image or pixels the image's bytes do not hold read (0, 0, 0, 0).
drelgraphics::Color ImagePixelColor(drelgraphics::IImage* image, int32_t x, int32_t y,
                                    drelgraphics::IPalette* fallback);

// --- Sprites ---------------------------------------------------------------
class CSprite : public drelscene::CSceneElementImpl<ISprite> {
 public:
  using Interfaces = drel::Interfaces<ISprite, drelscene::ISceneElement>;
  ~CSprite() override;

  // ISceneElement
  void time(float t) override;
  float time() override { return static_cast<float>(time_); }
  float duration() override;
  void Seek(float dt) override;
  void Render(drelgraphics::ICamera* camera) override;
  bool Intersect(drelscene::ICollider* collider) override;

  // ISprite
  void opacity(float a) override { opacity_ = a; }
  float opacity() override { return opacity_; }
  void anim(drelgraphics::IImageAnim* a) override;
  InterfacePtr<drelgraphics::IImageAnim> anim() override { return anim_; }
  void position(const drelscene::Point* p) override {
    if (p) position_ = *p;
  }
  const drelscene::Point* position() override { return &position_; }
  uint32_t frameCount() override;
  void currentFrame(uint32_t n) override;
  uint32_t currentFrame() override { return currentFrame_; }
  const drelgraphics::Rect* renderRect() override;
  void clientFlags(int32_t f) override { clientFlags_ = f; }
  int32_t clientFlags() override { return clientFlags_; }
  void renderMask(int32_t m) override { renderMask_ = m; }
  int32_t renderMask() override { return renderMask_; }
  void hFlip(bool f) override { hFlip_ = f; }
  bool hFlip() override { return hFlip_; }
  void vFlip(bool f) override { vFlip_ = f; }
  bool vFlip() override { return vFlip_; }
  InterfacePtr<drelgraphics::IImageFrame> GetFrame(int32_t index) override;
  void SetLayerFlag(const char* layerName, int32_t flag, bool on) override;
  int32_t GetLayerFlag(const char* layerName, int32_t flag) override;

 private:
  // The flag word of a layer name; 0 for a name never set.
  int32_t LayerWord(const char* name) const;
  // Where a layer of `frame` lands, unmirrored.
  void LayerOrigin(const drelscene::Point& framePos, const drelscene::Point* layerPos, int64_t& x, int64_t& y) const;
  // Queues the visible layers of the current frame on `target`.
  void RenderLayers(drelgraphics::IRenderTarget* target);

  float opacity_ = 1.0f;
  drelscene::Point position_{0.0f, 0.0f, 0.0f};
  uint32_t currentFrame_ = 0;
  int32_t clientFlags_ = 0;
  int32_t renderMask_ = 0;
  bool hFlip_ = false;
  bool vFlip_ = false;
  InterfacePtr<drelgraphics::IImageAnim> anim_;
  drelgraphics::Rect renderRect_{0, 0, 0, 0};
  std::map<std::string, int32_t, std::less<>> layerFlags_;
};

InterfacePtr<ISprite> NewSprite();

// --- Talking sprites -------------------------------------------------------
// The pseudo-random draw of the blink schedule (a non-negative integer);
// tests install their own. Null restores the C library's rand().
using RandomSource = uint32_t (*)();
void SetRandomSource(RandomSource source);
uint32_t DrawRandom();

// The sound system shared by the talking sprites: made by the first one,
// released when the last one dies (or at exit).
InterfacePtr<drelsound::ISoundSystem> AcquireTalkieSoundSystem();
void ReleaseTalkieSoundSystem();
// Living talking sprites, and whether the shared sound system is held.
int32_t TalkieCount();
bool TalkieSoundSystemHeld();

InterfacePtr<ITalkieSprite> NewTalkieSprite();

// --- Video -----------------------------------------------------------------
// What the video handler hands each video it opens: the clock that decides
// whether a frame is due, and where its sound goes. Tests install their own;
// null restores the defaults (the steady clock; the sound system's mixer).
using AudioOutFactory = std::function<std::unique_ptr<drelvideo::AudioOut>(drelsound::ISoundSystem*)>;
void SetVideoClock(drelvideo::Clock* clock);
void SetVideoAudioOut(AudioOutFactory factory);

class CVideoElement : public drelscene::CSceneElementImpl<IVideoElement>, public drelres::IResource {
 public:
  using Interfaces = drel::Interfaces<IVideoElement, drelscene::ISceneElement, drelres::IResource>;
  CVideoElement();
  ~CVideoElement() override;

  // Takes the open video (closing the previous one); null closes it. The
  // name (its locator) is told in messages about it.
  void SetVideo(std::unique_ptr<drelvideo::Video> video, std::string name = {});
  drelvideo::Video* video() { return video_.get(); }
  InterfacePtr<drelgraphics::IImage> frameImage() { return frameImage_; }

  // ISceneElement
  void rate(float r) override;
  float rate() override;
  void time(float t) override;
  float time() override;
  float duration() override;
  void loopCount(int32_t n) override { loopCount_ = static_cast<uint32_t>(n); }
  int32_t loopCount() override { return static_cast<int32_t>(loopCount_); }
  void Run(drelscene::IScene* scene) override;
  void Stop(drelscene::IScene* scene) override;
  void Pause() override;
  void Seek(float dt) override;
  void Render(drelgraphics::ICamera* camera) override;

  // IVideoElement
  void volume(float v) override;
  float volume() override { return volume_; }
  bool isPlaying() override { return playing_; }

  // IResource
  const char* locator() override { return nullptr; }
  int32_t size() override { return 0; }
  void priority(drelres::ResourcePriority) override {}
  drelres::ResourcePriority priority() override { return drelres::PRIORITY_DEFAULT; }
  InterfacePtr<drelres::IResource> Clone(drelres::CloneType) override { return {}; }

 private:
  std::unique_ptr<drelvideo::Video> video_;
  std::string name_;
  InterfacePtr<drelgraphics::IImage> frameImage_;
  InterfacePtr<drelres::IResourceManager> resourceManager_;
  uint32_t loopCount_ = 1;
  float volume_ = 1.0f;
  bool playing_ = false;
};

class CBinkHandler : public drelres::IResourceFormatHandler {
 public:
  using Interfaces = drel::Interfaces<drelres::IResourceFormatHandler>;
  bool Init();
  InterfacePtr<drelres::IResource> Load(const char* locator) override;
  InterfacePtr<drelres::IResource> LoadStream(const char* locator) override { return Load(locator); }
  bool Save(drelres::IResource*, const char*) override { return false; }
  const char* format() override { return "da2"; }

 private:
  InterfacePtr<drelsound::ISoundSystem> soundSystem_;
};

drel::IObject* CreateComponent(const char* short_name, const drel::InterfaceId* iid);

}  // namespace drelsprite
