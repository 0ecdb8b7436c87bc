#include "fake_drelres.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace evfake {

using drel::DrelObject;
using drel::IByteSeq;
using drel::InterfacePtr;
using namespace drelres;

Files& State() {
  // The state is allocated once and never freed, so it stays usable during static destruction.
  static Files* f = new Files;
  return *f;
}

namespace {

class CMemStream : public IStream {
 public:
  using Interfaces = drel::Interfaces<IStream>;
  CMemStream(std::shared_ptr<std::string> data, std::string disk) : data_(std::move(data)), disk_(std::move(disk)) {}

  // Resizes the buffer to len, then copies what remains after pos_. A short read shrinks the
  // buffer and returns false. For example, with 10 bytes, pos_ 8 and len 4, n is 2, the buffer
  // ends at 2 bytes, pos_ becomes 10, and the result is false. If pos_ is past the end, avail is
  // 0.
  bool Read(IByteSeq* buf, uint32_t len) override {
    buf->Resize(len);
    if (buf->Size() < len) return false;
    const uint64_t avail = pos_ < data_->size() ? data_->size() - pos_ : 0;
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(avail, len));
    if (n) {
      uint8_t* p = buf->Lock();
      std::memcpy(p, data_->data() + pos_, n);
      buf->Unlock();
    }
    if (n < len) buf->Resize(n);
    pos_ += n;
    return n == len;
  }
  bool ReadLine(IByteSeq*) override { return false; }
  bool Write(IByteSeq* buf) override {
    const uint32_t n = buf->Size();
    if (n) {
      const uint8_t* p = buf->Lock();
      data_->append(reinterpret_cast<const char*>(p), n);
      buf->Unlock();
    }
    // When the stream is mirrored to disk, each Write rewrites the whole file, so the file always
    // matches the full contents. The result reflects the state of the output stream.
    if (!disk_.empty()) {
      std::ofstream out(disk_, std::ios::binary | std::ios::trunc);
      out.write(data_->data(), static_cast<std::streamsize>(data_->size()));
      return static_cast<bool>(out);
    }
    return true;
  }
  bool Seek(int64_t, SeekDir) override { return false; }
  uint64_t size() override { return data_->size(); }
  void pos(uint64_t p) override { pos_ = p; }
  uint64_t pos() override { return pos_; }

 private:
  std::shared_ptr<std::string> data_;
  std::string disk_;
  uint64_t pos_ = 0;
};

class CStreams : public IStreamManager {
 public:
  using Interfaces = drel::Interfaces<IStreamManager>;
  InterfacePtr<IByteSeq> CreateStreamBuffer() override { return drel::NewSeq<IByteSeq>(); }
  void AddSearchPath(const char*) override {}
  InterfacePtr<IStream> OpenStream(const char* path, Mode mode) override {
    if (!path) return {};
    Files& f = State();
    // Every open with a non-null path is counted, including ones that then fail.
    ++f.opens;
    const std::string p = path;
    if (mode == OPEN_WRITE) {
      auto data = std::make_shared<std::string>();
      // In to_disk mode the file is created or truncated up front, and the open fails if that is
      // not possible; otherwise the new empty string replaces any earlier in-memory file at that
      // path.
      if (f.to_disk) {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        if (!out) return {};
        return DrelObject<CMemStream>::Create(data, p);
      }
      f.memory[p] = data;
      return DrelObject<CMemStream>::Create(data, std::string());
    }
    if (mode != OPEN_READ) return {};
    if (auto it = f.memory.find(p); it != f.memory.end())
      return DrelObject<CMemStream>::Create(std::make_shared<std::string>(*it->second), std::string());
    std::error_code ec;
    if (!std::filesystem::is_regular_file(p, ec)) return {};
    std::ifstream in(p, std::ios::binary);
    if (!in) return {};
    auto data = std::make_shared<std::string>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return DrelObject<CMemStream>::Create(data, std::string());
  }
  void CacheStream(IStream*, const char*) override {}
  void UncacheStream(IStream*) override {}
};

class CResources : public IResourceManager {
 public:
  using Interfaces = drel::Interfaces<IResourceManager>;

  IResourceFormatHandler* Find(const char* locator) {
    if (!locator) return nullptr;
    // The extension is taken after the last dot: "x.evt" selects the "evt" handler, and a locator
    // with no dot selects none.
    const char* dot = std::strrchr(locator, '.');
    if (!dot) return nullptr;
    auto it = handlers_.find(dot + 1);
    return it == handlers_.end() ? nullptr : it->second.get();
  }
  InterfacePtr<IResource> Load(const char* locator) override {
    // The locator is recorded before the lookup, even when no handler exists for it.
    State().loads.emplace_back(locator ? locator : "");
    InterfacePtr<IResourceFormatHandler> h(Find(locator));
    return h ? h->Load(locator) : InterfacePtr<IResource>();
  }
  InterfacePtr<IResource> LoadStream(const char*) override { return {}; }
  InterfacePtr<IPreloadHandle> Preload(const char*) override { return {}; }
  void FlushPreloadQueue() override {}
  bool Save(IResource* r, const char* locator) override {
    InterfacePtr<IResourceFormatHandler> h(Find(locator));
    return h && h->Save(r, locator);
  }
  void Advise(IResourceNotificationSink*) override {}
  void Unadvise(IResourceNotificationSink*) override {}
  void Notify(IResource*, ResourceNotification) override {}
  bool RegisterFormatHandler(IResourceFormatHandler* h) override {
    if (!h || !h->format()) return false;
    // Registering the same format again replaces the previous handler.
    handlers_[h->format()] = h;
    return true;
  }
  bool UnregisterFormatHandler(const char* format) override { return format && handlers_.erase(format) > 0; }
  int32_t cacheBytes() override { return 0; }
  int32_t NumPreloadElements() override { return 0; }
  void ProcessPreloading() override {}
  void verboseOutput(bool) override {}
  bool verboseOutput() override { return false; }

 private:
  std::map<std::string, InterfacePtr<IResourceFormatHandler>> handlers_;
};

InterfacePtr<CResources>& Resources() {
  static InterfacePtr<CResources>* rm = new InterfacePtr<CResources>;
  return *rm;
}

}  // namespace

drel::IObject* Create(const char* name, const drel::InterfaceId* iid) {
  if (!name) return nullptr;
  if (std::strcmp(name, "StreamManager") == 0) {
    InterfacePtr<CStreams> m = DrelObject<CStreams>::Create();
    // detach hands the reference taken by QueryInterface to the caller.
    return m ? m->QueryInterface(iid).detach() : nullptr;
  }
  if (std::strcmp(name, "ResourceManager") == 0) {
    // The manager is made on first request and reused after that, so every caller shares the same
    // handler map.
    if (!Resources()) Resources() = DrelObject<CResources>::Create();
    return Resources() ? Resources()->QueryInterface(iid).detach() : nullptr;
  }
  return nullptr;
}

InterfacePtr<IResourceManager> ResourceManager() { return Resources(); }

void Install() {
  // Only the file state is reset here; the resource manager and its handlers survive from earlier
  // installs.
  State() = Files{};
  DrelRegisterModule("drelres", &Create, nullptr);
}

}  // namespace evfake
