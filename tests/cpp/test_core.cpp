// The core library: component requests through the registry (re-entrant),
// identity tokens, the system component and the profiler.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "drel/core.h"

namespace {

using namespace drel;

// Tests the core through two fake modules whose singleton components request each other from Init,
// checking that a re-entrant request gets the object already being made rather than a second one.
// The other tests cover registry requests that fail, identity tokens (including in a child forked
// while other threads create and destroy objects), the system component's byte sequences and
// profiler, and whether the built core library imports any Python symbols. Tests that register the
// fake modules unregister them before they return.
struct IPing : IObject {
  DREL_INTERFACE("fakea.IPing");
  virtual IObject* peer() = 0;
};
struct IPong : IObject {
  DREL_INTERFACE("fakeb.IPong");
  virtual IObject* peer() = 0;
};

// Counts how often MakeSingleton saw a singleton come into existence; the registry test expects
// each count to stay at 1 across every request.
int g_made_a = 0, g_made_b = 0;

// Two singletons whose Init each requests the other through the core, as the
// resource and event managers do.
class CPing : public IPing {
 public:
  using Interfaces = drel::Interfaces<IPing>;
  // The flag is set before the peer is requested, so when the peer's Init asks for this singleton
  // again, the nested Init returns true at once. Trace: Ping.Init creates Pong, Pong.Init requests
  // Ping, Ping.Init sees the flag and returns true, Pong keeps Ping, and Ping keeps Pong.
  bool Init() {
    if (initialised_) return true;
    initialised_ = true;
    other_ = CreateInstance<IPong>("fakeb.Pong");
    return other_ != nullptr;
  }
  IObject* peer() override { return other_.get(); }
  void Drop() { other_.reset(); }

 private:
  bool initialised_ = false;
  InterfacePtr<IPong> other_;
};
class CPong : public IPong {
 public:
  using Interfaces = drel::Interfaces<IPong>;
  bool Init() {
    if (initialised_) return true;
    initialised_ = true;
    other_ = CreateInstance<IPing>("fakea.Ping");
    return other_ != nullptr;
  }
  IObject* peer() override { return other_.get(); }
  void Drop() { other_.reset(); }

