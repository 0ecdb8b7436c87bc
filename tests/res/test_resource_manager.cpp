// The resource manager: handlers by extension, the cache, notifications,
// resource events and preloading, with the real stream manager.
#include "resource_manager.h"

#include <cstring>

#include "drel/module.h"
#include "res_fixtures.h"
#include "stream_manager.h"

namespace drelres::test {
namespace {

// Messages of sink failures seen by Capture; it is global, so the test that installs Capture
// clears it first.
std::vector<std::string> g_reported;
// Installed through SetSinkFailureReporter; rethrows the exception it is handed to read its what()
// text and records it in g_reported.
void Capture(IResourceNotificationSink*, std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    g_reported.push_back(x.what());
  }
}

// Each test gets a scratch directory, a stream manager made through the registered module, a
// CResourceManager built directly and initialised, and a TestHandler serving the "dat" extension.
class ResourceManagerTest : public ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    // Registration lets CreateInstance resolve "drelres.StreamManager" on the next line.
    DrelRegisterModule("drelres", &drelres::CreateComponent, nullptr);
    sm = drel::CreateInstance<IStreamManager>("drelres.StreamManager");
    ASSERT_TRUE(sm);
    // Built directly, not through CreateInstance, and without the events module registered, so
    // this manager starts unhandled and has no event manager (see
    // EventsAreBufferedOnlyWhileHandled).
    rm = drel::DrelObject<CResourceManager>::Create();
    ASSERT_TRUE(rm->Init());
    // Silenced so that stdout captures in the tests see only the messages a test turns on itself.
    rm->verboseOutput(false);
    handler = drel::DrelObject<TestHandler>::Create(rm.get(), "dat");
    ASSERT_TRUE(rm->RegisterFormatHandler(handler.get()));
  }
  // Every stream a test put in the stream cache is removed first, then the handler, manager and
  // stream manager are dropped, and the global sink reporter is reset so Capture cannot outlive
  // its test; the live counters then catch any resource or handler still referenced.
  void TearDown() override {
    for (const char* l : cached_) {
      if (auto s = sm->OpenStream(l, OPEN_READ)) sm->UncacheStream(s.get());
    }
    handler.reset();
    rm.reset();
    sm.reset();
    SetSinkFailureReporter(nullptr);
    ScratchDir::TearDown();
    EXPECT_EQ(TestResource::live, 0);
    EXPECT_EQ(TestHandler::live, 0);
  }
  // Puts a recording stream over a file in the stream cache under path.
  InterfacePtr<RecordingStream> Recorded(const char* path, const std::string& bytes,
                                         std::vector<std::string>* log = nullptr) {
    // The file is written first so that the stream manager opens a real stream, which the
    // recording stream wraps; it records the sizes asked and received, and appends entries to log
    // when one is given.
    WriteFile(path, bytes);
    auto inner = sm->OpenStream(path, OPEN_READ);
    EXPECT_TRUE(inner);
    auto rec = drel::DrelObject<RecordingStream>::Create(inner, path, log);
    // Caching under the same path makes the resource manager's later opens of that locator get the
    // recorder instead of a fresh file stream.
    sm->CacheStream(rec.get(), path);
    // Remembered so TearDown can uncache it.
    cached_.push_back(path);
    return rec;
  }

  InterfacePtr<IStreamManager> sm;
  InterfacePtr<CResourceManager> rm;
  InterfacePtr<TestHandler> handler;
  std::vector<const char*> cached_;
};

// ---------------------------------------------------------------------------
// Handlers

