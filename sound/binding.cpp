// The drelsound Python module: the sound interfaces with their
// Python-implementable servers, the enumerations and the component
// factories.
#include "drel/pykit.h"
#include "drelscene/pyface.h"
#include "internal.h"

DREL_PY_NAME(drelsound::SoundSystemType, "drelsound.SoundSystemType");

namespace drelsound {
namespace {

using drel::InterfacePtr;
namespace py = drel::py;

using drelscene::SceneElementServer;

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

// Closing the mixer waits for its service threads, one of which may be
// inside a script's stream: other Python threads run meanwhile.
struct InstallBlockingHook {
  InstallBlockingHook() { drelaudio::SetBlockingCallHook(&DrelPyWaitWithoutGil); }
} g_installBlockingHook;

// --- Scripts' failures where no caller receives them ----------------------

bool IsScript(drel::IObject* o) {
  if (!o || !Py_IsInitialized()) return false;
  py::GilScope gil;
  // Only a script's own object comes back as an instance of a class the
  // script wrote; any other is wrapped in the interface type itself.
  PyObject* w = DrelPyInterface_New(DrelPyObject_Type(), o);
  if (!w) {
    PyErr_Clear();
    return false;
  }
  const bool script = (Py_TYPE(w)->tp_flags & Py_TPFLAGS_HEAPTYPE) != 0;
  Py_DECREF(w);
  return script;
}

// The GIL is held across the call: this thread's Python state (made for
// it, on a thread of the mixer) lives on with the error the script set
// until it is reported.
bool RunHoldingInterpreter(void (*call)(void*), void* ctx, drel::IObject* source) {
  if (!Py_IsInitialized()) {
    try {
      call(ctx);
      return true;
    } catch (...) {
      return false;
    }
  }
  py::GilScope gil;
  if (drel::FailureCollector* caller = CollectorScope::Current(CollectFor::kDecoder)) {
    bool ok = false;
    caller->Run(
        [&] {
          call(ctx);
          ok = true;
        },
        source);
    return ok;
  }
  try {
    // A thread of the mixer opens no scope of its own: what the script's
    // stream hands it lives until this call returns.
    drel::ResultScope results;
    call(ctx);
    return true;
  } catch (abi::__forced_unwind&) {
    DrelPyStopThread();
  } catch (...) {
    ReportUnreceived(std::current_exception(), source);
    return false;
  }
}

const ScriptHooks kScriptHooks{&IsScript, &RunHoldingInterpreter};
struct InstallScriptHooks {
  InstallScriptHooks() { SetScriptHooks(&kScriptHooks); }
} g_installScriptHooks;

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
