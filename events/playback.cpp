#include "playback.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <iterator>
#include <utility>

#include "manager.h"
#include "reached.h"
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
  InterfacePtr<IEventManager> m = manager_;
  if (!m) return;
  // The last poll posts what is still pending. It runs where no caller can
  // take a script's error (a reference let go of anywhere): each error is
  // reported, and the entries after the failing one are still posted.
  struct Last {
    CEventStreamPlayback* self;
    IEventManager* manager;
    bool unregistered;
  } last{this, m.get(), false};
  const std::string where = "the last poll of event-stream playback '" + name_ + "'";
  auto poll = [](void* ctx) {
    auto* l = static_cast<Last*>(ctx);
    if (l->unregistered) {
      l->self->QueueBufferedEvents();
      return;
    }
    l->unregistered = true;
    l->manager->UnregisterEventSource(l->self);
  };
  while (!RunDetached(where.c_str(), poll, &last) && !pending_.empty()) {
  }
}

InterfacePtr<IEventStreamPlayback> NewEventStreamPlayback(const char* name) {
  InterfacePtr<CEventStreamPlayback> p = drel::DrelObject<CEventStreamPlayback>::Create();
  if (!p || !p->Init(name)) return {};
  return InterfacePtr<IEventStreamPlayback>(p.get());
}

float CEventStreamPlayback::duration() {
  // Held for the call: a script's stream may set another in its place.
  InterfacePtr<IEventStream> s = stream_;
  return s ? s->duration() : 0.0f;
}

void CEventStreamPlayback::stream(IEventStream* s) {
  // The old stream and the entries taken from it are let go of once the
  // new state stands: a script's entry may seek the playback as it dies.
  InterfacePtr<IEventStream> old = std::exchange(stream_, InterfacePtr<IEventStream>(s));
  std::vector<InterfacePtr<IStreamEvent>> dropped;
  dropped.swap(pending_);
  index_ = 0;
  time_ = 0.0;
}

InterfacePtr<drelxml::IElementSeq> CEventStreamPlayback::EventData(int32_t index) {
  InterfacePtr<IEventStream> s = stream_;
  if (!s) return {};
  InterfacePtr<IStreamEventSeq> seq = s->events();
  if (!seq) return {};
  InterfacePtr<IStreamEvent> e = seq->GetItem(index);
  return e ? e->eventData() : InterfacePtr<drelxml::IElementSeq>();
}

CEventStreamPlayback::Position CEventStreamPlayback::Where() const {
  return {stream_.get(), index_, std::bit_cast<uint64_t>(time_), running_, paused_};
}

void CEventStreamPlayback::Seek(float dt) {
  if (!running_ || paused_ || !stream_) return;
  InterfacePtr<IEventStreamPlayback> keep(this);
  InterfacePtr<IEventStream> stream = stream_;
  // A script's stream, entry or sink may move the playback while it is
  // called (set the stream, stop it, seek it itself): the step then gives
  // way to what the script did.
  Position at = Where();
  const int32_t size = stream->size();
  if (Where() != at) return;
  const uint32_t n = size > 0 ? static_cast<uint32_t>(size) : 0;
  if (index_ >= n) return;
  // Summed in double precision: a step of a microsecond still counts
  // after hours, and the time stays the loop's own.
  const double t = static_cast<double>(dt) * rate_ + time_;
  try {
    InterfacePtr<IStreamEventSeq> seq = stream->events();
    if (Where() != at) return;
    while (seq && index_ < n) {
      InterfacePtr<IStreamEvent> e = seq->GetItem(static_cast<int32_t>(index_));
      if (e) {
        // An entry stamped NaN or infinite is never due and holds up no
        // other: it is passed over.
        const float stamp = e->timestamp();
        if (Where() != at) return;
        if (std::isfinite(stamp)) {
          if (!Reached(stamp, t)) break;
          pending_.push_back(std::move(e));
        }
      }
      ++index_;
      at.index = index_;
    }
  } catch (...) {
    // An entry's error ends the call, not the step: the time counts, and
    // the entries after the ones taken are asked again by the next step.
    if (Where() == at) time_ = t;
    throw;
  }
  time_ = t;
  at = Where();
  const float d = duration();
  if (Where() != at) return;
  // A script's stream may answer a duration that is not a number: that
  // decides no end either.
  if (!Reached(d, time_) || std::isnan(d)) {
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
  // once per call. The restart counts also when a sink fails.
  time_ = 0.0;
  index_ = 0;
  auto count = [this] {
    if (static_cast<uint32_t>(loopCount_) > 1) --loopCount_;
  };
  try {
    NotifySinks(drelscene::SCENE_RUN, Element());
  } catch (...) {
    count();
    throw;
  }
  count();
}

uint32_t CEventStreamPlayback::QueueBufferedEvents() {
  std::vector<InterfacePtr<IStreamEvent>> pending;
  pending.swap(pending_);
  InterfacePtr<IEventManager> m = manager_;
  uint32_t count = 0;
  size_t i = 0;
  try {
    std::vector<Event> raised;
    for (; i < pending.size(); ++i) {
      IStreamEvent* entry = pending[i].get();
      const Event* ep = entry->event();
      Event e = ep ? *ep : Event{};
      raised.clear();
      if (HandleEventStreamEvent(entry, raised)) {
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
  } catch (...) {
    // An entry's error ends the poll with that entry: the ones after it stay
    // pending, ahead of any taken meanwhile, for the next poll.
    pending_.insert(pending_.begin(), std::make_move_iterator(pending.begin() + static_cast<std::ptrdiff_t>(i) + 1),
                    std::make_move_iterator(pending.end()));
    throw;
  }
  return count;
}

bool CEventStreamPlayback::HandleEventStreamEvent(IStreamEvent* entry, std::vector<Event>& raised) {
  const Event* e = entry->event();
  if (!e || e->eventClass != CLASS_EVENT_STREAM) return false;
  if (e->eventType == EVTSTR_SPAWN_STREAM) return SpawnEventStream(entry);
  if (e->eventType == EVTSTR_CONDITIONAL) return RaiseConditionalEvents(entry, raised);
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

bool CEventStreamPlayback::RaiseConditionalEvents(IStreamEvent* entry, std::vector<Event>& raised) {
  InterfacePtr<drelxml::IAttr> a = FirstAttrOf(entry, "code");
  if (!a) return false;
  // Only the module's own block, bounded by the length it holds.
  CBinaryAttribute* b = CBinaryAttribute::From(a.get());
  if (!b) return false;
  return interpreter_.Run(b->bytes(), b->length(), raised);
}

}  // namespace drelevents