TEST_F(ResourceManagerTest, HandlerIsChosenByTheExactExtensionOfTheLastComponent) {
  // A second handler, registered beside the fixture's "dat" one.
  auto png = drel::DrelObject<TestHandler>::Create(rm.get(), "png");
  rm->RegisterFormatHandler(png.get());
  struct Case {
    const char* locator;
    IResourceFormatHandler* expected;
  } cases[] = {
      {"a.png", png.get()},        {"data\\ui\\a.png", png.get()}, {"a.PNG", nullptr},
      {"a.png.bak", nullptr},      {"a/b.png/file", nullptr},      {"a\\b.png\\file", nullptr},
      {"file.", nullptr},          {"noext", nullptr},             {"x.dat", handler.get()},
  };
  // The extension is matched case-sensitively and must end the locator: "a.PNG" and "a.png.bak"
  // find nothing; both '/' and '\\' start a new component, so "b.png/file" has no extension;
  // "file." has an empty one that no handler serves yet.
  for (const Case& c : cases) EXPECT_EQ(rm->FindFormatHandler(c.locator).get(), c.expected) << c.locator;

  WriteFile("a.PNG", "bytes");
  // With no handler for the locator, Load fails and png->loads stays 0.
  EXPECT_FALSE(rm->Load("a.PNG"));
  EXPECT_EQ(png->loads, 0);
  EXPECT_FALSE(rm->Save(nullptr, "a.PNG"));
  // Save picks its handler by extension as well; the png handler records the locator it was asked
  // to save to.
  EXPECT_TRUE(rm->Save(nullptr, "out.png"));
  EXPECT_EQ(png->saved, std::vector<std::string>{"out.png"});

  // The empty extension is served only by a handler of the empty format.
  auto empty = drel::DrelObject<TestHandler>::Create(rm.get(), "");
  rm->RegisterFormatHandler(empty.get());
  // An empty extension differs from none: "file." now finds the empty-format handler while "noext"
  // still finds nothing.
  EXPECT_EQ(rm->FindFormatHandler("file.").get(), empty.get());
  EXPECT_EQ(rm->FindFormatHandler("noext").get(), nullptr);
}

TEST_F(ResourceManagerTest, RegisteringAgainReplacesAndReleasesTheFirstHandler) {
  // A null handler is refused.
  EXPECT_FALSE(rm->RegisterFormatHandler(nullptr));
  {
    auto second = drel::DrelObject<TestHandler>::Create(rm.get(), "dat");
    // Registering a second handler for "dat" takes the place of the fixture's.
    EXPECT_TRUE(rm->RegisterFormatHandler(second.get()));
    EXPECT_EQ(rm->FindFormatHandler("a.dat").get(), second.get());
  }
  handler.reset();
  // The manager released the first handler when it was replaced and the test's reference is gone,
  // so only the second remains, kept alive by the manager after `second` left scope.
  EXPECT_EQ(TestHandler::live, 1);  // only the second, held by the manager
  EXPECT_TRUE(rm->UnregisterFormatHandler("dat"));
  // Unregistering drops the manager's last reference; a second unregister of "dat" and a null name
  // both return false.
  EXPECT_EQ(TestHandler::live, 0);
  EXPECT_FALSE(rm->FindFormatHandler("a.dat"));
  EXPECT_FALSE(rm->UnregisterFormatHandler("dat"));
  EXPECT_FALSE(rm->UnregisterFormatHandler(nullptr));
}

// ---------------------------------------------------------------------------
// The cache

TEST_F(ResourceManagerTest, CacheHitIsAClonePrintedWhenVerbose) {
  WriteFile("data/a.dat", "0123456789");
  rm->verboseOutput(true);
  testing::internal::CaptureStdout();
  auto first = rm->Load("data/a.dat");
  auto second = rm->Load("data/a.dat");
  const std::string out = testing::internal::GetCapturedStdout();
  // The first Load reads the file through the handler; the second is a clone taken from the cache,
  // a different object with the same locator, and prints the one verbose line.
  ASSERT_TRUE(first && second);
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(handler->loads, 1);
  EXPECT_STREQ(second->locator(), "data/a.dat");
  EXPECT_EQ(out, "CResourceManager found resource data/a.dat in cache\n");
  // Ten bytes: only the filed original counts toward the cache total.
  EXPECT_EQ(rm->cacheBytes(), 10);

  // The separators count only for the handler choice, never for the cache.
  auto third = rm->Load("data\\a.dat");
  // "data\\a.dat" is a different cache key from "data/a.dat", so the handler reads the file again:
  // loads becomes 2.
  EXPECT_EQ(handler->loads, 2);

  // A clone that fails gives null without asking the handler.
  static_cast<TestResource*>(first.get())->clone_fails = true;
  // When cloning the cached resource fails, Load gives null and does not fall back to reading the
  // file.
  EXPECT_FALSE(rm->Load("data/a.dat"));
  EXPECT_EQ(handler->loads, 2);
}

