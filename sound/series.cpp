// Sound series: a playlist played one sound at a time, moved on by the
// current sound's SCENE_STOP.
//
// A series may hold series. Its list refuses a sound that would make the
// series contain itself. A cycle can still come in through a sound a script
// implements (which plays a series that holds it): a call a series passes
// on to its sounds that comes back to the same series in the same call
// ends there, as if the series held nothing.
#include <algorithm>
#include <unordered_set>

#include "internal.h"

namespace drelsound {
namespace {

// Whether `from` is the element `target` or a series that holds it, at any
// depth. The walk visits each element once, so a cycle elsewhere ends it.
bool LeadsTo(ISound* from, const void* target) {
  if (!from || !target) return false;
  std::vector<drel::InterfacePtr<ISound>> todo{drel::InterfacePtr<ISound>(from)};
  std::unordered_set<const void*> seen;
  while (!todo.empty()) {
    drel::InterfacePtr<ISound> s = std::move(todo.back());
    todo.pop_back();
    const void* id = s->GetIdentity();
    if (id == target) return true;
    if (!seen.insert(id).second) continue;
    auto series = drel::Query<ISoundSeries>(s);
    auto list = series ? series->sounds() : nullptr;
    if (!list) continue;
    for (uint32_t i = 0; i < list->Size(); ++i)
      if (auto c = list->GetItem(static_cast<int32_t>(i))) todo.push_back(std::move(c));
  }
  return false;
}

// Series calls nested in one another on this thread: each level is a native
// call inside the one above, so past this many a call ends as if the series
// held nothing, rather than exhausting the thread's stack.
constexpr uint32_t kMaxNesting = 1000;
thread_local uint32_t t_nesting = 0;

// One level of that nesting while it lives; false when there is no room.
class Nesting {
 public:
  Nesting() : ok_(t_nesting < kMaxNesting) { t_nesting += ok_; }
  ~Nesting() { t_nesting -= ok_; }
  Nesting(const Nesting&) = delete;
  Nesting& operator=(const Nesting&) = delete;
  explicit operator bool() const { return ok_; }

 private:
  const bool ok_;
};

// Marks a call of a series as in progress while it is passed on to the
// series' sounds; `entered` is false when the call came back round, or when
// series are nested too deep.
class SeriesCall {
 public:
  SeriesCall(uint32_t& busy, uint32_t call) : busy_(busy), call_(call), entered_(!(busy & call) && nesting_) {
    if (entered_) busy_ |= call_;
  }
  ~SeriesCall() {
    if (entered_) busy_ &= ~call_;
  }
  SeriesCall(const SeriesCall&) = delete;
  SeriesCall& operator=(const SeriesCall&) = delete;
  explicit operator bool() const { return entered_; }

 private:
  uint32_t& busy_;
  const uint32_t call_;
  const Nesting nesting_;
  const bool entered_;
};
enum : uint32_t { kDuration = 1, kPlaying = 2, kStop = 4, kPause = 8, kVolume = 16, kToken = 32, kPosition = 64, kPriority = 128 };

// The list of a series: refuses what would make the series hold itself.
class CSeriesSeq : public drel::CInterfaceSeqImpl<CSeriesSeq, ISoundSeq, ISound> {
  using Base = drel::CInterfaceSeqImpl<CSeriesSeq, ISoundSeq, ISound>;

