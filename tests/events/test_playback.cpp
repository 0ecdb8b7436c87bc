// Event-stream playback: steps, rate, loop counts, stop and run, pause,
// spawned and conditional entries, and a whole pass through the main loop.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "evstream_fixture.h"

namespace evs {
namespace {

class SinkLog : public drelscene::ISceneEventSink {
 public:
  using Interfaces = drel::Interfaces<drelscene::ISceneEventSink>;
  std::vector<int32_t> codes;
  void Event(int32_t code, drelscene::ISceneElement*) override { codes.push_back(code); }
};

class State : public IState {
 public:
  using Interfaces = drel::Interfaces<IState>;
  explicit State(int32_t v) : value(v) {}
  const char* name() override { return "lives"; }
  int32_t Value() override { return value; }
  int32_t value;
};

constexpr uint32_t kGame = CLASS_USER_BEGIN;

class Playback : public EvTest {
 protected:
  void SetUp() override {
    EvTest::SetUp();
    sinks = drel::DrelObject<SinkLog>::Create();
  }
  void TearDown() override {
    for (auto& p : made) em->UninstallEventStreamPlayback(p.get());
    made.clear();
    EvTest::TearDown();
  }
  InterfacePtr<IEventStreamPlayback> Make(InterfacePtr<IEventStream> s, bool install = true) {
    auto p = em->CreateEventStreamPlayback("test playback");
    EXPECT_TRUE(p);
    p->stream(s.get());
    p->RegisterEventSink(sinks.get());
    if (install) em->InstallEventStreamPlayback(p.get());
    made.push_back(p);
    return p;
  }
  // Event types of everything posted, after one step.
  std::vector<uint32_t> Step(IEventStreamPlayback* p, float dt) {
    p->Seek(dt);
    std::vector<uint32_t> types;
    for (const Event& e : Drain()) types.push_back(e.eventType);
    return types;
  }
  static InterfacePtr<IEventStream> ThreeEntries() {
    return Stream({Entry(0.0f, Event{kGame, 1, 0, 0, 0}), Entry(0.5f, Event{kGame, 2, 0, 0, 0}),
                   Entry(1.0f, Event{kGame, 3, 0, 0, 0})});
  }
  using V = std::vector<uint32_t>;