TEST_F(ResourceManagerTest, FreedCloneErasesItsLocatorOnlyAndTheNextLoadReadsTheFile) {
  WriteFile("a.dat", "aaaa");
  WriteFile("b.dat", "bb");
  auto a = rm->Load("a.dat");
  auto b = rm->Load("b.dat");
  EXPECT_EQ(rm->cache()->Count(), 2u);
  // Sizes 4 and 2 give 6 bytes across two entries.
  EXPECT_EQ(rm->cacheBytes(), 6);
  rm->verboseOutput(true);
  testing::internal::CaptureStdout();
  {
    // This Load is a clone; at the end of the block its release sends RES_FREED for "a.dat",
    // erasing that entry even though the original `a` is still alive.
    auto clone = rm->Load("a.dat");  // not filed: a.dat is cached already
    EXPECT_EQ(rm->cache()->Count(), 2u);
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "CResourceManager found resource a.dat in cache\n"
            "Removing a.dat from cache\n");
  EXPECT_EQ(rm->cache()->Count(), 1u);
  EXPECT_EQ(rm->cache()->Find("b.dat"), b.get());
  EXPECT_EQ(handler->loads, 2);
  rm->verboseOutput(false);
  // With the entry gone, the file is read again: loads becomes 3 and a new object comes back.
  auto again = rm->Load("a.dat");
  EXPECT_EQ(handler->loads, 3);
  EXPECT_NE(again.get(), a.get());
}

TEST_F(ResourceManagerTest, RemovalMessageForEveryFreedResourceWithALocator) {
  rm->verboseOutput(true);
  testing::internal::CaptureStdout();
  { auto r = TestResource::Make(nullptr, "never/cached.dat", 1); rm->Notify(r.get(), RES_FREED); }
  { auto r = TestResource::Make(nullptr, "", 1); rm->Notify(r.get(), RES_FREED); }
  // A freed resource with a locator prints the removal line even if it was never cached; the one
  // with an empty locator prints nothing.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Removing never/cached.dat from cache\n");
}

TEST_F(ResourceManagerTest, ResourceWhoseLocatorChangedLeavesNoEntryBehind) {
  WriteFile("x.dat", "xyz");
  {
    auto r = rm->Load("x.dat");
    ASSERT_TRUE(r);
    // Renamed before release, so its RES_FREED carries "renamed.dat".
    static_cast<TestResource*>(r.get())->set_locator("renamed.dat");
  }
  // The "x.dat" entry is gone all the same, and the next Load reads the file (loads 2) instead of
  // cloning the dead object.
  EXPECT_EQ(rm->cache()->Count(), 0u);
  auto again = rm->Load("x.dat");  // read again, never a clone of the freed one
  ASSERT_TRUE(again);
  EXPECT_EQ(handler->loads, 2);
}

TEST_F(ResourceManagerTest, ResourceDestroyedWithoutItsFreedNoticeIsForgotten) {
  WriteFile("quiet.dat", "12345");
  {
    auto r = rm->Load("quiet.dat");
    ASSERT_TRUE(r);
    // Destroyed without sending RES_FREED.
    static_cast<TestResource*>(r.get())->announce_free = false;
  }
  // The cache still drops its entry and the byte total falls to 0; the next Load reads the file
  // and files the new resource.
  EXPECT_EQ(rm->cacheBytes(), 0);
  auto again = rm->Load("quiet.dat");
  ASSERT_TRUE(again);
  EXPECT_EQ(handler->loads, 2);
  EXPECT_EQ(rm->cache()->Find("quiet.dat"), again.get());
}

