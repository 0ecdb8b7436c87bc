// The main loop driven pass by pass by a counter the test moves, and timers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "fakes.h"
#include "objects.h"

namespace evtest {
namespace {

class Loop : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterModules();
    rm = drel::DrelObject<FakeResourceManager>::Create();
    CurrentResources() = rm;
    mgr = drel::DrelObject<CEventManager>::Create();
    ASSERT_TRUE(mgr->Init());
    mgr->SetClock(&clock);
    CEventManager::ResetFirstMeasurement();
    // A probe timer ticks on every pass (negative frequency), so its tick
    // values are the steps the loop hands out.
    probe_receiver = drel::DrelObject<Recorder>::Create(&probe_log, "probe");
    probe_receiver->action = [this](const Event& e) {
      if (e.eventType != TIMER_TICK) return;
      steps.push_back(e.value);
      if (each_pass) each_pass();
      if (static_cast<int>(steps.size()) >= passes) mgr->StopEventLoop();
    };
    probe = mgr->CreateTimer();
    probe->tickFrequency(-1.0);
    probe->eventReciever(probe_receiver.get());
    mgr->InstallTimer(probe.get());
  }
  void TearDown() override {
    mgr->UninstallTimer(probe.get());
    CurrentResources() = nullptr;
  }
  std::vector<float> Run(int n) {
    passes = n;
    steps.clear();
    mgr->StartEventLoop();
    return steps;
  }

  FakeClock clock;
  InterfacePtr<FakeResourceManager> rm;
  InterfacePtr<CEventManager> mgr;
  InterfacePtr<ITimer> probe;
  InterfacePtr<Recorder> probe_receiver;
  std::vector<Seen> probe_log;
  std::vector<float> steps;
  std::function<void()> each_pass;
  int passes = 1;
};

TEST_F(Loop, FirstPassMeasuresZeroThenTheTimeBetweenPasses) {
  each_pass = [&] { clock.AdvanceMs(10); };
  auto s = Run(3);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0], 0.0f);
  EXPECT_FLOAT_EQ(s[1], 0.010f);
  EXPECT_FLOAT_EQ(s[2], 0.010f);
  EXPECT_FALSE(mgr->running());
}

TEST_F(Loop, ResultsAskedForInAPassAreLetGoOfBeforeTheNext) {
  // What a script's text result becomes when the loop's own code asks for
  // it (a fresh text on every pass): the loop lets go of each pass's
  // results between passes, so they do not gather while it runs.
  const size_t before = DrelKept_LiveCount();
  int key = 0;
  size_t during = 0;
  int n = 0;
  each_pass = [&] {
    const std::string text = "state " + std::to_string(++n);
    ASSERT_NE(DrelKept_HoldBytes(&key, text.c_str(), text.size() + 1), nullptr);
    during = std::max(during, DrelKept_LiveCount() - before);
  };
  Run(200);
  EXPECT_LE(during, 2u);
  EXPECT_EQ(DrelKept_LiveCount(), before);
}

TEST_F(Loop, RestartedLoopsFirstStepCoversThePause) {
  EXPECT_EQ(Run(1), std::vector<float>{0.0f});
  clock.AdvanceMs(2000);
  EXPECT_EQ(Run(1), std::vector<float>{2.0f});
}

TEST_F(Loop, SuspendedSpanIsLeftOutOfTheNextStep) {
  // A preload step suspends local time before a 30 ms load, as the resource
  // manager does; the next step is the measured 35 ms minus the suspension.
  mgr->maxLoopFrequency(10.0);
  rm->pending = 1;
  rm->on_step = [&] {
    mgr->SuspendLocalTime();
    clock.AdvanceMs(20);
    mgr->SuspendLocalTime();  // a second call keeps the first start
    clock.AdvanceMs(10);
  };
  each_pass = [&] { clock.AdvanceMs(5); };
  auto s = Run(2);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_NEAR(s[1], 0.005f, 1e-6);
  EXPECT_EQ(rm->steps, 1);
}

