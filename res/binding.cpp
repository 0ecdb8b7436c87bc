// The Python face of drelres: its types in the order the module adds them.
#include "drel/pykit.h"
#include "drelres/resource.h"
#include "drelres/stream.h"
#include "resource_manager.h"
#include "stream_manager.h"

// The enums get their Python names here, before the StrictPriority converter below and the stream
// enums after it; each name carries the module prefix.
DREL_PY_NAME(drelres::CloneType, "drelres.CloneType");
DREL_PY_NAME(drelres::ResourcePriority, "drelres.ResourcePriority");
DREL_PY_NAME(drelres::ResourceFlags, "drelres.ResourceFlags");
DREL_PY_NAME(drelres::ResourceNotification, "drelres.ResourceNotification");
namespace drelres {
// The priority attribute as scripts set it: only a ResourcePriority value,
// never a plain int.
struct StrictPriority {
  // The wrapped priority; the converter below passes it through ResourcePriority's own conversion
  // in both directions.
  ResourcePriority value;
};
}  // namespace drelres

// Only the priority attribute uses this converter, so its setter accepts exactly what
// Conv<ResourcePriority>::from accepts; when that conversion rejects the object, from returns
// false and out.value is left to it.
template <>
struct drel::py::Conv<drelres::StrictPriority> {
  using Holder = drelres::StrictPriority;
  static bool from(PyObject* o, Holder& out) { return Conv<drelres::ResourcePriority>::from(o, out.value); }
  // The holder already is the value, so get hands it back unchanged.
  static drelres::StrictPriority get(const Holder& h) { return h; }
  static PyObject* to(drelres::StrictPriority p) { return Conv<drelres::ResourcePriority>::to(p.value); }
};

DREL_PY_NAME(drelres::SeekDir, "drelres.SeekDir");
DREL_PY_NAME(drelres::Mode, "drelres.Mode");