// Releases among thousands of cached resources, of every kind the cache
// files: each leaves exactly the entries it should, whatever else is cached.
TEST_F(ResourceManagerTest, FreedResourcesAmongThousandsLeaveTheRestCached) {
  constexpr int kCached = 3000;
  std::vector<InterfacePtr<IResource>> cached;
  // Sizes cycle from 1 to 7: "c0" has 1 byte, "c6" has 7, "c30" has 1 + 30 % 7 = 3.
  for (int i = 0; i < kCached; ++i) cached.push_back(TestResource::Make(rm.get(), "c" + std::to_string(i), 1 + i % 7));
  auto as_test = [](const InterfacePtr<IResource>& r) { return static_cast<TestResource*>(r.get()); };
  // Filed under two locators: its locator changed between two RES_CREATED.
  auto twice = TestResource::Make(rm.get(), "first", 100);
  as_test(twice)->set_locator("second");
  // A second RES_CREATED under the new locator files the same resource again, so it sits under
  // "first" and "second".
  rm->Notify(twice.get(), RES_CREATED);
  // Renamed after it was filed.
  auto renamed = TestResource::Make(rm.get(), "old-name", 1000);
  as_test(renamed)->set_locator("new-name");
  // A clone under a cached locator is not filed; its release drops that locator's entry.
  auto clone = cached[10]->Clone(CLONE_STATE);
  // Never cached: no locator.
  auto nameless = TestResource::Make(rm.get(), "", 5);
  // Destroyed without RES_FREED.
  as_test(cached[20])->announce_free = false;
  // 3000 entries plus "first", "second" and "old-name"; the clone and the nameless resource add
  // nothing.
  EXPECT_EQ(rm->cache()->Count(), size_t(kCached) + 3);
  EXPECT_EQ(rm->cache()->Find("first"), twice.get());
  EXPECT_EQ(rm->cache()->Find("second"), twice.get());

  twice.reset();
  renamed.reset();
  clone.reset();
  nameless.reset();
  // Releases every third resource from c30 to c2997.
  for (int i = 30; i < kCached; i += 3) cached[i].reset();
  cached[20].reset();

  int64_t bytes = 0;
  size_t count = 0;
  for (int i = 0; i < kCached; ++i) {
    const std::string loc = "c" + std::to_string(i);
    // c10 is gone though cached[10] lives, because the clone's release erased its locator's entry;
    // c20 is gone because its resource was destroyed without notice.
    const bool kept = cached[i] && i != 10;
    EXPECT_EQ(rm->cache()->Find(loc), kept ? cached[i].get() : nullptr) << loc;
    // The expected total adds the size of each kept resource, for example 1 for c0 and 7 for c6.
    if (kept) bytes += 1 + i % 7, ++count;
  }
  // Releasing `twice` removes both of its entries, and `renamed` leaves neither its old nor its
  // new name behind.
  for (const char* gone : {"first", "second", "old-name", "new-name"}) EXPECT_FALSE(rm->cache()->Find(gone)) << gone;
  EXPECT_EQ(rm->cache()->Count(), count);
  EXPECT_EQ(rm->cacheBytes(), bytes);
  // Released entries come back with their next creation; the rest stay.
  auto again = TestResource::Make(rm.get(), "c30", 1);
  EXPECT_EQ(rm->cache()->Find("c30"), again.get());
  EXPECT_EQ(rm->cache()->Find("c31"), cached[31].get());
}

TEST_F(ResourceManagerTest, CacheBytesIsSummedWideAndSaturates) {
  EXPECT_EQ(rm->cacheBytes(), 0);
  auto a = TestResource::Make(rm.get(), "big1", INT32_MAX);
  auto b = TestResource::Make(rm.get(), "big2", 10);
  auto nameless = TestResource::Make(rm.get(), "", 5);  // never cached
  // INT32_MAX plus 10 does not fit in 32 bits; the sum is kept wide and reported clamped to
  // INT32_MAX, and the nameless resource never adds its 5.
  EXPECT_EQ(rm->cacheBytes(), INT32_MAX);
  a.reset();
  // Releasing the big one leaves only the 10 bytes of "big2".
  EXPECT_EQ(rm->cacheBytes(), 10);
}

// ---------------------------------------------------------------------------
// Notifications and resource events

TEST_F(ResourceManagerTest, SinksInAdviseOrderWithTheCacheFirst) {
  std::vector<Seen> log;
  auto s1 = drel::DrelObject<RecordingSink>::Create(&log, "s1");
  auto s2 = drel::DrelObject<RecordingSink>::Create(&log, "s2");
  // The cache is first: when s1 hears RES_CREATED the resource is filed.
  s1->action = [&] { EXPECT_NE(rm->cache()->Find("r.dat"), nullptr); };
  rm->Advise(s1.get());
  rm->Advise(s2.get());
  // Advising s1 again adds a second registration, so each notice reaches it twice.
  rm->Advise(s1.get());
  auto r = TestResource::Make(rm.get(), "r.dat", 1);
  EXPECT_EQ(log, (std::vector<Seen>{{"s1", r.get(), RES_CREATED},
                                    {"s2", r.get(), RES_CREATED},
                                    {"s1", r.get(), RES_CREATED}}));
  log.clear();
  // Unadvise removes one registration, apparently the earlier: the next notice reaches s2 and then
  // s1.
  rm->Unadvise(s1.get());
  rm->Notify(r.get(), RES_MODIFIED);
  EXPECT_EQ(log, (std::vector<Seen>{{"s2", r.get(), RES_MODIFIED}, {"s1", r.get(), RES_MODIFIED}}));
  rm->Unadvise(s1.get());
  rm->Unadvise(s2.get());
  // Each further Unadvise of a sink no longer advised does nothing.
  rm->Unadvise(s2.get());  // not advised any more: nothing
}