  InterfacePtr<SinkLog> sinks;
  std::vector<InterfacePtr<IEventStreamPlayback>> made;
};

TEST_F(Playback, StepsAndRate) {
  auto p = Make(ThreeEntries());
  EXPECT_STREQ(drel::Query<IEventSource>(p)->description(), "test playback");
  EXPECT_EQ(sinks->codes, (std::vector<int32_t>{drelscene::SCENE_RUN}));
  EXPECT_EQ(Step(p.get(), 0.4f), V{1});
  EXPECT_EQ(Step(p.get(), 0.4f), V{2});
  EXPECT_FALSE(p->IsDone());
  EXPECT_EQ(Step(p.get(), 0.4f), V{3});
  EXPECT_TRUE(p->IsDone());
  EXPECT_EQ(p->time(), 1.0f);
  EXPECT_EQ(sinks->codes.back(), drelscene::SCENE_STOP);

  auto q = Make(ThreeEntries());
  q->rate(2.0f);
  EXPECT_EQ(Step(q.get(), 0.4f), (V{1, 2}));
  EXPECT_EQ(Step(q.get(), 0.4f), V{3});
  EXPECT_TRUE(q->IsDone());
}

// Entries stamped on the grid of the steps, as an author writes them (the
// stamp is the float nearest the decimal text): each arrives in the step
// that reaches it, the last one ending the playback there, though the
// steps, floats too, may sum to a hair below the stamp.
TEST_F(Playback, EntriesOnTheStepGridArriveInTheirStep) {
  for (float step : {0.1f, 0.05f, 0.02f}) {
    SCOPED_TRACE(step);
    constexpr uint32_t kEntries = 40;
    std::vector<InterfacePtr<CStreamEvent>> entries;
    for (uint32_t k = 1; k <= kEntries; ++k) {
      char text[32];
      std::snprintf(text, sizeof text, "%.2f", k * static_cast<double>(step));
      entries.push_back(Entry(std::strtof(text, nullptr), Event{kGame, k, 0, 0, 0}));
    }
    auto p = Make(Stream(entries));
    for (uint32_t k = 1; k <= kEntries; ++k) ASSERT_EQ(Step(p.get(), step), V{k}) << "step " << k;
    EXPECT_TRUE(p->IsDone());
    EXPECT_EQ(sinks->codes.back(), drelscene::SCENE_STOP);
  }
}

TEST_F(Playback, LoopCounts) {
  auto endless = Make(ThreeEntries());
  endless->loopCount(0);
  EXPECT_EQ(Step(endless.get(), 0.6f), (V{1, 2}));
  sinks->codes.clear();
  EXPECT_EQ(Step(endless.get(), 0.6f), V{3});
  EXPECT_EQ(endless->time(), 0.0f);
  EXPECT_EQ(sinks->codes, (std::vector<int32_t>{drelscene::SCENE_RUN}));
  EXPECT_EQ(Step(endless.get(), 0.6f), (V{1, 2}));
  EXPECT_FALSE(endless->IsDone());

  auto three = Make(ThreeEntries());
  three->loopCount(3);
  EXPECT_EQ(Step(three.get(), 1.0f), (V{1, 2, 3}));
  EXPECT_EQ(three->loopCount(), 2);
  EXPECT_EQ(Step(three.get(), 1.0f), (V{1, 2, 3}));
  EXPECT_EQ(three->loopCount(), 1);
  EXPECT_EQ(Step(three.get(), 1.0f), (V{1, 2, 3}));
  EXPECT_TRUE(three->IsDone());
}

TEST_F(Playback, DurationsAndStepsThatCannotEndStillReturn) {
  // NaN and infinite durations, a zero duration, NaN rate: one call, at
  // most one restart.
  for (float last : {NAN, INFINITY, 0.0f}) {
    auto p = Make(Stream({Entry(0.0f, Event{kGame, 1, 0, 0, 0}), Entry(last, Event{kGame, 2, 0, 0, 0})}));
    p->loopCount(0);
    p->Seek(1e30f);
    p->Seek(0.0f);
    Drain();
  }
  auto q = Make(ThreeEntries());
  q->loopCount(0);
  q->rate(NAN);
  q->Seek(0.5f);
  EXPECT_FALSE(q->IsDone());
  Drain();
}

TEST_F(Playback, EmptyStreamStopRunPauseAndReinstall) {
  auto empty = Make(Stream({}));
  EXPECT_EQ(Step(empty.get(), 5.0f), V{});
  EXPECT_EQ(empty->time(), 0.0f);
  EXPECT_FALSE(empty->IsDone());

  auto p = Make(ThreeEntries());
  EXPECT_EQ(Step(p.get(), 0.6f), (V{1, 2}));
  p->Stop(nullptr);
  p->Run(nullptr);
  EXPECT_EQ(Step(p.get(), 1.0f), V{3});  // entries taken are not played again
  p->stream(p->stream().get());
  p->Run(nullptr);
  EXPECT_EQ(Step(p.get(), 0.1f), V{1});  // setting the stream starts it over

  // Paused: nothing taken, and resuming continues from the same time.
  p->paused(true);
  EXPECT_EQ(Step(p.get(), 1.0f), V{});
  p->paused(false);
  EXPECT_EQ(p->time(), 0.1f);
  EXPECT_EQ(Step(p.get(), 0.5f), V{2});

  // Stopped at its end and installed again: running, but nothing to take.
  EXPECT_EQ(Step(p.get(), 1.0f), V{3});
  EXPECT_TRUE(p->IsDone());
  em->InstallEventStreamPlayback(p.get());
  EXPECT_FALSE(p->IsDone());
  EXPECT_EQ(Step(p.get(), 2.0f), V{});
  EXPECT_FALSE(p->IsDone());
}

TEST_F(Playback, OrdinaryEntriesCarryThePlaybacksIdentity) {
  auto s = Stream({Entry(0.0f, Event{CLASS_EVENT_STREAM, EVTSTR_SPAWN_STREAM, 0, 0, 0},
                         {Element("Filename", Attrs({{"value", "x.evb"}}))}),
                   Entry(0.1f, Event{CLASS_EVENT_STREAM, 5, 0, 77, 0}), Entry(0.2f, Event{kGame, 9, 1.5f, 0, 4})});
  auto a = Make(s);
  auto b = Make(s);
  a->Seek(1.0f);
  b->Seek(1.0f);
  const auto got = Drain();
  ASSERT_EQ(got.size(), 6u);
  const uint32_t ta = drel::IdentityToken(a.get()), tb = drel::IdentityToken(b.get());
  EXPECT_NE(ta, tb);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].deviceID, ta);
    EXPECT_EQ(got[i + 3].deviceID, tb);
  }
  EXPECT_EQ(got[0].eventClass, static_cast<uint32_t>(CLASS_EVENT_STREAM));
  EXPECT_EQ(got[1].eventType, 5u);
  EXPECT_EQ(got[2].value, 1.5f);
  EXPECT_EQ(got[2].elementID, 4u);
  // Event data by index.
  EXPECT_STREQ(a->EventData(0)->GetItem(0)->name(), "Filename");
  EXPECT_FALSE(a->EventData(3));
  EXPECT_FALSE(a->EventData(-1));
  EXPECT_FALSE(a->EventData(1));  // an entry without data
}

