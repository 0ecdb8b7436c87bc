#include "fake_res.h"

#include <algorithm>
#include <cstring>

#include "drel/core.h"
#include "drel/object.h"
#include "objects.h"

namespace gfxtest {

using drel::InterfacePtr;

// A function-local static, so every stream, manager and test in the process shares one store.
FakeRes& Res() {
  static FakeRes r;
  return r;
}

namespace {

class MemStream : public drelres::IStream {
 public:
  using Interfaces = drel::Interfaces<drelres::IStream>;
  MemStream(std::string path, bool write) : path_(std::move(path)), write_(write) {
    // Reads see the bytes as they were at open time; OpenStream opens only existing paths for
    // reading.
    if (!write_) data_ = Res().files[path_];
  }
  ~MemStream() {
    // Replaces the whole file with this stream's bytes when the stream dies.
    if (write_) Res().files[path_] = data_;
  }
  bool Read(drel::IByteSeq* buf, uint32_t len) override {
    // Bytes left, capped at len: e.g. 10 bytes at pos 8 with len 4 gives 2. Seek, pos and Write
    // keep pos_ within size, so the subtraction cannot underflow.
    const uint64_t n = std::min<uint64_t>(len, data_.size() - pos_);
    // The buffer is grown to len first and fails if it could not be; it is then cut to the bytes
    // actually copied.
    buf->Resize(len);
    if (buf->Size() < n) return false;
    uint8_t* p = buf->Lock();
    if (n) std::memcpy(p, data_.data() + pos_, n);
    buf->Unlock();
    buf->Resize(uint32_t(n));
    pos_ += n;
    // At end of data the buffer is left empty and the call returns false.
    return n > 0;
  }
  bool ReadLine(drel::IByteSeq*) override { return false; }
  bool Write(drel::IByteSeq* buf) override {
    const uint8_t* p = buf->Lock();
    // Appends at the end whatever pos_ is, then moves pos_ to the end.
    data_.append(reinterpret_cast<const char*>(p), buf->Size());
    buf->Unlock();
    pos_ = data_.size();
    return true;
  }
  bool Seek(int64_t offset, drelres::SeekDir dir) override {
    // dir 0 counts from the start, 1 from the current position and any other value from the end.
    int64_t base = dir == drelres::SeekDir(0) ? 0 : dir == drelres::SeekDir(1) ? int64_t(pos_) : int64_t(data_.size());
    // A target before the start is refused, and one past the end is clamped to size, e.g. size 10
    // seeking +5 from the end lands at 10.
    if (base + offset < 0) return false;
    pos_ = std::min<uint64_t>(uint64_t(base + offset), data_.size());
    return true;
  }
  uint64_t size() override { return data_.size(); }
  void pos(uint64_t p) override { pos_ = std::min<uint64_t>(p, data_.size()); }
  uint64_t pos() override { return pos_; }

 private:
  std::string path_;
  bool write_;
  std::string data_;
  uint64_t pos_ = 0;
};

class StreamManager : public drelres::IStreamManager {
 public:
  using Interfaces = drel::Interfaces<drelres::IStreamManager>;
  InterfacePtr<drel::IByteSeq> CreateStreamBuffer() override { return drel::NewSeq<drel::IByteSeq>(); }
  void AddSearchPath(const char*) override {}
  InterfacePtr<drelres::IStream> OpenStream(const char* path, drelres::Mode mode) override {
    // Reading a path not in files gives null, as does any mode other than read or write.
    if (mode == drelres::OPEN_READ && !Res().files.count(path)) return {};
    if (mode != drelres::OPEN_READ && mode != drelres::OPEN_WRITE) return {};
    return drel::DrelObject<MemStream>::Create(path, mode == drelres::OPEN_WRITE);
  }
  void CacheStream(drelres::IStream*, const char*) override {}
  void UncacheStream(drelres::IStream*) override {}
};

class ResourceManager : public drelres::IResourceManager {
 public:
  using Interfaces = drel::Interfaces<drelres::IResourceManager>;
  InterfacePtr<drelres::IResource> Load(const char*) override { return {}; }
  InterfacePtr<drelres::IResource> LoadStream(const char*) override { return {}; }
  InterfacePtr<drelres::IPreloadHandle> Preload(const char*) override { return {}; }
  void FlushPreloadQueue() override {}
  bool Save(drelres::IResource*, const char*) override { return false; }
  void Advise(drelres::IResourceNotificationSink* sink) override {
    // A null sink is ignored; advising the same sink twice keeps it twice, and Unadvise removes
    // only the first entry.
    if (sink) Res().sinks.emplace_back(sink);
  }
  void Unadvise(drelres::IResourceNotificationSink* sink) override {
    auto& sinks = Res().sinks;
    for (auto it = sinks.begin(); it != sinks.end(); ++it) {
      if (it->get() == sink) {
        sinks.erase(it);
        return;
      }
    }
  }
  void Notify(drelres::IResource* r, drelres::ResourceNotification code) override {
    // The notice is recorded before any sink runs, with a null identity for a null resource.
    Res().notices.push_back({r ? r->GetIdentity() : nullptr, code});
    // Iterates over a copy, so a sink that unadvises during Notify cannot disturb the loop.
    const auto sinks = Res().sinks;
    for (const auto& sink : sinks) sink->Notify(r, code);
  }
  bool RegisterFormatHandler(drelres::IResourceFormatHandler*) override { return false; }
  bool UnregisterFormatHandler(const char*) override { return false; }
  int32_t cacheBytes() override { return 0; }
  int32_t NumPreloadElements() override { return 0; }
  void ProcessPreloading() override {}
  void verboseOutput(bool) override {}
  bool verboseOutput() override { return false; }
};

drel::IObject* FakeCreate(const char* name, const drel::InterfaceId* iid) {
  InterfacePtr<drel::IObject> o;
  // Only these two exact names are answered; any other name, or an interface the object lacks,
  // gives null.
  if (std::strcmp(name, "ResourceManager") == 0)
    o = drel::InterfacePtr<drel::IObject>(drel::DrelObject<ResourceManager>::Create().get());
  else if (std::strcmp(name, "StreamManager") == 0)
    o = drel::InterfacePtr<drel::IObject>(drel::DrelObject<StreamManager>::Create().get());
  if (!o) return nullptr;
  // detach hands the caller the reference taken by the query.
  return o->QueryInterface(iid).detach();
}

}  // namespace

void Install() {
  // Each check makes Install harmless to repeat.
  if (!DrelIsModuleRegistered("drelres")) DrelRegisterModule("drelres", &FakeCreate, nullptr);
  if (!DrelIsModuleRegistered("drelgraphics"))
    DrelRegisterModule("drelgraphics", &drelgraphics::CreateComponent, nullptr);
}

}  // namespace gfxtest
