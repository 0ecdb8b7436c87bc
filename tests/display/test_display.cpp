// The display layer's front end over the in-memory back end: start and stop,
// requests, routing by window, the accelerator commands, timers, the mode
// list, cursors and stale handles.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "dreldisplay/display.h"
#include "dreldisplay/fake.h"

namespace {

using namespace dreldisplay;

// Records the messages of its window (display thread; read after a Sync).
struct Recorder : WindowClient {
  std::vector<Message> got;
  void OnMessage(const Message& m) override { got.push_back(m); }
  std::vector<uint32_t> ids() const {
    std::vector<uint32_t> r;
    for (auto& m : got) r.push_back(m.message);
    return r;
  }
};

class DisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = std::make_unique<FakeBackend>();
    fake = f.get();
    ASSERT_TRUE(Display::Get().Start(std::move(f)));
  }
  void TearDown() override { Display::Get().Stop(); }

  WindowId Open(Recorder& r, int32_t w = 64, int32_t h = 48) {
    WindowId id = 0;
    WindowSpec spec;
    spec.width = w;
    spec.height = h;
    d().Send([&] { id = d().CreateWindow(spec, &r); });
    return id;
  }
  static Display& d() { return Display::Get(); }
  FakeBackend* fake = nullptr;
  Recorder a, b;  // outlive the display thread, which tells them of Stop
};

TEST(DisplayStart, FailedInitIsReportedAndNothingRuns) {
  auto f = std::make_unique<FakeBackend>();
  f->FailInit(true);
  EXPECT_FALSE(Display::Get().Start(std::move(f)));
  EXPECT_FALSE(Display::Get().running());
  EXPECT_FALSE(Display::Get().Send([] {}));
  EXPECT_FALSE(Display::Get().Post([] {}));
}