TEST_F(ResourceManagerTest, SinkUnadvisedDuringTheWalkIsSkippedAndAFailingSinkStopsNothing) {
  SetSinkFailureReporter(&Capture);
  g_reported.clear();
  std::vector<Seen> log;
  auto a = drel::DrelObject<RecordingSink>::Create(&log, "a");
  auto b = drel::DrelObject<RecordingSink>::Create(&log, "b");
  auto c = drel::DrelObject<RecordingSink>::Create(&log, "c");
  auto d = drel::DrelObject<RecordingSink>::Create(&log, "d");
  // Advised in the order a, b, c, d.
  for (auto* s : {a.get(), b.get(), c.get(), d.get()}) rm->Advise(s);
  // A raw pointer, because the test's reference to b is dropped before the walk.
  IResourceNotificationSink* braw = b.get();
  // During its own notice, a removes itself and b; b had not yet been called, so the walk skips
  // it.
  a->action = [&] {
    rm->Unadvise(a.get());
    rm->Unadvise(braw);
  };
  // c throws; the exception goes to the reporter and d is still called.
  c->action = [] { throw std::runtime_error("sink c failed"); };
  b.reset();  // the manager's snapshot keeps it for the walk, which skips it
  auto r = TestResource::Make(rm.get(), "", 1);
  EXPECT_EQ(log, (std::vector<Seen>{{"a", r.get(), RES_CREATED},
                                    {"c", r.get(), RES_CREATED},
                                    {"d", r.get(), RES_CREATED}}));
  EXPECT_EQ(g_reported, std::vector<std::string>{"sink c failed"});
  log.clear();
  rm->Notify(r.get(), RES_MODIFIED);
  // Only c and d remain advised for the next notice.
  EXPECT_EQ(log, (std::vector<Seen>{{"c", r.get(), RES_MODIFIED}, {"d", r.get(), RES_MODIFIED}}));
  rm->Unadvise(c.get());
  rm->Unadvise(d.get());
}

TEST_F(ResourceManagerTest, EventsAreBufferedOnlyWhileHandled) {
  // Made without the events module: unhandled, and nobody to queue to.
  EXPECT_FALSE(rm->handled());
  // The manager is an event source of class 6 named "ResourceManager".
  EXPECT_EQ(rm->eventClass(), 6u);
  EXPECT_STREQ(rm->description(), "ResourceManager");
  auto r = TestResource::Make(rm.get(), "", 1);
  EXPECT_EQ(rm->BufferedEventCount(), 0u);
  rm->handled(true);
  rm->Notify(r.get(), RES_MODIFIED);
  // While handled, each Notify adds one buffered event; while not, none is added.
  EXPECT_EQ(rm->BufferedEventCount(), 1u);
  rm->handled(false);
  rm->Notify(r.get(), RES_MODIFIED);
  EXPECT_EQ(rm->BufferedEventCount(), 1u);
  // With no event manager, queuing hands over nothing and still empties the buffer.
  EXPECT_EQ(rm->QueueBufferedEvents(), 0u);  // no event manager: dropped
  EXPECT_EQ(rm->BufferedEventCount(), 0u);
  auto q = drel::Query<drelevents::IEventSource>(static_cast<IResourceManager*>(rm.get()));
  ASSERT_TRUE(q);
  // The manager answers for IEventSource itself: the queried interface has the same identity.
  EXPECT_EQ(q->GetIdentity(), static_cast<IResourceManager*>(rm.get())->GetIdentity());
}

