// Test doubles of the resource tests: a resource that announces itself as a
// loader must, a handler that reads whole files, a recording sink and a
// stream that records its reads.
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "drel/core.h"
#include "drelres/resource.h"
#include "test_util.h"

namespace drelres::test {

using drel::InterfacePtr;

// Announces RES_CREATED once its creator holds it, and RES_FREED from its
// final Release; a sink that keeps a reference keeps it alive.
class TestResource : public IResource {
 public:
  using Interfaces = drel::Interfaces<IResource>;

  TestResource(IResourceManager* rm, std::string locator, int32_t size)
      : rm_(rm), locator_(std::move(locator)), size_(size) {
    ++live;
  }
  ~TestResource() { --live; }

  static InterfacePtr<IResource> Make(IResourceManager* rm, const std::string& locator, int32_t size) {
    InterfacePtr<IResource> r = drel::DrelObject<TestResource>::Create(rm, locator, size);
    if (r && rm) rm->Notify(r.get(), RES_CREATED);
    return r;
  }

  const char* locator() override { return locator_.c_str(); }
  int32_t size() override { return size_; }
  void priority(ResourcePriority p) override { priority_ = p; }
  ResourcePriority priority() override { return priority_; }
  InterfacePtr<IResource> Clone(CloneType) override {
    if (clone_fails) return {};
    return Make(rm_.get(), locator_, size_);
  }
  void OnLastReference() {
    if (rm_ && announce_free) rm_->Notify(this, RES_FREED);
  }

  void set_locator(std::string l) { locator_ = std::move(l); }
  bool clone_fails = false;
  bool announce_free = true;
  static inline int live = 0;

 private:
  InterfacePtr<IResourceManager> rm_;  // the manager outlives what it announces
  std::string locator_;
  int32_t size_;
  ResourcePriority priority_ = PRIORITY_DEFAULT;
};

// Reads the whole locator through the stream manager; the resource's size is
// the count of bytes read.
class TestHandler : public IResourceFormatHandler {
 public:
  using Interfaces = drel::Interfaces<IResourceFormatHandler>;

  TestHandler(IResourceManager* rm, std::string format) : rm_(rm), format_(std::move(format)) { ++live; }
  ~TestHandler() { --live; }

  InterfacePtr<IResource> Load(const char* locator) override {
    ++loads;
    auto sm = drel::CreateInstance<IStreamManager>("drelres.StreamManager");
    if (!sm) return {};
    auto s = sm->OpenStream(locator, OPEN_READ);
    if (!s) return {};
    auto buf = NewBuffer();
    const uint64_t n = s->size() - s->pos();
    if (n > 0 && !s->Read(buf.get(), static_cast<uint32_t>(n))) return {};
    last_bytes = Bytes(buf.get());
    if (fail) return {};
    return TestResource::Make(rm_, locator, static_cast<int32_t>(buf->Size()));
  }
  InterfacePtr<IResource> LoadStream(const char*) override { return {}; }
  bool Save(IResource*, const char* locator) override {
    saved.push_back(locator);
    return true;
  }
  const char* format() override { return format_.c_str(); }

  int loads = 0;
  bool fail = false;
  std::string last_bytes;
  std::vector<std::string> saved;
  static inline int live = 0;

 private:
  IResourceManager* rm_;
  std::string format_;
};

struct Seen {
  std::string sink;
  IResource* resource;
  ResourceNotification code;
  bool operator==(const Seen&) const = default;
};

class RecordingSink : public IResourceNotificationSink {
 public:
  using Interfaces = drel::Interfaces<IResourceNotificationSink>;

  RecordingSink(std::vector<Seen>* log, std::string name) : log_(log), name_(std::move(name)) {}
  void Notify(IResource* resource, ResourceNotification code) override {
    log_->push_back({name_, resource, code});
    if (action) action();
  }
  std::function<void()> action;

 private:
  std::vector<Seen>* log_;
  std::string name_;
};

// Forwards to a real stream; records every Read's length and the count it
// delivered, and may claim a larger size than the data holds.
class RecordingStream : public IStream {
 public:
  using Interfaces = drel::Interfaces<IStream>;

  RecordingStream(InterfacePtr<IStream> inner, std::string name, std::vector<std::string>* log)
      : inner_(std::move(inner)), name_(std::move(name)), log_(log) {}

  bool Read(drel::IByteSeq* buf, uint32_t len) override {
    asked.push_back(len);
    bool ok = inner_->Read(buf, len);
    got.push_back(buf->Size());
    if (log_) log_->push_back(name_ + ":" + std::to_string(len));
    return ok;
  }
  bool ReadLine(drel::IByteSeq* buf) override { return inner_->ReadLine(buf); }
  bool Write(drel::IByteSeq* buf) override { return inner_->Write(buf); }
  bool Seek(int64_t o, SeekDir d) override { return inner_->Seek(o, d); }
  uint64_t size() override { return claimed_size ? claimed_size : inner_->size(); }
  void pos(uint64_t p) override { inner_->pos(p); }
  uint64_t pos() override { return inner_->pos(); }

  std::vector<uint32_t> asked;
  std::vector<uint32_t> got;
  uint64_t claimed_size = 0;

 private:
  InterfacePtr<IStream> inner_;
  std::string name_;
  std::vector<std::string>* log_;
};

}  // namespace drelres::test