TEST_F(Playback, SpawnInstallsAPlaybackOfTheLoadedStream) {
  auto evb = drel::CreateInstance<drelres::IResourceFormatHandler>("drelevents.EvbHandler");
  evfake::ResourceManager()->RegisterFormatHandler(evb.get());
  ASSERT_TRUE(evb->Save(Stream({Entry(0.0f, Event{kGame, 42, 0, 0, 0})}).get(), "child.evb"));
  const size_t before = mgr->NumPlaybacks();
  auto p = Make(Stream({Entry(0.0f, Event{CLASS_EVENT_STREAM, EVTSTR_SPAWN_STREAM, 0, 0, 0},
                              {Element("filename", Attrs({{"src", "child.evb"}}))}),
                        Entry(0.0f, Event{CLASS_EVENT_STREAM, EVTSTR_SPAWN_STREAM, 0, 0, 0},
                              {Element("filename", Attrs({{"src", "missing.evb"}}))})}));
  EXPECT_EQ(Step(p.get(), 0.1f), V{});  // the spawning entries are not posted
  EXPECT_EQ(mgr->NumPlaybacks(), before + 3);
  InterfacePtr<IEventStreamPlayback> child, lost;
  for (uint32_t i = 0;; ++i) {
    auto src = em->GetEventSource(CLASS_EVENT_STREAM, i);
    if (!src) break;
    if (std::string(src->description()) == "child.evb") child = drel::Query<IEventStreamPlayback>(src);
    if (std::string(src->description()) == "missing.evb") lost = drel::Query<IEventStreamPlayback>(src);
  }
  ASSERT_TRUE(child && lost);
  made.push_back(child);
  made.push_back(lost);
  EXPECT_FALSE(child->IsDone());
  EXPECT_EQ(child->loopCount(), 1);
  EXPECT_FALSE(lost->stream());
  child->Seek(0.0f);
  const auto got = Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].eventType, 42u);
  EXPECT_EQ(got[0].deviceID, drel::IdentityToken(child.get()));
  evfake::ResourceManager()->UnregisterFormatHandler("evb");
}

TEST_F(Playback, ConditionalEntriesRaiseTheirTemplates) {
  CConditionCompiler c;
  ClassTable classes;
  classes["plain"] = ClassDef{"plain", 0, {}};  // types of class 0 read as numbers
  ASSERT_TRUE(c.Begin(&classes));
  c.StartElement("if", Attrs({{"t", "player.lives <= 0"}}).get());
  c.StartElement("raise", Attrs({{"e", "over"}}).get());
  c.EndElement("raise");
  c.EndElement("if");
  c.StartElement("else", Attrs({}).get());
  c.StartElement("raise", Attrs({{"e", "go"}}).get());
  c.EndElement("raise");
  c.EndElement("else");
  for (const char* name : {"over", "go"}) {
    c.StartElement("event", Attrs({{"name", name}}).get());
    c.StartElement("eventType", Attrs({{"value", std::string(name) == "over" ? "1" : "2"}}).get());
    c.EndElement("eventType");
    c.EndElement("event");
  }
  c.EndElement("code");
  std::vector<uint8_t> block;
  ASSERT_TRUE(c.FinishBytes(block));
  const Event cond{CLASS_EVENT_STREAM, EVTSTR_CONDITIONAL, 0, 0, 0};
  auto sink = em->CreateStateSink("player");
  auto lives = drel::DrelObject<State>::Create(0);
  sink->states()->Insert(0, lives.get());
  em->RegisterStateSink(sink.get());
  auto p = Make(Stream({Entry(0.0f, cond, {CodeElement(block)}), Entry(1.0f, cond, {CodeElement(block)}),
                        // a block cut short, and a plain attribute: the entry itself is posted
                        Entry(2.0f, cond, {CodeElement(std::vector<uint8_t>(block.begin(), block.end() - 1))}),
                        Entry(3.0f, cond, {Element("code", Attrs({{"value", "x"}}))}), Entry(4.0f, cond)}));
  p->loopCount(0);
  EXPECT_EQ(Step(p.get(), 0.5f), V{1});
  lives->value = 2;
  EXPECT_EQ(Step(p.get(), 1.0f), V{2});
  EXPECT_EQ(Step(p.get(), 3.0f), (V{EVTSTR_CONDITIONAL, EVTSTR_CONDITIONAL, EVTSTR_CONDITIONAL}));
  em->UnregisterStateSink(sink.get());
  // Without the sink every run fails, so the entry is posted.
  p->stream(p->stream().get());
  EXPECT_EQ(Step(p.get(), 0.5f), V{EVTSTR_CONDITIONAL});
}

