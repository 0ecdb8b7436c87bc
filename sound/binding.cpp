// The drelsound Python module: the sound interfaces with their
// Python-implementable servers, the enumerations and the component
// factories.
#include "drel/pykit.h"
#include "internal.h"

DREL_PY_NAME(drelscene::Point, "drelscene.Point");
DREL_PY_NAME(drelsound::SoundSystemType, "drelsound.SoundSystemType");

namespace drelsound {
namespace {

using drel::InterfacePtr;
namespace py = drel::py;

// The scene element's slots, as the scene module's own server calls them.
template <class I>
class SceneElementServer : public py::PyServer<I> {
  using E = drelscene::ISceneElement;
  using S = drelscene::IScene;

 public:
  void rate(float r) override { this->Set("rate", r); }
  float rate() override { return this->template Get<float>("rate"); }
  void time(float t) override { this->Set("time", t); }
  float time() override { return this->template Get<float>("time"); }
  float duration() override { return this->template Get<float>("duration"); }
  void loopCount(int32_t n) override { this->Set("loopCount", n); }
  int32_t loopCount() override { return this->template Get<int32_t>("loopCount"); }
  InterfacePtr<drelscene::ISceneElementSeq> children() override {
    return this->template Get<InterfacePtr<drelscene::ISceneElementSeq>>("children");
  }
  void paused(bool p) override { this->Set("paused", p); }
  bool paused() override { return this->template Get<bool>("paused"); }
  bool AddChild(E* c) override { return this->template Call<bool>("AddChild", c); }
  bool InsertChild(int32_t i, E* c) override { return this->template Call<bool>("InsertChild", i, c); }
  bool RemoveChild(E* c) override { return this->template Call<bool>("RemoveChild", c); }
  void RemoveChildren() override { this->template Call<void>("RemoveChildren"); }
  bool InsertAbove(E* p) override { return this->template Call<bool>("InsertAbove", p); }
  bool InsertBelow(E* c) override { return this->template Call<bool>("InsertBelow", c); }
  void Remove(S* s) override { this->template Call<void>("Remove", s); }
  bool Replace(S* s, E* o) override { return this->template Call<bool>("Replace", s, o); }
  bool ReplaceGraph(S* s, E* o) override { return this->template Call<bool>("ReplaceGraph", s, o); }
  void Detach(S* s) override { this->template Call<void>("Detach", s); }
  void RegisterEventSink(drelscene::ISceneEventSink* s) override { this->template Call<void>("RegisterEventSink", s); }
  void UnregisterEventSink(drelscene::ISceneEventSink* s) override {
    this->template Call<void>("UnregisterEventSink", s);
  }
  void Run(S* s) override { this->template Call<void>("Run", s); }
  void Stop(S* s) override { this->template Call<void>("Stop", s); }
  void Pause() override { this->template Call<void>("Pause"); }
  void Seek(float dt) override { this->template Call<void>("Seek", dt); }
  void Render(drelgraphics::ICamera* c) override { this->template Call<void>("Render", c); }
  void Emit(drelscene::IListener* l) override { this->template Call<void>("Emit", l); }
  bool Intersect(drelscene::ICollider* c) override { return this->template Call<bool>("Intersect", c); }
  void Apply(drelscene::ITraverser* t) override { this->template Call<void>("Apply", t); }
  void SendEvent(int32_t code, E* source) override { this->template Call<void>("SendEvent", code, source); }
};

template <class I>
class SoundServer : public SceneElementServer<I> {
 public:
  bool isPlaying() override { return this->template Get<bool>("isPlaying"); }
  void volume(float v) override { this->Set("volume", v); }
  float volume() override { return this->template Get<float>("volume"); }
  int32_t curToken() override { return this->template Get<int32_t>("curToken"); }
  void position(const drelscene::Point* p) override { this->Set("position", p); }
  const drelscene::Point* position() override { return this->template Get<const drelscene::Point*>("position"); }
};

class ISound_pyserver : public SoundServer<ISound> {};

class ISoundSeries_pyserver : public SoundServer<ISoundSeries> {
 public:
  InterfacePtr<ISoundSeq> sounds() override { return Get<InterfacePtr<ISoundSeq>>("sounds"); }
  void curSound(int32_t i) override { Set("curSound", i); }
  int32_t curSound() override { return Get<int32_t>("curSound"); }
  void queue(bool q) override { Set("queue", q); }
  bool queue() override { return Get<bool>("queue"); }
  void continuous(bool c) override { Set("continuous", c); }
  bool continuous() override { return Get<bool>("continuous"); }
  void Clear() override { Call<void>("Clear"); }
  void ClearItem(int32_t i) override { Call<void>("ClearItem", i); }
};

class ISoundManager_pyserver : public SceneElementServer<ISoundManager> {
 public:
  InterfacePtr<ISound> LoadSound(const char* name, bool streamed) override {
    return Call<InterfacePtr<ISound>>("LoadSound", name, streamed);
  }
  InterfacePtr<ISound> PlaySound(const char* name, bool streamed, int32_t id) override {
    return Call<InterfacePtr<ISound>>("PlaySound", name, streamed, id);
  }
  void StopAllSounds(int32_t id) override { Call<void>("StopAllSounds", id); }
};

class ISoundSystem_pyserver : public py::PyServer<ISoundSystem> {
 public:
  SoundSystemType Type() override { return Get<SoundSystemType>("Type"); }
  int32_t soundHandle() override { return Get<int32_t>("soundHandle"); }
  void flags(int32_t f) override { Set("flags", f); }
  int32_t flags() override { return Get<int32_t>("flags"); }
  InterfacePtr<ISoundSeries> CreateSoundSeries() override {
    return Call<InterfacePtr<ISoundSeries>>("CreateSoundSeries");
  }
};

py::Module& M() {
  static py::Module* m = [] {
    auto* mod = new py::Module("drelsound");
    mod->Interface<ISoundManager>("ISoundManager")
        .Base("drelscene.ISceneElement")
        .Method<&ISoundManager::LoadSound>("LoadSound")
        .Method<&ISoundManager::PlaySound>("PlaySound")
        .Method<&ISoundManager::StopAllSounds>("StopAllSounds")
        .Server<ISoundManager_pyserver>();
    mod->Interface<ISound>("ISound")
        .Base("drelscene.ISceneElement")
        .DREL_ATTR_RO(ISound, isPlaying)
        .DREL_ATTR(ISound, volume)
        .DREL_ATTR_RO(ISound, curToken)
        .DREL_ATTR(ISound, position)
        .Server<ISound_pyserver>();
    mod->Sequence<ISoundSeq>("ISoundSeq");
    mod->Interface<ISoundSeries>("ISoundSeries")
        .Base("drelsound.ISound")
        .Method<&ISoundSeries::Clear>("Clear")
        .Method<&ISoundSeries::ClearItem>("ClearItem")
        .DREL_ATTR_RO(ISoundSeries, sounds)
        .DREL_ATTR(ISoundSeries, curSound)
        .DREL_ATTR(ISoundSeries, queue)
        .DREL_ATTR(ISoundSeries, continuous)
        .Server<ISoundSeries_pyserver>();
    mod->Enum("SoundSystemType",
              {{"eTYPE_INVALID", eTYPE_INVALID}, {"eTYPE_MILES", eTYPE_MILES}, {"eTYPE_MULTISTREAM", eTYPE_MULTISTREAM}});
    mod->Enum("SoundSystemFlags", {{"SF_FORCEWAVOUT", SF_FORCEWAVOUT}});
    mod->Interface<ISoundSystem>("ISoundSystem")
        .Method<&ISoundSystem::CreateSoundSeries>("CreateSoundSeries")
        .DREL_ATTR_RO(ISoundSystem, Type)
        .DREL_ATTR_RO(ISoundSystem, soundHandle)
        .DREL_ATTR(ISoundSystem, flags)
        .Server<ISoundSystem_pyserver>();
    mod->Component<ISoundSystem>("SoundSystem");
    mod->Component<ISoundManager>("SoundManager");
    mod->Component<drelres::IResourceFormatHandler>("WavHandler");
    mod->Component<drelres::IResourceFormatHandler>("Mp3Handler");
    mod->Component<drelres::IResourceFormatHandler>("VagHandler");
    return mod;
  }();
  return *m;
}

}  // namespace
}  // namespace drelsound

DREL_PY_MODULE(drelsound, drelsound::M(), drelsound::CreateComponent)
