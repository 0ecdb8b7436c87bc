// Sound series: a playlist played one sound at a time, moved on by the
// current sound's SCENE_STOP.
#include "internal.h"

namespace drelsound {
namespace {

class CSoundSeries : public drelscene::CSceneElementImpl<ISoundSeries>,
                     public drelscene::ISceneEventSink,
                     public drelres::IResource {
 public:
  using Interfaces = drel::Interfaces<ISoundSeries, ISound, drelscene::ISceneElement,
                                      drelscene::ISceneEventSink, drelres::IResource>;
  CSoundSeries() : sounds_(drel::NewSeq<ISoundSeq>()) {
    if (!sounds_) throw std::bad_alloc();
  }

  // ISceneElement
  void rate(float) override {}
  float rate() override { return 1.0f; }
  void time(float) override {}
  float time() override { return 1.0f; }
  float duration() override {
    float sum = 0.0f;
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
    drel::InterfacePtr<ISoundSeries> keep(this);
    s->RegisterEventSink(static_cast<drelscene::ISceneEventSink*>(this));
    s->volume(volume_);
    s->position(&position_);
    if (auto r = drel::Query<drelres::IResource>(s)) r->priority(priority_);
    s->Run(scene);
  }
  void Stop(drelscene::IScene* scene) override {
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
    if (auto s = Current()) s->Pause();
  }
  void Seek(float) override {}

  // ISound
  bool isPlaying() override {
    DispatchEndNotices();  // an end handed over now may start the next sound
    auto s = Current();
    return s && s->isPlaying();
  }
  void volume(float v) override {
    volume_ = v;
    if (isPlaying()) Current()->volume(v);
  }
  float volume() override { return volume_; }
  int32_t curToken() override { return isPlaying() ? Current()->curToken() : 0; }
  void position(const drelscene::Point* p) override {
    if (p && p->x >= 0.0f && p->x <= 1.0f) position_.x = p->x;
    if (isPlaying()) Current()->position(&position_);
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
    drel::InterfacePtr<ISound> s = sounds_->GetItem(i);
    if (!sounds_->Erase(i) || !s) return;  // refused outside the list
    // A sound gone from the list is no longer listened to: one that was run
    // but never ends (an empty series) would keep this series alive, and
    // make a loop of references once it holds this series.
    for (uint32_t k = 0; k < sounds_->Size(); ++k)
      if (auto other = sounds_->GetItem(static_cast<int32_t>(k)))
        if (other->GetIdentity() == s->GetIdentity()) return;
    s->UnregisterEventSink(static_cast<drelscene::ISceneEventSink*>(this));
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
    for (uint32_t i = 0; i < sounds_->Size(); ++i)
      if (auto r = drel::Query<drelres::IResource>(sounds_->GetItem(static_cast<int32_t>(i)))) r->priority(p);
  }
  drelres::ResourcePriority priority() override { return priority_; }
  drel::InterfacePtr<drelres::IResource> Clone(drelres::CloneType) override { return {}; }

 private:
  bool Inside() { return static_cast<uint32_t>(curSound_) < sounds_->Size(); }
  drel::InterfacePtr<ISound> Current() { return Inside() ? sounds_->GetItem(curSound_) : nullptr; }

  drel::InterfacePtr<ISoundSeq> sounds_;
  bool continuous_ = false;
  bool queue_ = true;
  int32_t curSound_ = 0;
  int32_t loopCount_ = 1;
  float volume_ = 1.0f;
  drelres::ResourcePriority priority_ = drelres::PRIORITY_DEFAULT;
  drelscene::Point position_{0.5f, 0.0f, 0.0f};
};

}  // namespace

drel::InterfacePtr<ISoundSeries> NewSoundSeries() { return drel::DrelObject<CSoundSeries>::Create(); }

}  // namespace drelsound
