// Talking sprites: the blink schedule with an injected random source, the
// mouth from cue tokens and from a real event-stream playback, the sync of
// the playback with the line, children, forwarding and the shared sound
// system.
#include <cmath>

#include "../../events/manager.h"
#include "../../events/streamdata.h"
#include "helpers.h"

namespace spritetest {
namespace {

using drelsprite::ITalkieSprite;
using drelsprite::LF_LAYER_ON;

class TalkieTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterModules();
    drelsprite::SetRandomSource(nullptr);
  }
  void TearDown() override { drelsprite::SetRandomSource(nullptr); }

  InterfacePtr<ITalkieSprite> Talkie() { return drel::CreateInstance<ITalkieSprite>("drelsprite.TalkieSprite"); }

  // The talkies play one line.
  InterfacePtr<Line> Speak(ITalkieSprite* t) {
    auto line = drel::DrelObject<Line>::Create();
    auto series = t->talkies();
    series->sounds()->Insert(0, line.get());
    series->Run(nullptr);
    return line;
  }

  InterfacePtr<drelevents::IEventManager> Events() {
    return drel::CreateInstance<drelevents::IEventManager>("drelevents.EventManager");
  }
  // A playback of mouth events: {time, mask}.
  InterfacePtr<drelevents::IEventStreamPlayback> Mouth(std::vector<std::pair<float, uint32_t>> entries) {
    auto seq = drel::NewSeq<drelevents::IStreamEventSeq>();
    for (auto [t, mask] : entries) {
      auto e = drel::DrelObject<drelevents::CStreamEvent>::Create();
      e->timestamp_ = t;
      e->event_ = drelevents::Event{drelsprite::CLASS_TALKIE_MOUTH, mask, 0.0f, 0, 0};
      seq->Insert(static_cast<int32_t>(seq->Size()), e.get());
    }
    auto pb = Events()->CreateEventStreamPlayback("mouth");
    pb->stream(drel::DrelObject<drelevents::CEventStream>::Create(seq, "mouth").get());
    return pb;
  }
  // The main loop's drain: every queued event to its receivers.
  void Dispatch() {
    auto em = Events();
    auto* m = static_cast<drelevents::CEventManager*>(em.get());
    drelevents::Event e{};
    while (m->DequeueEvent(&e)) m->DispatchEvent(e);
  }
};

TEST_F(TalkieTest, Defaults) {
  auto t = Talkie();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->renderMask(), 1);
  EXPECT_TRUE(t->blinkEnabled());
  EXPECT_TRUE(t->talkies());
  EXPECT_TRUE(drel::Query<ISprite>(t));
  EXPECT_TRUE(drel::Query<drelevents::IEventReciever>(t));
}

// Random draws always a multiple of 60, eyelids BLINK1 and BLINK2 (BLINK4
// is not counted: the run stops at the missing BLINK3), ticks of 1/30 s.
TEST_F(TalkieTest, BlinkSchedule) {
  drelsprite::SetRandomSource([] { return 120u; });
  auto img = Solid(2, 2, 0xFFFFFFFFu);
  auto t = Talkie();
  t->anim(Anim({{{"FACE", 0, 0, 0, img},
                 {"BLINKMASK", 0, 0, 0, img},
                 {"BLINK1", 0, 0, 0, img},
                 {"BLINK2", 0, 0, 0, img},
                 {"BLINK4", 0, 0, 0, img}}})
              .get());
  auto state = [&] {
    std::string s;
    for (const char* n : {"BLINKMASK", "BLINK1", "BLINK2", "BLINK4"}) s += t->GetLayerFlag(n, LF_LAYER_ON) ? '1' : '0';
    return s;
  };
  EXPECT_EQ(state(), "0000");
  for (int tick = 1; tick <= 109; ++tick) {
    t->Seek(1.0f / 30.0f);
    std::string want = "0000";
    if (tick >= 52 && tick < 54) want = "1100";
    if (tick >= 54 && tick < 56) want = "1010";
    // The next blink starts 50 ticks after the eyes opened at tick 56.
    if (tick >= 108) want = "1100";
    ASSERT_EQ(state(), want) << "tick " << tick;
    EXPECT_EQ(t->GetLayerFlag("FACE", LF_LAYER_ON), 1);
  }
}

