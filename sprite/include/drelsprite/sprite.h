// Sprites, talking sprites and video elements, and the sprite-manager
// interfaces that scripts implement.
#pragma once

#include <cstdint>

#include "drel/core.h"
#include "drel/seq.h"
#include "drelgraphics/graphics.h"
#include "drelscene/scene.h"
#include "drelsound/sound.h"

namespace drelsprite {

// Bits of a sprite's per-layer-name flag word. Only LF_LAYER_ON is read by
// the system; the other bits are the scripts' own.
enum LayerFlags : int32_t {
  LF_LAYER_ON = 1,
};

// Event class of the mouth events an event-stream playback posts for a
// talking sprite: the mouth mask in eventType, the playback in deviceID.
constexpr uint32_t CLASS_TALKIE_MOUTH = 31415;

// A scene element that plays a layered animation and draws the layers of its
// current frame.
struct ISprite : drelscene::ISceneElement {
  DREL_INTERFACE("drelsprite.ISprite");
  virtual void opacity(float a) = 0;
  virtual float opacity() = 0;
  virtual void anim(drelgraphics::IImageAnim* a) = 0;
  virtual drel::InterfacePtr<drelgraphics::IImageAnim> anim() = 0;
  virtual void position(const drelscene::Point* p) = 0;
  // Valid while the sprite lives.
  virtual const drelscene::Point* position() = 0;
  virtual uint32_t frameCount() = 0;
  virtual void currentFrame(uint32_t n) = 0;
  virtual uint32_t currentFrame() = 0;
  // Overwritten by the next call.
  virtual const drelgraphics::Rect* renderRect() = 0;
  virtual void clientFlags(int32_t f) = 0;
  virtual int32_t clientFlags() = 0;
  virtual void renderMask(int32_t m) = 0;
  virtual int32_t renderMask() = 0;
  virtual void hFlip(bool f) = 0;
  virtual bool hFlip() = 0;
  virtual void vFlip(bool f) = 0;
  virtual bool vFlip() = 0;
  virtual drel::InterfacePtr<drelgraphics::IImageFrame> GetFrame(int32_t index) = 0;
  virtual void SetLayerFlag(const char* layerName, int32_t flag, bool on) = 0;
  virtual int32_t GetLayerFlag(const char* layerName, int32_t flag) = 0;
};

struct ISpriteSeq : drel::IInterfaceSeq<ISpriteSeq, ISprite> {
  DREL_INTERFACE("drelsprite.ISpriteSeq");
};

// A video played frame by frame onto the render target.
struct IVideoElement : drelscene::ISceneElement {
  DREL_INTERFACE("drelsprite.IVideoElement");
  virtual void volume(float v) = 0;
  virtual float volume() = 0;
  virtual bool isPlaying() = 0;
};

// A sprite whose eyes blink and whose mouth follows the line being spoken.
struct ITalkieSprite : ISprite {
  DREL_INTERFACE("drelsprite.ITalkieSprite");
  virtual drel::InterfacePtr<drelsound::ISoundSeries> talkies() = 0;
  virtual void blinkEnabled(bool on) = 0;
  virtual bool blinkEnabled() = 0;
};

// Implemented by scripts.
struct ISpriteManagerCallback : drel::IObject {
  DREL_INTERFACE("drelsprite.ISpriteManagerCallback");
  virtual void Callback(ISprite* sprite, int32_t value) = 0;
};

// Implemented by scripts; nothing in the system calls it.
struct ISpriteManager : drel::IObject {
  DREL_INTERFACE("drelsprite.ISpriteManager");
  virtual drel::InterfacePtr<ISpriteSeq> sprites() = 0;
  virtual void append(ISprite* sprite) = 0;
  virtual void remove(ISprite* sprite) = 0;
  virtual void Render(drelgraphics::ICamera* camera) = 0;
  virtual drel::InterfacePtr<ISprite> CreateSprite(const char* name) = 0;
  virtual drel::InterfacePtr<ITalkieSprite> CreateTalkieSprite(const char* name) = 0;
  virtual drel::InterfacePtr<IVideoElement> CreateVideoElement(const char* name) = 0;
  virtual drel::InterfacePtr<drelgraphics::IImageAnim> LoadAnim(const char* name) = 0;
  virtual void PlayAnim(const char* name, ISpriteManagerCallback* callback, ISprite* sprite, int32_t value) = 0;
};

}  // namespace drelsprite