 private:
  bool initialised_ = false;
  InterfacePtr<IPing> other_;
};

// Returns null unless the name it is given equals want exactly. Otherwise it gets or creates the
// singleton, counts a creation, runs Init and hands the caller the requested interface with its
// reference detached. A failing Init or an interface the class lacks gives null.
template <class T>
IObject* MakeSingleton(const char* want, const char* name, const InterfaceId* iid, int& made) {
  if (std::strcmp(name, want) != 0) return nullptr;
  // Existing is read before GetOrCreate because the singleton always exists afterwards. A nested
  // request made during the peer's Init finds it already there and does not add to the count.
  bool existed = static_cast<bool>(DrelSingletonObject<T>::Existing());
  InterfacePtr<T> o = DrelSingletonObject<T>::GetOrCreate();
  if (!existed) ++made;
  if (!o || !o->Init()) return nullptr;
  return o->QueryInterface(iid).detach();
}

IObject* CreateA(const char* name, const InterfaceId* iid) { return MakeSingleton<CPing>("Ping", name, iid, g_made_a); }
IObject* CreateB(const char* name, const InterfaceId* iid) { return MakeSingleton<CPong>("Pong", name, iid, g_made_b); }

TEST(Registry, ReentrantRequestsMakeOneObjectEach) {
  DrelRegisterModule("fakea", &CreateA, nullptr);
  DrelRegisterModule("fakeb", &CreateB, nullptr);
  InterfacePtr<IPing> ping = CreateInstance<IPing>("fakea.Ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(g_made_a, 1);
  EXPECT_EQ(g_made_b, 1);
  InterfacePtr<IPong> pong = CreateInstance<IPong>("fakeb.Pong");
  ASSERT_TRUE(pong);
  // Each singleton's peer is the other one, so the nested request returned the very object that
  // was being built.
  EXPECT_EQ(ping->peer()->GetIdentity(), pong->GetIdentity());
  EXPECT_EQ(pong->peer()->GetIdentity(), ping->GetIdentity());
  EXPECT_EQ(g_made_a, 1);
  EXPECT_EQ(g_made_b, 1);
  // Break the cycle so that the exit hooks free both.
  static_cast<CPing*>(ping.get())->Drop();
  static_cast<CPong*>(pong.get())->Drop();
  DrelUnregisterModule("fakea");
  DrelUnregisterModule("fakeb");
}

TEST(Registry, UnknownNamesGiveNull) {
  DrelRegisterModule("fakea", &CreateA, nullptr);
  // Each id differs from "fakea.Ping" in its module, its component, a missing part or a missing
  // separator. None may match by prefix.
  const char* ids[] = {"nosuch.Ping", "fakea.Pin", "fakea.Pingg", "fakea.", ".Ping", "fakea", "", "fakeaPing"};
  for (const char* id : ids) EXPECT_EQ(DrelCreateInstance(id, &IPing::kIid), nullptr) << id;
  EXPECT_EQ(DrelCreateInstance(nullptr, &IPing::kIid), nullptr);
  EXPECT_EQ(DrelCreateInstance("fakea.Ping", nullptr), nullptr);
  DrelUnregisterModule("fakea");
  DrelUnregisterModule("fakeb");
}

TEST(Registry, UnknownInterfaceIdGivesNull) {
  // drel.System exists but does not offer IPong, so the request gives null rather than a pointer
  // of the wrong type.
  InterfacePtr<IPong> wrong = CreateInstance<IPong>("drel.System");
  EXPECT_FALSE(wrong);
  EXPECT_EQ(DrelFindPyType("drel.IObject"), nullptr);  // no interpreter: no types
}

TEST(IdentityTokens, StableAboveEventClassesAndForgottenAtDeath) {
  InterfacePtr<ISystem> sys = CreateInstance<ISystem>("drel.System");
  ASSERT_TRUE(sys);
  InterfacePtr<IByteSeq> a = sys->CreateByteSeq();
  InterfacePtr<IByteSeq> b = sys->CreateByteSeq();
  uint32_t ta = IdentityToken(a.get());
  uint32_t tb = IdentityToken(b.get());
  // A token is at least kFirstIdentityToken, differs between live objects, stays the same when
  // asked for again, and maps back to its object's identity.
  EXPECT_GE(ta, kFirstIdentityToken);
  EXPECT_NE(ta, tb);
  EXPECT_EQ(IdentityToken(a.get()), ta);
  EXPECT_EQ(DrelIdentityFromToken(ta), a->GetIdentity());
  a.reset();
  // Destroying the object removes its token, so the lookup finds nothing.
  EXPECT_EQ(DrelIdentityFromToken(ta), nullptr);
  InterfacePtr<IByteSeq> c = sys->CreateByteSeq();
  EXPECT_NE(IdentityToken(c.get()), ta);  // not reused soon
  EXPECT_EQ(IdentityToken(nullptr), 0u);
}

// Objects end on every thread (a mixer's reader lets go of its stream), and
// each end takes the token table's lock for a moment. A child forked while
// another thread is inside it still makes and forgets tokens.
TEST(IdentityTokens, AChildForkedWhileAnotherThreadUsesTheTableCanUseIt) {
  InterfacePtr<ISystem> sys = CreateInstance<ISystem>("drel.System");
  ASSERT_TRUE(sys);
  InterfacePtr<IByteSeq> kept = sys->CreateByteSeq();
  ASSERT_GE(IdentityToken(kept.get()), kFirstIdentityToken);
  std::atomic<bool> stop{false};
  std::vector<std::thread> churn;
  // Two threads keep creating, tokenising and destroying sequences, so the table's lock is often
  // held at the moment of a fork.
  for (int k = 0; k < 2; ++k)
    churn.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        InterfacePtr<IByteSeq> b = sys->CreateByteSeq();
        (void)IdentityToken(b.get());
      }  // forgotten as it ends
    });
  int hung = 0;
  for (int i = 0; i < 200; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A child blocked on a lock whose holder did not survive the fork dies of SIGALRM after 10
      // seconds. The parent counts that as a hang instead of waiting forever.
      alarm(10);
      InterfacePtr<IByteSeq> b = sys->CreateByteSeq();
      const uint32_t t = IdentityToken(b.get());
      b.reset();
      // Exit status 0 needs a valid token that was forgotten when its object ended. _exit skips
      // the exit hooks and static destructors in the forked copy.
      _exit(t >= kFirstIdentityToken && DrelIdentityFromToken(t) == nullptr ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) ++hung;
    else EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // One hang already fails the test, so stop forking rather than wait up to ten seconds for each
    // remaining child.
    if (hung) break;
  }
  // The threads use sys by reference, so they must be stopped and joined before it goes out of
  // scope.
  stop = true;
  for (auto& t : churn) t.join();
  EXPECT_EQ(hung, 0);
}