TEST_F(ResourceManagerTest, SinkKeepingAFreedResourceKeepsItAlive) {
  InterfacePtr<IResource> kept;
  std::vector<Seen> log;
  auto keeper = drel::DrelObject<RecordingSink>::Create(&log, "keeper");
  rm->Advise(keeper.get());
  keeper->action = [&] {
    // Reads the entry this sink just logged, and keeps the first freed resource it hears of.
    if (log.back().code == RES_FREED && !kept) kept = log.back().resource;
  };
  auto r = TestResource::Make(rm.get(), "k.dat", 3);
  IResource* raw = r.get();
  r.reset();
  ASSERT_EQ(kept.get(), raw);
  // The sink's reference keeps the freed resource alive with its locator intact until the test
  // drops it.
  EXPECT_EQ(TestResource::live, 1);
  EXPECT_STREQ(kept->locator(), "k.dat");
  rm->Unadvise(keeper.get());
  kept.reset();
  EXPECT_EQ(TestResource::live, 0);
}

// ---------------------------------------------------------------------------
// Preloading

TEST_F(ResourceManagerTest, PreloadStepsOf4096UntilComplete) {
  const std::string bytes(10000, 'p');
  auto rec = Recorded("big.dat", bytes);
  auto h = rm->Preload("big.dat");
  ASSERT_TRUE(h);
  std::vector<int32_t> queued;
  std::vector<bool> loaded;
  for (int i = 0; i < 3; ++i) {
    rm->ProcessPreloading();
    queued.push_back(rm->NumPreloadElements());
    loaded.push_back(h->isLoaded());
  }
  // Each step asks for at most 4096 bytes: 10000 bytes take 4096, 4096 and 10000 - 8192 = 1808.
  EXPECT_EQ(rec->asked, (std::vector<uint32_t>{4096, 4096, 1808}));
  EXPECT_EQ(rec->got, (std::vector<uint32_t>{4096, 4096, 1808}));
  EXPECT_EQ(queued, (std::vector<int32_t>{1, 1, 0}));
  // The element stays queued and unloaded until the step that reads the last byte.
  EXPECT_EQ(loaded, (std::vector<bool>{false, false, true}));
  // The handler got every byte from the preload buffer.
  EXPECT_EQ(handler->last_bytes, bytes);  // built from memory
  auto res = h->GetResource();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->size(), 10000);
  // The memory stream left the stream cache.
  auto s = sm->OpenStream("big.dat", OPEN_READ);
  ASSERT_TRUE(s);
  // Completion took the memory stream out of the stream cache, so a new open gives the recorder
  // over the file again.
  EXPECT_EQ(dynamic_cast<CMemoryStream*>(s.get()), nullptr);
  // A step on an empty queue reads nothing.
  rm->ProcessPreloading();  // empty queue: nothing
}

TEST_F(ResourceManagerTest, EmptyFileCompletesAtTheFirstStep) {
  WriteFile("zero.dat", "");
  auto h = rm->Preload("zero.dat");
  ASSERT_TRUE(h);
  rm->ProcessPreloading();
  // A zero-byte file completes on its first step with a resource of size 0.
  EXPECT_EQ(rm->NumPreloadElements(), 0);
  EXPECT_TRUE(h->isLoaded());
  EXPECT_EQ(h->GetResource()->size(), 0);
}

TEST_F(ResourceManagerTest, PreloadsRunInOrderAndAStalledOneDoesNotBlockTheNext) {
  std::vector<std::string> log;
  auto a = Recorded("a.dat", std::string(5000, 'a'), &log);
  // The entry announces 10000 bytes but holds 5000.
  a->claimed_size = 10000;  // a damaged entry: announces more than it holds
  auto b = Recorded("b.dat", std::string(100, 'b'), &log);
  auto ha = rm->Preload("a.dat");
  auto hb = rm->Preload("b.dat");
  ASSERT_TRUE(ha && hb);
  for (int i = 0; i < 4; ++i) rm->ProcessPreloading();
  EXPECT_EQ(log, (std::vector<std::string>{"a.dat:4096", "a.dat:4096", "a.dat:4096", "b.dat:100"}));
  // The third read of a.dat brings 0 bytes; that element is then dropped unloaded and b.dat is
  // read whole in the fourth step.
  EXPECT_EQ(a->got, (std::vector<uint32_t>{4096, 904, 0}));
  EXPECT_FALSE(ha->isLoaded());
  EXPECT_FALSE(ha->GetResource());
  EXPECT_TRUE(hb->isLoaded());
  EXPECT_EQ(rm->NumPreloadElements(), 0);
}