 public:
  bool SetItem(int32_t i, ISound* e) override { return !LeadsTo(e, owner) && Base::SetItem(i, e); }
  bool Insert(int32_t i, ISound* e) override { return !LeadsTo(e, owner) && Base::Insert(i, e); }
  bool ReplaceRange(uint32_t b, uint32_t e, ISoundSeq* other) override {
    if (other && owner) {
      for (uint32_t i = 0; i < other->Size(); ++i)
        if (LeadsTo(other->GetItem(static_cast<int32_t>(i)).get(), owner)) return false;
    }
    return Base::ReplaceRange(b, e, other);
  }
  // The identity of the series whose list this is; null once it died (the
  // list may outlive it in a script's hands).
  const void* owner = nullptr;
};

class CSoundSeries : public drelscene::CSceneElementImpl<ISoundSeries>,
                     public drelscene::ISceneEventSink,
                     public drelres::IResource {
 public:
  using Interfaces = drel::Interfaces<ISoundSeries, ISound, drelscene::ISceneElement,
                                      drelscene::ISceneEventSink, drelres::IResource>;
  CSoundSeries() : sounds_(drel::DrelObject<CSeriesSeq>::Create()) {
    if (!sounds_) throw std::bad_alloc();
  }
  ~CSoundSeries() override {
    sounds_->owner = nullptr;
    // Series nested in series die one after another, not one inside another.
    drelscene::detail::ReleaseLater(std::move(sounds_));
  }
  // Once made: the list learns whose it is.
  void Adopt() { sounds_->owner = static_cast<ISoundSeries*>(this)->GetIdentity(); }

  // ISceneElement
  void rate(float) override {}
  float rate() override { return 1.0f; }
  void time(float) override {}
  float time() override { return 1.0f; }
  float duration() override {
    float sum = 0.0f;
    SeriesCall walk(busy_, kDuration);
    if (!walk) return sum;
    for (uint32_t i = 0; i < sounds_->Size(); ++i)
      if (auto s = sounds_->GetItem(static_cast<int32_t>(i))) sum += s->duration();
    return sum;
  }
  void loopCount(int32_t n) override { loopCount_ = n; }
  int32_t loopCount() override { return loopCount_; }
  void Run(drelscene::IScene* scene) override {
    if (isPlaying()) return;
    if (sounds_->Size() == 0) return;
    if (!Inside()) curSound_ = 0;
    auto s = sounds_->GetItem(curSound_);
    if (!s) return;
    // Running this sound already: the call came back round.
    const void* id = s->GetIdentity();
    if (std::find(running_.begin(), running_.end(), id) != running_.end()) return;
    Nesting nesting;
    if (!nesting) return;
    drel::InterfacePtr<ISoundSeries> keep(this);
    s->RegisterEventSink(static_cast<drelscene::ISceneEventSink*>(this));
    s->volume(volume_);
    s->position(&position_);
    if (auto r = drel::Query<drelres::IResource>(s)) r->priority(priority_);
    running_.push_back(id);
    try {
      s->Run(scene);
    } catch (...) {  // a script's sound raised
      running_.pop_back();
      throw;
    }
    running_.pop_back();
  }
  void Stop(drelscene::IScene* scene) override {
    SeriesCall walk(busy_, kStop);
    if (!walk) return;
    if (Inside()) {
      if (auto s = sounds_->GetItem(curSound_)) {
        drel::InterfacePtr<ISoundSeries> keep(this);
        s->UnregisterEventSink(static_cast<drelscene::ISceneEventSink*>(this));
        s->Stop(scene);
      }
    }
    curSound_ = 0;
  }
  void Pause() override {
    SeriesCall walk(busy_, kPause);
    if (auto s = walk ? Current() : nullptr) s->Pause();
  }
  void Seek(float) override {}

  // ISound
  bool isPlaying() override {
    DispatchEndNotices();  // an end handed over now may start the next sound
    SeriesCall walk(busy_, kPlaying);
    if (!walk) return false;
    auto s = Current();
    return s && s->isPlaying();
  }
  void volume(float v) override {
    volume_ = v;
    SeriesCall walk(busy_, kVolume);
    if (walk && isPlaying()) Current()->volume(v);
  }
  float volume() override { return volume_; }
  int32_t curToken() override {
    SeriesCall walk(busy_, kToken);
    return walk && isPlaying() ? Current()->curToken() : 0;
  }
  void position(const drelscene::Point* p) override {
    if (p && p->x >= 0.0f && p->x <= 1.0f) position_.x = p->x;
    SeriesCall walk(busy_, kPosition);
    if (walk && isPlaying()) Current()->position(&position_);
  }
  const drelscene::Point* position() override { return &position_; }

  // ISoundSeries
  drel::InterfacePtr<ISoundSeq> sounds() override { return sounds_; }
  void curSound(int32_t i) override {
    if (!queue_) curSound_ = i;
  }
  int32_t curSound() override { return curSound_; }
  void queue(bool q) override { queue_ = q; }
  bool queue() override { return queue_; }
  void continuous(bool c) override { continuous_ = c; }
  bool continuous() override { return continuous_; }
  void Clear() override {
    Stop(nullptr);
    while (sounds_->Size() > 0)
      if (!sounds_->Erase(0)) break;
  }
  void ClearItem(int32_t i) override {
    if (i == curSound_ && isPlaying()) return;
    sounds_->Erase(i);  // refused outside the list
  }

  // ISceneEventSink
  void Event(int32_t code, drelscene::ISceneElement* source) override {
    if (!Inside()) return;
    auto s = sounds_->GetItem(curSound_);
    if (!s || !source || code != drelscene::SCENE_STOP || source->GetIdentity() != s->GetIdentity()) return;
    drel::InterfacePtr<ISoundSeries> keep(this);
    s->UnregisterEventSink(static_cast<drelscene::ISceneEventSink*>(this));
    if (queue_) {
      sounds_->Erase(curSound_);
      if (continuous_ && sounds_->Size() > 0) Run(nullptr);
      return;
    }
    curSound_ += 1;
    if (Inside()) {
      if (continuous_) Run(nullptr);
      return;
    }
    if (loopCount_ == 1) return;  // the last pass ended
    curSound_ = 0;
    if (loopCount_ != 0) --loopCount_;
    if (continuous_) Run(nullptr);
  }

  // IResource
  const char* locator() override { return nullptr; }
  int32_t size() override { return 0; }
  void priority(drelres::ResourcePriority p) override {
    priority_ = p;
    SeriesCall walk(busy_, kPriority);
    if (!walk) return;
    for (uint32_t i = 0; i < sounds_->Size(); ++i)
      if (auto r = drel::Query<drelres::IResource>(sounds_->GetItem(static_cast<int32_t>(i)))) r->priority(p);
  }
  drelres::ResourcePriority priority() override { return priority_; }
  drel::InterfacePtr<drelres::IResource> Clone(drelres::CloneType) override { return {}; }

 private:
  bool Inside() { return static_cast<uint32_t>(curSound_) < sounds_->Size(); }
  drel::InterfacePtr<ISound> Current() { return Inside() ? sounds_->GetItem(curSound_) : nullptr; }

  drel::InterfacePtr<CSeriesSeq> sounds_;
  uint32_t busy_ = 0;                 // calls in progress (SeriesCall)
  std::vector<const void*> running_;  // the sounds Run is starting
  bool continuous_ = false;
  bool queue_ = true;
  int32_t curSound_ = 0;
  int32_t loopCount_ = 1;
  float volume_ = 1.0f;
  drelres::ResourcePriority priority_ = drelres::PRIORITY_DEFAULT;
  drelscene::Point position_{0.5f, 0.0f, 0.0f};
};

}  // namespace

drel::InterfacePtr<ISoundSeries> NewSoundSeries() {
  auto series = drel::DrelObject<CSoundSeries>::Create();
  if (series) series->Adopt();
  return series;
}

}  // namespace drelsound