TEST_F(Loop, SuspensionLongerThanTheStepGivesZeroAndTheTotalIsReset) {
  mgr->SuspendLocalTime();
  clock.AdvanceMs(1000);
  mgr->ResumeLocalTime();
  mgr->ResumeLocalTime();  // not suspended: nothing
  mgr->SuspendLocalTime();
  clock.AdvanceMs(500);
  each_pass = [&] { clock.AdvanceMs(10); };
  // The first measurement is 0 and 1.5 s were suspended: the step is 0, not
  // negative; the next pass has nothing left to subtract.
  auto s = Run(2);
  EXPECT_EQ(s[0], 0.0f);
  EXPECT_FLOAT_EQ(s[1], 0.010f);
}

TEST_F(Loop, StopFinishesThePassDrainAndPreloadIncluded) {
  std::vector<Seen> log;
  auto r = drel::DrelObject<Recorder>::Create(&log, "r");
  r->action = [&](const Event& e) {
    if (e.eventType == 1) mgr->StopEventLoop();
  };
  mgr->RegisterEventReciever(Classes({CLASS_USER_BEGIN}).get(), r.get());
  for (uint32_t t : {1u, 2u, 3u}) {
    Event e = Ev(CLASS_USER_BEGIN, t);
    mgr->QueueEvent(&e);
  }
  mgr->maxLoopFrequency(60.0);
  rm->pending = 1;
  passes = 1000;  // the probe never stops it
  mgr->StartEventLoop();
  EXPECT_EQ(steps.size(), 1u);
  EXPECT_EQ(log.size(), 3u);
  EXPECT_EQ(rm->steps, 1);
}

struct BudgetCase {
  double frequency;
  double used_ms;  // spent by the pass before preloading
  double cost_ms;  // per preload step
  int pending;
  int expected_steps;
};

TEST_F(Loop, PreloadBudget) {
  const BudgetCase cases[] = {
      {60.0, 0.0, 5.0, 100, 4},   // 16.67 ms: steps at 0, 5, 10, 15 ms
      {60.0, 0.0, 1.0, 3, 3},     // the queue runs out first
      {60.0, 17.0, 1.0, 3, 0},    // nothing left of the budget
      {0.0, 0.0, 1.0, 3, 0},      // no frequency: never from the loop
      {-5.0, 0.0, 1.0, 3, 0},
      {1000.0, 0.95, 0.01, 3, 0}, // 1.0 - 0.95 is not more than 0.1
      {1000.0, 0.5, 0.25, 100, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.frequency << " Hz, " << c.used_ms << " ms used");
    rm->steps = 0;
    rm->pending = c.pending;
    rm->on_step = [&] { clock.AdvanceMs(c.cost_ms); };
    mgr->maxLoopFrequency(c.frequency);
    each_pass = [&] { clock.AdvanceMs(c.used_ms); };
    Run(1);
    EXPECT_EQ(rm->steps, c.expected_steps);
  }
}

TEST_F(Loop, LoopsNestedInAReceiverAreFinishedInOrderAfterAnError) {
  // A receiver runs a loop of its own on event 1; in it, event 2 fails its
  // first receiver once. Both passes are finished when the loop runs again:
  // the inner one first, as it would have ended first.
  std::vector<Seen> log;
  bool failed = false;
  auto runner = drel::DrelObject<Recorder>::Create(&log, "runner");
  runner->action = [&](const Event& e) {
    if (e.eventType == 1) {
      Event two = Ev(CLASS_USER_BEGIN, 2);
      mgr->QueueEvent(&two);
      mgr->StartEventLoop();
    } else if (e.eventType == 2 && !std::exchange(failed, true)) {
      throw std::runtime_error("a script's error");
    }
  };
  auto after = drel::DrelObject<Recorder>::Create(&log, "after");
  mgr->RegisterEventReciever(Classes({CLASS_USER_BEGIN}).get(), runner.get());
  mgr->RegisterEventReciever(Classes({CLASS_USER_BEGIN}).get(), after.get());
  for (uint32_t t : {1u, 3u}) {
    Event e = Ev(CLASS_USER_BEGIN, t);
    mgr->QueueEvent(&e);
  }
  passes = 1000;
  EXPECT_THROW(mgr->StartEventLoop(), std::runtime_error);
  EXPECT_EQ(mgr->NumUnfinishedPasses(), 2u);
  passes = static_cast<int>(steps.size()) + 1;
  mgr->StartEventLoop();
  EXPECT_EQ(mgr->NumUnfinishedPasses(), 0u);
  std::vector<std::string> order;
  for (const Seen& s : log)
    if (s.who == "after") order.push_back(std::to_string(s.type));
  EXPECT_EQ(order, (std::vector<std::string>{"3", "2", "1"}));
  mgr->UnregisterEventReciever(runner.get());
  mgr->UnregisterEventReciever(after.get());
}

