// Talking sprites: an inner sprite that draws and animates, eyes that blink
// by themselves, and a mouth driven by the cue tokens of the line being
// spoken or by the mouth events of an event-stream playback.
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "sprite_objects.h"

namespace drelsprite {

using drelscene::ISceneElement;

namespace {

RandomSource g_random = nullptr;
InterfacePtr<drelsound::ISoundSystem> g_soundSystem;
int32_t g_talkies = 0;
bool g_exitHook = false;

void ReleaseAtExit(void*) {
  g_soundSystem.reset();
  g_exitHook = false;
}

constexpr int32_t kBlinkLayers = 20;
constexpr int32_t kBlinkDelay = 50;

const std::string& BlinkName(int32_t k) {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (int32_t i = 0; i <= kBlinkLayers; ++i) v.push_back("BLINK" + std::to_string(i));
    return v;
  }();
  return names[static_cast<size_t>(k)];
}

// Registered with the event manager for the mouth-event class; hands events
// to its owner, which it does not keep alive.
class CTalkieEventReciever : public drelevents::IEventReciever {
 public:
  using Interfaces = drel::Interfaces<drelevents::IEventReciever>;
  ~CTalkieEventReciever() { eventManager_.reset(); }

  bool Init(drelevents::IEventReciever* owner, drel::IUInt32Seq* classes) {
    owner_ = owner;
    eventManager_ = drel::CreateInstance<drelevents::IEventManager>("drelevents.EventManager");
    if (!eventManager_) return false;
    eventManager_->RegisterEventReciever(classes, this);
    return true;
  }
  void Unregister() {
    owner_ = nullptr;
    if (eventManager_) eventManager_->UnregisterEventReciever(this);
  }
  int32_t Raise(const drelevents::Event* e) override {
    return owner_ ? owner_->Raise(e) : drelscene::EVENT_NOT_HANDLED;
  }