// An entry whose timestamp runs a script's code first.
class CallbackEntry : public IStreamEvent {
 public:
  using Interfaces = drel::Interfaces<IStreamEvent>;
  CallbackEntry(float t, Event e) : t_(t), e_(e) {}
  std::function<void()> on_timestamp;  // runs once
  float timestamp() override {
    if (auto f = std::exchange(on_timestamp, nullptr)) f();
    return t_;
  }
  const Event* event() override { return &e_; }
  InterfacePtr<drelxml::IElementSeq> eventData() override { return {}; }

 private:
  float t_;
  Event e_;
};

TEST_F(Playback, AnEntryThatMovesItsPlaybackDuringTheStepHasTheLastWord) {
  struct Row {
    const char* name;
    std::function<void(IEventStreamPlayback* p, IEventStream* other)> move;
    V first, second;  // posted by a step of 0.5 s, then by one of 0.1 s
    float time;       // after both
  };
  const Row rows[] = {
      // The new stream plays from its start; the old one's entries stop.
      {"sets another stream", [](IEventStreamPlayback* p, IEventStream* other) { p->stream(other); }, V{}, V{7},
       0.1f},
      // Stopped where it was: what it had taken is still posted.
      {"stops it", [](IEventStreamPlayback* p, IEventStream*) { p->Stop(nullptr); }, V{1}, V{}, 0.0f},
      // Its own step takes the entry; the outer step adds nothing to it.
      {"seeks it itself", [](IEventStreamPlayback* p, IEventStream*) { p->Seek(0.15f); }, V{1, 2}, V{3}, 0.2f},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto moving = drel::DrelObject<CallbackEntry>::Create(0.1f, Event{kGame, 2, 0, 0, 0});
    auto s = Stream({Entry(0.0f, Event{kGame, 1, 0, 0, 0}), Entry(0.2f, Event{kGame, 3, 0, 0, 0})});
    s->events()->Insert(1, moving.get());
    auto other = Stream({Entry(0.0f, Event{kGame, 7, 0, 0, 0}), Entry(1.0f, Event{kGame, 8, 0, 0, 0})});
    auto p = Make(s);
    moving->on_timestamp = [&] { r.move(p.get(), other.get()); };
    EXPECT_EQ(Step(p.get(), 0.5f), r.first);
    EXPECT_EQ(Step(p.get(), 0.1f), r.second);
    EXPECT_FLOAT_EQ(p->time(), r.time);
  }
}

// A state sink that runs a script's code whenever its name is asked.
class CallbackSink : public IStateSink {
 public:
  using Interfaces = drel::Interfaces<IStateSink>;
  std::function<void()> on_name;
  const char* name() override {
    if (auto f = std::exchange(on_name, nullptr)) f();
    return "player";
  }
  InterfacePtr<IStateSeq> states() override { return {}; }
  InterfacePtr<IState> FindState(const char*) override { return drel::DrelObject<State>::Create(1); }
};

TEST_F(Playback, APollInsideConditionalCodeKeepsTheEventsRaisedBeforeIt) {
  // Raises 1, reads player.lives (the sink polls the playback for an entry
  // it took meanwhile), then raises 2.
  CConditionCompiler c;
  ClassTable classes;
  classes["game"] = ClassDef{"game", static_cast<int32_t>(kGame), {}};
  ASSERT_TRUE(c.Begin(&classes));
  const char* conditions[] = {"1 == 1", "player.lives == 1"};
  const char* names[] = {"one", "two"};
  for (int i = 0; i < 2; ++i) {
    c.StartElement("if", Attrs({{"t", conditions[i]}}).get());
    c.StartElement("raise", Attrs({{"e", names[i]}}).get());
    c.EndElement("raise");
    c.EndElement("if");
  }
  for (int i = 0; i < 2; ++i) {
    c.StartElement("event", Attrs({{"name", names[i]}}).get());
    c.StartElement("eventClass", Attrs({{"value", "game"}}).get());
    c.EndElement("eventClass");
    c.StartElement("eventType", Attrs({{"value", std::to_string(i + 1)}}).get());
    c.EndElement("eventType");
    c.EndElement("event");
  }
  c.EndElement("code");
  std::vector<uint8_t> block;
  ASSERT_TRUE(c.FinishBytes(block));
  auto p = Make(Stream({Entry(0.0f, Event{CLASS_EVENT_STREAM, EVTSTR_CONDITIONAL, 0, 0, 0}, {CodeElement(block)}),
                        Entry(1.0f, Event{kGame, 9, 0, 0, 0}), Entry(2.0f, Event{kGame, 10, 0, 0, 0})}));
  auto sink = drel::DrelObject<CallbackSink>::Create();
  sink->on_name = [&] {
    p->Seek(1.0f);
    drel::Query<IEventSource>(p)->QueueBufferedEvents();
  };
  em->RegisterStateSink(sink.get());
  EXPECT_EQ(Step(p.get(), 0.5f), (V{9, 1, 2}));
  em->UnregisterStateSink(sink.get());
}

