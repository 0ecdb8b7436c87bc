// Sound series: a playlist played one sound at a time, moved on by the
// current sound's SCENE_STOP.
//
// A series may hold series. Its list refuses a sound that would make the
// series contain itself. A cycle can still come in through a sound a script
// implements (which plays a series that holds it): a call a series passes
// on to its sounds that comes back to the same series in the same call (on
// the same thread) ends there, as if the series held nothing. The same
// call made meanwhile by another thread is answered in full.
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

// The calls of series in progress on this thread, the innermost last: a
// call that finds its own series and kind among them came back round
// (through a script's sound) and ends there, as if the series held nothing.
// Another thread's calls are not among them: a call a second thread makes
// on the same series meanwhile is answered in full.
struct InProgress {
  const void* series;
  uint32_t call;
  const void* sound;  // the sound Run is starting; null for the other calls
};
thread_local std::vector<InProgress> t_inProgress;

bool InProgressHere(const void* series, uint32_t call, const void* sound = nullptr) {
  return std::any_of(t_inProgress.begin(), t_inProgress.end(),
                     [&](const InProgress& c) { return c.series == series && c.call == call && c.sound == sound; });
}

// Marks a call as in progress on this thread while it lives.
class Mark {
 public:
  Mark(const void* series, uint32_t call, const void* sound) { t_inProgress.push_back({series, call, sound}); }
  ~Mark() { t_inProgress.pop_back(); }
  Mark(const Mark&) = delete;
  Mark& operator=(const Mark&) = delete;
};

// Marks a call of a series as in progress on this thread while it lives;
// `entered` is false when the call came back round, or when series are
// nested too deep (nothing is marked then).
class SeriesCall {
 public:
  SeriesCall(const void* series, uint32_t call, const void* sound = nullptr)
      : entered_(nesting_ && !InProgressHere(series, call, sound)) {
    if (entered_) t_inProgress.push_back({series, call, sound});
  }
  ~SeriesCall() {
    if (entered_) t_inProgress.pop_back();
  }
  SeriesCall(const SeriesCall&) = delete;
  SeriesCall& operator=(const SeriesCall&) = delete;
  explicit operator bool() const { return entered_; }

 private:
  const Nesting nesting_;
  const bool entered_;
};
enum : uint32_t { kDuration, kPlaying, kStop, kPause, kVolume, kToken, kPosition, kPriority, kRun };

class CSoundSeries;

// The list of a series: refuses what would make the series hold itself, and
// tells the series when sounds leave it.
class CSeriesSeq : public drel::CInterfaceSeqImpl<CSeriesSeq, ISoundSeq, ISound> {
  using Base = drel::CInterfaceSeqImpl<CSeriesSeq, ISoundSeq, ISound>;

 public:
  bool SetItem(int32_t i, ISound* e) override {
    if (LeadsTo(e, owner) || !Base::SetItem(i, e)) return false;
    Left();
    return true;
  }
  bool Insert(int32_t i, ISound* e) override { return !LeadsTo(e, owner) && Base::Insert(i, e); }
  bool Erase(int32_t i) override {
    if (!Base::Erase(i)) return false;
    Left();
    return true;
  }
  bool ReplaceRange(uint32_t b, uint32_t e, ISoundSeq* other) override {
    if (other && owner) {
      for (uint32_t i = 0; i < other->Size(); ++i)
        if (LeadsTo(other->GetItem(static_cast<int32_t>(i)).get(), owner)) return false;
    }
    if (!Base::ReplaceRange(b, e, other)) return false;
    Left();
    return true;
  }
  void Resize(uint32_t n) override {
    Base::Resize(n);
    Left();
  }
  // The identity of the series whose list this is; null once it died (the
  // list may outlive it in a script's hands).
  const void* owner = nullptr;
  CSoundSeries* series = nullptr;  // the same series, null once it died