TEST_F(Loop, AStopAskedForInAPassThatRaisedEndsTheRunThatFinishesIt) {
  // Event 1 reaches "stop", which stops the loop, then "fail", which raises
  // for the events listed; event 2 follows in the same pass. Each run that
  // an error ends raises it; the runs after it finish the pass, one error
  // at a time, without starting a pass of their own, and the one that
  // finishes it returns. A later run is not stopped by it.
  struct Case {
    std::vector<uint32_t> fails_on;
    int runs;  // until one returns
  };
  const Case cases[] = {{{1}, 2}, {{1, 2}, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.runs << " runs");
    std::vector<Seen> log;
    std::vector<uint32_t> fails = c.fails_on;
    auto stop = drel::DrelObject<Recorder>::Create(&log, "stop");
    stop->action = [&](const Event& e) {
      if (e.eventType == 1) mgr->StopEventLoop();
    };
    auto fail = drel::DrelObject<Recorder>::Create(&log, "fail");
    fail->action = [&](const Event& e) {
      auto it = std::find(fails.begin(), fails.end(), e.eventType);
      if (it == fails.end()) return;
      fails.erase(it);
      throw std::runtime_error("a script's error");
    };
    mgr->RegisterEventReciever(Classes({CLASS_USER_BEGIN}).get(), stop.get());
    mgr->RegisterEventReciever(Classes({CLASS_USER_BEGIN}).get(), fail.get());
    for (uint32_t t : {1u, 2u}) {
      Event e = Ev(CLASS_USER_BEGIN, t);
      mgr->QueueEvent(&e);
    }
    steps.clear();
    passes = 1000;  // the probe would stop a run that went on
    for (int run = 1; run < c.runs; ++run) EXPECT_THROW(mgr->StartEventLoop(), std::runtime_error);
    mgr->StartEventLoop();
    EXPECT_EQ(steps.size(), 1u);
    EXPECT_EQ(mgr->NumUnfinishedPasses(), 0u);
    std::vector<std::string> order;
    for (const Seen& s : log) order.push_back(s.who + std::to_string(s.type));
    EXPECT_EQ(order, (std::vector<std::string>{"stop1", "fail1", "stop2", "fail2"}));
    mgr->UnregisterEventReciever(stop.get());
    mgr->UnregisterEventReciever(fail.get());
    EXPECT_EQ(Run(3).size(), 3u);
  }
}

TEST_F(Loop, AStopWhosePassIsDoneDoesNotOutliveTheRunAnErrorEnded) {
  // The stop is asked for and an error ends the run after the pass is done
  // (a preload step raises, or a signal handler between passes stops the
  // loop and raises): nothing is left to finish, so the next run goes on
  // until it is stopped itself.
  static CEventManager* between_mgr = nullptr;
  static bool between_armed = false;
  between_mgr = mgr.get();
  const std::function<void()> ways[] = {
      [&] {
        mgr->maxLoopFrequency(10.0);
        rm->pending = 1;
        rm->on_step = [] { throw std::runtime_error("a script's error"); };
        each_pass = [&] { mgr->StopEventLoop(); };
      },
      [&] {
        between_armed = true;
        SetBetweenPassesHook([] {
          if (!std::exchange(between_armed, false)) return;
          between_mgr->StopEventLoop();
          throw std::runtime_error("a script's error");
        });
      },
  };
  for (const auto& arm : ways) {
    passes = 1000;
    arm();
    EXPECT_THROW(mgr->StartEventLoop(), std::runtime_error);
    EXPECT_EQ(mgr->NumUnfinishedPasses(), 0u);
    rm->pending = 0;
    rm->on_step = nullptr;
    each_pass = nullptr;
    SetBetweenPassesHook(nullptr);
    EXPECT_EQ(Run(3).size(), 3u);
  }
}