 private:
  drelevents::IEventReciever* owner_ = nullptr;
  InterfacePtr<drelevents::IEventManager> eventManager_;
};

class CTalkieSprite;

// Registered with the inner sprite while the talking sprite runs; hands the
// inner sprite's events on without holding the talking sprite.
class CInnerSink : public drelscene::ISceneEventSink {
 public:
  using Interfaces = drel::Interfaces<drelscene::ISceneEventSink>;
  void Event(int32_t code, ISceneElement* source) override;
  CTalkieSprite* owner = nullptr;
};

class CTalkieSprite : public drelscene::CSceneElementImpl<ITalkieSprite>,
                      public drelscene::ISceneEventSink,
                      public drelevents::IEventReciever {
 public:
  using Interfaces = drel::Interfaces<ITalkieSprite, ISprite, ISceneElement, drelscene::ISceneEventSink,
                                      drelevents::IEventReciever>;

  CTalkieSprite() {
    if (auto system = AcquireTalkieSoundSystem()) talkies_ = system->CreateSoundSeries();
    sprite_ = NewSprite();
    innerSink_ = drel::DrelObject<CInnerSink>::Create();
    if (!sprite_ || !innerSink_) throw std::bad_alloc();
    innerSink_->owner = this;
    ++g_talkies;
    renderMask(1);
  }

  ~CTalkieSprite() override {
    // The lines' sounds may be a script's, whose Stop or sink calls raise:
    // nobody can receive that here, so it is reported as a failure no caller
    // receives, and the rest is let go of all the same.
    {
      drel::FailureCollector failures;
      if (talkies_) failures.Run([&] { talkies_->Stop(nullptr); }, talkies_.get());
      innerSink_->owner = nullptr;
      failures.Run([&] { sprite_->Stop(nullptr); }, sprite_.get());
      failures.ReportAll();
    }
    talkies_.reset();
    sprite_->UnregisterEventSink(innerSink_.get());
    if (--g_talkies == 0) ReleaseTalkieSoundSystem();
    if (receiver_) receiver_->Unregister();
    receiver_.reset();
    // The playback leaves the children without RemoveChild, which would take
    // references to this dying element.
    if (mouthPlayback_) {
      const int32_t i = drelscene::detail::IndexOf(children_.get(), mouthPlayback_->GetIdentity());
      if (i >= 0) children_->Erase(i);
      mouthPlayback_.reset();
    }
    sprite_.reset();
  }

  // ISceneElement: forwarded to the inner sprite
  void rate(float r) override { sprite_->rate(r); }
  float rate() override { return sprite_->rate(); }
  void time(float t) override { sprite_->time(t); }
  float time() override { return sprite_->time(); }
  float duration() override { return sprite_->duration(); }
  void loopCount(int32_t n) override { sprite_->loopCount(n); }
  int32_t loopCount() override { return sprite_->loopCount(); }
  void Pause() override { sprite_->Pause(); }
  bool Intersect(drelscene::ICollider* c) override { return sprite_->Intersect(c); }

  // ISceneElement: the talking sprite's own
  bool AddChild(ISceneElement* child) override;
  bool RemoveChild(ISceneElement* child) override;
  // The inner sprite runs and stops also when one of this element's sinks
  // or children raised; the first failure is raised after it.
  void Run(drelscene::IScene* scene) override {
    InterfacePtr<ITalkieSprite> keep(this);
    drel::FailureCollector failures;
    failures.Run([&] { CSceneElementImpl::Run(scene); }, keep.get());
    sprite_->RegisterEventSink(innerSink_.get());
    failures.Run([&] { sprite_->Run(nullptr); }, sprite_.get());
    failures.Rethrow();
  }
  void Stop(drelscene::IScene* scene) override {
    InterfacePtr<ITalkieSprite> keep(this);
    drel::FailureCollector failures;
    failures.Run([&] { CSceneElementImpl::Stop(scene); }, keep.get());
    failures.Run([&] { sprite_->Stop(nullptr); }, sprite_.get());
    sprite_->UnregisterEventSink(innerSink_.get());
    failures.Rethrow();
  }
  void Seek(float dt) override;
  void Render(drelgraphics::ICamera* camera) override;

  // ISprite: forwarded, except the animation setter
  void opacity(float a) override { sprite_->opacity(a); }
  float opacity() override { return sprite_->opacity(); }
  void anim(drelgraphics::IImageAnim* a) override;
  InterfacePtr<drelgraphics::IImageAnim> anim() override { return sprite_->anim(); }
  void position(const drelscene::Point* p) override { sprite_->position(p); }
  const drelscene::Point* position() override { return sprite_->position(); }
  uint32_t frameCount() override { return sprite_->frameCount(); }
  void currentFrame(uint32_t n) override { sprite_->currentFrame(n); }
  uint32_t currentFrame() override { return sprite_->currentFrame(); }
  const drelgraphics::Rect* renderRect() override { return sprite_->renderRect(); }
  void clientFlags(int32_t f) override { sprite_->clientFlags(f); }
  int32_t clientFlags() override { return sprite_->clientFlags(); }
  void renderMask(int32_t m) override { sprite_->renderMask(m); }
  int32_t renderMask() override { return sprite_->renderMask(); }
  void hFlip(bool f) override { sprite_->hFlip(f); }
  bool hFlip() override { return sprite_->hFlip(); }
  void vFlip(bool f) override { sprite_->vFlip(f); }
  bool vFlip() override { return sprite_->vFlip(); }
  InterfacePtr<drelgraphics::IImageFrame> GetFrame(int32_t i) override { return sprite_->GetFrame(i); }
  void SetLayerFlag(const char* n, int32_t f, bool on) override { sprite_->SetLayerFlag(n, f, on); }
  int32_t GetLayerFlag(const char* n, int32_t f) override { return sprite_->GetLayerFlag(n, f); }

  // ITalkieSprite
  InterfacePtr<drelsound::ISoundSeries> talkies() override { return talkies_; }
  void blinkEnabled(bool on) override { blinkEnabled_ = on; }
  bool blinkEnabled() override { return blinkEnabled_; }

  // ISceneEventSink: the inner sprite's events go to this element's sinks
  // and children.
  void Event(int32_t code, ISceneElement* source) override { SendEvent(code, source); }

  // IEventReciever: mouth events
  int32_t Raise(const drelevents::Event* e) override {
    if (!e || !mouthPlayback_ || e->deviceID != drel::IdentityToken(mouthPlayback_.get()))
      return drelscene::EVENT_NOT_HANDLED;
    renderMask(e->eventType != 0 ? static_cast<int32_t>(e->eventType) : 1);
    return drelscene::EVENT_HANDLED;
  }

 private:
  void CountBlinkLayers();
  void ApplyBlinkLayers();
  void BlinkStep(float dt);
  void FollowSpokenLine(float dt);

  InterfacePtr<ISprite> sprite_;
  InterfacePtr<drelsound::ISoundSeries> talkies_;
  InterfacePtr<CInnerSink> innerSink_;
  const int32_t blinkChance_ = 60;
  int32_t blinkDelay_ = kBlinkDelay;
  float blinkRate_ = 15.0f;
  double blinkTime_ = 0.0;  // summed in double precision
  int32_t blinkLayerCount_ = 0;
  int32_t blinkIndex_ = -1;
  InterfacePtr<drelevents::IEventStreamPlayback> mouthPlayback_;
  bool blinkEnabled_ = true;
  InterfacePtr<CTalkieEventReciever> receiver_;
};

void CInnerSink::Event(int32_t code, ISceneElement* source) {
  if (owner) owner->Event(code, source);
}

void CTalkieSprite::anim(drelgraphics::IImageAnim* a) {
  InterfacePtr<ITalkieSprite> keep(this);
  // The eyes follow the new animation also when a script's part of it
  // failed on the way; the first failure is raised after.
  drel::FailureCollector failures;
  failures.Run([&] { sprite_->anim(a); }, keep.get());
  failures.Run([&] { CountBlinkLayers(); }, keep.get());
  blinkIndex_ = -1;
  if (blinkLayerCount_ != 0) ApplyBlinkLayers();
  failures.Rethrow();
}

void CTalkieSprite::CountBlinkLayers() {
  blinkLayerCount_ = 0;
  InterfacePtr<drelgraphics::IImageFrame> frame = GetFrame(static_cast<int32_t>(currentFrame()));
  if (!frame) return;
  for (int32_t k = 1; k <= kBlinkLayers; ++k) {
    if (!frame->GetLayer(BlinkName(k).c_str())) return;
    blinkLayerCount_ = k;
  }
}

void CTalkieSprite::ApplyBlinkLayers() {
  SetLayerFlag("BLINKMASK", LF_LAYER_ON, false);
  for (int32_t k = 1; k <= kBlinkLayers; ++k) SetLayerFlag(BlinkName(k).c_str(), LF_LAYER_ON, false);
  if (blinkIndex_ > 0) {
    SetLayerFlag("BLINKMASK", LF_LAYER_ON, true);
    SetLayerFlag(BlinkName(blinkIndex_).c_str(), LF_LAYER_ON, true);
  }
}

void CTalkieSprite::BlinkStep(float dt) {
  if (blinkLayerCount_ == 0) return;
  if (blinkIndex_ == -1) {
    // Waiting: a blink that starts now shows its first period from the next tick.
    if (blinkDelay_ > std::numeric_limits<int32_t>::min()) --blinkDelay_;
    if (blinkDelay_ <= 0 && DrawRandom() % static_cast<uint32_t>(blinkChance_) == 0) {
      blinkIndex_ = 0;
      blinkTime_ = 0.0;
    }
  } else {
    blinkTime_ += dt;
    if (!(blinkTime_ < 1.0f / blinkRate_)) {
      ++blinkIndex_;
      blinkTime_ = 0.0;
    }
    if (blinkIndex_ > blinkLayerCount_) {
      blinkIndex_ = -1;
      blinkDelay_ = kBlinkDelay;
    }
  }
  ApplyBlinkLayers();
}

void CTalkieSprite::Seek(float dt) {
  InterfacePtr<ITalkieSprite> keep(this);
  // A mouth playback whose sink raises does not cost the sprite its step:
  // the failure is raised once the step is done.
  drel::FailureCollector failures;
  failures.Run([&] { FollowSpokenLine(dt); }, keep.get());
  if (blinkEnabled_) BlinkStep(dt);
  failures.Run([&] { sprite_->Seek(dt); }, sprite_.get());
  failures.Rethrow();
}

// The mouth playback's step, kept in time with the line being spoken.
void CTalkieSprite::FollowSpokenLine(float dt) {
  InterfacePtr<drelsound::ISoundSeq> sounds = talkies_ ? talkies_->sounds() : nullptr;
  InterfacePtr<drelevents::IEventStreamPlayback> playback = mouthPlayback_;
  if (playback && sounds && sounds->Size() > 0) {
    playback->Seek(dt);
    // A series reports a position past its list after its last pass: there
    // is no current sound to follow then.
    const int32_t index = talkies_->curSound();
    InterfacePtr<drelsound::ISound> sound =
        static_cast<uint32_t>(index) < sounds->Size() ? sounds->GetItem(index) : nullptr;
    if (sound) {
      const float st = sound->time();
      const float pt = playback->time();
      const float d = st - pt;
      if (std::fabs(d) > 0.05f) {
        if (st > pt) playback->Seek(d);
        else playback->time(st);
      }
    }
  }
}

void CTalkieSprite::Render(drelgraphics::ICamera* camera) {
  InterfacePtr<ITalkieSprite> keep(this);
  if (mouthPlayback_) {
    if (!talkies_ || !talkies_->isPlaying()) renderMask(1);
    sprite_->Render(camera);
    return;
  }
  int32_t bit = 0;
  if (talkies_ && talkies_->isPlaying()) {
    const int32_t t = talkies_->curToken();
    if (t >= 1 && t <= 13) bit = t;
  }
  const int32_t saved = renderMask();
  renderMask(saved | (1 << bit));
  // The mouth bit goes again however the drawing ends (the inner sprite is
  // ours: setting its mask calls no script).
  struct MaskBack {
    ISprite* sprite;
    int32_t mask;
    ~MaskBack() { sprite->renderMask(mask); }
  } back{sprite_.get(), saved};
  sprite_->Render(camera);
}

bool CTalkieSprite::AddChild(ISceneElement* child) {
  InterfacePtr<ITalkieSprite> keep(this);
  const bool added = CSceneElementImpl::AddChild(child);
  // Only a child that joined the children drives the mouth.
  if (!added) return false;
  InterfacePtr<drelevents::IEventStreamPlayback> playback = drel::Query<drelevents::IEventStreamPlayback>(child);
  if (!playback) return true;
  if (mouthPlayback_) {
    InterfacePtr<ISceneElement> previous = mouthPlayback_;
    RemoveChild(previous.get());
  }
  mouthPlayback_ = playback;
  if (receiver_) receiver_->Unregister();
  receiver_.reset();
  auto system = drel::CreateInstance<drel::ISystem>("drel.System");
  InterfacePtr<drel::IUInt32Seq> classes = system ? system->CreateUInt32Seq() : nullptr;
  if (!classes || !classes->Insert(0, CLASS_TALKIE_MOUTH)) return true;
  auto receiver = drel::DrelObject<CTalkieEventReciever>::Create();
  if (receiver && receiver->Init(this, classes.get())) receiver_ = receiver;
  return true;
}

bool CTalkieSprite::RemoveChild(ISceneElement* child) {
  InterfacePtr<ITalkieSprite> keep(this);
  InterfacePtr<ISceneElement> held(child);
  const bool removed = CSceneElementImpl::RemoveChild(child);
  if (child && mouthPlayback_ && child->GetIdentity() == mouthPlayback_->GetIdentity()) {
    mouthPlayback_.reset();
    if (receiver_) receiver_->Unregister();
    receiver_.reset();
  }
  return removed;
}

}  // namespace

void SetRandomSource(RandomSource source) { g_random = source; }

uint32_t DrawRandom() { return g_random ? g_random() : static_cast<uint32_t>(std::rand()); }

InterfacePtr<drelsound::ISoundSystem> AcquireTalkieSoundSystem() {
  if (!g_soundSystem) {
    g_soundSystem = drel::CreateInstance<drelsound::ISoundSystem>("drelsound.SoundSystem");
    if (g_soundSystem && !g_exitHook) {
      g_exitHook = true;
      DrelAtExit(&ReleaseAtExit, nullptr);
    }
  }
  return g_soundSystem;
}

void ReleaseTalkieSoundSystem() { g_soundSystem.reset(); }
int32_t TalkieCount() { return g_talkies; }
bool TalkieSoundSystemHeld() { return static_cast<bool>(g_soundSystem); }

InterfacePtr<ITalkieSprite> NewTalkieSprite() { return drel::DrelObject<CTalkieSprite>::Create(); }

}  // namespace drelsprite