 private:
  void Left();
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
    sounds_->series = nullptr;
    // Series nested in series die one after another, not one inside another.
    drelscene::detail::ReleaseLater(std::move(sounds_));
  }
  // Once made: the list learns whose it is.
  void Adopt() {
    sounds_->owner = static_cast<ISoundSeries*>(this)->GetIdentity();
    sounds_->series = this;
  }
  // Sounds left the list, by any edit: a sound listened to that is no longer
  // on it is let go, or one that never ends (an empty series) would keep
  // this series alive, and make a loop of references once it holds this
  // series.
  void SoundsLeft() {
    if (!listened_) return;
    const void* id = listened_->GetIdentity();
    for (uint32_t k = 0; k < sounds_->Size(); ++k)
      if (auto other = sounds_->GetItem(static_cast<int32_t>(k)))
        if (other->GetIdentity() == id) return;
    StopListening();
  }

  // ISceneElement
  void rate(float) override {}
  float rate() override { return 1.0f; }
  void time(float) override {}
  float time() override { return 1.0f; }
  // Summed in double precision, rounded once.
  float duration() override {
    double sum = 0.0;
    SeriesCall walk(this, kDuration);
    if (!walk) return 0.0f;
    for (uint32_t i = 0; i < sounds_->Size(); ++i)
      if (auto s = sounds_->GetItem(static_cast<int32_t>(i))) sum += s->duration();
    return static_cast<float>(sum);
  }
  void loopCount(int32_t n) override { loopCount_ = n; }
  int32_t loopCount() override { return loopCount_; }
  // Sinks told of a stop or an end on the way (the ends handed over first,
  // a sound stolen to start this one) may raise: the series starts all the
  // same, and the first failure is raised once it has.
  void Run(drelscene::IScene* scene) override {
    drel::InterfacePtr<ISoundSeries> keep(this);
    drel::FailureCollector failures;
    bool playing = false;
    if (AskCollectingEnds(failures, [&] { playing = isPlaying(); }) && !playing) Start(scene, failures);
    failures.Rethrow();
  }
  void Stop(drelscene::IScene* scene) override {
    SeriesCall walk(this, kStop);
    if (!walk) return;
    drel::InterfacePtr<ISoundSeries> keep(this);
    StopListening();
    // The sound's other sinks may raise: the series is stopped all the same.
    drel::FailureCollector failures;
    if (Inside()) {
      if (auto s = sounds_->GetItem(curSound_)) failures.Run([&] { s->Stop(scene); }, s.get());
    }
    curSound_ = 0;
    failures.Rethrow();
  }
  void Pause() override {
    SeriesCall walk(this, kPause);
    if (auto s = walk ? Current() : nullptr) s->Pause();
  }
  void Seek(float) override {}

  // ISound
  bool isPlaying() override {
    DispatchEndNotices();  // an end handed over now may start the next sound
    SeriesCall walk(this, kPlaying);
    if (!walk) return false;
    auto s = Current();
    return s && s->isPlaying();
  }
  // Asking whether the series plays can run a script (its sound's own
  // isPlaying, a sink of an end handed over meanwhile) that empties the
  // list or moves it on: the current sound is taken after the answer. A
  // sink of such an end that raises does not keep the value from the sound.
  void volume(float v) override {
    volume_ = v;
    SeriesCall walk(this, kVolume);
    if (walk) WhilePlaying([&](ISound* s) { s->volume(v); });
  }
  float volume() override { return volume_; }
  int32_t curToken() override {
    SeriesCall walk(this, kToken);
    auto s = walk && isPlaying() ? Current() : nullptr;
    return s ? s->curToken() : 0;
  }
  void position(const drelscene::Point* p) override {
    if (p && p->x >= 0.0f && p->x <= 1.0f) position_.x = p->x;
    SeriesCall walk(this, kPosition);
    if (walk) WhilePlaying([&](ISound* s) { s->position(&position_); });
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
    drel::FailureCollector failures;
    failures.Run([&] { Stop(nullptr); });
    while (sounds_->Size() > 0)
      if (!sounds_->Erase(0)) break;
    failures.Rethrow();
  }
  void ClearItem(int32_t i) override {
    drel::FailureCollector failures;
    bool playing = false;
    if (i == curSound_ && !(AskCollectingEnds(failures, [&] { playing = isPlaying(); }) && !playing))
      return failures.Rethrow();
    sounds_->Erase(i);  // the list lets go of the sound if it was listened to
    failures.Rethrow();
  }

  // ISceneEventSink
  void Event(int32_t code, drelscene::ISceneElement* source) override {
    if (!Inside()) return;
    auto s = sounds_->GetItem(curSound_);
    if (!s || !source || code != drelscene::SCENE_STOP || source->GetIdentity() != s->GetIdentity()) return;
    drel::InterfacePtr<ISoundSeries> keep(this);
    StopListening();
    // The sound's UnregisterEventSink may be a script's that edited the
    // list: the series moves on only from the sound that ended.
    auto still = Current();
    if (!still || still->GetIdentity() != s->GetIdentity()) return;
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
    SeriesCall walk(this, kPriority);
    if (!walk) return;
    for (uint32_t i = 0; i < sounds_->Size(); ++i)
      if (auto r = drel::Query<drelres::IResource>(sounds_->GetItem(static_cast<int32_t>(i)))) r->priority(p);
  }
  drelres::ResourcePriority priority() override { return priority_; }
  drel::InterfacePtr<drelres::IResource> Clone(drelres::CloneType) override { return {}; }

 private:
  // Run's work once the series does not play: the current sound is set up
  // and run. A failure of a call to it (a sink of a stop or an end it
  // raised meanwhile, a script's sound) goes to `failures`, and the sound
  // is run all the same.
  void Start(drelscene::IScene* scene, drel::FailureCollector& failures) {
    if (sounds_->Size() == 0) return;
    if (!Inside()) curSound_ = 0;
    auto s = sounds_->GetItem(curSound_);
    if (!s) return;
    // Running this sound already on this thread: the call came back round.
    const void* id = s->GetIdentity();
    if (InProgressHere(this, kRun, id)) return;
    Nesting nesting;
    if (!nesting) return;
    StopListening();
    s->RegisterEventSink(static_cast<drelscene::ISceneEventSink*>(this));
    listened_ = s;
    failures.Run([&] { s->volume(volume_); }, s.get());
    failures.Run([&] { s->position(&position_); }, s.get());
    if (auto r = drel::Query<drelres::IResource>(s)) failures.Run([&] { r->priority(priority_); }, s.get());
    Mark running(this, kRun, id);
    failures.Run([&] { s->Run(scene); }, s.get());
  }
  // f(the current sound) when the series plays; the ends handed over while
  // that is asked are all handed over, and the first failure of theirs (or
  // of f) is raised once f was called.
  template <class F>
  void WhilePlaying(F&& f) {
    drel::FailureCollector failures;
    bool playing = false;
    if (AskCollectingEnds(failures, [&] { playing = isPlaying(); }) && playing) {
      if (auto s = Current()) failures.Run([&] { f(s.get()); }, s.get());
    }
    failures.Rethrow();
  }
  void StopListening() {
    if (auto s = std::move(listened_)) s->UnregisterEventSink(static_cast<drelscene::ISceneEventSink*>(this));
  }
  bool Inside() { return static_cast<uint32_t>(curSound_) < sounds_->Size(); }
  drel::InterfacePtr<ISound> Current() { return Inside() ? sounds_->GetItem(curSound_) : nullptr; }

  drel::InterfacePtr<CSeriesSeq> sounds_;
  drel::InterfacePtr<ISound> listened_;  // the sound this series is a sink of
  bool continuous_ = false;
  bool queue_ = true;
  int32_t curSound_ = 0;
  int32_t loopCount_ = 1;
  float volume_ = 1.0f;
  drelres::ResourcePriority priority_ = drelres::PRIORITY_DEFAULT;
  drelscene::Point position_{0.5f, 0.0f, 0.0f};
};

void CSeriesSeq::Left() {
  if (series) series->SoundsLeft();
}

}  // namespace

drel::InterfacePtr<ISoundSeries> NewSoundSeries() {
  auto series = drel::DrelObject<CSoundSeries>::Create();
  if (series) series->Adopt();
  return series;
}

}  // namespace drelsound