// ---------------------------------------------------------------------------
// Timers on their own.

struct SeekCase {
  double frequency, duration;
  std::vector<double> steps;
  // (type, value) of the events, in order.
  std::vector<std::pair<uint32_t, float>> events;
  double time_after;
};

TEST(Timer, TickAndDurationTable) {
  // A period and a duration on the grid of the loop's steps, which are
  // floats (1/rate rounded, a hair below 1/rate at 25, 50 and 100 Hz): a
  // tick every pass and the end in the step that reaches the duration.
  auto onTheGrid = [](double rate, int passes) {
    const float step = static_cast<float>(1.0 / rate);
    SeekCase c{rate, passes / rate, std::vector<double>(passes, static_cast<double>(step)), {}, passes / rate};
    c.events.assign(passes, {TIMER_TICK, step});
    c.events.push_back({TIMER_DONE, 1.0f});
    return c;
  };
  const SeekCase cases[] = {
      // period 0.5: ticks after the 2nd and 4th step with 0.6; no carry-over
      {2.0, 0.0, {0.3, 0.3, 0.3, 0.3}, {{TIMER_TICK, 0.6f}, {TIMER_TICK, 0.6f}}, 1.2},
      // frequency 0 never ticks but reaches its duration
      {0.0, 1.0, {0.4, 0.4, 0.4}, {{TIMER_DONE, 1.0f}}, 1.0},
      // a negative period ticks on every step, a step of 0 included
      {-1.0, 0.0, {0.0, 0.25}, {{TIMER_TICK, 0.0f}, {TIMER_TICK, 0.25f}}, 0.25},
      // the last tick comes before DONE; a done timer stops
      {1.0, 1.5, {1.0, 1.0, 1.0}, {{TIMER_TICK, 1.0f}, {TIMER_TICK, 1.0f}, {TIMER_DONE, 1.0f}}, 1.5},
      onTheGrid(50.0, 30),   // 0.6 s
      onTheGrid(100.0, 30),  // 0.3 s
      onTheGrid(25.0, 25),   // 1 s
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "frequency " << c.frequency << " duration " << c.duration);
    std::vector<Seen> log;
    auto r = drel::DrelObject<Recorder>::Create(&log, "r");
    auto t = drel::DrelObject<CTimer>::Create();
    t->tickFrequency(c.frequency);
    t->duration(c.duration);
    t->eventReciever(r.get());
    t->Seek(1.0);  // not running: nothing
    EXPECT_TRUE(log.empty());
    t->running(true);
    for (double dt : c.steps) t->Seek(dt);
    ASSERT_EQ(log.size(), c.events.size());
    for (size_t i = 0; i < log.size(); ++i) {
      EXPECT_EQ(log[i].type, c.events[i].first);
      EXPECT_FLOAT_EQ(log[i].value, c.events[i].second);
      EXPECT_EQ(log[i].device, drel::IdentityToken(t.get()));
    }
    EXPECT_DOUBLE_EQ(t->time(), c.time_after);
    EXPECT_EQ(t->IsDone(), c.duration > 0.0);
  }
}

