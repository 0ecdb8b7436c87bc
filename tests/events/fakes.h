// Test doubles for the event manager: a counter the test moves by hand, a
// resource manager that preloads on demand, recording receivers and sources.
#pragma once

#include <cmath>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "drel/core.h"
#include "drelevents/events.h"
#include "drelres/resource.h"
#include "manager.h"

namespace evtest {

using drel::InterfacePtr;
using namespace drelevents;

// Nanoseconds that move only when the test says so.
class FakeClock final : public Clock {
 public:
  int64_t now = 1'000'000'000;
  int64_t Now() override { return now; }
  int64_t Frequency() override { return 1'000'000'000; }
  void AdvanceMs(double ms) { now += static_cast<int64_t>(std::llround(ms * 1e6)); }
};

class FakeResourceManager : public drelres::IResourceManager {
 public:
  using Interfaces = drel::Interfaces<drelres::IResourceManager>;

  int32_t pending = 0;
  int steps = 0;
  std::function<void()> on_step;  // runs once per ProcessPreloading
  std::function<void()> on_create;

  InterfacePtr<drelres::IResource> Load(const char*) override { return {}; }
  InterfacePtr<drelres::IResource> LoadStream(const char*) override { return {}; }
  InterfacePtr<drelres::IPreloadHandle> Preload(const char*) override { return {}; }
  void FlushPreloadQueue() override { pending = 0; }
  bool Save(drelres::IResource*, const char*) override { return false; }
  void Advise(drelres::IResourceNotificationSink*) override {}
  void Unadvise(drelres::IResourceNotificationSink*) override {}
  void Notify(drelres::IResource*, drelres::ResourceNotification) override {}
  bool RegisterFormatHandler(drelres::IResourceFormatHandler*) override { return false; }
  bool UnregisterFormatHandler(const char*) override { return false; }
  int32_t cacheBytes() override { return 0; }
  int32_t NumPreloadElements() override { return pending; }
  void ProcessPreloading() override {
    ++steps;
    if (on_step) on_step();
    if (pending > 0) --pending;
  }
  void verboseOutput(bool) override {}
  bool verboseOutput() override { return false; }
};

// The "drelres" module the core serves: its ResourceManager is the current
// fake, or nothing.
inline InterfacePtr<FakeResourceManager>& CurrentResources() {
  static InterfacePtr<FakeResourceManager> rm;
  return rm;
}
inline drel::IObject* FakeResCreate(const char* name, const drel::InterfaceId* iid) {
  if (std::string(name) != "ResourceManager" || !CurrentResources()) return nullptr;
  InterfacePtr<FakeResourceManager> rm = CurrentResources();
  if (rm->on_create) rm->on_create();
  return rm->QueryInterface(iid).detach();
}
inline void RegisterModules() {
  DrelRegisterModule("drelres", &FakeResCreate, nullptr);
  DrelRegisterModule("drelevents", &drelevents::CreateComponent, nullptr);
}

struct Seen {
  uint32_t cls, type;
  float value;
  uint32_t device, element;
  std::string who;
};

// Records what it receives into a shared log and answers `result`; `action`
// runs inside Raise.
class Recorder : public IEventReciever {
 public:
  using Interfaces = drel::Interfaces<IEventReciever>;
  Recorder(std::vector<Seen>* log, std::string name, int32_t result = EVENT_NOT_HANDLED)
      : log_(log), name_(std::move(name)), result_(result) {}
  std::function<void(const Event&)> action;
  int32_t Raise(const Event* e) override {
    log_->push_back({e->eventClass, e->eventType, e->value, e->deviceID, e->elementID, name_});
    if (action) action(*e);
    return result_;
  }

 private:
  std::vector<Seen>* log_;

 public:
  std::string name_;  // read after the call, so a receiver that died in it shows under ASan

 private:
  int32_t result_;
};

// Buffers events and posts them when polled; `on_poll` runs first.
class BufferSource : public IEventSource {
 public:
  using Interfaces = drel::Interfaces<IEventSource>;
  BufferSource(IEventManager* m, uint32_t cls, std::string name) : m_(m), cls_(cls), name_(std::move(name)) {}
  std::vector<Event> buffer;
  int polls = 0;
  std::vector<bool> handled_at_poll;
  std::function<void()> on_poll;

  uint32_t id() override { return 0; }
  uint32_t eventClass() override { return cls_; }
  const char* description() override { return name_.c_str(); }
  void handled(bool h) override { handled_ = h; }
  bool handled() override { return handled_; }
  void flags(uint32_t f) override { flags_ = f; }
  uint32_t flags() override { return flags_; }
  uint32_t QueueBufferedEvents() override {
    ++polls;
    handled_at_poll.push_back(handled_);
    if (on_poll) on_poll();
    std::vector<Event> out;
    out.swap(buffer);
    for (const Event& e : out) m_->QueueEvent(&e);
    return static_cast<uint32_t>(out.size());
  }

 private:
  IEventManager* m_;
  uint32_t cls_;
  std::string name_;
  bool handled_ = true;
  uint32_t flags_ = 0;
};

inline InterfacePtr<drel::IUInt32Seq> Classes(std::initializer_list<uint32_t> cls) {
  auto seq = drel::NewSeq<drel::IUInt32Seq>();
  for (uint32_t c : cls) seq->Insert(static_cast<int32_t>(seq->Size()), c);
  return seq;
}

inline Event Ev(uint32_t cls, uint32_t type = 0, float value = 0.0f, uint32_t dev = 0, uint32_t elem = 0) {
  return Event{cls, type, value, dev, elem};
}

}  // namespace evtest
