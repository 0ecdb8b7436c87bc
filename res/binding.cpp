// The Python face of drelres: its types in the order the module adds them.
#include "drel/pykit.h"
#include "drelres/stream.h"
#include "stream_manager.h"

DREL_PY_NAME(drelres::SeekDir, "drelres.SeekDir");
DREL_PY_NAME(drelres::Mode, "drelres.Mode");

namespace drelres {
namespace {

using drel::IByteSeq;
using drel::InterfacePtr;

// A script's own stream.
class IStream_pyserver : public drel::py::PyServer<IStream> {
 public:
  bool Read(IByteSeq* buf, uint32_t len) override { return Call<bool>("Read", buf, len); }
  bool ReadLine(IByteSeq* buf) override { return Call<bool>("ReadLine", buf); }
  bool Write(IByteSeq* buf) override { return Call<bool>("Write", buf); }
  bool Seek(int64_t offset, SeekDir dir) override {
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
    return Call<InterfacePtr<IStream>>("OpenStream", path, static_cast<int32_t>(mode));
  }
  void CacheStream(IStream* stream, const char* path) override { Call<void>("CacheStream", stream, path); }
  void UncacheStream(IStream* stream) override { Call<void>("UncacheStream", stream); }
};

drel::py::Module& M() {
  static drel::py::Module* m = [] {
    auto* mod = new drel::py::Module("drelres");
    // The resource types come first when they are added.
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
    mod->Component<IStreamManager>("StreamManager");
    return mod;
  }();
  return *m;
}

}  // namespace
}  // namespace drelres

DREL_PY_MODULE(drelres, drelres::M(), drelres::CreateComponent)