TEST(Timer, ATickWhoseReceiverFailsStillCountsItsStep) {
  std::vector<Seen> log;
  auto r = drel::DrelObject<Recorder>::Create(&log, "r");
  bool failed = false;
  r->action = [&](const Event& e) {
    if (e.eventType == TIMER_TICK && !std::exchange(failed, true)) throw std::runtime_error("a script's error");
  };
  auto t = drel::DrelObject<CTimer>::Create();
  t->tickFrequency(-1.0);
  t->duration(0.5);
  t->eventReciever(r.get());
  t->running(true);
  EXPECT_THROW(t->Seek(0.5), std::runtime_error);
  EXPECT_DOUBLE_EQ(t->time(), 0.5);
  EXPECT_TRUE(t->IsDone());
  EXPECT_FALSE(t->running());
  // The next Seek sends the TIMER_DONE that step owed, and nothing more.
  t->Seek(0.1);
  t->Seek(0.1);
  std::vector<uint32_t> types;
  for (auto& s : log) types.push_back(s.type);
  EXPECT_EQ(types, (std::vector<uint32_t>{TIMER_TICK, TIMER_DONE}));
  EXPECT_DOUBLE_EQ(t->time(), 0.5);
}

// A tick receiver that steps its own timer to the end (and then raises, or
// not): the timer finishes once, with one TIMER_DONE, and the outer step
// adds nothing after it.
TEST(Timer, AStepTakenFromItsOwnTickFinishesTheTimerOnce) {
  for (bool raises : {false, true}) {
    SCOPED_TRACE(raises);
    std::vector<Seen> log;
    auto r = drel::DrelObject<Recorder>::Create(&log, "r");
    auto t = drel::DrelObject<CTimer>::Create();
    t->tickFrequency(-1.0);
    t->duration(1.0);
    t->eventReciever(r.get());
    t->running(true);
    bool nested = false;
    r->action = [&](const Event& e) {
      if (e.eventType != TIMER_TICK || std::exchange(nested, true)) return;
      t->Seek(2.0);
      if (raises) throw std::runtime_error("a script's error");
    };
    if (raises) {
      EXPECT_THROW(t->Seek(0.1), std::runtime_error);
    } else {
      t->Seek(0.1);
    }
    t->Seek(0.1);
    std::vector<uint32_t> types;
    for (auto& s : log) types.push_back(s.type);
    EXPECT_EQ(types, (std::vector<uint32_t>{TIMER_TICK, TIMER_TICK, TIMER_DONE}));
    EXPECT_DOUBLE_EQ(t->time(), 1.0);
    EXPECT_FALSE(t->running());
  }
}

TEST_F(Loop, FinishingTimerIsDoneAndUninstalledInThePassEvenWithoutOtherReferences) {
  std::vector<Seen> log;
  auto r = drel::DrelObject<Recorder>::Create(&log, "r");
  {
    auto t = mgr->CreateTimer();
    t->duration(1.0);
    t->tickFrequency(4.0);
    t->eventReciever(r.get());
    mgr->InstallTimer(t.get());
    EXPECT_TRUE(t->running());
  }  // the manager holds the only reference
  each_pass = [&] { clock.AdvanceMs(400); };
  Run(4);  // steps 0, 0.4, 0.4, 0.4
  std::vector<uint32_t> types;
  for (auto& s : log) types.push_back(s.type);
  EXPECT_EQ(types, (std::vector<uint32_t>{TIMER_INSTALL, TIMER_TICK, TIMER_TICK, TIMER_TICK, TIMER_DONE, TIMER_UNINSTALL}));
  EXPECT_EQ(mgr->NumTimers(), 1u);  // the probe
}

TEST_F(Loop, TimerInstalledTwiceIsAdvancedTwiceAndUninstalledOnceAtATime) {
  std::vector<Seen> log;
  auto r = drel::DrelObject<Recorder>::Create(&log, "r");
  auto t = mgr->CreateTimer();
  t->eventReciever(r.get());
  mgr->InstallTimer(t.get());
  mgr->InstallTimer(t.get());
  each_pass = [&] { clock.AdvanceMs(100); };
  Run(2);
  EXPECT_NEAR(t->time(), 0.2, 1e-6);  // 0 + 0.1, each counted twice
  mgr->UninstallTimer(t.get());
  EXPECT_EQ(mgr->NumTimers(), 2u);
  mgr->UninstallTimer(t.get());
  mgr->UninstallTimer(t.get());  // not installed: nothing sent
  std::vector<uint32_t> types;
  for (auto& s : log) types.push_back(s.type);
  EXPECT_EQ(types, (std::vector<uint32_t>{TIMER_INSTALL, TIMER_INSTALL, TIMER_UNINSTALL, TIMER_UNINSTALL}));
  EXPECT_TRUE(t->running());  // uninstalling leaves running alone
}