TEST_F(Playback, InstallAndUninstallByIdentity) {
  auto p = Make(ThreeEntries(), false);
  const size_t before = mgr->NumPlaybacks();
  EXPECT_TRUE(p->IsDone());
  em->InstallEventStreamPlayback(p.get());
  em->InstallEventStreamPlayback(p.get());
  EXPECT_EQ(mgr->NumPlaybacks(), before + 2);
  em->UninstallEventStreamPlayback(p.get());
  EXPECT_EQ(mgr->NumPlaybacks(), before + 1);
  EXPECT_FALSE(p->IsDone());  // no Stop
  em->UninstallEventStreamPlayback(p.get());
  em->UninstallEventStreamPlayback(p.get());
  em->UninstallEventStreamPlayback(nullptr);
  em->InstallEventStreamPlayback(nullptr);
  EXPECT_EQ(mgr->NumPlaybacks(), before);
  // The handled setter is ignored.
  auto src = drel::Query<IEventSource>(p);
  src->handled(false);
  EXPECT_TRUE(src->handled());
  EXPECT_EQ(src->eventClass(), static_cast<uint32_t>(CLASS_EVENT_STREAM));
  EXPECT_FALSE(drel::Query<drelscene::ISceneElement>(p));
}

TEST_F(Playback, PendingEntriesArePostedWhenThePlaybackGoes) {
  auto p = em->CreateEventStreamPlayback("short-lived");
  p->stream(ThreeEntries().get());
  p->Run(nullptr);
  p->Seek(0.6f);
  const uint32_t token = drel::IdentityToken(p.get());
  p.reset();  // unregistering polls it once more
  const auto got = Drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].deviceID, token);
}

// A stream file, a state sink and the loop: the receiver gets the events,
// with the playback's token, and the finished playback leaves the manager.
TEST_F(Playback, EndToEndThroughTheMainLoop) {
  auto evt = drel::CreateInstance<drelres::IResourceFormatHandler>("drelevents.EvtHandler");
  evfake::State().memory["play.evt"] = std::make_shared<std::string>(R"(<event_stream>
    <classes>
      <classdef name="stream" value="7"><eventdef name="conditional" value="1"/></classdef>
      <classdef name="game" value="10000"><eventdef name="hit" value="1"/><eventdef name="over" value="2"/>
        <eventdef name="go" value="3"/></classdef>
    </classes>
    <event><timestamp value="0.1"/><eventClass value="game"/><eventType value="hit"/><value value="0.5"/></event>
    <event><timestamp value="0.3"/><eventClass value="stream"/><eventType value="conditional"/>
      <code><if c="player.lives &lt;= 0"><raise e="over"/></if><else><raise e="go"/></else>
        <event name="over"><eventClass value="game"/><eventType value="over"/></event>
        <event name="go"><eventClass value="game"/><eventType value="go"/></event></code></event>
  </event_stream>)");
  auto stream = drel::Query<IEventStream>(evt->Load("play.evt"));
  ASSERT_TRUE(stream);
  auto sink = em->CreateStateSink("player");
  auto lives = drel::DrelObject<State>::Create(0);
  sink->states()->Insert(0, lives.get());
  em->RegisterStateSink(sink.get());
  auto log = drel::DrelObject<Log>::Create();
  auto cls = drel::NewSeq<drel::IUInt32Seq>();
  cls->Insert(0, kGame);
  em->RegisterEventReciever(cls.get(), log.get());

  ManualClock clock;
  int calls = 0;
  clock.on_now = [&] {
    clock.now += 50'000'000;  // 50 ms per reading
    if (++calls > 1000) mgr->StopEventLoop();
  };
  mgr->SetClock(&clock);
  CEventManager::ResetFirstMeasurement();
  const size_t before = mgr->NumPlaybacks();
  auto p = Make(stream);
  log->action = [&](const Event& e) {
    if (e.eventType == 2) mgr->StopEventLoop();
  };
  em->StartEventLoop();
  ASSERT_EQ(log->got.size(), 2u);
  EXPECT_EQ(log->got[0].type, 1u);
  EXPECT_EQ(log->got[0].value, 0.5f);
  EXPECT_EQ(log->got[1].type, 2u);
  for (const Got& g : log->got) EXPECT_EQ(g.device, drel::IdentityToken(p.get()));
  EXPECT_TRUE(p->IsDone());
  EXPECT_EQ(mgr->NumPlaybacks(), before);
  em->UnregisterEventReciever(log.get());
  em->UnregisterStateSink(sink.get());
}

