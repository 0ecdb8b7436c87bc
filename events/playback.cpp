#include "playback.h"

#include <cstring>

#include "streamdata.h"

namespace drelevents {

using drel::InterfacePtr;

bool CEventStreamPlayback::Init(const char* name) {
  name_ = name ? name : "";
  token_ = drel::IdentityToken(static_cast<IEventSource*>(this));
  manager_ = drel::CreateInstance<IEventManager>("drelevents.EventManager");
  if (!manager_) return false;
  manager_->RegisterEventSource(this);
  registered_ = true;
  resources_ = drel::CreateInstance<drelres::IResourceManager>("drelres.ResourceManager");
  if (!resources_) return false;
  return interpreter_.Init();
}

void CEventStreamPlayback::OnLastReference() {
  if (!registered_) return;
  registered_ = false;
  if (InterfacePtr<IEventManager> m = manager_) m->UnregisterEventSource(this);
}

InterfacePtr<IEventStreamPlayback> NewEventStreamPlayback(const char* name) {
  InterfacePtr<CEventStreamPlayback> p = drel::DrelObject<CEventStreamPlayback>::Create();
  if (!p || !p->Init(name)) return {};
  return InterfacePtr<IEventStreamPlayback>(p.get());
}

float CEventStreamPlayback::duration() { return stream_ ? stream_->duration() : 0.0f; }

void CEventStreamPlayback::stream(IEventStream* s) {
  InterfacePtr<IEventStream> keep(s);
  stream_ = std::move(keep);
  index_ = 0;
  time_ = 0.0f;
  pending_.clear();
}

InterfacePtr<drelxml::IElementSeq> CEventStreamPlayback::EventData(int32_t index) {
  if (!stream_) return {};
  InterfacePtr<IStreamEventSeq> seq = stream_->events();
  if (!seq) return {};
  InterfacePtr<IStreamEvent> e = seq->GetItem(index);
  return e ? e->eventData() : InterfacePtr<drelxml::IElementSeq>();
}

void CEventStreamPlayback::Seek(float dt) {
  if (!running_ || paused_ || !stream_) return;
  InterfacePtr<IEventStreamPlayback> keep(this);
  InterfacePtr<IEventStream> stream = stream_;
  const int32_t size = stream->size();
  const uint32_t n = size > 0 ? static_cast<uint32_t>(size) : 0;
  if (index_ >= n) return;
  const float t = dt * rate_ + time_;
  if (InterfacePtr<IStreamEventSeq> seq = stream->events()) {
    while (index_ < n) {
      InterfacePtr<IStreamEvent> e = seq->GetItem(static_cast<int32_t>(index_));
      if (e && !(e->timestamp() <= t)) break;
      if (e) pending_.push_back(std::move(e));
      ++index_;
    }
  }
  time_ = t;
  const float d = duration();
  if (d > time_) {
    NotifySinks(drelscene::SCENE_ADVANCE, Element());
    return;
  }
  if (loopCount_ == 1) {
    time_ = d;
    running_ = false;
    NotifySinks(drelscene::SCENE_STOP, Element());
    return;
  }
  // Back to the start. What lay past the end is not carried into the new
  // run, so no duration or step (0, NaN, infinite) restarts it more than
  // once per call.
  time_ = 0.0f;
  index_ = 0;
  NotifySinks(drelscene::SCENE_RUN, Element());
  if (static_cast<uint32_t>(loopCount_) > 1) --loopCount_;
}

uint32_t CEventStreamPlayback::QueueBufferedEvents() {
  std::vector<InterfacePtr<IStreamEvent>> pending;
  pending.swap(pending_);
  InterfacePtr<IEventManager> m = manager_;
  uint32_t count = 0;
  for (const auto& entry : pending) {
    const Event* ep = entry->event();
    Event e = ep ? *ep : Event{};
    raised_.clear();
    if (HandleEventStreamEvent(entry.get())) {
      std::vector<Event> raised;
      raised.swap(raised_);
      for (Event r : raised) {
        r.deviceID = token_;
        if (m) m->QueueEvent(&r);
        ++count;
      }
    } else {
      e.deviceID = token_;
      if (m) m->QueueEvent(&e);
      ++count;
    }
  }
  return count;
}

bool CEventStreamPlayback::HandleEventStreamEvent(IStreamEvent* entry) {
  const Event* e = entry->event();
  if (!e || e->eventClass != CLASS_EVENT_STREAM) return false;
  if (e->eventType == EVTSTR_SPAWN_STREAM) return SpawnEventStream(entry);
  if (e->eventType == EVTSTR_CONDITIONAL) return RaiseConditionalEvents(entry);
  return false;
}

namespace {
// The first attribute of the first event-data element, when that element
// has the given name.
InterfacePtr<drelxml::IAttr> FirstAttrOf(IStreamEvent* entry, const char* element) {
  InterfacePtr<drelxml::IElementSeq> data = entry->eventData();
  if (!data || data->Size() == 0) return {};
  InterfacePtr<drelxml::IElement> el = data->GetItem(0);
  if (!el) return {};
  const char* n = el->name();
  if (!n || std::strcmp(n, element) != 0) return {};
  InterfacePtr<drelxml::IAttrSeq> attrs = el->attrs();
  if (!attrs || attrs->Size() == 0) return {};
  return attrs->GetItem(0);
}
}  // namespace

bool CEventStreamPlayback::SpawnEventStream(IStreamEvent* entry) {
  InterfacePtr<drelxml::IAttr> a = FirstAttrOf(entry, "filename");
  if (!a) return false;
  const char* v = a->value();
  const std::string locator = v ? v : "";
  InterfacePtr<IEventStream> loaded;
  if (InterfacePtr<drelres::IResourceManager> rm = resources_)
    loaded = drel::Query<IEventStream>(rm->Load(locator.c_str()));
  InterfacePtr<IEventStreamPlayback> p = NewEventStreamPlayback(locator.c_str());
  if (!p) return false;
  p->stream(loaded.get());
  if (manager_) manager_->InstallEventStreamPlayback(p.get());
  return true;
}

bool CEventStreamPlayback::RaiseConditionalEvents(IStreamEvent* entry) {
  InterfacePtr<drelxml::IAttr> a = FirstAttrOf(entry, "code");
  if (!a) return false;
  // Only the module's own block, bounded by the length it holds.
  CBinaryAttribute* b = CBinaryAttribute::From(a.get());
  if (!b) return false;
  return interpreter_.Run(b->bytes(), b->length(), raised_);
}

}  // namespace drelevents
