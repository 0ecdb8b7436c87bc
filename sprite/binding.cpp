// The drelsprite Python module: the layer-flag enumeration, the sprite,
// talking-sprite and video-element interfaces with their Python-implemented
// forms, the sprite sequence, the sprite-manager interfaces scripts
// implement, and the component factories.
#include "drel/pykit.h"
#include "drel/pylatin1.h"
#include "drelscene/pyface.h"
#include "sprite_objects.h"

// Gives the Rect type the Python name under which the bindings here hand it across, as renderRect
// does.
DREL_PY_NAME(drelgraphics::Rect, "drelgraphics.Rect");
DREL_PY_NAME(drelsprite::LayerFlags, "drelsprite.LayerFlags");

namespace drelsprite {
namespace {

namespace py = drel::py;
using drelgraphics::IImageAnim;
using drelgraphics::IImageFrame;
using drelgraphics::Rect;
using drelscene::Point;
using drelscene::SceneElementServer;

// Shared by the sprite and talking-sprite servers, so a Python-implemented talking sprite gets the
// same sprite forwarding. Each accessor reads or writes the Python attribute of the same name, and
// each method calls the Python method of the same name. The base is a dependent template, so its
// Get, Set and Call are reached through this->template.
template <class I>
class SpriteServer : public SceneElementServer<I> {
 public:
  void opacity(float a) override { this->Set("opacity", a); }
  float opacity() override { return this->template Get<float>("opacity"); }
  void anim(IImageAnim* a) override { this->Set("anim", a); }
  InterfacePtr<IImageAnim> anim() override { return this->template Get<InterfacePtr<IImageAnim>>("anim"); }
  void position(const Point* p) override { this->Set("position", p); }
  const Point* position() override { return this->template Get<const Point*>("position"); }
  uint32_t frameCount() override { return this->template Get<uint32_t>("frameCount"); }
  void currentFrame(uint32_t n) override { this->Set("currentFrame", n); }
  uint32_t currentFrame() override { return this->template Get<uint32_t>("currentFrame"); }
  const Rect* renderRect() override { return this->template Get<const Rect*>("renderRect"); }
  void clientFlags(int32_t f) override { this->Set("clientFlags", f); }
  int32_t clientFlags() override { return this->template Get<int32_t>("clientFlags"); }
  void renderMask(int32_t m) override { this->Set("renderMask", m); }
  int32_t renderMask() override { return this->template Get<int32_t>("renderMask"); }
  void hFlip(bool f) override { this->Set("hFlip", f); }
  bool hFlip() override { return this->template Get<bool>("hFlip"); }
  void vFlip(bool f) override { this->Set("vFlip", f); }
  bool vFlip() override { return this->template Get<bool>("vFlip"); }
  InterfacePtr<IImageFrame> GetFrame(int32_t i) override {
    return this->template Call<InterfacePtr<IImageFrame>>("GetFrame", i);
  }
  // The name goes to Python wrapped as Latin-1, the same conversion SpriteSetLayerFlag and
  // SpriteGetLayerFlag use on the way in. Names therefore pass byte for byte in both directions.
  void SetLayerFlag(const char* n, int32_t f, bool on) override {
    this->template Call<void>("SetLayerFlag", py::Latin1{n}, f, on);
  }
  int32_t GetLayerFlag(const char* n, int32_t f) override {
    return this->template Call<int32_t>("GetLayerFlag", py::Latin1{n}, f);
  }
};

// The plain sprite needs nothing beyond the shared forwarding.
class ISprite_pyserver : public SpriteServer<ISprite> {};

// Here the base SpriteServer<ITalkieSprite> is a concrete type, not a dependent one, so Get and
// Set are found without this->.
class ITalkieSprite_pyserver : public SpriteServer<ITalkieSprite> {
 public:
  InterfacePtr<drelsound::ISoundSeries> talkies() override {
    return Get<InterfacePtr<drelsound::ISoundSeries>>("talkies");
  }
  void blinkEnabled(bool on) override { Set("blinkEnabled", on); }
  bool blinkEnabled() override { return Get<bool>("blinkEnabled"); }
};

class IVideoElement_pyserver : public SceneElementServer<IVideoElement> {
 public:
  void volume(float v) override { Set("volume", v); }
  float volume() override { return Get<float>("volume"); }
  bool isPlaying() override { return Get<bool>("isPlaying"); }
};

// Lets C++ call a callback written as a Python object: Callback passes the sprite and value to the
// script's method of that name.
class ISpriteManagerCallback_pyserver : public py::PyServer<ISpriteManagerCallback> {
 public:
  void Callback(ISprite* s, int32_t v) override { Call<void>("Callback", s, v); }
};

// Scripts implement the manager in Python; this server turns each interface call into a call of
// the Python attribute or method of the same name.
class ISpriteManager_pyserver : public py::PyServer<ISpriteManager> {
 public:
  InterfacePtr<ISpriteSeq> sprites() override { return Get<InterfacePtr<ISpriteSeq>>("sprites"); }
  void append(ISprite* s) override { Call<void>("append", s); }
  void remove(ISprite* s) override { Call<void>("remove", s); }
  void Render(drelgraphics::ICamera* c) override { Call<void>("Render", c); }
  InterfacePtr<ISprite> CreateSprite(const char* n) override { return Call<InterfacePtr<ISprite>>("CreateSprite", n); }
  InterfacePtr<ITalkieSprite> CreateTalkieSprite(const char* n) override {
    return Call<InterfacePtr<ITalkieSprite>>("CreateTalkieSprite", n);
  }
  InterfacePtr<IVideoElement> CreateVideoElement(const char* n) override {
    return Call<InterfacePtr<IVideoElement>>("CreateVideoElement", n);
  }
  InterfacePtr<IImageAnim> LoadAnim(const char* n) override { return Call<InterfacePtr<IImageAnim>>("LoadAnim", n); }
  void PlayAnim(const char* n, ISpriteManagerCallback* cb, ISprite* s, int32_t v) override {
    Call<void>("PlayAnim", n, cb, s, v);
  }
};

// Layer names are bytes 0 to 255, as Latin-1 like the layers' own names.
void SpriteSetLayerFlag(ISprite* self, py::Latin1 name, int32_t flag, bool on) { self->SetLayerFlag(name.s, flag, on); }
// This goes through the interface, so a Python-implemented sprite receives the call too. It
// returns only those bits of flag that are set in the layer's word; for example, flag LF_LAYER_ON
// on a word of 5 gives 1.
int32_t SpriteGetLayerFlag(ISprite* self, py::Latin1 name, int32_t flag) { return self->GetLayerFlag(name.s, flag); }

// The module is built once, on the first call, through the initialised static, and is never
// deleted. Every later call returns the same object.
py::Module& M() {
  static py::Module* m = [] {
    auto* mod = new py::Module("drelsprite");
    // Only LF_LAYER_ON has a Python name; scripts may still pass other bits as plain integers.
    mod->Enum("LayerFlags", {{"LF_LAYER_ON", LF_LAYER_ON}});
    // SetLayerFlag and GetLayerFlag are bound through the free functions, so the layer name
    // arrives through the Latin-1 conversion. frameCount and renderRect are read-only because the
    // interface has no setters for them.
    mod->Interface<ISprite>("ISprite")
        .Base("drelscene.ISceneElement")
        .Method<&ISprite::GetFrame>("GetFrame")
        .Method<&SpriteSetLayerFlag>("SetLayerFlag")
        .Method<&SpriteGetLayerFlag>("GetLayerFlag")
        .DREL_ATTR(ISprite, opacity)
        .DREL_ATTR(ISprite, anim)
        .DREL_ATTR(ISprite, position)
        .DREL_ATTR_RO(ISprite, frameCount)
        .DREL_ATTR(ISprite, currentFrame)
        .DREL_ATTR_RO(ISprite, renderRect)
        .DREL_ATTR(ISprite, clientFlags)
        .DREL_ATTR(ISprite, renderMask)
        .DREL_ATTR(ISprite, hFlip)
        .DREL_ATTR(ISprite, vFlip)
        .Server<ISprite_pyserver>();
    // The sequence type returned by the manager's sprites attribute.
    mod->Sequence<ISpriteSeq>("ISpriteSeq");
    mod->Interface<IVideoElement>("IVideoElement")
        .Base("drelscene.ISceneElement")
        .DREL_ATTR(IVideoElement, volume)
        .DREL_ATTR_RO(IVideoElement, isPlaying)
        .Server<IVideoElement_pyserver>();
    // The Base lets a talking sprite use every sprite attribute and method registered above.
    mod->Interface<ITalkieSprite>("ITalkieSprite")
        .Base("drelsprite.ISprite")
        .DREL_ATTR_RO(ITalkieSprite, talkies)
        .DREL_ATTR(ITalkieSprite, blinkEnabled)
        .Server<ITalkieSprite_pyserver>();
    // The Server is what lets a script subclass this interface and be passed wherever C++ expects
    // a callback.
    mod->Interface<ISpriteManagerCallback>("ISpriteManagerCallback")
        .Method<&ISpriteManagerCallback::Callback>("Callback")
        .Server<ISpriteManagerCallback_pyserver>();
    mod->Interface<ISpriteManager>("ISpriteManager")
        .Method<&ISpriteManager::append>("append")
        .Method<&ISpriteManager::remove>("remove")
        .Method<&ISpriteManager::Render>("Render")
        .Method<&ISpriteManager::CreateSprite>("CreateSprite")
        .Method<&ISpriteManager::CreateTalkieSprite>("CreateTalkieSprite")
        .Method<&ISpriteManager::CreateVideoElement>("CreateVideoElement")
        .Method<&ISpriteManager::LoadAnim>("LoadAnim")
        .Method<&ISpriteManager::PlayAnim>("PlayAnim")
        .DREL_ATTR_RO(ISpriteManager, sprites)
        .Server<ISpriteManager_pyserver>();
    // These three names are the same short names listed in kComponents, which CreateComponent
    // looks up.
    mod->Component<ISprite>("Sprite");
    mod->Component<ITalkieSprite>("TalkieSprite");
    mod->Component<drelres::IResourceFormatHandler>("BinkHandler");
    return mod;
  }();
  return *m;
}

}  // namespace
}  // namespace drelsprite

// Ties the module object from M() and the component factory to the Python module named drelsprite.
DREL_PY_MODULE(drelsprite, drelsprite::M(), drelsprite::CreateComponent)
