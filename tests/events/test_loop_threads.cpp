// The loop running passes on one thread while another thread queues events
// to it and stops it. Built with ThreadSanitizer in the normal build.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fakes.h"

namespace evtest {
namespace {

// Counts the gaps between passes, where the Python binding lets other
// threads in; here the loop only yields.
std::atomic<int> g_between{0};
void Between() {
  g_between.fetch_add(1, std::memory_order_relaxed);
  std::this_thread::yield();
}

class LoopThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterModules();
    rm = drel::DrelObject<FakeResourceManager>::Create();
    CurrentResources() = rm;
    mgr = drel::DrelObject<CEventManager>::Create();
    ASSERT_TRUE(mgr->Init());
    SetBetweenPassesHook(&Between);
  }
  void TearDown() override {
    SetBetweenPassesHook(nullptr);
    CurrentResources() = nullptr;
  }
  // Waits on the other thread until the loop runs.
  void AwaitRunning() {
    while (!mgr->running()) std::this_thread::yield();
  }

  InterfacePtr<FakeResourceManager> rm;
  InterfacePtr<CEventManager> mgr;
};

TEST_F(LoopThreads, AnotherThreadQueuesEventsAndStopsEachRun) {
  // An idle loop (a receiver, no timer) is fed by the other thread, which
  // stops each run once its events are in: every event arrives once, in
  // the order queued, in the run it was queued for.
  constexpr int kRuns = 20, kEvents = 500;
  std::vector<Seen> log;
  std::atomic<int> delivered{0};
  auto r = drel::DrelObject<Recorder>::Create(&log, "r");
  r->action = [&](const Event&) { delivered.fetch_add(1, std::memory_order_release); };
  mgr->RegisterEventReciever(Classes({CLASS_USER_BEGIN}).get(), r.get());
  std::thread other([&] {
    for (int run = 0; run < kRuns; ++run) {
      AwaitRunning();
      for (int i = 0; i < kEvents; ++i) {
        const Event e = Ev(CLASS_USER_BEGIN, static_cast<uint32_t>(run), 0.0f, 0, static_cast<uint32_t>(i));
        mgr->QueueEvent(&e);
      }
      while (delivered.load(std::memory_order_acquire) < (run + 1) * kEvents) std::this_thread::yield();
      mgr->StopEventLoop();
    }
  });
  for (int run = 0; run < kRuns; ++run) mgr->StartEventLoop();
  other.join();
  EXPECT_FALSE(mgr->running());
  EXPECT_GT(g_between.load(), 0);
  ASSERT_EQ(log.size(), static_cast<size_t>(kRuns * kEvents));
  for (size_t i = 0; i < log.size(); ++i) {
    ASSERT_EQ(log[i].type, i / kEvents) << i;
    ASSERT_EQ(log[i].element, i % kEvents) << i;
  }
  mgr->UnregisterEventReciever(r.get());
}

TEST_F(LoopThreads, AStopFromAnotherThreadInAPassThatRaisesEndsTheNextRun) {
  // Event 1's first receiver waits while the other thread stops the loop,
  // then raises; event 2 waits in the queue. The run after it finishes the
  // pass (event 1's later receiver, then event 2) and returns.
  std::vector<Seen> log;
  std::atomic<bool> in_pass{false}, stopped{false};
  auto fail = drel::DrelObject<Recorder>::Create(&log, "fail");
  fail->action = [&](const Event& e) {
    if (e.eventType != 1) return;
    in_pass.store(true);
    while (!stopped.load()) std::this_thread::yield();
    throw std::runtime_error("a script's error");
  };
  auto after = drel::DrelObject<Recorder>::Create(&log, "after");
  mgr->RegisterEventReciever(Classes({CLASS_USER_BEGIN}).get(), fail.get());
  mgr->RegisterEventReciever(Classes({CLASS_USER_BEGIN}).get(), after.get());
  std::thread other([&] {
    while (!in_pass.load()) std::this_thread::yield();
    mgr->StopEventLoop();
    stopped.store(true);
  });
  for (uint32_t t : {1u, 2u}) {
    const Event e = Ev(CLASS_USER_BEGIN, t);
    mgr->QueueEvent(&e);
  }
  EXPECT_THROW(mgr->StartEventLoop(), std::runtime_error);
  other.join();
  mgr->StartEventLoop();
  EXPECT_EQ(mgr->NumUnfinishedPasses(), 0u);
  std::vector<std::string> order;
  for (const Seen& s : log) order.push_back(s.who + std::to_string(s.type));
  EXPECT_EQ(order, (std::vector<std::string>{"fail1", "after1", "fail2", "after2"}));
  mgr->UnregisterEventReciever(fail.get());
  mgr->UnregisterEventReciever(after.get());
}

TEST_F(LoopThreads, ASourceQueuesUnderThePollsLockWhileAnotherThreadQueues) {
  // The loop's poll holds the lock while the source queues events of its
  // own (taking it again); the other thread's events wait for it or go in
  // between polls. Every event of both arrives once.
  constexpr int kEvents = 2000;
  std::vector<Seen> log;
  std::atomic<int> from_source{0}, from_other{0};
  auto r = drel::DrelObject<Recorder>::Create(&log, "r");
  r->action = [&](const Event& e) { (e.eventType == 1 ? from_source : from_other).fetch_add(1); };
  mgr->RegisterEventReciever(Classes({CLASS_USER_BEGIN}).get(), r.get());
  auto src = drel::DrelObject<BufferSource>::Create(mgr.get(), CLASS_USER_BEGIN, "src");
  int polled = 0;
  src->on_poll = [&] {
    if (polled < kEvents) {
      ++polled;
      src->buffer.push_back(Ev(CLASS_USER_BEGIN, 1));
    }
  };
  mgr->RegisterEventSource(src.get());
  std::thread other([&] {
    AwaitRunning();
    for (int i = 0; i < kEvents; ++i) {
      const Event e = Ev(CLASS_USER_BEGIN, 2);
      mgr->QueueEvent(&e);
    }
    while (from_other.load() < kEvents || from_source.load() < kEvents) std::this_thread::yield();
    mgr->StopEventLoop();
  });
  mgr->StartEventLoop();
  other.join();
  EXPECT_EQ(from_source.load(), kEvents);
  EXPECT_EQ(from_other.load(), kEvents);
  EXPECT_EQ(log.size(), static_cast<size_t>(2 * kEvents));
  mgr->UnregisterEventSource(src.get());
  mgr->UnregisterEventReciever(r.get());
}

}  // namespace
}  // namespace evtest