// A loop that never sleeps: between the frames a 60 Hz timer draws (each
// costing 16 ms), passes of a microsecond or less. Every entry of a stream
// stamped every 2 s reaches its receiver in the pass whose step takes the
// loop's own time past its stamp, however long the stream has played.
TEST_F(Playback, EntriesArriveWithinAPassOfTheirStampsInALongRunOfTinySteps) {
  std::vector<InterfacePtr<CStreamEvent>> entries;
  for (uint32_t k = 1; k <= 6; ++k) entries.push_back(Entry(2.0f * float(k), Event{kGame, k, 0, 0, 0}));
  const double saved_frequency = mgr->maxLoopFrequency();
  mgr->maxLoopFrequency(0.0);  // the clock is read once per pass, at its start

  ManualClock clock;
  const int64_t origin = clock.now;
  const int64_t tiny[] = {400, 1000, 700};  // nanoseconds
  size_t next_tiny = 0;
  int64_t next_step = 0, last_step = 0;
  clock.on_now = [&] {
    clock.now += next_step;
    last_step = next_step;
    next_step = tiny[next_tiny++ % 3];
  };
  mgr->SetClock(&clock);
  CEventManager::ResetFirstMeasurement();

  auto frames = drel::DrelObject<Log>::Create();
  frames->action = [&](const Event& e) {
    if (e.eventType == TIMER_TICK) next_step = 16'000'000;  // the frame this tick draws
    if (e.eventType == TIMER_DONE) mgr->StopEventLoop();    // a stream that never ends
  };
  auto timer = em->CreateTimer();
  timer->tickFrequency(60.0);
  timer->duration(13.0);
  timer->eventReciever(frames.get());
  em->InstallTimer(timer.get());

  struct Arrival {
    uint32_t type;
    double at, step;  // the loop's time when it arrived and the step of that pass
  };
  std::vector<Arrival> arrived;
  auto log = drel::DrelObject<Log>::Create();
  log->action = [&](const Event& e) {
    arrived.push_back({e.eventType, double(clock.now - origin) * 1e-9, double(last_step) * 1e-9});
    if (e.eventType == 6) mgr->StopEventLoop();
  };
  auto cls = drel::NewSeq<drel::IUInt32Seq>();
  cls->Insert(0, kGame);
  em->RegisterEventReciever(cls.get(), log.get());
  Make(Stream(entries));
  em->StartEventLoop();
  em->UnregisterEventReciever(log.get());
  em->UninstallTimer(timer.get());
  mgr->maxLoopFrequency(saved_frequency);

  ASSERT_EQ(arrived.size(), 6u);
  for (const Arrival& a : arrived) {
    const double stamp = 2.0 * a.type;
    // The steps the loop hands out are floats: two microseconds of slack.
    EXPECT_LE(stamp, a.at + 2e-6) << "entry " << a.type << " early at " << a.at;
    EXPECT_LE(a.at - a.step, stamp + 2e-6) << "entry " << a.type << " late at " << a.at;
  }
  EXPECT_NEAR(timer->time(), arrived.back().at, 2e-6);  // the timer agrees with the loop
}

// ---------------------------------------------------------------------------
// A script's error part-way through a pass of the loop.

// What a pass of the loop can meet that fails: each throws once, when armed.
enum class Fails { kNothing, kTimer, kSceneSink, kReceiver, kSpawnAttribute, kStreamEntry, kStateSink };

struct Armed {
  bool on = false;
  bool spent = false;
  Fails what = Fails::kNothing;
  // True once, for `who`, while armed.
  bool Fire(Fails who) {
    if (!on || spent || who != what) return false;
    spent = true;
    return true;
  }
  void Throw(Fails who) {
    if (Fire(who)) throw std::runtime_error("a script's error");
  }
};

class FailingAttr : public drelxml::IAttr {
 public:
  using Interfaces = drel::Interfaces<drelxml::IAttr>;
  explicit FailingAttr(Armed* a) : armed(a) {}
  void name(const char*) override {}
  const char* name() override { return "src"; }
  void value(const char*) override {}
  const char* value() override {
    armed->Throw(Fails::kSpawnAttribute);
    return "child.evb";
  }
  Armed* armed;
};

class FailingEntry : public IStreamEvent {
 public:
  using Interfaces = drel::Interfaces<IStreamEvent>;
  FailingEntry(Armed* a, float t, Event e) : armed(a), t_(t), e_(e) {}
  float timestamp() override { return t_; }
  const Event* event() override {
    armed->Throw(Fails::kStreamEntry);
    return &e_;
  }
  InterfacePtr<drelxml::IElementSeq> eventData() override { return {}; }
  Armed* armed;

 private:
  float t_;
  Event e_;
};

class FailingSceneSink : public drelscene::ISceneEventSink {
 public:
  using Interfaces = drel::Interfaces<drelscene::ISceneEventSink>;
  explicit FailingSceneSink(Armed* a) : armed(a) {}
  void Event(int32_t code, drelscene::ISceneElement*) override {
    if (code == drelscene::SCENE_ADVANCE) armed->Throw(Fails::kSceneSink);
  }
  Armed* armed;
};