TEST_F(ResourceManagerTest, LoadFinishesAQueuedPreloadWithTheSameResource) {
  auto rec = Recorded("q.dat", std::string(10000, 'q'));
  auto h = rm->Preload("q.dat");
  ASSERT_TRUE(h);
  rm->ProcessPreloading();
  auto r = rm->Load("q.dat");
  ASSERT_TRUE(r);
  // One step read 4096; Load reads the remaining 10000 - 4096 = 5904 in one request and completes
  // the queued preload with the very resource it returns.
  EXPECT_EQ(rec->asked, (std::vector<uint32_t>{4096, 5904}));
  EXPECT_EQ(rm->NumPreloadElements(), 0);
  EXPECT_TRUE(h->isLoaded());
  EXPECT_EQ(h->GetResource().get(), r.get());
  EXPECT_EQ(r->size(), 10000);
  EXPECT_EQ(handler->loads, 1);
}

// A deflated archive entry of several MiB, one step preloaded: Load reads the
// rest into the preload buffer in parts the entry stream hands over in one
// exchange each, and the handler gets every byte in its place.
// Loads while preloads wait: only a locator still queued is finished from
// the queue, also one queued again after its first preload was served.
TEST_F(ResourceManagerTest, LoadsBesideQueuedPreloadsFinishOnlyWhatIsQueued) {
  // Three files of 5000 bytes, each filled with its first letter, so a.dat is served in two steps
  // of 4096 and 904.
  for (const char* f : {"a.dat", "b.dat", "c.dat"}) WriteFile(f, std::string(5000, f[0]));
  auto ha = rm->Preload("a.dat");
  auto hb = rm->Preload("b.dat");
  ASSERT_TRUE(ha && hb);
  rm->ProcessPreloading();
  rm->ProcessPreloading();  // a.dat served
  ASSERT_TRUE(ha->isLoaded());
  ha.reset();  // and out of the cache
  auto c = rm->Load("c.dat");
  // No a.dat is queued any more, so Load reads the file; b.dat stays queued.
  auto a = rm->Load("a.dat");  // read from the file: its preload is gone
  ASSERT_TRUE(a && c);
  EXPECT_EQ(rm->NumPreloadElements(), 1);
  a.reset();
  // b.dat is queued a second time behind its first preload, and a.dat is queued again.
  auto hb2 = rm->Preload("b.dat");
  auto ha2 = rm->Preload("a.dat");
  // The new a.dat preload is finished by this Load, with the same resource.
  auto a2 = rm->Load("a.dat");
  EXPECT_EQ(ha2->GetResource().get(), a2.get());
  // Load finishes only the first of the two b.dat elements; the second stays queued and unloaded.
  auto b = rm->Load("b.dat");  // the first of the two queued under b.dat
  EXPECT_EQ(hb->GetResource().get(), b.get());
  EXPECT_FALSE(hb2->isLoaded());
  EXPECT_EQ(rm->NumPreloadElements(), 1);
  EXPECT_EQ(handler->loads, 5);  // a, c, a, a, b: each once
}

TEST_F(ResourceManagerTest, LoadFinishesALargeDeflatedPreloadByteForByte) {
  // The helper script writes 3,700,000 bytes drawn from a ten-character alphabet to a plain file
  // and stores them as a deflated zip entry.
  Python(
      "import random\n"
      "rng = random.Random(3)\n"
      "data = bytes(rng.choice(b'abcdefgh \\n') for _ in range(3700000))\n"
      "open('large.bin', 'wb').write(data)\n"
      "Z('arc.zip', {'large.dat': data})\n");
  const std::string bytes = ReadFile("large.bin");
  // The entry is opened inside the archive through the stream manager, then wrapped in a recorder
  // and cached under "large.dat".
  auto entry = sm->OpenStream("arc/large.dat", OPEN_READ);
  ASSERT_TRUE(entry);
  auto rec = drel::DrelObject<RecordingStream>::Create(entry, "large.dat", nullptr);
  sm->CacheStream(rec.get(), "large.dat");
  cached_.push_back("large.dat");
  auto h = rm->Preload("large.dat");
  ASSERT_TRUE(h);
  // Only the first 4096 bytes are preloaded before Load finishes the rest.
  rm->ProcessPreloading();
  auto r = rm->Load("large.dat");
  ASSERT_TRUE(r);
  EXPECT_EQ(h->GetResource().get(), r.get());
  EXPECT_EQ(r->size(), static_cast<int32_t>(bytes.size()));
  // Compared with == inside EXPECT_TRUE so a failure does not print two strings of several MiB.
  EXPECT_TRUE(handler->last_bytes == bytes);
  EXPECT_EQ(handler->loads, 1);
}