TEST_F(DisplayTest, RequestsRunOnTheDisplayThreadInOrder) {
  std::vector<int> order;
  std::thread::id where;
  EXPECT_TRUE(d().Post([&] { order.push_back(1); }));
  EXPECT_TRUE(d().Send([&] {
    order.push_back(2);
    where = std::this_thread::get_id();
    EXPECT_TRUE(d().OnDisplayThread());
    // A send from the display thread itself runs at once.
    EXPECT_TRUE(d().Send([&] { order.push_back(3); }));
  }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_NE(where, std::this_thread::get_id());
  EXPECT_FALSE(d().OnDisplayThread());
}

// Requests that may wait a moment for the display thread keep their place
// among the others, and run without anything else waking the thread, both
// when queued right after the one before (the thread sleeps a moment after
// it) and when queued later (the thread sleeps long, or for good without a
// window, and must be woken).
TEST_F(DisplayTest, RequestsThatMayWaitAMomentRunInOrderAndByThemselves) {
  for (bool withWindow : {false, true}) {
    SCOPED_TRACE(withWindow ? "a window is open" : "no window");
    if (withWindow) Open(a);
    std::vector<int> order;
    EXPECT_TRUE(d().Post([&] { order.push_back(1); }));
    EXPECT_TRUE(d().PostWithin([&] { order.push_back(2); }, std::chrono::microseconds(1000)));
    EXPECT_TRUE(d().Send([&] { order.push_back(3); }));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    for (int i = 0; i < 20; ++i) {
      if (i % 4 == 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      auto ran = std::make_shared<std::promise<void>>();
      std::future<void> done = ran->get_future();
      ASSERT_TRUE(d().PostWithin([ran] { ran->set_value(); }, std::chrono::microseconds(1000)));
      // A guard against a hang only.
      ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready) << i;
    }
  }
}

TEST_F(DisplayTest, StopDestroysWindowsAndTellsTheirClients) {
  Recorder& r = a;
  WindowId id = Open(r);
  ASSERT_NE(id, 0u);
  d().Stop();
  ASSERT_EQ(r.got.size(), 1u);
  EXPECT_EQ(r.got[0].message, kMsgDestroy);
  EXPECT_EQ(r.got[0].window, id);
  EXPECT_FALSE(d().Send([] {}));
}

TEST_F(DisplayTest, MessagesAreRoutedByWindow) {
  WindowId ia = Open(a), ib = Open(b);
  ASSERT_NE(ia, ib);
  const uint32_t ha = fake->lastWindow() - 1, hb = fake->lastWindow();
  fake->Inject(hb, kMsgClose);
  fake->Inject(ha, kMsgMove, 0, PackPoint(-5, 7));
  fake->Inject(999, kMsgClose);  // no such window: dropped
  ASSERT_TRUE(d().Sync());
  ASSERT_EQ(a.ids(), std::vector<uint32_t>{kMsgMove});
  EXPECT_EQ(a.got[0].window, ia);
  EXPECT_EQ(PointX(a.got[0].lParam), -5);
  EXPECT_EQ(PointY(a.got[0].lParam), 7);
  ASSERT_EQ(b.ids(), std::vector<uint32_t>{kMsgClose});
  EXPECT_EQ(b.got[0].window, ib);
}

TEST_F(DisplayTest, AltEnterAndAltF4BecomeWindowCommands) {
  Recorder& r = a;
  Open(r);
  const uint32_t h = fake->lastWindow();
  fake->Inject(h, kMsgSysKeyDown, kVkReturn, kKeyAltDown);
  fake->Inject(h, kMsgSysKeyDown, kVkF1 + 3, kKeyAltDown);
  fake->Inject(h, kMsgKeyDown, kVkReturn, 0);         // Enter alone stays a key
  fake->Inject(h, kMsgSysKeyUp, kVkReturn, kKeyAltDown | kKeyRelease);
  ASSERT_TRUE(d().Sync());
  ASSERT_EQ(r.got.size(), 4u);
  EXPECT_EQ(r.got[0].message, kMsgCommand);
  EXPECT_EQ(r.got[0].wParam, kCommandModeToggle);
  EXPECT_EQ(r.got[1].message, kMsgCommand);
  EXPECT_EQ(r.got[1].wParam, kCommandClose);
  EXPECT_EQ(r.got[2].message, kMsgKeyDown);
  EXPECT_EQ(r.got[3].message, kMsgSysKeyUp);
}

TEST_F(DisplayTest, StaleWindowIdsAreRejected) {
  Recorder& r = a;
  WindowId id = Open(r);
  d().Send([&] { d().DestroyWindow(id); });
  fake->ClearLog();
  bool ok = true, isWindow = true;
  d().Send([&] {
    d().SetTitle(id, "late");
    ok = d().Present(id, PixelView{}, Rect{0, 0, 1, 1});
    isWindow = d().IsWindow(id);
    d().DestroyWindow(id);
  });
  EXPECT_FALSE(ok);
  EXPECT_FALSE(isWindow);
  EXPECT_TRUE(fake->log().empty());
  // A new window never gets the old id.
  EXPECT_NE(Open(b), id);
}

TEST_F(DisplayTest, TimersTickUntilKilledOrTheWindowGoes) {
  Recorder& r = a;
  WindowId id = Open(r);
  d().Send([&] { d().SetTimer(id, 7, 1); });
  for (int i = 0; i < 2000 && r.got.size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    d().Sync();
  }
  ASSERT_GE(r.got.size(), 3u);
  EXPECT_EQ(r.got[0].message, kMsgTimer);
  EXPECT_EQ(r.got[0].wParam, 7u);
  d().Send([&] {
    d().KillTimer(id, 7);
    r.got.clear();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  d().Sync();
  EXPECT_TRUE(r.got.empty());
}

TEST_F(DisplayTest, ModeListOffersBothSixteenBitLayoutsPerResolution) {
  const FormatDesc xrgb{kPfRgb, 32, 0xFF0000, 0xFF00, 0xFF, 0};
  fake->SetModes({DisplayMode{800, 600, xrgb}, DisplayMode{640, 480, xrgb}, DisplayMode{640, 480, kFormat565}});
  std::vector<DisplayMode> modes;
  bool listed32 = false, listed16 = false, unlisted = true;
  d().Send([&] {
    d().Modes(0, modes);
    listed32 = d().IsListedMode(0, 640, 480, 32);
    listed16 = d().IsListedMode(0, 800, 600, 16);
    unlisted = d().IsListedMode(0, 320, 200, 32);
  });
  const std::vector<DisplayMode> want{
      {800, 600, xrgb}, {800, 600, kFormat565}, {800, 600, kFormat555},
      {640, 480, xrgb}, {640, 480, kFormat565}, {640, 480, kFormat555},
  };
  EXPECT_EQ(modes, want);
  EXPECT_TRUE(listed32);
  EXPECT_TRUE(listed16);
  EXPECT_FALSE(unlisted);
}

TEST_F(DisplayTest, ModeListHoldsTheCurrentMode) {
  // A driver that lists no usable mode, or not the current one.
  const FormatDesc xrgb{kPfRgb, 32, 0xFF0000, 0xFF00, 0xFF, 0};
  const struct {
    std::vector<DisplayMode> listed;
    std::vector<DisplayMode> want;
  } cases[] = {
      {{}, {{1024, 768, xrgb}, {1024, 768, kFormat565}, {1024, 768, kFormat555}}},
      {{{640, 480, xrgb}},
       {{640, 480, xrgb},
        {640, 480, kFormat565},
        {640, 480, kFormat555},
        {1024, 768, xrgb},
        {1024, 768, kFormat565},
        {1024, 768, kFormat555}}},
      {{{1024, 768, kFormat565}}, {{1024, 768, kFormat565}, {1024, 768, xrgb}, {1024, 768, kFormat555}}},
  };
  for (const auto& c : cases) {
    fake->SetModes(c.listed);
    fake->SetCurrentMode(DisplayMode{1024, 768, xrgb});
    std::vector<DisplayMode> modes;
    d().Send([&] { d().Modes(0, modes); });
    EXPECT_EQ(modes, c.want) << c.listed.size();
  }
}

TEST_F(DisplayTest, FullScreenOnlyAtAListedMode) {
  WindowId id = Open(a, 640, 480);
  WindowSpec spec;
  spec.fullScreen = true;
  spec.format = FormatDesc{kPfRgb, 32, 0xFF0000, 0xFF00, 0xFF, 0};
  bool atListed = false, atUnlisted = true, wrongDepth = true;
  d().Send([&] {
    spec.width = 640, spec.height = 480;
    atListed = d().ApplySpec(id, spec);
    spec.width = 641;
    atUnlisted = d().ApplySpec(id, spec);
    spec.width = 640;
    spec.format.bitCount = 24;
    wrongDepth = d().ApplySpec(id, spec);
  });
  EXPECT_TRUE(atListed);
  EXPECT_FALSE(atUnlisted);
  EXPECT_FALSE(wrongDepth);
}

TEST_F(DisplayTest, CursorsByIdAndHarmlessWithoutDriverCursors) {
  std::vector<uint32_t> px(4 * 4, 0xFF112233u);
  CursorId c = 0, none = 1;
  WindowId id = Open(a);
  fake->ClearLog();
  d().Send([&] {
    c = d().CreateCursor(px.data(), 4, 4, 9, -2);  // hot spot kept inside the image
    d().ShowCursor(id, c, true);
    d().ShowCursor(id, c, false);
    d().FreeCursor(c);
    d().FreeCursor(c);  // a freed id is stale
    d().ShowCursor(id, c, true);
    d().ShowCursor(id + 100, c, false);  // no such window
  });
  EXPECT_NE(c, 0u);
  const std::vector<std::string> want{"cursor create 1 4x4 hot 3,0", "cursor show 1", "cursor hide",
                                      "cursor free 1", "cursor arrow"};
  EXPECT_EQ(fake->log(), std::vector<std::string>(want));
  fake->NoCursors(true);
  d().Send([&] {
    none = d().CreateCursor(px.data(), 4, 4, 0, 0);
    d().ShowCursor(id, none, true);
  });
  EXPECT_EQ(none, 0u);

  // Confining and moving the mouse, for the mouse device.
  fake->ClearLog();
  const Rect clip{1, 2, 30, 20};
  d().Send([&] {
    d().SetMouseRect(id, &clip);
    d().SetMouseRect(id, nullptr);
    d().WarpMouse(id, 7, 8);
    d().WarpMouse(id + 100, 7, 8);  // no such window
  });
  const std::string h = std::to_string(fake->lastWindow());
  EXPECT_EQ(fake->log(), (std::vector<std::string>{"mouserect " + h + " 1,2,30,20", "mouserect " + h + " none",
                                                   "warp " + h + " 7,8"}));
}

// The back end's cursor acts on every window: the display shows the cursor
// of the window under the pointer, else of the window with the focus, else
// of the window that set its own last.
TEST_F(DisplayTest, EachWindowShowsItsOwnCursor) {
  const WindowId ia = Open(a), ib = Open(b);
  const uint32_t ha = fake->lastWindow() - 1, hb = fake->lastWindow();
  std::vector<uint32_t> px(4 * 4, 0xFF112233u);
  fake->SetPointer(ha);
  ASSERT_TRUE(d().Sync());  // whenever the display thread pumped, A's arrow is shown now
  struct Step {
    const char* what;
    std::function<void()> act;  // on the display thread
    std::function<void()> move;  // pointer and focus, before a pump
    std::vector<std::string> log;
  };
  const std::vector<Step> steps = {
      {"A hides its cursor", [&] { d().ShowCursor(ia, 0, false); }, nullptr, {"cursor hide"}},
      {"A shows the arrow", [&] { d().ShowCursor(ia, 0, true); }, nullptr, {"cursor arrow"}},
      {"B hides its cursor while the pointer is over A", [&] { d().ShowCursor(ib, 0, false); }, nullptr, {}},
      {"the pointer moves to B", nullptr, [&] { fake->SetPointer(hb); }, {"cursor hide"}},
      {"the pointer leaves both, A has the focus", nullptr,
       [&] {
         fake->SetPointer(0);
         fake->SetFocus(ha, true);
       },
       {"cursor arrow"}},
      {"B makes a cursor of its own", [&] { d().ShowCursor(ib, d().CreateCursor(px.data(), 4, 4, 0, 0), true); },
       nullptr, {"cursor create 1 4x4 hot 0,0"}},
      {"the pointer moves to B", nullptr, [&] { fake->SetPointer(hb); }, {"cursor show 1"}},
      {"B goes from under the pointer", [&] { d().DestroyWindow(ib); }, nullptr,
       {"destroy " + std::to_string(hb), "cursor arrow"}},
      {"A keeps its own without the focus", nullptr, [&] { fake->SetFocus(ha, false); }, {}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    fake->ClearLog();
    if (s.act) d().Send(s.act);
    if (s.move) s.move();
    ASSERT_TRUE(d().Sync());
    EXPECT_EQ(fake->log(), s.log);
  }
}

TEST_F(DisplayTest, WaitHookRunsEveryWait) {
  static std::atomic<int> hooked{0};
  SetWaitHook([](void (*wait)(void*), void* ctx) {
    hooked.fetch_add(1);
    wait(ctx);
  });
  EXPECT_TRUE(d().Send([] {}));
  EXPECT_TRUE(d().Sync());
  SetWaitHook(nullptr);
  EXPECT_EQ(hooked.load(), 2);
}

TEST(MemorySurface, RowsArePaddedAndSizesChecked) {
  MemorySurface s;
  EXPECT_TRUE(s.Allocate(kFormat565, 3, 2));
  EXPECT_EQ(s.stride, 8);
  EXPECT_EQ(s.pixels.size(), 16u);
  EXPECT_FALSE(s.Allocate(kFormat565, 0, 2));
  EXPECT_TRUE(s.empty());
  EXPECT_FALSE(s.Allocate(kFormat565, 1 << 20, 1 << 20));  // more than the limit
  EXPECT_FALSE(s.Allocate(FormatDesc{kPfPaletteIndexed8, 0, 0, 0, 0, 0}, 4, 4));
}

TEST(ReadArgb, ChannelsWidenByRepeatingTheirBits) {
  const uint16_t px[] = {0xF800, 0x07E0, 0x001F, 0x8410, 0xFFFF};
  PixelView v{kFormat565, reinterpret_cast<const uint8_t*>(px), 5, 1, 10};
  EXPECT_EQ(ReadArgb(v, 0, 0), 0xFFFF0000u);
  EXPECT_EQ(ReadArgb(v, 1, 0), 0xFF00FF00u);
  EXPECT_EQ(ReadArgb(v, 2, 0), 0xFF0000FFu);
  EXPECT_EQ(ReadArgb(v, 3, 0), 0xFF848284u);  // 10000, 100000, 10000
  EXPECT_EQ(ReadArgb(v, 4, 0), 0xFFFFFFFFu);
  EXPECT_EQ(ReadArgb(v, 5, 0), 0u);  // outside
}

}  // namespace