TEST_F(Loop, TimerUninstallingItselfAndAnotherFromItsReceiver) {
  std::vector<Seen> log;
  auto r = drel::DrelObject<Recorder>::Create(&log, "r");
  auto a = mgr->CreateTimer();
  auto b = mgr->CreateTimer();
  for (auto* t : {a.get(), b.get()}) {
    t->tickFrequency(-1.0);
    t->eventReciever(r.get());
    mgr->InstallTimer(t);
  }
  ITimer* raw_a = a.get();
  ITimer* raw_b = b.get();
  r->action = [&](const Event& e) {
    if (e.eventType == TIMER_TICK && e.deviceID == drel::IdentityToken(raw_a)) {
      mgr->UninstallTimer(raw_a);
      mgr->UninstallTimer(raw_b);
    }
  };
  a = nullptr;
  b = nullptr;
  Run(1);
  size_t ticks = 0;
  for (auto& s : log) ticks += s.type == TIMER_TICK;
  EXPECT_EQ(ticks, 1u);  // b was removed before its turn
  EXPECT_EQ(mgr->NumTimers(), 1u);
}

// Among 10,000 timers, one, every other one or every one finishes in a pass:
// each is advanced once in installation order and a finished one is done and
// uninstalled at its turn; one uninstalled by an earlier receiver is not
// advanced, one installed during the pass waits for the next, and a timer
// installed twice is advanced and uninstalled at each of its two places.
TEST_F(Loop, TimersFinishingAmongManyKeepTheirOrderAndTheRules) {
  constexpr int kTimers = 10000;
  for (int every : {0, 2, 1}) {  // 0: only the middle one finishes
    CEventManager::ResetFirstMeasurement();
    std::vector<Seen> log;
    auto r = drel::DrelObject<Recorder>::Create(&log, "r");
    std::vector<InterfacePtr<ITimer>> timers;
    std::vector<ITimer*> order;
    auto finishes = [&](int i) { return i == kTimers / 2 || i == 10 || (every && i % every == 0); };
    for (int i = 0; i < kTimers; ++i) {
      timers.push_back(mgr->CreateTimer());
      ITimer* t = timers.back().get();
      t->tickFrequency(-1.0);
      if (finishes(i)) t->duration(0.05);
      t->eventReciever(r.get());
      mgr->InstallTimer(t);
      order.push_back(t);
    }
    ITimer* twice = timers[10].get();
    mgr->InstallTimer(twice);  // its second place is last
    order.push_back(twice);
    ITimer* middle = timers[kTimers / 2].get();
    ITimer* late = timers[kTimers - 1].get();
    auto fresh = mgr->CreateTimer();
    fresh->tickFrequency(-1.0);
    fresh->eventReciever(r.get());
    r->action = [&](const Event& e) {
      if (e.eventType != TIMER_DONE || e.deviceID != drel::IdentityToken(middle)) return;
      mgr->UninstallTimer(late);
      mgr->InstallTimer(fresh.get());
    };
    each_pass = [&] {
      clock.AdvanceMs(100);
      log.clear();  // the second pass's events only
    };
    Run(2);  // steps 0 and 0.1

    std::vector<std::pair<uint32_t, uint32_t>> expect;  // (timer, event type)
    auto add = [&](ITimer* t, uint32_t type) { expect.emplace_back(drel::IdentityToken(t), type); };
    for (size_t k = 0; k < order.size(); ++k) {
      ITimer* t = order[k];
      if (t == late) continue;
      if (t == twice && k + 1 == order.size()) {
        add(t, TIMER_UNINSTALL);  // done already: only found done again
        continue;
      }
      add(t, TIMER_TICK);
      if (!finishes(static_cast<int>(k))) continue;
      add(t, TIMER_DONE);
      if (t == middle) {
        add(late, TIMER_UNINSTALL);
        add(fresh.get(), TIMER_INSTALL);
      }
      add(t, TIMER_UNINSTALL);
    }
    std::vector<std::pair<uint32_t, uint32_t>> seen;
    for (const Seen& s : log) seen.emplace_back(s.device, s.type);
    EXPECT_EQ(seen, expect) << every;
    size_t left = 2;  // the probe and the fresh one
    for (int i = 0; i < kTimers - 1; ++i) left += !finishes(i);
    EXPECT_EQ(mgr->NumTimers(), left) << every;
    r->action = nullptr;
    for (auto& t : timers) mgr->UninstallTimer(t.get());
    mgr->UninstallTimer(fresh.get());
    EXPECT_EQ(mgr->NumTimers(), 1u);
  }
}

