// The system component "drel.System": the profiler and the core's value
// sequences.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "drel/core.h"

namespace drel {
namespace {

using Clock = std::chrono::steady_clock;

// Converts a steady_clock duration to milliseconds, the unit of every profile figure.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Adds up time over Start and Stop pairs within a frame, and EndFrame publishes it. For example,
// frames of 2 ms then 4 ms give an average of 2 and then 2+(4-2)/2 = 3, with a peak of 4.
class CProfileEntry : public IProfileEntry {
 public:
  using Interfaces = drel::Interfaces<IProfileEntry>;
  explicit CProfileEntry(const char* name) : name_(name) {}

  const char* name() override { return name_.c_str(); }
  const ProfileInfo* info() override { return &info_; }

  // A second Start before Stop restarts the interval, so the time since the first Start is lost.
  void Start() {
    started_ = Clock::now();
    timing_ = true;
  }
  void Stop() {
    // A Stop without a Start adds nothing.
    if (!timing_) return;
    accum_ += Ms(Clock::now() - started_);
    timing_ = false;
  }
  void EndFrame() {
    info_.time = accum_;
    ++frames_;
    info_.average += (accum_ - info_.average) / static_cast<double>(frames_);
    info_.peak = std::max(info_.peak, accum_);
    accum_ = 0.0;
  }

 private:
  std::string name_;
  ProfileInfo info_{};
  double accum_ = 0.0;
  uint64_t frames_ = 0;
  bool timing_ = false;
  Clock::time_point started_{};
};

// Holds at most one entry it created per name. Stopping the timer named profile::kRenderTime
// closes the frame for every entry it created.
class CProfiler : public IProfiler {
 public:
  using Interfaces = drel::Interfaces<IProfiler>;

  CProfiler() : entries_(NewSeq<IProfileEntrySeq>()), frame_start_(Clock::now()) {}

  double frameTime() override { return frame_time_; }
  void AddEntry(const char* name) override {
    if (!name || !entries_ || Find(name)) return;
    InterfacePtr<CProfileEntry> e = DrelObject<CProfileEntry>::Create(name);
    if (e) entries_->Insert(static_cast<int32_t>(entries_->Size()), e.get());
  }
  void RemoveEntry(const char* name) override {
    if (!name || !entries_) return;
    for (uint32_t i = 0; i < entries_->Size(); ++i) {
      InterfacePtr<IProfileEntry> e = entries_->GetItem(static_cast<int32_t>(i));
      if (e && std::strcmp(e->name(), name) == 0) {
        entries_->Erase(static_cast<int32_t>(i));
        return;
      }
    }
  }
  void StartTiming(const char* name) override {
    if (CProfileEntry* e = Find(name)) e->Start();
  }
  void StopTiming(const char* name) override {
    if (CProfileEntry* e = Find(name)) e->Stop();
    // The frame closes on this name even when no such entry exists.
    if (name && std::strcmp(name, profile::kRenderTime) == 0) EndFrame();
  }
  InterfacePtr<IProfileEntrySeq> entries() override { return entries_; }

 private:
  CProfileEntry* Find(const char* name) {
    if (!name || !entries_) return nullptr;
    for (uint32_t i = 0; i < entries_->Size(); ++i) {
      InterfacePtr<IProfileEntry> e = entries_->GetItem(static_cast<int32_t>(i));
      // Entries of other types give null, so StartTiming and StopTiming ignore them.
      if (e && std::strcmp(e->name(), name) == 0) return dynamic_cast<CProfileEntry*>(e.get());
    }
    return nullptr;
  }
  void EndFrame() {
    const Clock::time_point now = Clock::now();
    // The profile graph divides by the frame time: keep it above zero.
    frame_time_ = std::max(Ms(now - frame_start_), 1e-6);
    // The first frame is measured from construction.
    frame_start_ = now;
    for (uint32_t i = 0; i < entries_->Size(); ++i) {
      InterfacePtr<IProfileEntry> e = entries_->GetItem(static_cast<int32_t>(i));
      // Entries that modules or scripts added keep their own figures.
      if (auto* own = dynamic_cast<CProfileEntry*>(e.get())) own->EndFrame();
    }
  }

  InterfacePtr<IProfileEntrySeq> entries_;
  Clock::time_point frame_start_;
  // Reported before the first frame closes.
  double frame_time_ = 1.0;
};

class CSystem : public ISystem {
 public:
  using Interfaces = drel::Interfaces<ISystem>;

  InterfacePtr<IProfiler> profiler() override {
    // Created on first request; CSystem is a singleton, so every caller shares this profiler.
    if (!profiler_) profiler_ = DrelObject<CProfiler>::Create();
    return profiler_;
  }
  InterfacePtr<IUInt32Seq> CreateUInt32Seq() override { return NewSeq<IUInt32Seq>(); }
  InterfacePtr<IByteSeq> CreateByteSeq() override { return NewSeq<IByteSeq>(); }
  InterfacePtr<IFloatSeq> CreateFloatSeq() override { return NewSeq<IFloatSeq>(); }

 private:
  InterfacePtr<IProfiler> profiler_;
};

// The factory for the "drel" module: any name but "System" gives null, and otherwise the singleton
// is queried for iid.
IObject* CreateCoreComponent(const char* short_name, const InterfaceId* iid) {
  if (!short_name || std::strcmp(short_name, "System") != 0) return nullptr;
  InterfacePtr<CSystem> sys = DrelSingletonObject<CSystem>::GetOrCreate();
  if (!sys) return nullptr;
  return sys->QueryInterface(iid).detach();
}

// A static object registers the module at load time with a component factory and no type lookup.
struct RegisterCore {
  RegisterCore() { DrelRegisterModule("drel", &CreateCoreComponent, nullptr); }
} register_core;

}  // namespace
}  // namespace drel