TEST_F(TalkieTest, NoBlinkWithoutEyelidsOrChance) {
  auto img = Solid(2, 2, 0xFFFFFFFFu);
  drelsprite::SetRandomSource([] { return 120u; });
  auto t = Talkie();
  t->anim(Anim({{{"BLINKMASK", 0, 0, 0, img}, {"BLINK2", 0, 0, 0, img}}}).get());
  for (int i = 0; i < 120; ++i) t->Seek(1.0f / 30.0f);
  EXPECT_EQ(t->GetLayerFlag("BLINKMASK", LF_LAYER_ON), 1);
  EXPECT_EQ(t->GetLayerFlag("BLINK2", LF_LAYER_ON), 1);

  drelsprite::SetRandomSource([] { return 61u; });
  auto u = Talkie();
  u->anim(Anim({{{"BLINKMASK", 0, 0, 0, img}, {"BLINK1", 0, 0, 0, img}}}).get());
  for (int i = 0; i < 120; ++i) u->Seek(1.0f / 30.0f);
  EXPECT_EQ(u->GetLayerFlag("BLINK1", LF_LAYER_ON), 0);

  // Disabled: the state stops where it is.
  u->blinkEnabled(false);
  u->SetLayerFlag("BLINK1", LF_LAYER_ON, true);
  u->Seek(1.0f / 30.0f);
  EXPECT_EQ(u->GetLayerFlag("BLINK1", LF_LAYER_ON), 1);
}

TEST_F(TalkieTest, CueTokenPicksTheMouth) {
  auto img = Solid(2, 2, 0xFFFFFFFFu);
  struct Case {
    int32_t token;
    bool playing;
    size_t drawn;  // FACE always; REST (bit 0) unless a token selects another bit; MOUTH5 (bit 5)
  };
  for (Case c : {Case{5, true, 3}, Case{14, true, 2}, Case{0, true, 2}, Case{5, false, 2}}) {
    SCOPED_TRACE(c.token);
    Screen screen;
    auto t = Talkie();
    t->anim(Anim({{{"FACE", 0, 0, 0, img}, {"REST", 0, 0, 1, img}, {"MOUTH5", 0, 0, 32, img}}}).get());
    auto line = Speak(t.get());
    line->token = c.token;
    line->playing = c.playing;
    t->Render(screen.cam());
    EXPECT_EQ(screen.images().size(), c.drawn);
    EXPECT_EQ(t->renderMask(), 1);
  }
}

// Mouth events posted by a real playback through the event manager.
TEST_F(TalkieTest, MouthEventsFromAPlayback) {
  auto t = Talkie();
  auto pb = Mouth({{0.0f, 8}, {0.5f, 0}, {1.0f, 64}});
  EXPECT_TRUE(t->AddChild(pb.get()));
  pb->Run(nullptr);
  pb->Seek(0.1f);
  Dispatch();
  EXPECT_EQ(t->renderMask(), 8);
  pb->Seek(0.5f);
  Dispatch();
  EXPECT_EQ(t->renderMask(), 1);  // a mask of 0 is the mouth at rest

  // Another playback's mouth events are not this sprite's.
  auto other = Mouth({{0.0f, 16}});
  other->Run(nullptr);
  other->Seek(0.1f);
  Dispatch();
  EXPECT_EQ(t->renderMask(), 1);
  auto rcv = drel::Query<drelevents::IEventReciever>(t);
  drelevents::Event e{drelsprite::CLASS_TALKIE_MOUTH, 4, 0.0f, drel::IdentityToken(other.get()), 0};
  EXPECT_EQ(rcv->Raise(&e), drelscene::EVENT_NOT_HANDLED);
  e.deviceID = drel::IdentityToken(pb.get());
  EXPECT_EQ(rcv->Raise(&e), drelscene::EVENT_HANDLED);
  EXPECT_EQ(t->renderMask(), 4);

  // At render time silent talkies put the mouth at rest.
  Screen screen;
  t->Render(screen.cam());
  EXPECT_EQ(t->renderMask(), 1);
  pb->Stop(nullptr);
  other->Stop(nullptr);
}