TEST_F(ResourceManagerTest, PreloadWithoutHandlerOrCachedIsStillReadAndCompletesWithAClone) {
  WriteFile("c.dat", "cached");
  auto original = rm->Load("c.dat");
  auto h = rm->Preload("c.dat");
  ASSERT_TRUE(h);
  rm->ProcessPreloading();
  ASSERT_TRUE(h->isLoaded());
  // The file is still read, but completion hands back a clone of the cached resource rather than a
  // new load.
  EXPECT_NE(h->GetResource().get(), original.get());
  EXPECT_EQ(handler->loads, 1);  // a CLONE_STATE clone of the cached one

  WriteFile("n.none", "no handler");
  // Without a handler the preload is still accepted and read, then dropped without a resource.
  auto hn = rm->Preload("n.none");
  ASSERT_TRUE(hn);
  rm->ProcessPreloading();
  EXPECT_EQ(rm->NumPreloadElements(), 0);
  EXPECT_FALSE(hn->isLoaded());
}

TEST_F(ResourceManagerTest, FlushAndMissingFiles) {
  EXPECT_FALSE(rm->Preload("missing.dat"));
  // A missing file or a null locator gives no handle.
  EXPECT_FALSE(rm->Preload(nullptr));
  WriteFile("f.dat", std::string(9000, 'f'));
  auto h = rm->Preload("f.dat");
  ASSERT_TRUE(h);
  rm->ProcessPreloading();
  // Flushing drops the partly read element; later steps do nothing and its handle never gets a
  // resource.
  rm->FlushPreloadQueue();
  EXPECT_EQ(rm->NumPreloadElements(), 0);
  rm->ProcessPreloading();
  EXPECT_FALSE(h->GetResource());
  // A handler that fails on the preloaded bytes serves null.
  handler->fail = true;
  auto h2 = rm->Preload("f.dat");
  // 9000 bytes take three steps (4096, 4096, 808); the failing handler leaves the handle unloaded
  // and the queue empty.
  for (int i = 0; i < 3; ++i) rm->ProcessPreloading();
  EXPECT_EQ(rm->NumPreloadElements(), 0);
  EXPECT_FALSE(h2->isLoaded());
}

// ---------------------------------------------------------------------------
// The component

drel::IObject* WithoutStreamManager(const char* name, const drel::InterfaceId* iid) {
  // Refuses only the stream manager and passes every other name to the real factory.
  if (name && std::strcmp(name, "StreamManager") == 0) return nullptr;
  return drelres::CreateComponent(name, iid);
}

TEST(ResourceManagerComponent, ShortNamesAreExactAndInitIsRetried) {
  DrelRegisterModule("drelres", &WithoutStreamManager, nullptr);
  // Without a stream manager the resource manager cannot be created.
  EXPECT_FALSE(drel::CreateInstance<IResourceManager>("drelres.ResourceManager"));
  DrelRegisterModule("drelres", &drelres::CreateComponent, nullptr);
  // After the real factory is registered, creation is tried afresh and succeeds, and later
  // requests return the same object.
  auto rm = drel::CreateInstance<IResourceManager>("drelres.ResourceManager");
  ASSERT_TRUE(rm);
  EXPECT_EQ(drel::CreateInstance<IResourceManager>("drelres.ResourceManager").get(), rm.get());
  // Made through the component, the manager starts verbose.
  EXPECT_TRUE(rm->verboseOutput());
  // Short names match case-sensitively, and an interface the component does not offer gives null.
  EXPECT_EQ(drelres::CreateComponent("resourcemanager", &IResourceManager::kIid), nullptr);
  EXPECT_EQ(drelres::CreateComponent("ResourceManager", &IStream::kIid), nullptr);
  drel::IObject* src = drelres::CreateComponent("ResourceManager", &drelevents::IEventSource::kIid);
  ASSERT_NE(src, nullptr);
  EXPECT_EQ(src->GetIdentity(), rm->GetIdentity());
  // CreateComponent returned a reference that the caller must release.
  src->Release();
}

}  // namespace
}  // namespace drelres::test
