// Sources, the queue, receivers, state sinks and initialisation.
#include <gtest/gtest.h>

#include <cstring>

#include "fakes.h"

namespace evtest {
namespace {

class Manager : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterModules();
    CurrentResources() = drel::DrelObject<FakeResourceManager>::Create();
    mgr = drel::DrelObject<CEventManager>::Create();
    ASSERT_TRUE(mgr->Init());
  }
  void TearDown() override { CurrentResources() = nullptr; }

  InterfacePtr<BufferSource> Source(uint32_t cls, const char* name) {
    return drel::DrelObject<BufferSource>::Create(mgr.get(), cls, name);
  }
  InterfacePtr<Recorder> Receiver(const char* name, int32_t result = EVENT_NOT_HANDLED) {
    return drel::DrelObject<Recorder>::Create(&log, name, result);
  }
  // Runs the drain as the loop does.
  void Drain() {
    Event e;
    while (mgr->DequeueEvent(&e)) mgr->DispatchEvent(e);
  }
  std::vector<std::string> Who() const {
    std::vector<std::string> w;
    for (auto& s : log) w.push_back(s.who);
    return w;
  }

  InterfacePtr<CEventManager> mgr;
  std::vector<Seen> log;
};

TEST_F(Manager, EmptyQueueWithoutSourcesAnswersFalse) {
  Event e{};
  EXPECT_FALSE(mgr->DequeueEvent(&e));
}

