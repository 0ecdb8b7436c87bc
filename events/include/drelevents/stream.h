// Event streams: timed entries with optional XML event data, and the
// playback that posts them as its clock passes their timestamps.
#pragma once

#include <cstdint>

#include "drel/core.h"
#include "drel/seq.h"
#include "drelevents/event.h"
#include "drelres/resource.h"
#include "drelscene/scene.h"
#include "drelxml/xml.h"

namespace drelevents {

// One entry: a time offset, an event record and its extra data.
struct IStreamEvent : drel::IObject {
  DREL_INTERFACE("drelevents.IStreamEvent");
  // Seconds from the start of the stream.
  virtual float timestamp() = 0;
  // The record inside the entry, valid while the entry lives.
  virtual const Event* event() = 0;
  // Null when the entry has no extra data.
  virtual drel::InterfacePtr<drelxml::IElementSeq> eventData() = 0;
};

struct IStreamEventSeq : drel::IInterfaceSeq<IStreamEventSeq, IStreamEvent> {
  DREL_INTERFACE("drelevents.IStreamEventSeq");
};

// A loaded stream; used as an IResource through its first slots, although
// it does not answer that id.
struct IEventStream : drelres::IResource {
  DREL_INTERFACE("drelevents.IEventStream");
  // The timestamp of the last entry, 0 without entries.
  virtual float duration() = 0;
  // The stream's own entry sequence: changes through it change the stream.
  virtual drel::InterfacePtr<IStreamEventSeq> events() = 0;
};

struct IEventStreamPlayback : drelscene::ISceneElement {
  DREL_INTERFACE("drelevents.IEventStreamPlayback");
  virtual void stream(IEventStream* s) = 0;
  virtual drel::InterfacePtr<IEventStream> stream() = 0;
  // The event data of the index-th entry of the stream, or null.
  virtual drel::InterfacePtr<drelxml::IElementSeq> EventData(int32_t index) = 0;
  // True while the playback is not running.
  virtual bool IsDone() = 0;
};

}  // namespace drelevents