// ---------------------------------------------------------------------------
// A device filled by another thread under its own lock while the loop polls.

class ThreadedDevice : public IEventSource {
 public:
  using Interfaces = drel::Interfaces<IEventSource>;
  explicit ThreadedDevice(IEventManager* m) : m_(m) {}
  void Push(const Event& e) {
    std::lock_guard<std::mutex> l(mu_);
    if (buffer_.size() < 64) buffer_.push_back(e);
    else ++dropped_;
  }
  int dropped() {
    std::lock_guard<std::mutex> l(mu_);
    return dropped_;
  }
  uint32_t id() override { return 0; }
  uint32_t eventClass() override { return CLASS_KEYBOARD; }
  const char* description() override { return "Keyboard"; }
  void handled(bool h) override { handled_ = h; }
  bool handled() override { return handled_; }
  void flags(uint32_t) override {}
  uint32_t flags() override { return 0; }
  uint32_t QueueBufferedEvents() override {
    std::lock_guard<std::mutex> l(mu_);  // the manager's lock is already held
    for (const Event& e : buffer_) m_->QueueEvent(&e);
    const auto n = static_cast<uint32_t>(buffer_.size());
    buffer_.clear();
    return n;
  }

 private:
  IEventManager* m_;
  std::mutex mu_;
  std::vector<Event> buffer_;
  int dropped_ = 0;
  std::atomic<bool> handled_{true};
};

TEST_F(Loop, ProducerThreadFillsADeviceWhileTheLoopPolls) {
  auto dev = drel::DrelObject<ThreadedDevice>::Create(mgr.get());
  mgr->RegisterEventSource(dev.get());
  std::vector<Seen> log;
  auto r = drel::DrelObject<Recorder>::Create(&log, "r");
  mgr->RegisterEventReciever(Classes({CLASS_KEYBOARD}).get(), r.get());
  constexpr int kEvents = 20000;
  std::atomic<bool> done{false};
  std::thread producer([&] {
    for (int i = 0; i < kEvents; ++i) dev->Push(Ev(CLASS_KEYBOARD, IEVENT_BUTTON_DOWN, 1.0f, 0, static_cast<uint32_t>(i)));
    done = true;
  });
  passes = 1 << 30;
  bool finishing = false;
  each_pass = [&] {
    if (!finishing && done.load()) {
      // One more pass collects whatever the producer left.
      finishing = true;
      passes = static_cast<int>(steps.size()) + 1;
    }
  };
  mgr->SetClock(nullptr);  // the real counter
  mgr->StartEventLoop();
  producer.join();
  Event e;
  while (mgr->DequeueEvent(&e)) mgr->DispatchEvent(e);
  EXPECT_GT(log.size(), 0u);
  EXPECT_EQ(static_cast<int>(log.size()) + dev->dropped(), kEvents);
  // Delivered in the order produced.
  for (size_t i = 1; i < log.size(); ++i) ASSERT_LT(log[i - 1].element, log[i].element);
  mgr->UnregisterEventSource(dev.get());
}

}  // namespace
}  // namespace evtest
