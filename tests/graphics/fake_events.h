// A stand-in for the drelevents module in the graphics tests: an event
// manager that keeps its sources and the events queued to it, and polls its
// sources when asked, as the main loop does when its queue runs dry.
#pragma once

#include <string>
#include <vector>

#include "drel/core.h"
#include "drel/object.h"
#include "drelevents/events.h"

namespace gfxtest {

class CFakeEventManager : public drelevents::IEventManager {
 public:
  using Interfaces = drel::Interfaces<drelevents::IEventManager>;
  using I = drelevents::IEventSource;

  std::vector<I*> sources;
  std::vector<drelevents::Event> events;
  // The event class of every source unregistered, in order.
  std::vector<uint32_t> unregistered;

  // Polls every source once; the number of events they queued.
  uint32_t Poll() {
    uint32_t n = 0;
    for (I* s : std::vector<I*>(sources)) n += s->QueueBufferedEvents();
    return n;
  }

  void maxLoopFrequency(double) override {}
  double maxLoopFrequency() override { return 0; }
  drel::InterfacePtr<drelevents::ITimer> CreateTimer() override { return {}; }
  void InstallTimer(drelevents::ITimer*) override {}
  void UninstallTimer(drelevents::ITimer*) override {}
  drel::InterfacePtr<drelevents::IEventStreamPlayback> CreateEventStreamPlayback(const char*) override { return {}; }
  void InstallEventStreamPlayback(drelevents::IEventStreamPlayback*) override {}
  void UninstallEventStreamPlayback(drelevents::IEventStreamPlayback*) override {}
  void RegisterEventSource(I* s) override {
    for (I* x : sources)
      if (x == s) return;
    sources.push_back(s);
  }
  void UnregisterEventSource(I* s) override {
    for (size_t i = 0; i < sources.size(); ++i)
      if (sources[i] == s) {
        s->handled(false);
        s->QueueBufferedEvents();
        unregistered.push_back(s->eventClass());
        sources.erase(sources.begin() + long(i));
        return;
      }
  }
  drel::InterfacePtr<I> GetEventSource(uint32_t, uint32_t) override { return {}; }
  void RegisterEventReciever(drel::IUInt32Seq*, drelevents::IEventReciever*) override {}
  void UnregisterEventReciever(drelevents::IEventReciever*) override {}
  void StartEventLoop() override {}
  void StopEventLoop() override {}
  void SuspendLocalTime() override {}
  void ResumeLocalTime() override {}
  void QueueEvent(const drelevents::Event* e) override { events.push_back(*e); }
  void FlushEventQueue() override { events.clear(); }
  drel::InterfacePtr<drelevents::IStateSink> CreateStateSink(const char*) override { return {}; }
  void RegisterStateSink(drelevents::IStateSink*) override {}
  void UnregisterStateSink(drelevents::IStateSink*) override {}
  drel::InterfacePtr<drelevents::IStateSink> FindStateSink(const char*) override { return {}; }
};

// The module's one manager, registered as "drelevents" with the core.
inline drel::InterfacePtr<CFakeEventManager>& FakeEvents() {
  static drel::InterfacePtr<CFakeEventManager> m = drel::DrelObject<CFakeEventManager>::Create();
  return m;
}

inline drel::IObject* FakeEventsCreate(const char* name, const drel::InterfaceId* iid) {
  if (std::string(name) != "EventManager") return nullptr;
  return FakeEvents()->QueryInterface(iid).detach();
}

inline void InstallEvents() {
  if (!DrelIsModuleRegistered("drelevents")) DrelRegisterModule("drelevents", &FakeEventsCreate, nullptr);
}

}  // namespace gfxtest