class FailingStateSink : public IStateSink {
 public:
  using Interfaces = drel::Interfaces<IStateSink>;
  explicit FailingStateSink(Armed* a) : armed(a), lives(drel::DrelObject<State>::Create(1)) {}
  const char* name() override {
    armed->Throw(Fails::kStateSink);
    return "player";
  }
  InterfacePtr<IStateSeq> states() override { return {}; }
  InterfacePtr<IState> FindState(const char*) override { return lives; }
  Armed* armed;
  InterfacePtr<State> lives;
};

class RunFails : public drelscene::ISceneEventSink {
 public:
  using Interfaces = drel::Interfaces<drelscene::ISceneEventSink>;
  void Event(int32_t code, drelscene::ISceneElement*) override {
    if (code == drelscene::SCENE_RUN) throw std::runtime_error("a script's error");
  }
};

TEST_F(Playback, AnInstallWhoseSinkFailsAtTheRunStillInstalls) {
  auto p = Make(ThreeEntries(), false);
  p->RegisterEventSink(drel::DrelObject<RunFails>::Create().get());
  const size_t before = mgr->NumPlaybacks();
  EXPECT_THROW(em->InstallEventStreamPlayback(p.get()), std::runtime_error);
  EXPECT_EQ(mgr->NumPlaybacks(), before + 1);
  EXPECT_FALSE(p->IsDone());
}

// A block that raises {kGame, 6} when player.lives is 1.
std::vector<uint8_t> RaiseSixWhenOneLife() {
  CConditionCompiler c;
  ClassTable classes;
  classes["game"] = ClassDef{"game", static_cast<int32_t>(kGame), {}};
  EXPECT_TRUE(c.Begin(&classes));
  c.StartElement("if", Attrs({{"t", "player.lives == 1"}}).get());
  c.StartElement("raise", Attrs({{"e", "six"}}).get());
  c.EndElement("raise");
  c.EndElement("if");
  c.StartElement("event", Attrs({{"name", "six"}}).get());
  c.StartElement("eventClass", Attrs({{"value", "game"}}).get());
  c.EndElement("eventClass");
  c.StartElement("eventType", Attrs({{"value", "6"}}).get());
  c.EndElement("eventType");
  c.EndElement("event");
  c.EndElement("code");
  std::vector<uint8_t> block;
  EXPECT_TRUE(c.FinishBytes(block));
  return block;
}

// Runs the loop over a pass of 0.1 s, a slow one of 0.5 s, then 0.1 s passes;
// the thing that fails is armed from the third pass on (its step is the slow
// 0.5 s). A playback plays entries at 0, 0.55 and 0.95 s (types 1, 2, 3; the
// loop stops at 3), with the row's own entry at 0.55 s; a timer ticks every
// pass and ends at 0.55 s. Answers every event received, as (type, ms since
// the start); the timer's events as 100 + their type.
using Arrivals = std::vector<std::pair<uint32_t, int64_t>>;