namespace drelres {
namespace {

using drel::IByteSeq;
using drel::InterfacePtr;

// A script's own resource.
class IResource_pyserver : public drel::py::PyServer<IResource> {
 public:
  // Each override forwards to the script object's member of the same name: attributes through Get
  // and Set, methods through Call, converting the result to the C++ return type.
  const char* locator() override { return Get<const char*>("locator"); }
  int32_t size() override { return Get<int32_t>("size"); }
  // The setter sends the enum itself, while Notify, Seek and OpenStream below send their enums as
  // int32_t.
  void priority(ResourcePriority p) override { Set("priority", p); }
  ResourcePriority priority() override { return Get<ResourcePriority>("priority"); }
  InterfacePtr<IResource> Clone(CloneType type) override { return Call<InterfacePtr<IResource>>("Clone", type); }
};

// A script's own format handler.
class IResourceFormatHandler_pyserver : public drel::py::PyServer<IResourceFormatHandler> {
 public:
  InterfacePtr<IResource> Load(const char* locator) override {
    return Call<InterfacePtr<IResource>>("Load", locator);
  }
  InterfacePtr<IResource> LoadStream(const char* locator) override {
    return Call<InterfacePtr<IResource>>("LoadStream", locator);
  }
  bool Save(IResource* resource, const char* locator) override { return Call<bool>("Save", resource, locator); }
  const char* format() override { return Get<const char*>("format"); }
};

// A script's own notification sink.
class IResourceNotificationSink_pyserver : public drel::py::PyServer<IResourceNotificationSink> {
 public:
  // The code crosses to Python as an int32_t, so a script's Notify receives a plain integer, not a
  // ResourceNotification member.
  void Notify(IResource* resource, ResourceNotification code) override {
    Call<void>("Notify", resource, static_cast<int32_t>(code));
  }
};

// A script's own preload handle: isLoaded is read as an attribute, while GetResource is called as
// a method.
class IPreloadHandle_pyserver : public drel::py::PyServer<IPreloadHandle> {
 public:
  bool isLoaded() override { return Get<bool>("isLoaded"); }
  InterfacePtr<IResource> GetResource() override { return Call<InterfacePtr<IResource>>("GetResource"); }
};

// A script's own resource manager.
class IResourceManager_pyserver : public drel::py::PyServer<IResourceManager> {
 public:
  InterfacePtr<IResource> Load(const char* locator) override {
    return Call<InterfacePtr<IResource>>("Load", locator);
  }
  InterfacePtr<IResource> LoadStream(const char* locator) override {
    return Call<InterfacePtr<IResource>>("LoadStream", locator);
  }
  InterfacePtr<IPreloadHandle> Preload(const char* locator) override {
    return Call<InterfacePtr<IPreloadHandle>>("Preload", locator);
  }
  void FlushPreloadQueue() override { Call<void>("FlushPreloadQueue"); }
  bool Save(IResource* resource, const char* locator) override { return Call<bool>("Save", resource, locator); }
  void Advise(IResourceNotificationSink* sink) override { Call<void>("Advise", sink); }
  void Unadvise(IResourceNotificationSink* sink) override { Call<void>("Unadvise", sink); }
  void Notify(IResource* resource, ResourceNotification code) override {
    Call<void>("Notify", resource, static_cast<int32_t>(code));
  }
  bool RegisterFormatHandler(IResourceFormatHandler* handler) override {
    return Call<bool>("RegisterFormatHandler", handler);
  }
  bool UnregisterFormatHandler(const char* format) override { return Call<bool>("UnregisterFormatHandler", format); }
  int32_t cacheBytes() override { return Get<int32_t>("cacheBytes"); }
  int32_t NumPreloadElements() override { return Call<int32_t>("NumPreloadElements"); }
  void ProcessPreloading() override { Call<void>("ProcessPreloading"); }
  // The script object receives 1 or 0 rather than a bool; the getter below reads it back through
  // Get<bool>.
  void verboseOutput(bool on) override { Set("verboseOutput", static_cast<int32_t>(on ? 1 : 0)); }
  bool verboseOutput() override { return Get<bool>("verboseOutput"); }
};

// A sink's failure inside the resource manager's Notify is reported as an
// unraisable Python error; the walk goes on with the next sink.
void ReportSinkFailure(IResourceNotificationSink* sink, std::exception_ptr error) {
  // The interpreter lock is held for the whole report, since the caller is C++ code inside the
  // resource manager's Notify.
  drel::py::GilScope gil;
  // The sink travels as a void* context; the lambda casts it back to the sink type and converts it
  // to a Python object for the report.
  DrelPyWriteUnraisable(
      error, "a resource notification sink failed",
      [](void* s) { return drel::py::Conv<IResourceNotificationSink*>::to(static_cast<IResourceNotificationSink*>(s)); },
      sink);
}

// A script's own stream.
class IStream_pyserver : public drel::py::PyServer<IStream> {
 public:
  bool Read(IByteSeq* buf, uint32_t len) override { return Call<bool>("Read", buf, len); }
  bool ReadLine(IByteSeq* buf) override { return Call<bool>("ReadLine", buf); }
  bool Write(IByteSeq* buf) override { return Call<bool>("Write", buf); }
  bool Seek(int64_t offset, SeekDir dir) override {
    // The direction goes to the script as an int32_t; a script comparing it with drelres.SeekDir
    // members relies on their integer values 0, 1 and 2.
    return Call<bool>("Seek", offset, static_cast<int32_t>(dir));
  }
  uint64_t size() override { return Get<uint64_t>("size"); }
  void pos(uint64_t p) override { Set("pos", p); }
  uint64_t pos() override { return Get<uint64_t>("pos"); }
};

// A script's own stream manager.
class IStreamManager_pyserver : public drel::py::PyServer<IStreamManager> {
 public:
  InterfacePtr<IByteSeq> CreateStreamBuffer() override {
    return Call<InterfacePtr<IByteSeq>>("CreateStreamBuffer");
  }
  void AddSearchPath(const char* path) override { Call<void>("AddSearchPath", path); }
  InterfacePtr<IStream> OpenStream(const char* path, Mode mode) override {
    // The open mode is likewise passed as an int32_t.
    return Call<InterfacePtr<IStream>>("OpenStream", path, static_cast<int32_t>(mode));
  }
  void CacheStream(IStream* stream, const char* path) override { Call<void>("CacheStream", stream, path); }
  void UncacheStream(IStream* stream) override { Call<void>("UncacheStream", stream); }
};

// IStream.Close from scripts: a disk file stream opened for writing ends and
// puts its file in place (false when a write or the move failed and the old
// file stays); other streams have nothing to put in place: false.
bool CloseStream(IStream* stream) {
  // The && keeps Close from calling through a null pointer when the stream does not answer
  // IStreamClose; a script's own stream, whose server class derives only from PyServer<IStream>,
  // is one such case.
  InterfacePtr<IStreamClose> end = drel::Query<IStreamClose>(stream);
  return end && end->Close();
}

// The module is built once, on the first call; a function-local static initializes thread-safely,
// and the Module is never deleted, so it stays valid during static destruction.
drel::py::Module& M() {
  static drel::py::Module* m = [] {
    auto* mod = new drel::py::Module("drelres");
    // The failure reporter is installed as part of building the module, so any sink failure inside
    // the resource manager's Notify is reported through ReportSinkFailure.
    SetSinkFailureReporter(&ReportSinkFailure);
    mod->Enum("CloneType", {{"CLONE_STATE", CLONE_STATE}, {"CLONE_DATA", CLONE_DATA}});
    mod->Enum("ResourcePriority", {{"PRIORITY_LOWEST", PRIORITY_LOWEST},
                                   {"PRIORITY_LOW", PRIORITY_LOW},
                                   {"PRIORITY_DEFAULT", PRIORITY_DEFAULT},
                                   {"PRIORITY_HIGH", PRIORITY_HIGH},
                                   {"PRIORITY_HIGHEST", PRIORITY_HIGHEST}});
    mod->Enum("ResourceFlags", {{"RESFLAG_MODIFIED", RESFLAG_MODIFIED}, {"RESFLAG_SUBOBJECT", RESFLAG_SUBOBJECT}});
    // Each Interface chain lists methods, then attributes, and ends with Server, which attaches
    // the matching _pyserver class.
    mod->Interface<IResource>("IResource")
        .Method<&IResource::Clone>("Clone")
        .DREL_ATTR_RO(IResource, locator)
        .DREL_ATTR_RO(IResource, size)
        .Attr(
            "priority", [](IResource* o) { return StrictPriority{o->priority()}; },
            [](IResource* o, StrictPriority p) { o->priority(p.value); })
        .Server<IResource_pyserver>();
    mod->Interface<IResourceFormatHandler>("IResourceFormatHandler")
        .Method<&IResourceFormatHandler::Load>("Load")
        .Method<&IResourceFormatHandler::LoadStream>("LoadStream")
        .Method<&IResourceFormatHandler::Save>("Save")
        .DREL_ATTR_RO(IResourceFormatHandler, format)
        .Server<IResourceFormatHandler_pyserver>();
    mod->Enum("ResourceNotification", {{"RES_CREATED", RES_CREATED},
                                       {"RES_PRIORITY_CHANGED", RES_PRIORITY_CHANGED},
                                       {"RES_MODIFIED", RES_MODIFIED},
                                       {"RES_STORAGE_MODIFIED", RES_STORAGE_MODIFIED},
                                       {"RES_FREED", RES_FREED}});
    mod->Interface<IResourceNotificationSink>("IResourceNotificationSink")
        .Method<&IResourceNotificationSink::Notify>("Notify")
        .Server<IResourceNotificationSink_pyserver>();
    mod->Interface<IPreloadHandle>("IPreloadHandle")
        .Method<&IPreloadHandle::GetResource>("GetResource")
        .DREL_ATTR_RO(IPreloadHandle, isLoaded)
        // The preload ended without a resource (never for a script's own
        // handle).
        .Attr("failed",
              [](IPreloadHandle* o) {
                // A handle that does not answer IPreloadOutcome, a script's own handle for
                // example, reads as false, since outcome is null and the && stops.
                InterfacePtr<IPreloadOutcome> outcome = drel::Query<IPreloadOutcome>(o);
                return outcome && outcome->failed();
              })
        .Server<IPreloadHandle_pyserver>();
    mod->Interface<IResourceManager>("IResourceManager")
        .Method<&IResourceManager::Load>("Load")
        .Method<&IResourceManager::LoadStream>("LoadStream")
        .Method<&IResourceManager::Preload>("Preload")
        .Method<&IResourceManager::FlushPreloadQueue>("FlushPreloadQueue")
        .Method<&IResourceManager::Save>("Save")
        .Method<&IResourceManager::Advise>("Advise")
        .Method<&IResourceManager::Unadvise>("Unadvise")
        .Method<&IResourceManager::Notify>("Notify")
        .Method<&IResourceManager::RegisterFormatHandler>("RegisterFormatHandler")
        .Method<&IResourceManager::UnregisterFormatHandler>("UnregisterFormatHandler")
        .Method<&IResourceManager::NumPreloadElements>("NumPreloadElements")
        .Method<&IResourceManager::ProcessPreloading>("ProcessPreloading")
        .DREL_ATTR_RO(IResourceManager, cacheBytes)
        // An int: non-zero stores true; reads give 0 or 1.
        .Attr(
            "verboseOutput", [](IResourceManager* o) -> int64_t { return o->verboseOutput() ? 1 : 0; },
            [](IResourceManager* o, int64_t v) { o->verboseOutput(v != 0); })
        .Server<IResourceManager_pyserver>();
    mod->Enum("SeekDir", {{"FROM_BEG", FROM_BEG}, {"FROM_CUR", FROM_CUR}, {"FROM_END", FROM_END}});
    mod->Enum("Mode", {{"OPEN_READ", OPEN_READ},
                       {"OPEN_WRITE", OPEN_WRITE},
                       {"OPEN_APPEND", OPEN_APPEND},
                       {"OPEN_CREATE", OPEN_CREATE}});
    mod->Interface<IStream>("IStream")
        .Method<&IStream::Read>("Read")
        .Method<&IStream::ReadLine>("ReadLine")
        .Method<&IStream::Write>("Write")
        .Method<&IStream::Seek>("Seek")
        .Method<&CloseStream>("Close")
        .DREL_ATTR_RO(IStream, size)
        .DREL_ATTR(IStream, pos)
        .Server<IStream_pyserver>();
    mod->Interface<IStreamManager>("IStreamManager")
        .Method<&IStreamManager::CreateStreamBuffer>("CreateStreamBuffer")
        .Method<&IStreamManager::AddSearchPath>("AddSearchPath")
        .Method<&IStreamManager::OpenStream>("OpenStream")
        .Method<&IStreamManager::CacheStream>("CacheStream")
        .Method<&IStreamManager::UncacheStream>("UncacheStream")
        .Server<IStreamManager_pyserver>();
    // The two components are registered under the names scripts use to create them; the creation
    // function is given to the module definition at the end of the file.
    mod->Component<IResourceManager>("ResourceManager");
    mod->Component<IStreamManager>("StreamManager");
    return mod;
  }();
  return *m;
}

}  // namespace
}  // namespace drelres

// Exports the module built by M() under the name drelres, with drelres::CreateComponent passed
// alongside it.
DREL_PY_MODULE(drelres, drelres::M(), drelres::CreateComponent)
