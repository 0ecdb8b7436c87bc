// The event-stream playback: a scene element that is also an event source.
// Seek takes the entries whose time has come; the manager's poll posts them.
#pragma once

#include <string>
#include <vector>

#include "condition.h"
#include "drelevents/events.h"
#include "drelres/resource.h"
#include "drelscene/element_impl.h"

namespace drelevents {

class CEventStreamPlayback : public IEventSource, public drelscene::CSceneElementImpl<IEventStreamPlayback> {
 public:
  using Interfaces = drel::Interfaces<IEventSource, IEventStreamPlayback>;

  // Registers with the event manager and takes the resource manager and the
  // condition interpreter; false when one of them is missing.
  bool Init(const char* name);
  // Unregisters while the object is still whole: the manager polls it one
  // last time, so pending entries are still posted.
  void OnLastReference();

  // IEventSource
  uint32_t id() override { return 0; }
  uint32_t eventClass() override { return CLASS_EVENT_STREAM; }
  const char* description() override { return name_.c_str(); }
  void handled(bool) override {}
  bool handled() override { return true; }
  void flags(uint32_t f) override { flags_ = f; }
  uint32_t flags() override { return flags_; }
  uint32_t QueueBufferedEvents() override;

  // ISceneElement
  float duration() override;
  void Seek(float dt) override;

  // IEventStreamPlayback
  void stream(IEventStream* s) override;
  drel::InterfacePtr<IEventStream> stream() override { return stream_; }
  drel::InterfacePtr<drelxml::IElementSeq> EventData(int32_t index) override;
  bool IsDone() override { return !running_; }

  uint32_t EventIndex() const { return index_; }
  size_t NumPending() const { return pending_.size(); }

 private:
  // Where the playback stands; a script called from Seek may move it (set
  // the stream, stop, seek it itself), and then the step gives way.
  struct Position {
    IEventStream* stream;
    uint32_t index;
    uint64_t time_bits;
    bool running, paused;
    bool operator==(const Position&) const = default;
  };
  Position Where() const;

  bool HandleEventStreamEvent(IStreamEvent* entry, std::vector<Event>& raised);
  bool SpawnEventStream(IStreamEvent* entry);
  bool RaiseConditionalEvents(IStreamEvent* entry, std::vector<Event>& raised);

  drel::InterfacePtr<IEventStream> stream_;
  uint32_t index_ = 0;
  drel::InterfacePtr<IEventManager> manager_;
  std::string name_;
  uint32_t flags_ = 0;
  std::vector<drel::InterfacePtr<IStreamEvent>> pending_;
  drel::InterfacePtr<drelres::IResourceManager> resources_;
  CConditionInterpreter interpreter_;
  uint32_t token_ = 0;  // the identity token posted in deviceID
  bool registered_ = false;
};

// A new initialised playback, or null.
drel::InterfacePtr<IEventStreamPlayback> NewEventStreamPlayback(const char* name);

}  // namespace drelevents