class LoopFailure : public Playback {
 protected:
  Arrivals Run(Fails what, bool arm) {
    Armed armed;
    armed.what = what;
    ManualClock clock;
    const int64_t start = clock.now;
    mgr->SetClock(&clock);
    CEventManager::ResetFirstMeasurement();
    Arrivals got;
    auto at = [&] { return (clock.now - start) / 1'000'000; };

    auto probe = drel::DrelObject<Log>::Create();
    int passes = 0;
    probe->action = [&](const Event& e) {
      if (e.eventType != TIMER_TICK) return;
      ++passes;
      clock.now += passes == 2 ? 500'000'000 : 100'000'000;
      if (passes == 3) armed.on = arm;
      if (passes > 100) mgr->StopEventLoop();
    };
    auto probe_timer = em->CreateTimer();
    probe_timer->tickFrequency(-1.0);
    probe_timer->eventReciever(probe.get());
    em->InstallTimer(probe_timer.get());

    auto timer_log = drel::DrelObject<Log>::Create();
    timer_log->action = [&](const Event& e) {
      got.push_back({100 + e.eventType, at()});
      if (e.eventType == TIMER_TICK) armed.Throw(Fails::kTimer);
    };
    auto timer = em->CreateTimer();
    timer->tickFrequency(-1.0);
    timer->duration(0.55);
    timer->eventReciever(timer_log.get());
    em->InstallTimer(timer.get());

    auto cls = drel::NewSeq<drel::IUInt32Seq>();
    cls->Insert(0, kGame);
    auto first = drel::DrelObject<Log>::Create();
    first->action = [&](const Event&) { armed.Throw(Fails::kReceiver); };
    em->RegisterEventReciever(cls.get(), first.get());
    auto log = drel::DrelObject<Log>::Create();
    log->action = [&](const Event& e) {
      got.push_back({e.eventType, at()});
      if (e.eventType == 3) mgr->StopEventLoop();
    };
    em->RegisterEventReciever(cls.get(), log.get());

    auto state_sink = drel::DrelObject<FailingStateSink>::Create(&armed);
    em->RegisterStateSink(state_sink.get());
    auto evb = drel::CreateInstance<drelres::IResourceFormatHandler>("drelevents.EvbHandler");
    evfake::ResourceManager()->RegisterFormatHandler(evb.get());
    EXPECT_TRUE(evb->Save(Stream({Entry(0.0f, Event{kGame, 4, 0, 0, 0})}).get(), "child.evb"));

    std::vector<InterfacePtr<CStreamEvent>> entries{Entry(0.0f, Event{kGame, 1, 0, 0, 0})};
    InterfacePtr<FailingEntry> failing_entry;
    if (what == Fails::kSpawnAttribute) {
      auto attrs = Xml()->CreateAttrSeq();
      attrs->Insert(0, drel::DrelObject<FailingAttr>::Create(&armed).get());
      entries.push_back(Entry(0.55f, Event{CLASS_EVENT_STREAM, EVTSTR_SPAWN_STREAM, 0, 0, 0},
                              {Element("filename", attrs)}));
    } else if (what == Fails::kStateSink) {
      entries.push_back(Entry(0.55f, Event{CLASS_EVENT_STREAM, EVTSTR_CONDITIONAL, 0, 0, 0},
                              {CodeElement(RaiseSixWhenOneLife())}));
    }
    entries.push_back(Entry(0.55f, Event{kGame, 2, 0, 0, 0}));
    entries.push_back(Entry(0.95f, Event{kGame, 3, 0, 0, 0}));
    auto stream = Stream(entries);
    if (what == Fails::kStreamEntry) {
      failing_entry = drel::DrelObject<FailingEntry>::Create(&armed, 0.55f, Event{kGame, 5, 0, 0, 0});
      stream->events()->Insert(1, failing_entry.get());
    }
    auto p = Make(stream);
    p->RegisterEventSink(drel::DrelObject<FailingSceneSink>::Create(&armed).get());

    if (arm && what != Fails::kNothing) {
      EXPECT_THROW(em->StartEventLoop(), std::runtime_error);
      EXPECT_TRUE(armed.spent);
    }
    em->StartEventLoop();

    em->UninstallTimer(probe_timer.get());
    em->UninstallTimer(timer.get());
    em->UnregisterEventReciever(first.get());
    em->UnregisterEventReciever(log.get());
    em->UnregisterStateSink(state_sink.get());
    evfake::ResourceManager()->UnregisterFormatHandler("evb");
    for (uint32_t i = 0;; ++i) {
      auto src = em->GetEventSource(CLASS_EVENT_STREAM, i);
      if (!src) break;
      if (std::string(src->description()) == "child.evb")
        em->UninstallEventStreamPlayback(drel::Query<IEventStreamPlayback>(src).get());
    }
    mgr->FlushEventQueue();
    return got;
  }
};

TEST_F(LoopFailure, WhatThePassHadStillToDoHappensWhenTheLoopRunsAgain) {
  struct Row {
    const char* name;
    Fails what;
    uint32_t lost;  // the type of the failing entry's own events (0: none)
  };
  const Row rows[] = {
      {"a timer's receiver", Fails::kTimer, 0},
      {"a playback's scene sink", Fails::kSceneSink, 0},
      {"an earlier receiver of the same event", Fails::kReceiver, 0},
      {"a spawn entry's filename attribute", Fails::kSpawnAttribute, 4},
      {"a stream entry's event", Fails::kStreamEntry, 5},
      {"a state sink read by conditional code", Fails::kStateSink, 6},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Arrivals expected = Run(r.what, false);
    if (r.lost) {
      const size_t before = expected.size();
      std::erase_if(expected, [&](const auto& a) { return a.first == r.lost; });
      EXPECT_EQ(expected.size(), before - 1);
    }
    EXPECT_EQ(Run(r.what, true), expected);
  }
  // Without anything failing: the entry at 0.55 s arrives 0.7 s in, the
  // last at 0.95 s of the playback's time, 1.1 s in (the slow pass counted).
  const Arrivals plain = Run(Fails::kNothing, false);
  const Arrivals want{{100 + TIMER_INSTALL, 0},   {100 + TIMER_TICK, 100}, {1, 100},
                      {100 + TIMER_TICK, 600},   {100 + TIMER_TICK, 700}, {100 + TIMER_DONE, 700},
                      {100 + TIMER_UNINSTALL, 700}, {2, 700},           {3, 1100}};
  EXPECT_EQ(plain, want);
}

}  // namespace
}  // namespace evs