TEST(System, SequencesAndProfiler) {
  InterfacePtr<ISystem> sys = CreateInstance<ISystem>("drel.System");
  InterfacePtr<ISystem> again = CreateInstance<ISystem>("drel.System");
  ASSERT_TRUE(sys);
  // A second request returns the same system singleton.
  EXPECT_EQ(sys->GetIdentity(), again->GetIdentity());

  InterfacePtr<IByteSeq> bytes = sys->CreateByteSeq();
  bytes->Resize(3);
  bytes->Lock()[1] = 7;
  bytes->Unlock();
  bytes->Resize(5);  // growing keeps the bytes
  EXPECT_EQ(bytes->Size(), 5u);
  EXPECT_EQ(bytes->GetItem(1), 7);
  EXPECT_EQ(bytes->GetItem(4), 0);

  InterfacePtr<IProfiler> prof = sys->profiler();
  ASSERT_TRUE(prof);
  // The frame time is positive even before anything has been timed.
  EXPECT_GT(prof->frameTime(), 0.0);
  prof->AddEntry(profile::kRenderTime);
  prof->AddEntry(profile::kFinalBlit);
  prof->AddEntry(profile::kFinalBlit);  // once only
  InterfacePtr<IProfileEntrySeq> entries = prof->entries();
  ASSERT_EQ(entries->Size(), 2u);
  // Saved to check later that timing a frame keeps each entry's name pointer unchanged.
  const char* name_before = entries->GetItem(1)->name();

  // The timings nest: render time encloses the blit. The blit's time is therefore at least the 2
  // ms slept and no more than the render time.
  prof->StartTiming(profile::kRenderTime);
  prof->StartTiming(profile::kFinalBlit);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  prof->StopTiming(profile::kFinalBlit);
  prof->StopTiming(profile::kRenderTime);  // ends the frame
  EXPECT_GT(prof->frameTime(), 0.0);
  const ProfileInfo* blit = entries->GetItem(1)->info();
  EXPECT_GE(blit->time, 2.0);  // milliseconds
  EXPECT_LE(blit->time, entries->GetItem(0)->info()->time);
  EXPECT_EQ(entries->GetItem(1)->name(), name_before);

  // A frame with no timing still has a length above zero.
  prof->StopTiming(profile::kRenderTime);
  EXPECT_GT(prof->frameTime(), 0.0);
  // A frame with no StartTiming leaves the blit's time at zero.
  EXPECT_EQ(entries->GetItem(1)->info()->time, 0.0);

  // The sequence obtained earlier becomes empty, so it reflects later changes to the profiler's
  // entries.
  prof->RemoveEntry(profile::kFinalBlit);
  prof->RemoveEntry(profile::kRenderTime);
  EXPECT_EQ(entries->Size(), 0u);
}

#ifndef DREL_CORE_PATH
#error "DREL_CORE_PATH must name libdrel_core.so"
#endif

TEST(CoreLibrary, HasNoPythonSymbols) {
  // nm lists the library's undefined dynamic symbols; a name containing " Py" or "_Py" would tie
  // it to the Python runtime. Errors are merged into the output so they appear in the failure
  // message, and a nonzero pclose status fails the test.
  std::string cmd = std::string("nm -D --undefined-only ") + DREL_CORE_PATH + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[512];
  std::string out;
  while (fgets(line, sizeof line, p)) out += line;
  ASSERT_EQ(pclose(p), 0) << out;
  EXPECT_EQ(out.find(" Py"), std::string::npos) << out;
  EXPECT_EQ(out.find("_Py"), std::string::npos) << out;
}

}  // namespace