TEST_F(TalkieTest, PlaybackFollowsTheLine) {
  auto t = Talkie();
  auto line = Speak(t.get());
  auto pb = Mouth({{20.0f, 2}});
  pb->Run(nullptr);
  t->AddChild(pb.get());
  struct Case {
    float sound, playback, want;
  };
  for (Case c : {Case{2.30f, 2.20f, 2.30f}, Case{2.20f, 2.30f, 2.20f}, Case{2.24f, 2.20f, 2.20f}}) {
    line->t = c.sound;
    pb->time(c.playback);
    t->Seek(0.0f);
    EXPECT_NEAR(pb->time(), c.want, 1e-5);
  }
  // After the series' last pass its position lies past the list: no sync.
  auto series = t->talkies();
  series->queue(false);
  series->curSound(1);
  line->t = 9.0f;
  pb->time(1.0f);
  t->Seek(0.0f);
  EXPECT_NEAR(pb->time(), 1.0f, 1e-6);
  pb->Stop(nullptr);
}

TEST_F(TalkieTest, ChildrenAndPlaybacks) {
  auto t = Talkie();
  auto plain = drel::CreateInstance<ISprite>("drelsprite.Sprite");
  EXPECT_TRUE(t->AddChild(plain.get()));
  auto first = Mouth({});
  auto second = Mouth({});
  EXPECT_TRUE(t->AddChild(first.get()));
  EXPECT_TRUE(t->AddChild(second.get()));
  auto kids = t->children();
  ASSERT_EQ(kids->Size(), 2u);
  EXPECT_EQ(kids->GetItem(1)->GetIdentity(), second->GetIdentity());
  // A refused child (already there) keeps the attached playback.
  EXPECT_FALSE(t->AddChild(second.get()));
  EXPECT_EQ(t->children()->Size(), 2u);
  auto rcv = drel::Query<drelevents::IEventReciever>(t);
  drelevents::Event e{drelsprite::CLASS_TALKIE_MOUTH, 4, 0.0f, drel::IdentityToken(second.get()), 0};
  EXPECT_EQ(rcv->Raise(&e), drelscene::EVENT_HANDLED);
  EXPECT_TRUE(t->RemoveChild(second.get()));
  EXPECT_EQ(rcv->Raise(&e), drelscene::EVENT_NOT_HANDLED);
}

TEST_F(TalkieTest, PauseAndForwarding) {
  auto t = Talkie();
  t->anim(Frames(4).get());
  auto log = drel::DrelObject<FrameLog>::Create();
  t->RegisterEventSink(log.get());
  t->Run(nullptr);
  // The element base's SCENE_RUN, then the inner sprite's, with the inner
  // sprite as source.
  ASSERT_EQ(log->log.size(), 2u);
  EXPECT_EQ(log->log[0].source, t->GetIdentity());
  const void* inner = log->log[1].source;
  EXPECT_NE(inner, t->GetIdentity());
  t->paused(true);
  EXPECT_EQ(log->log.back().code, drelscene::SCENE_PAUSE);
  t->Seek(0.25f);
  EXPECT_EQ(t->currentFrame(), 2u);
  // The hit test runs on the inner sprite, which is what the collider hears.
  auto pc = drel::DrelObject<PointCollider>::Create();
  pc->at = {1, 1, 0};
  EXPECT_TRUE(t->Intersect(pc.get()));
  EXPECT_EQ(pc->hits, std::vector<const void*>({inner}));
  t->Stop(nullptr);
}

TEST_F(TalkieTest, SharedSoundSystem) {
  {
    auto a = Talkie();
    auto b = Talkie();
    EXPECT_TRUE(drelsprite::TalkieSoundSystemHeld());
    EXPECT_EQ(drelsprite::TalkieCount(), 2);
  }
  EXPECT_EQ(drelsprite::TalkieCount(), 0);
  EXPECT_FALSE(drelsprite::TalkieSoundSystemHeld());
  // A running talking sprite dropped by its owner does not stay alive.
  {
    auto c = Talkie();
    c->Run(nullptr);
  }
  EXPECT_EQ(drelsprite::TalkieCount(), 0);
  // Without a sound system the sprite is silent.
  DrelUnregisterModule("drelsound");
  {
    Screen screen;
    auto d = Talkie();
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->talkies());
    d->anim(Frames(2).get());
    d->AddChild(Mouth({}).get());
    d->Seek(0.1f);
    d->Render(screen.cam());
    EXPECT_EQ(screen.images().size(), 1u);
  }
  RegisterModules();
}

}  // namespace
}  // namespace spritetest