TEST_F(Manager, EverySourceIsPolledInOrderAndEventsKeepTheirOrder) {
  auto a = Source(CLASS_KEYBOARD, "a");
  auto b = Source(CLASS_MOUSE, "b");
  mgr->RegisterEventSource(a.get());
  mgr->RegisterEventSource(b.get());
  a->buffer = {Ev(CLASS_KEYBOARD, 1), Ev(CLASS_KEYBOARD, 2)};
  b->buffer = {Ev(CLASS_MOUSE, 3)};
  std::vector<uint32_t> types;
  Event e;
  while (mgr->DequeueEvent(&e)) types.push_back(e.eventType);
  EXPECT_EQ(types, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(a->polls, 2);  // once with events, once finding nothing
  EXPECT_EQ(b->polls, 2);
}

TEST_F(Manager, SourceListIsKeyedByPointerAndUnregisteringPollsOnceMore) {
  auto a = Source(CLASS_KEYBOARD, "a");
  mgr->RegisterEventSource(a.get());
  mgr->RegisterEventSource(a.get());
  EXPECT_EQ(mgr->NumSources(), 1u);
  a->buffer = {Ev(CLASS_KEYBOARD, 9)};
  mgr->UnregisterEventSource(a.get());
  EXPECT_EQ(mgr->NumSources(), 0u);
  ASSERT_EQ(a->polls, 1);
  EXPECT_FALSE(a->handled_at_poll[0]);  // handled cleared before the last poll
  Event e{};
  ASSERT_TRUE(mgr->DequeueEvent(&e));  // what it posted stays queued
  EXPECT_EQ(e.eventType, 9u);
  mgr->UnregisterEventSource(a.get());
  EXPECT_EQ(a->polls, 1);
}

TEST_F(Manager, GetEventSourceCountsIdentityAndClassMatches) {
  auto pad1 = Source(CLASS_GAMEPAD, "pad1");
  auto kb = Source(CLASS_KEYBOARD, "kb");
  auto pad2 = Source(CLASS_GAMEPAD, "pad2");
  for (auto* s : {pad1.get(), kb.get(), pad2.get()}) mgr->RegisterEventSource(s);
  EXPECT_EQ(mgr->GetEventSource(CLASS_GAMEPAD, 1).get(), pad2.get());
  EXPECT_EQ(mgr->GetEventSource(CLASS_GAMEPAD, 2), nullptr);
  const uint32_t token = drel::IdentityToken(kb.get());
  EXPECT_EQ(mgr->GetEventSource(token, 0).get(), kb.get());
  EXPECT_EQ(mgr->GetEventSource(token, 1), nullptr);
}

TEST_F(Manager, SourceQueueingBackIntoTheManagerWhilePolled) {
  // QueueBufferedEvents runs under the manager's lock and re-enters it; it
  // may also look sources up and register more of them.
  auto a = Source(CLASS_KEYBOARD, "a");
  auto late = Source(CLASS_MOUSE, "late");
  a->on_poll = [&] {
    EXPECT_EQ(mgr->GetEventSource(CLASS_KEYBOARD, 0).get(), a.get());
    mgr->RegisterEventSource(late.get());
  };
  a->buffer = {Ev(CLASS_KEYBOARD, 1)};
  mgr->RegisterEventSource(a.get());
  Event e;
  ASSERT_TRUE(mgr->DequeueEvent(&e));
  EXPECT_EQ(late->polls, 0);  // registered during the walk: polled from the next one
  EXPECT_FALSE(mgr->DequeueEvent(&e));
  EXPECT_EQ(late->polls, 1);
}

TEST_F(Manager, SourceUnregisteredAndDestroyedDuringThePollIsNotCalled) {
  auto a = Source(CLASS_KEYBOARD, "a");
  auto b = Source(CLASS_KEYBOARD, "b");
  mgr->RegisterEventSource(a.get());
  mgr->RegisterEventSource(b.get());
  BufferSource* raw_b = b.get();
  a->on_poll = [&] {
    mgr->UnregisterEventSource(raw_b);
    b = nullptr;  // the last reference: b dies here
  };
  a->buffer = {Ev(CLASS_KEYBOARD, 1)};
  Event e;
  EXPECT_TRUE(mgr->DequeueEvent(&e));
  EXPECT_EQ(mgr->NumSources(), 1u);
}

TEST_F(Manager, SourceThatDiesWhileRegisteredLeavesTheList) {
  auto a = Source(CLASS_KEYBOARD, "a");
  auto b = Source(CLASS_MOUSE, "b");
  mgr->RegisterEventSource(a.get());
  mgr->RegisterEventSource(b.get());
  a->buffer = {Ev(CLASS_KEYBOARD, 1)};
  b = nullptr;  // never unregistered
  Event e;
  EXPECT_TRUE(mgr->DequeueEvent(&e));
  EXPECT_FALSE(mgr->DequeueEvent(&e));
  EXPECT_EQ(mgr->NumSources(), 1u);
  EXPECT_EQ(mgr->GetEventSource(CLASS_MOUSE, 0), nullptr);
  // One dying inside another's poll, without unregistering, is skipped too.
  auto c = Source(CLASS_MOUSE, "c");
  mgr->RegisterEventSource(c.get());
  a->on_poll = [&] { c = nullptr; };
  EXPECT_FALSE(mgr->DequeueEvent(&e));
  EXPECT_EQ(mgr->NumSources(), 1u);
}

TEST_F(Manager, SourceUnregisteringFromItsDestructorIsPolledOnceMore) {
  struct SelfUnregistering : BufferSource {
    using BufferSource::BufferSource;
    int* final_polls = nullptr;
    IEventManager* m = nullptr;
    ~SelfUnregistering() {
      m->UnregisterEventSource(this);
      *final_polls = polls;
    }
  };
  int final_polls = 0;
  auto s = drel::DrelObject<SelfUnregistering>::Create(mgr.get(), CLASS_USER_BEGIN, "s");
  s->m = mgr.get();
  s->final_polls = &final_polls;
  s->buffer = {Ev(CLASS_USER_BEGIN, 4)};
  mgr->RegisterEventSource(s.get());
  s = nullptr;
  EXPECT_EQ(final_polls, 1);
  EXPECT_EQ(mgr->NumSources(), 0u);
  Event e{};
  ASSERT_TRUE(mgr->DequeueEvent(&e));
  EXPECT_EQ(e.eventType, 4u);
}

TEST_F(Manager, ReceiversInRegistrationOrderUntilOneHandles) {
  auto r1 = Receiver("r1", 2);  // anything but exactly 1 passes the event on
  auto r2 = Receiver("r2", EVENT_HANDLED);
  auto r3 = Receiver("r3");
  for (auto* r : {r1.get(), r2.get(), r3.get()}) mgr->RegisterEventReciever(Classes({CLASS_KEYBOARD}).get(), r);
  Event e = Ev(CLASS_KEYBOARD, IEVENT_BUTTON_DOWN, 1.0f, 7, 'A');
  mgr->QueueEvent(&e);
  Drain();
  EXPECT_EQ(Who(), (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(log[0].element, static_cast<uint32_t>('A'));
}

TEST_F(Manager, ClassListedTwiceAndUnregisteringFromEveryClass) {
  auto twice = Receiver("twice");
  auto handles = Receiver("handles", EVENT_HANDLED);
  mgr->RegisterEventReciever(Classes({CLASS_KEYBOARD, CLASS_KEYBOARD, CLASS_MOUSE}).get(), twice.get());
  mgr->RegisterEventReciever(Classes({CLASS_KEYBOARD, CLASS_KEYBOARD}).get(), handles.get());
  Event kb = Ev(CLASS_KEYBOARD), mouse = Ev(CLASS_MOUSE), none = Ev(CLASS_USER_BEGIN + 5, 999);
  mgr->QueueEvent(&kb);
  mgr->QueueEvent(&none);  // nobody listens: dropped
  Drain();
  EXPECT_EQ(Who(), (std::vector<std::string>{"twice", "twice", "handles"}));
  log.clear();
  mgr->UnregisterEventReciever(twice.get());
  mgr->QueueEvent(&kb);
  mgr->QueueEvent(&mouse);
  Drain();
  EXPECT_EQ(Who(), (std::vector<std::string>{"handles"}));
}

TEST_F(Manager, ReceiverUnregisteringItselfLivesUntilItsCallReturns) {
  auto self = Receiver("self");
  auto later = Receiver("later");
  Recorder* raw = self.get();
  raw->action = [&, raw](const Event&) {
    mgr->UnregisterEventReciever(raw);
    mgr->UnregisterEventReciever(later.get());  // removed before its turn: not called
  };
  mgr->RegisterEventReciever(Classes({CLASS_USER_BEGIN}).get(), raw);
  mgr->RegisterEventReciever(Classes({CLASS_USER_BEGIN}).get(), later.get());
  self = nullptr;  // the manager holds the only reference
  Event e = Ev(CLASS_USER_BEGIN);
  mgr->QueueEvent(&e);
  mgr->QueueEvent(&e);
  Drain();
  EXPECT_EQ(Who(), (std::vector<std::string>{"self"}));
}

// 10,000 receivers of one class, the first a one-shot: it unregisters itself
// and one further on, registers a newcomer, and unregisters and registers
// again another one further on. The delivery goes on in order past the two
// that left (the one further on is not called), the one registered again is
// called in its old place and from the next event in its new one only, the
// newcomer gets the next event only, and a receiver registered twice is
// called at both of its places until it is unregistered from both.
TEST_F(Manager, ReceiversLeavingAndJoiningDuringADeliveryAmongMany) {
  constexpr int kReceivers = 10000;
  std::vector<InterfacePtr<Recorder>> rs;
  for (int i = 0; i < kReceivers; ++i) rs.push_back(Receiver(std::to_string(i).c_str()));
  auto newcomer = Receiver("new");
  Recorder* once = rs[0].get();
  once->action = [&](const Event&) {
    mgr->UnregisterEventReciever(once);
    mgr->UnregisterEventReciever(rs[kReceivers / 2].get());
    mgr->RegisterEventReciever(Classes({CLASS_USER_BEGIN}).get(), newcomer.get());
    mgr->UnregisterEventReciever(rs[9].get());
    mgr->RegisterEventReciever(Classes({CLASS_USER_BEGIN}).get(), rs[9].get());
  };
  for (auto& r : rs) mgr->RegisterEventReciever(Classes({CLASS_USER_BEGIN}).get(), r.get());
  mgr->RegisterEventReciever(Classes({CLASS_USER_BEGIN}).get(), rs[7].get());  // a second place, last
  rs[kReceivers / 2]->action = [](const Event&) { ADD_FAILURE() << "called after it left"; };
  Event e = Ev(CLASS_USER_BEGIN);
  mgr->QueueEvent(&e);
  mgr->QueueEvent(&e);
  Drain();
  std::vector<std::string> expect;
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = pass; i < kReceivers; ++i)
      if (i != kReceivers / 2 && (pass == 0 || i != 9)) expect.push_back(std::to_string(i));
    expect.push_back("7");
    if (pass == 1) expect.insert(expect.end(), {"new", "9"});
  }
  EXPECT_EQ(Who(), expect);
  log.clear();
  mgr->UnregisterEventReciever(rs[7].get());  // from both places
  mgr->QueueEvent(&e);
  Drain();
  EXPECT_EQ(log.size(), static_cast<size_t>(kReceivers - 3 + 1));
  for (const Seen& s : log) EXPECT_NE(s.who, "7");
}

// Receivers leaving during a delivery among 10,000, in every way: each one
// during its own call, the first taking all the others with it, and one
// receiver registered 10,000 times (in one class, or in as many classes)
// leaving in its first call. Each is called until it leaves, in order, and
// never after; the next event reaches only those still registered.
TEST_F(Manager, ReceiversLeavingDuringADeliveryAmongMany) {
  constexpr int kMany = 10000;
  enum Way { kEachItself, kFirstTakesAll, kOneRegisteredOften, kOneInManyClasses };
  struct Row {
    Way way;
    std::vector<std::string> first, second;  // who the two events reach
  };
  const Row rows[] = {
      {kEachItself, {}, {"tail"}},
      {kFirstTakesAll, {"0"}, {"tail"}},
      {kOneRegisteredOften, {"often"}, {"tail"}},
      {kOneInManyClasses, {"often"}, {"tail"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.way);
    mgr = drel::DrelObject<CEventManager>::Create();  // afresh for every row
    ASSERT_TRUE(mgr->Init());
    std::vector<InterfacePtr<Recorder>> rs;
    std::vector<std::string> first = row.first;
    if (row.way == kOneRegisteredOften || row.way == kOneInManyClasses) {
      rs.push_back(Receiver("often"));
      Recorder* often = rs[0].get();
      often->action = [this, often](const Event&) { mgr->UnregisterEventReciever(often); };
      for (int i = 0; i < kMany; ++i) {
        const uint32_t cls = row.way == kOneInManyClasses && i > 0 ? CLASS_USER_BEGIN + i : CLASS_USER_BEGIN;
        mgr->RegisterEventReciever(Classes({cls}).get(), often);
      }
    } else {
      for (int i = 0; i < kMany; ++i) {
        rs.push_back(Receiver(std::to_string(i).c_str()));
        mgr->RegisterEventReciever(Classes({CLASS_USER_BEGIN}).get(), rs.back().get());
      }
      for (int i = 0; i < kMany; ++i) {
        Recorder* r = rs[i].get();
        if (row.way == kEachItself) {
          r->action = [this, r](const Event&) { mgr->UnregisterEventReciever(r); };
          first.push_back(r->name_);
        } else if (i == 0) {
          r->action = [this, &rs](const Event&) {
            for (auto& other : rs) mgr->UnregisterEventReciever(other.get());
          };
        }
      }
    }
    auto tail = Receiver("tail");
    mgr->RegisterEventReciever(Classes({CLASS_USER_BEGIN}).get(), tail.get());
    first.push_back("tail");
    Event e = Ev(CLASS_USER_BEGIN);
    mgr->QueueEvent(&e);
    Drain();
    EXPECT_EQ(Who(), first);
    log.clear();
    mgr->QueueEvent(&e);
    for (uint32_t cls = CLASS_USER_BEGIN + 1; cls < CLASS_USER_BEGIN + kMany; cls += kMany / 4) {
      Event other = Ev(cls);
      mgr->QueueEvent(&other);
    }
    Drain();
    EXPECT_EQ(Who(), row.second);
    log.clear();
  }
}

// 10,000 receivers, each of one shared class and of a class of its own, and
// one of three classes (twice of one of them). Receivers unregistered during
// a delivery of the shared class leave every class they stand in and no
// other receiver's; one registered again is called from its new classes.
TEST_F(Manager, ReceiversOfManyClassesLeaveEveryClassTheyStandIn) {
  constexpr uint32_t kReceivers = 10000, kShared = CLASS_USER_BEGIN;
  std::vector<InterfacePtr<Recorder>> rs;
  for (uint32_t i = 0; i < kReceivers; ++i) {
    rs.push_back(Receiver(std::to_string(i).c_str()));
    mgr->RegisterEventReciever(Classes({kShared, kShared + 1 + i}).get(), rs.back().get());
  }
  auto many = Receiver("many");
  mgr->RegisterEventReciever(Classes({kShared + 1, kShared + 2, kShared + 1, kShared + 3}).get(), many.get());
  rs[0]->action = [&](const Event& e) {
    if (e.eventClass != kShared) return;
    for (uint32_t i = 1; i < kReceivers; i += 2) mgr->UnregisterEventReciever(rs[i].get());
    mgr->UnregisterEventReciever(many.get());
  };
  Event e = Ev(kShared);
  mgr->QueueEvent(&e);
  for (uint32_t i = 0; i < kReceivers; ++i) {
    e = Ev(kShared + 1 + i);
    mgr->QueueEvent(&e);
  }
  Drain();
  std::vector<std::string> expect;
  for (int pass = 0; pass < 2; ++pass)
    for (uint32_t i = 0; i < kReceivers; i += 2) expect.push_back(std::to_string(i));
  EXPECT_EQ(Who(), expect);
  log.clear();
  mgr->RegisterEventReciever(Classes({kShared + 3}).get(), many.get());
  mgr->RegisterEventReciever(Classes({kShared + 2}).get(), rs[1].get());
  for (uint32_t cls : {kShared + 1, kShared + 2, kShared + 3}) {
    e = Ev(cls);
    mgr->QueueEvent(&e);
  }
  Drain();
  EXPECT_EQ(Who(), (std::vector<std::string>{"0", "1", "2", "many"}));  // 2: of its own class
}

TEST_F(Manager, EventsQueuedByReceiversAndFlushedEvents) {
  auto r = Receiver("r");
  r->action = [&](const Event& e) {
    if (e.eventType < 3) {
      Event next = Ev(CLASS_USER_BEGIN, e.eventType + 1);
      mgr->QueueEvent(&next);
    }
  };
  mgr->RegisterEventReciever(Classes({CLASS_USER_BEGIN}).get(), r.get());
  auto src = Source(CLASS_USER_BEGIN, "src");
  mgr->RegisterEventSource(src.get());
  Event e = Ev(CLASS_USER_BEGIN, 100);
  mgr->QueueEvent(&e);
  mgr->FlushEventQueue();  // drops the queue, not what sources buffer
  src->buffer = {Ev(CLASS_USER_BEGIN, 1)};
  Drain();
  std::vector<uint32_t> types;
  for (auto& s : log) types.push_back(s.type);
  EXPECT_EQ(types, (std::vector<uint32_t>{1, 2, 3}));
}

class State : public IState {
 public:
  using Interfaces = drel::Interfaces<IState>;
  State(const char* n, int32_t v) : n_(n), v_(v) {}
  const char* name() override { return n_.c_str(); }
  int32_t Value() override { return v_; }

 private:
  std::string n_;
  int32_t v_;
};

TEST_F(Manager, StateSinksAreFoundByExactNameFirstRegistrationFirst) {
  auto first = mgr->CreateStateSink("player");
  auto second = mgr->CreateStateSink("player");
  ASSERT_TRUE(first && second);
  EXPECT_STREQ(first->name(), "player");
  EXPECT_EQ(mgr->FindStateSink("player"), nullptr);  // not registered yet
  mgr->RegisterStateSink(first.get());
  mgr->RegisterStateSink(second.get());
  mgr->RegisterStateSink(first.get());  // no duplicate check
  EXPECT_EQ(mgr->FindStateSink("player").get(), first.get());
  EXPECT_EQ(mgr->FindStateSink("Player"), nullptr);
  mgr->UnregisterStateSink(first.get());  // the first entry only
  EXPECT_EQ(mgr->FindStateSink("player").get(), second.get());
  mgr->UnregisterStateSink(second.get());
  EXPECT_EQ(mgr->FindStateSink("player").get(), first.get());

  auto states = first->states();
  ASSERT_TRUE(states);
  EXPECT_EQ(states->Size(), 0u);
  auto lives = drel::DrelObject<State>::Create("lives", 3);
  states->Insert(0, drel::DrelObject<State>::Create("lives.max", 9).get());
  states->Insert(1, lives.get());
  EXPECT_EQ(first->FindState("lives").get(), lives.get());
  EXPECT_EQ(first->FindState("LIVES"), nullptr);
}

TEST_F(Manager, NullArgumentsAreIgnored) {
  mgr->RegisterEventSource(nullptr);
  mgr->UnregisterEventSource(nullptr);
  mgr->RegisterEventReciever(nullptr, nullptr);
  mgr->UnregisterEventReciever(nullptr);
  mgr->QueueEvent(nullptr);
  mgr->InstallTimer(nullptr);
  mgr->UninstallTimer(nullptr);
  mgr->RegisterStateSink(nullptr);
  EXPECT_EQ(mgr->FindStateSink(nullptr), nullptr);
  EXPECT_EQ(mgr->NumSources(), 0u);
}

// The process's one manager, through the core. The test starts from no
// manager and leaves none behind, so it holds when run again in one process.
TEST(ManagerComponent, InitialisationObtainsResourcesAndProfilerAndRetriesAfterFailure) {
  DrelRunExitHooks();
  ASSERT_FALSE(drel::DrelSingletonObject<CEventManager>::Existing());
  RegisterModules();
  CurrentResources() = nullptr;
  EXPECT_EQ(drel::CreateInstance<IEventManager>("drelevents.EventManager"), nullptr);
  auto existing = drel::DrelSingletonObject<CEventManager>::Existing();
  ASSERT_TRUE(existing);  // the singleton stays, uninitialised
  EXPECT_FALSE(existing->initialised());

  CurrentResources() = drel::DrelObject<FakeResourceManager>::Create();
  InterfacePtr<IEventManager> inner;
  // The resource manager asks for the event manager while it is being made.
  CurrentResources()->on_create = [&] { inner = drel::CreateInstance<IEventManager>("drelevents.EventManager"); };
  auto mgr = drel::CreateInstance<IEventManager>("drelevents.EventManager");
  ASSERT_TRUE(mgr);
  EXPECT_EQ(inner.get(), mgr.get());
  EXPECT_EQ(mgr->GetIdentity(), existing->GetIdentity());
  CurrentResources()->on_create = nullptr;

  auto profiler = drel::CreateInstance<drel::ISystem>("drel.System")->profiler();
  auto entries = profiler->entries();
  bool found = false;
  for (uint32_t i = 0; i < entries->Size(); ++i)
    found = found || std::strcmp(entries->GetItem(static_cast<int32_t>(i))->name(), "z Preloading") == 0;
  EXPECT_TRUE(found);

  EXPECT_EQ(drelevents::CreateComponent("EventManagerX", &IEventManager::kIid), nullptr);
  EXPECT_EQ(drelevents::CreateComponent("eventmanager", &IEventManager::kIid), nullptr);
  EXPECT_EQ(drelevents::CreateComponent("EventManager", &ITimer::kIid), nullptr);
  inner = nullptr;
  CurrentResources() = nullptr;
  mgr = nullptr;
  existing = nullptr;
  DrelRunExitHooks();
  EXPECT_FALSE(drel::DrelSingletonObject<CEventManager>::Existing());
}

}  // namespace
}  // namespace evtest
