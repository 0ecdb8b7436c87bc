// Video devices and the screen render target over the display layer's
// in-memory back end: pixel formats and colour packing, modes, the target's
// window, events, cursors, destruction, the restore handshake and frames.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "../display/cursor_files.h"
#include "display/pixel_formats.h"
#include "display/render_target.h"
#include "display/video_device.h"
#include "display_hold.h"
#include "dreldisplay/fake.h"
#include "drelevents/event.h"
#include "fake_events.h"
#include "fake_res.h"
#include "objects.h"

namespace {

using namespace drelgraphics;
using namespace drelgraphics::display;
using dreldisplay::Display;
using dreldisplay::FakeBackend;
using drel::InterfacePtr;

InterfacePtr<IGraphicsSystem> Graphics() {
  return drel::CreateInstance<IGraphicsSystem>("drelgraphics.GraphicsSystem");
}

// ---- pixel formats and colours (no display needed) ----

TEST(DisplayFormats, RoundTripThroughTheDescriptor) {
  for (int f = 0; f < int(PXL_NUMFORMATS); ++f) {
    dreldisplay::FormatDesc d;
    PixelFormatToDDPixelFormat(&d, PixelFormat(f));
    const bool lost = f == PXL_PAL8 || f == PXL_APAL8 || f == PXL_A8PAL8 || f == PXL_UNKNOWN;
    EXPECT_EQ(PixelFormatFromDDPixelFormat(&d), lost ? PXL_UNKNOWN : PixelFormat(f)) << f;
  }
  dreldisplay::FormatDesc unknown;
  PixelFormatToDDPixelFormat(&unknown, PXL_UNKNOWN);
  EXPECT_EQ(unknown, dreldisplay::FormatDesc{});
}

TEST(DisplayFormats, DescriptorsDecideByCountThenFlagsThenMasks) {
  using dreldisplay::FormatDesc;
  const uint32_t rgb = dreldisplay::kPfRgb, ap = dreldisplay::kPfAlphaPixels;
  const struct {
    FormatDesc d;
    PixelFormat want;
  } cases[] = {
      {{rgb | 0x80000, 16, 0xF800, 0x07E0, 0x001F, 0}, PXL_UNKNOWN},  // a further flag bit
      {{rgb, 16, 0xF800, 0x07E0, 0x001F, 0x1234}, PXL_R5G6B5},        // alpha mask not looked at
      {{rgb, 16, 0x7C00, 0x03E0, 0x001F, 0}, PXL_X1R5G5B5},
      {{rgb | ap, 16, 0x7C00, 0x03E0, 0x001F, 0x8000}, PXL_A1R5G5B5},
      {{rgb | ap, 16, 0x7C00, 0x03E0, 0x001F, 0}, PXL_UNKNOWN},
      {{rgb, 16, 0x001F, 0x07E0, 0xF800, 0}, PXL_UNKNOWN},  // blue and red swapped
      {{rgb, 24, 0, 0, 0, 0}, PXL_R8G8B8},                   // masks not looked at
      {{rgb, 32, 0xFF, 0xFF00, 0xFF0000, 0}, PXL_UNKNOWN},
      {{dreldisplay::kPfLuminance | ap, 16, 0xFF, 0, 0, 0xFF00}, PXL_A8LUM8},
      {{dreldisplay::kPfAlpha, 8, 1, 2, 3, 4}, PXL_A8},
      {{rgb, 8, 0, 0, 0, 0}, PXL_UNKNOWN},
  };
  for (const auto& c : cases) EXPECT_EQ(PixelFormatFromDDPixelFormat(&c.d), c.want);
  EXPECT_EQ(PixelFormatFromDDPixelFormat(nullptr), PXL_UNKNOWN);
}

TEST(DisplayFormats, PackColor) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    PixelFormat f;
    Color c;
    uint32_t want;
  } cases[] = {
      {PXL_R5G6B5, {1, 1, 1, 1}, 0xFFFF},
      {PXL_A1R5G5B5, {1, 0, 0, 0.5f}, 0x7C00},  // 0.5 x 255 truncates to 127
      {PXL_A1R5G5B5, {1, 0, 0, 1}, 0xFC00},
      {PXL_APAL8, {1, 1, 1, 1}, 0},
      {PXL_PAL8, {1, 1, 1, 1}, 0},
      {PXL_UNKNOWN, {1, 1, 1, 1}, 0},
      {PXL_X1R5G5B5, {0, 1, 0, 0}, 0x03E0},
      {PXL_R5G6B5, {0, 0.5f, 0, 0}, 0x03E0},     // 127 >> 2 = 31
      {PXL_X8R8G8B8, {0.2f, 0.4f, 0.6f, 0.8f}, 0x336699},
      {PXL_R8G8B8, {1, 0, 0, 1}, 0xFF0000},
      {PXL_A8R8G8B8, {0.2f, 0.4f, 0.6f, 0.8f}, 0xCC336699},
      {PXL_A8, {0, 0, 0, 0.8f}, 0xCC},
      {PXL_LUM8, {1, 0, 0, 0}, 54},              // 0.2125 x 255
      {PXL_LUM8, {0, 1, 0, 0}, 182},
      {PXL_A8LUM8, {0, 0, 1, 1}, 0xFF12},        // 0.0721 x 255 = 18
      {PXL_X8R8G8B8, {2, -1, nan, 0}, 0xFE0100}, // out of range wraps, NaN gives 0
  };
  for (const auto& c : cases) EXPECT_EQ(PackColor(c.f, &c.c), c.want) << c.f;
  EXPECT_EQ(PackColor(PXL_X8R8G8B8, nullptr), 0u);
}

TEST(Projection, DefaultPerspective) {
  const drelscene::Matrix m = DefaultProjection(640, 480);
  EXPECT_NEAR(m._11 / m._22, 640.0 / 480.0, 1e-6);
  EXPECT_NEAR(m._22, 1.0, 1e-5);
  EXPECT_FLOAT_EQ(m._33, 1000.0f / 995.0f);
  EXPECT_FLOAT_EQ(m._43, -5000.0f / 995.0f);
  EXPECT_EQ(m._34, 1.0f);
  EXPECT_EQ(m._44, 0.0f);
  EXPECT_EQ(m._12, 0.0f);
}

// ---- over the in-memory back end ----

class ScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gfxtest::Install();
    gfxtest::InstallEvents();
    gfxtest::FakeEvents()->sources.clear();
    gfxtest::FakeEvents()->events.clear();
    auto f = std::make_unique<FakeBackend>();
    fake = f.get();
    ASSERT_TRUE(Display::Get().Start(std::move(f)));
    device = Graphics()->primaryVideoDev();
    ASSERT_TRUE(device);
  }
  void TearDown() override {
    target = nullptr;
    device = nullptr;
    Display::Get().Stop();
  }

  CDirectDrawRenderTarget* Open(uint32_t w = 64, uint32_t h = 48, PixelFormat f = PXL_X8R8G8B8,
                                TargetType type = TARGET_WINDOWED) {
    VideoMode mode{w, h, f};
    target = device->CreateRenderTarget(&mode, 0, type);
    if (!target) return nullptr;
    auto* t = static_cast<CDirectDrawRenderTarget*>(target.get());
    t->restoreWait = std::chrono::milliseconds(2000);
    t->restoreRetry = std::chrono::milliseconds(1);
    handle = fake->lastWindow();
    return t;
  }
  drelevents::IEventSource* Source() { return drel::Query<drelevents::IEventSource>(target).get(); }
  std::vector<drelevents::Event> Poll() {
    auto& em = *gfxtest::FakeEvents();
    em.events.clear();
    Display::Get().Sync();
    em.Poll();
    return em.events;
  }
  dreldisplay::FakeBackend::FakeWindow Window() {
    Display::Get().Sync();
    dreldisplay::FakeBackend::FakeWindow w;
    fake->GetWindow(handle, w);
    return w;
  }
  InterfacePtr<IImage> Solid(int32_t w, int32_t h, PixelFormat f, uint32_t argb) {
    auto img = Graphics()->CreateImage(w, h, f);
    Color c = UnpackColor(argb);
    img->Fill(&c, nullptr);
    return img;
  }

  // Cases run both with frames drawn into the back buffer and with frames
  // drawn straight into a lent window surface.
  void ShowsClearedFrames();
  void ClearsWhatAFailedCompositionWrote();
  void LetsScriptCodeWaitForTheDisplayThread();
  void ShowsNoBegunFrame();
  void ShowsOnlyWholeFramesOfAnUncappedLoop();

  FakeBackend* fake = nullptr;
  InterfacePtr<IVideoDevice> device;
  InterfacePtr<IRenderTarget> target;
  uint32_t handle = 0;
};

// The same, with windows that lend their surfaces to the target: one that
// is seen gets its frames copied in whole, one that nobody sees has them
// composed in straight.
class LentScreenTest : public ScreenTest, public testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ScreenTest::SetUp();
    fake->LendSurfaces(true);
    fake->SeeWindows(GetParam());
  }
};
INSTANTIATE_TEST_SUITE_P(Windows, LentScreenTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "Seen" : "Unseen"; });

TEST_F(ScreenTest, DeviceDescriptionModesAndCurrentMode) {
  const char* d1 = device->description();
  const char* d2 = device->description();
  ASSERT_NE(d1, nullptr);
  EXPECT_STREQ(d1, "Fake display adapter");
  EXPECT_EQ(d1, d2);  // one copy kept by the device
  auto modes = device->modes();
  ASSERT_TRUE(modes);
  ASSERT_EQ(modes->Size(), 9u);  // three sizes, each also in 5-6-5 and 5-5-5
  EXPECT_EQ(modes->GetItem(0)->format, PXL_X8R8G8B8);
  EXPECT_EQ(modes->GetItem(1)->format, PXL_R5G6B5);
  EXPECT_EQ(modes->GetItem(2)->format, PXL_X1R5G5B5);
  EXPECT_EQ(modes->GetItem(8)->width, 640u);
  const VideoMode* c1 = device->currentMode();
  const VideoMode* c2 = Graphics()->primaryVideoDev()->currentMode();
  ASSERT_NE(c1, nullptr);
  EXPECT_EQ(c1, c2);
  EXPECT_EQ(c1->width, 1024u);
  EXPECT_EQ(c1->format, PXL_X8R8G8B8);
  auto list = Graphics()->videoDevices();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->Size(), 1u);
  EXPECT_TRUE(Graphics()->Check3DAPIVersion(0));
}

TEST_F(ScreenTest, CreationShowsTheTitledWindowAndRegistersTheSource) {
  auto* t = Open();
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(target->title(), "DREL DirectDraw Render Target");
  EXPECT_EQ(target->width(), 64u);
  EXPECT_EQ(target->format(), PXL_X8R8G8B8);
  EXPECT_EQ(target->mode(), TARGET_WINDOWED);
  const Rect* v = target->viewport();
  EXPECT_EQ(v->width, 64);
  auto w = Window();
  EXPECT_EQ(w.title, "DREL DirectDraw Render Target");
  EXPECT_TRUE(w.spec.show);
  EXPECT_EQ(w.spec.x, (1024 - 64) / 2);  // centred
  ASSERT_EQ(gfxtest::FakeEvents()->sources.size(), 3u);  // the target, its mouse and its keyboard
  EXPECT_EQ(gfxtest::FakeEvents()->sources[0], Source());
  EXPECT_EQ(Source()->eventClass(), uint32_t(drelevents::CLASS_RENDER_TARGET));
  EXPECT_STREQ(Source()->description(), "Render Target");
  EXPECT_TRUE(t->surfacesReady());
  EXPECT_EQ(fake->Count("cursor hide"), 1);  // the cursor starts hidden over the window
}

TEST_F(ScreenTest, WindowRequestsBecomeEventsOncePerPoll) {
  ASSERT_NE(Open(), nullptr);
  using namespace dreldisplay;
  // Not handled (a loading screen): nothing is queued, and the requests
  // are dropped, not kept for when the events are on.
  fake->Inject(handle, kMsgClose);
  fake->Inject(handle, kMsgActivate, kActivateActive);
  fake->Inject(handle, kMsgSysCommand, kSysCommandMaximize);
  EXPECT_TRUE(Poll().empty());
  fake->Inject(handle, kMsgClose);
  ASSERT_TRUE(Display::Get().Sync());
  Source()->handled(true);
  EXPECT_TRUE(Poll().empty());
  fake->Inject(handle, kMsgClose);
  ASSERT_TRUE(Display::Get().Sync());
  Source()->handled(false);  // switching the events off drops the requests
  Source()->handled(true);
  EXPECT_TRUE(Poll().empty());
  fake->Inject(handle, kMsgClose);
  fake->Inject(handle, kMsgClose);
  auto ev = Poll();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].eventClass, uint32_t(drelevents::CLASS_RENDER_TARGET));
  EXPECT_EQ(ev[0].eventType, uint32_t(drelevents::IEVENT_RT_CLOSE));
  EXPECT_EQ(ev[0].deviceID, drel::IdentityToken(target.get()));
  EXPECT_TRUE(Poll().empty());

  // Alt+F4 closes, Alt+Enter and maximising toggle the mode; activation
  // reports whether the window is active; in the order close, activation,
  // toggle.
  fake->Inject(handle, kMsgSysKeyDown, kVkReturn, kKeyAltDown);
  fake->Inject(handle, kMsgSysCommand, kSysCommandMaximize | 2);
  fake->Inject(handle, kMsgActivate, kActivateActive);
  fake->Inject(handle, kMsgSysKeyDown, kVkF1 + 3, kKeyAltDown);
  ev = Poll();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].eventType, uint32_t(drelevents::IEVENT_RT_CLOSE));
  EXPECT_EQ(ev[1].eventType, uint32_t(drelevents::IEVENT_RT_ACTIVATED));
  EXPECT_EQ(ev[1].value, 1.0f);
  EXPECT_EQ(ev[2].eventType, uint32_t(drelevents::IEVENT_RT_MODE_TOGGLE));
  fake->Inject(handle, kMsgActivate, kActivateInactive);
  ev = Poll();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].value, 0.0f);
}

TEST_F(ScreenTest, ModeChangesOnlyWhenTheStateChanges) {
  auto* t = Open(640, 480);
  ASSERT_NE(t, nullptr);
  const uint64_t before = Display::Get().requestCount();
  target->mode(TARGET_WINDOWED);  // already windowed: nothing is sent
  EXPECT_EQ(Display::Get().requestCount(), before);
  target->mode(TARGET_FULL_SCREEN);
  EXPECT_EQ(target->mode(), TARGET_FULL_SCREEN);
  EXPECT_TRUE(t->surfacesReady());
  EXPECT_TRUE(Window().spec.fullScreen);
  const uint64_t full = Display::Get().requestCount();
  target->mode(TARGET_DEFAULT);  // counts as full screen already
  EXPECT_EQ(Display::Get().requestCount(), full);
  EXPECT_EQ(target->mode(), TARGET_FULL_SCREEN);
  target->mode(TARGET_WINDOWED);
  EXPECT_FALSE(Window().spec.fullScreen);
  EXPECT_EQ(Window().spec.x, (1024 - 640) / 2);  // back where it was
}

TEST_F(ScreenTest, TitleAndStoredState) {
  ASSERT_NE(Open(), nullptr);
  target->title("Game");
  EXPECT_EQ(Window().title, "Game");
  target->title(nullptr);
  EXPECT_STREQ(target->title(), "");
  EXPECT_EQ(Window().title, "");
  target->viewport(nullptr);
  EXPECT_EQ(target->viewport()->height, 48);
  drelscene::Matrix m{};
  m._12 = 3;
  target->xformWorld(&m);
  EXPECT_EQ(target->xformWorld()->_12, 3.0f);
  target->xformWorld(nullptr);
  EXPECT_EQ(target->xformWorld()->_12, 0.0f);
  EXPECT_EQ(target->xformWorld()->_11, 1.0f);
  target->clearColor(nullptr);
  EXPECT_EQ(target->clearColor()->a, 0.0f);
  EXPECT_FALSE(target->backbuffer());
}

TEST_F(ScreenTest, CursorsAreBuiltLoadedAndShown) {
  auto* t = Open();
  ASSERT_NE(t, nullptr);
  fake->ClearLog();
  // Alpha 128 pixels are transparent in the cursor, alpha 255 pixels stay.
  auto img = Graphics()->CreateImage(40, 40, PXL_A8R8G8B8);
  Color half{1, 0, 0, 128.0f / 255.0f}, full{0, 1, 0, 1};
  img->Fill(&half, nullptr);
  Rect corner{0, 0, 4, 4};
  img->Fill(&full, &corner);
  target->cursorVisible(true);
  target->SetCursor(2, 3, img.get());
  ASSERT_NE(t->customCursor(), 0u);
  FakeBackend::FakeCursor c;
  ASSERT_TRUE(fake->GetCursor(fake->Count("cursor create"), c));
  EXPECT_EQ(c.width, 32);  // cut at 32 x 32
  EXPECT_EQ(c.hotX, 2);
  EXPECT_EQ(c.hotY, 3);
  EXPECT_EQ(c.argb[0], 0xFF00FF00u);
  EXPECT_EQ(c.argb[5], 0u);
  target->SetCursor(0, 0, nullptr);  // the arrow again
  EXPECT_EQ(t->customCursor(), 0u);
  target->cursorVisible(false);
  const std::vector<std::string> want{"cursor arrow", "cursor create 1 32x32 hot 2,3", "cursor show 1",
                                      "cursor free 1", "cursor arrow", "cursor hide"};
  EXPECT_EQ(fake->log(), want);

  // Files: loading twice under one id frees the first; selecting one lends it.
  const char* path = "display_test_cursor.cur";
  {
    auto bytes = cursorfiles::File(2, {cursorfiles::Pattern(16, 16, 8)});
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
  }
  EXPECT_FALSE(target->LoadCursorFile("no/such/file.cur", 5));
  EXPECT_FALSE(target->LoadCursorFile(".", 5));  // not a regular file
  ASSERT_TRUE(target->LoadCursorFile(path, 5));
  const auto first = t->tableCursor(5);
  target->SetCursorByID(5);
  EXPECT_EQ(t->customCursor(), first);
  target->SetCursorByID(77);  // unknown: nothing changes
  EXPECT_EQ(t->customCursor(), first);
  fake->ClearLog();
  ASSERT_TRUE(target->LoadCursorFile(path, 5));
  EXPECT_EQ(fake->Count("cursor free"), 1);
  EXPECT_NE(t->tableCursor(5), first);
  EXPECT_EQ(t->customCursor(), t->tableCursor(5));  // the current one is replaced by the new one
  // A driver without cursors: the load fails and the table keeps what it held.
  const auto held = t->tableCursor(5);
  fake->NoCursors(true);
  EXPECT_FALSE(target->LoadCursorFile(path, 5));
  EXPECT_FALSE(target->LoadCursorFile(path, 6));
  EXPECT_EQ(t->tableCursor(5), held);
  EXPECT_EQ(t->tableCursor(6), 0u);
  EXPECT_EQ(t->customCursor(), held);
  std::remove(path);
}

TEST_F(ScreenTest, DestroyingTheTargetCompletesItsRequest) {
  auto* t = Open();
  ASSERT_NE(t, nullptr);
  target->SetCursor(0, 0, Solid(8, 8, PXL_A8R8G8B8, 0xFFFFFFFFu).get());
  EXPECT_EQ(fake->liveWindows(), 1);
  target = nullptr;  // the last reference
  // On return the window is gone, its surfaces were released, the cursor
  // freed and the source unregistered.
  EXPECT_EQ(fake->liveWindows(), 0);
  EXPECT_EQ(fake->Count("destroy"), 1);
  EXPECT_EQ(fake->Count("cursor free"), 1);
  EXPECT_TRUE(gfxtest::FakeEvents()->sources.empty());
}

TEST_F(ScreenTest, FullScreenAtAnUnlistedModeFailsWithAMessage) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(Open(641, 480, PXL_X8R8G8B8, TARGET_FULL_SCREEN), nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ERROR: Unable to create render target (641, 480, 11)!"), std::string::npos) << err;
  EXPECT_EQ(fake->liveWindows(), 0);
  EXPECT_NE(Open(640, 480, PXL_R5G6B5, TARGET_FULL_SCREEN), nullptr);  // 16-bit offered at every size
  EXPECT_TRUE(Window().spec.fullScreen);
  EXPECT_EQ(Open(64, 48, PXL_APAL8), nullptr);  // nothing to compose into
}

TEST_F(ScreenTest, TargetsLargerThanEveryModeFailWithAMessage) {
  // The largest listed mode is 1024x768; sizes are shown unsigned.
  const struct {
    uint32_t w, h;
    const char* message;
  } cases[] = {
      {1025, 48, "ERROR: Unable to create render target (1025, 48, 11)!"},
      {64, 769, "ERROR: Unable to create render target (64, 769, 11)!"},
      {0xFFFFFFFFu, 1, "ERROR: Unable to create render target (4294967295, 1, 11)!"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(Open(c.w, c.h), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
  EXPECT_EQ(fake->Count("create"), 0);  // refused before any window
  EXPECT_NE(Open(1024, 768), nullptr);
}

TEST_F(ScreenTest, FramesArePresentedInTheWindow) {
  ASSERT_NE(Open(), nullptr);
  Color blue{0, 0, 1, 1};
  target->clearColor(&blue);
  ASSERT_TRUE(target->RenderBegin(CLEAR_BACK));
  auto img = Solid(10, 6, PXL_X8R8G8B8, 0xFF102030u);
  Rect dst{5, 7, 10, 6};
  target->RenderImage(img.get(), 1.0f, &dst, nullptr);
  ASSERT_TRUE(target->RenderEnd());
  auto w = Window();
  ASSERT_EQ(w.shown.size(), 64u * 48u);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) {
      const bool in = x >= 5 && x < 15 && y >= 7 && y < 13;
      ASSERT_EQ(w.shown[size_t(y) * 64 + x], in ? 0xFF102030u : 0xFF0000FFu) << x << "," << y;
    }
}

// A clear fills again only what was drawn since the last clear in the same
// colour: frame after frame, cleared or not, the window shows exactly the
// clear colour and the images of the frames since the last clear.
void ScreenTest::ShowsClearedFrames() {
  constexpr int32_t kW = 96, kH = 64;
  ASSERT_NE(Open(kW, kH), nullptr);
  struct Draw {
    PixelFormat format;  // X8R8G8B8: copied straight; A8R8G8B8 (opaque): drawn in software
    uint32_t argb;
    Rect dst;
  };
  struct Frame {
    bool clear;
    uint32_t clearArgb;
    std::vector<Draw> draws;
  };
  std::vector<Draw> many;  // more parts than a clear keeps apart
  for (int i = 0; i < 80; ++i)
    many.push_back(Draw{PXL_X8R8G8B8, 0xFF000000u | uint32_t(i * 3), {(i % 20) * 4, (i / 20) * 9, 3, 5}});
  const Frame frames[] = {
      {true, 0xFF0000FFu, {{PXL_X8R8G8B8, 0xFF102030u, {5, 7, 10, 6}}, {PXL_A8R8G8B8, 0xFF405060u, {40, 30, 20, 20}}}},
      {true, 0xFF0000FFu, {{PXL_X8R8G8B8, 0xFF112233u, {60, 2, 30, 8}}}},
      {true, 0xFF0000FFu, {}},
      {false, 0, {{PXL_A8R8G8B8, 0xFF776655u, {-4, 50, 20, 30}}}},
      {true, 0xFF0000FFu, {{PXL_X8R8G8B8, 0xFF102030u, {1, 1, 2, 2}}}},
      {true, 0xFF00FF00u, {{PXL_A8R8G8B8, 0xFF405060u, {80, 40, 30, 30}}}},
      {true, 0xFF00FF00u, many},
      {true, 0xFF00FF00u, {{PXL_X8R8G8B8, 0xFF010203u, {30, 20, 4, 4}}}},
      {true, 0xFF00FF00u, {{PXL_A8R8G8B8, 0xFF0A0B0Cu, {0, 0, kW, kH}}}},  // drawn whole in software
      {true, 0xFF00FF00u, {{PXL_X8R8G8B8, 0xFF0D0E0Fu, {10, 10, 5, 5}}}},
      {true, 0xFF00FF00u, {}},
  };
  std::vector<uint32_t> expected(size_t(kW) * kH, 0);
  int n = 0;
  for (const Frame& f : frames) {
    SCOPED_TRACE(testing::Message() << "frame " << n++);
    const Color c = UnpackColor(f.clearArgb);
    target->clearColor(&c);
    ASSERT_TRUE(target->RenderBegin(f.clear ? CLEAR_BACK : 0));
    if (f.clear) std::fill(expected.begin(), expected.end(), f.clearArgb);
    std::vector<InterfacePtr<IImage>> held;
    for (const Draw& d : f.draws) {
      held.push_back(Solid(d.dst.width, d.dst.height, d.format, d.argb));
      target->RenderImage(held.back().get(), 1.0f, &d.dst, nullptr);
      for (int32_t y = std::max(d.dst.y, 0); y < std::min(d.dst.y + d.dst.height, kH); ++y)
        for (int32_t x = std::max(d.dst.x, 0); x < std::min(d.dst.x + d.dst.width, kW); ++x)
          expected[size_t(y) * kW + x] = d.argb;
    }
    ASSERT_TRUE(target->RenderEnd());
    auto w = Window();
    ASSERT_EQ(w.shown.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
      ASSERT_EQ(w.shown[i], expected[i]) << "at " << i % kW << "," << i / kW;
  }
}

TEST_F(ScreenTest, ClearedFramesShowOnlyWhatWasDrawnSinceTheClear) {
  ShowsClearedFrames();
  EXPECT_FALSE(static_cast<CDirectDrawRenderTarget*>(target.get())->windowSurfaceLent());
}
TEST_P(LentScreenTest, ClearedFramesShowOnlyWhatWasDrawnSinceTheClear) {
  ShowsClearedFrames();
  EXPECT_TRUE(static_cast<CDirectDrawRenderTarget*>(target.get())->windowSurfaceLent());
}

// A palettised image without a palette whose setter fails (a script's that
// raises) while composition lends it the target's palette: RenderEnd fails,
// and the frame is over all the same, so the next RenderBegin clears.
class RefusesPalette : public CImage {
 public:
  void palette(IPalette*) override { throw std::runtime_error("no palette"); }
  InterfacePtr<IPalette> palette() override { return {}; }
};

TEST_F(ScreenTest, AFrameEndsWhenAnImageFailsDuringComposition) {
  ASSERT_NE(Open(), nullptr);
  auto bad = drel::DrelObject<RefusesPalette>::Create();
  ASSERT_TRUE(bad->Init(8, 8, PXL_PAL8));
  Color blue{0, 0, 1, 1};
  target->clearColor(&blue);
  ASSERT_TRUE(target->RenderBegin(CLEAR_BACK));
  target->RenderImage(Solid(64, 48, PXL_X8R8G8B8, 0xFF102030u).get(), 1.0f, nullptr, nullptr);
  ASSERT_TRUE(target->RenderEnd());
  ASSERT_TRUE(target->RenderBegin(0));
  Rect at{0, 0, 8, 8};
  target->RenderImage(bad.get(), 0.5f, &at, nullptr);
  EXPECT_THROW(target->RenderEnd(), std::runtime_error);
  EXPECT_FALSE(target->RenderEnd());  // no frame is begun
  ASSERT_TRUE(target->RenderBegin(CLEAR_BACK));
  ASSERT_TRUE(target->RenderEnd());
  auto w = Window();
  ASSERT_EQ(w.shown.size(), 64u * 48u);
  EXPECT_EQ(w.shown[0], 0xFF0000FFu);
  EXPECT_EQ(w.shown[64 * 48 - 1], 0xFF0000FFu);
}

// What a failed composition wrote before it failed is cleared by the next
// clear, like everything else drawn since the last one.
void ScreenTest::ClearsWhatAFailedCompositionWrote() {
  ASSERT_NE(Open(), nullptr);
  auto bad = drel::DrelObject<RefusesPalette>::Create();
  ASSERT_TRUE(bad->Init(8, 8, PXL_PAL8));
  Color blue{0, 0, 1, 1};
  target->clearColor(&blue);
  ASSERT_TRUE(target->RenderBegin(CLEAR_BACK));
  ASSERT_TRUE(target->RenderEnd());
  ASSERT_TRUE(target->RenderBegin(0));
  auto img = Solid(10, 6, PXL_X8R8G8B8, 0xFF102030u);
  Rect at{40, 30, 10, 6}, badAt{0, 0, 8, 8};
  target->RenderImage(img.get(), 1.0f, &at, nullptr);
  target->RenderImage(bad.get(), 0.5f, &badAt, nullptr);
  EXPECT_THROW(target->RenderEnd(), std::runtime_error);
  ASSERT_TRUE(target->RenderBegin(CLEAR_BACK));
  ASSERT_TRUE(target->RenderEnd());
  // The window repainted whole from the back buffer.
  Display::Get().Sync();
  fake->Inject(handle, dreldisplay::kMsgPaint, 0, 0, dreldisplay::Rect{0, 0, 64, 48});
  auto w = Window();
  ASSERT_EQ(w.shown.size(), 64u * 48u);
  for (size_t i = 0; i < w.shown.size(); ++i) ASSERT_EQ(w.shown[i], 0xFF0000FFu) << "at " << i % 64 << "," << i / 64;
}

TEST_F(ScreenTest, AClearAfterAFailedCompositionClearsWhatItWrote) { ClearsWhatAFailedCompositionWrote(); }
TEST_P(LentScreenTest, AClearAfterAFailedCompositionClearsWhatItWrote) { ClearsWhatAFailedCompositionWrote(); }

// An image whose own code, run while composition draws it (here the
// palette setter, as a script's image may), waits for the display thread
// while a present is queued there: the display thread does not wait for the
// back buffer's lock meanwhile, and the frames are shown afterwards.
class WaitsForTheDisplay : public CImage {
 public:
  std::promise<void> unblock;  // lets the display thread go on to its present
  bool waited = false, reached = false;
  void palette(IPalette*) override {
    if (waited) return;
    waited = true;
    unblock.set_value();
    auto ran = std::make_shared<std::promise<void>>();
    std::future<void> done = ran->get_future();
    Display::Get().Post([ran] { ran->set_value(); });
    // A guard against a hang only; the display thread answers at once.
    reached = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  }
  InterfacePtr<IPalette> palette() override { return {}; }
};

void ScreenTest::LetsScriptCodeWaitForTheDisplayThread() {
  ASSERT_NE(Open(), nullptr);
  auto img = drel::DrelObject<WaitsForTheDisplay>::Create();
  ASSERT_TRUE(img->Init(8, 8, PXL_PAL8));
  Color blue{0, 0, 1, 1};
  target->clearColor(&blue);
  ASSERT_TRUE(target->RenderBegin(CLEAR_BACK));
  ASSERT_TRUE(target->RenderEnd());
  Display::Get().Sync();
  // The display thread is held until composition runs the image's code, so
  // the present the next frame posts is queued then.
  std::future<void> go = img->unblock.get_future();
  Display::Get().Post([&go] { go.wait(); });
  struct Release {  // the display thread goes on however the test ends
    WaitsForTheDisplay& img;
    ~Release() {
      if (img.waited) return;
      img.unblock.set_value();
      Display::Get().Sync();
    }
  } const release{*img};
  ASSERT_TRUE(target->RenderBegin(0));
  Rect left{0, 0, 32, 48};
  target->RenderImage(Solid(32, 48, PXL_X8R8G8B8, 0xFF102030u).get(), 1.0f, &left, nullptr);
  ASSERT_TRUE(target->RenderEnd());
  ASSERT_TRUE(target->RenderBegin(0));
  Rect at{40, 0, 8, 8};
  target->RenderImage(img.get(), 1.0f, &at, nullptr);
  target->RenderEnd();
  EXPECT_TRUE(img->waited);
  EXPECT_TRUE(img->reached);
  // Both frames reach the window.
  Display::Get().Sync();
  auto w = Window();
  ASSERT_EQ(w.shown.size(), 64u * 48u);
  EXPECT_EQ(w.shown[0], 0xFF102030u);
  EXPECT_EQ(w.shown[47 * 64 + 31], 0xFF102030u);
  EXPECT_EQ(w.shown[63], 0xFF0000FFu);
}

TEST_F(ScreenTest, ScriptCodeDuringCompositionMayWaitForTheDisplayThread) { LetsScriptCodeWaitForTheDisplayThread(); }
TEST_P(LentScreenTest, ScriptCodeDuringCompositionMayWaitForTheDisplayThread) {
  LetsScriptCodeWaitForTheDisplayThread();
}

// A frame's present that waits while the next frame is begun (cleared and
// queued) shows the frame that ended, and so does a repaint meanwhile;
// the begun frame reaches the window at its own RenderEnd.
void ScreenTest::ShowsNoBegunFrame() {
  ASSERT_NE(Open(), nullptr);
  const auto red = Solid(20, 10, PXL_X8R8G8B8, 0xFFFF0000u), blue = Solid(16, 16, PXL_A8R8G8B8, 0xFF0000FFu);
  const Rect redAt{4, 4, 20, 10}, blueAt{30, 20, 16, 16};
  Color grey{0.5f, 0.5f, 0.5f, 1}, green{0, 1, 0, 1};
  target->clearColor(&grey);
  ASSERT_TRUE(target->RenderBegin(CLEAR_BACK));
  ASSERT_TRUE(target->RenderEnd());
  Display::Get().Sync();
  auto expect = [&](const Rect& at, uint32_t argb, uint32_t background) {
    const auto w = Window();
    ASSERT_EQ(w.shown.size(), 64u * 48u);
    for (int32_t y = 0; y < 48; ++y)
      for (int32_t x = 0; x < 64; ++x) {
        const bool in = x >= at.x && x < at.x + at.width && y >= at.y && y < at.y + at.height;
        ASSERT_EQ(w.shown[size_t(y) * 64 + size_t(x)], in ? argb : background) << x << "," << y;
      }
  };
  // The display thread is held until the next frame is begun, so the
  // present of the red frame runs after the clear of the next one.
  gfxtest::DisplayHold hold;
  ASSERT_TRUE(target->RenderBegin(CLEAR_BACK));
  target->RenderImage(red.get(), 1.0f, &redAt, nullptr);
  ASSERT_TRUE(target->RenderEnd());
  target->clearColor(&green);
  ASSERT_TRUE(target->RenderBegin(CLEAR_BACK));
  target->RenderImage(blue.get(), 1.0f, &blueAt, nullptr);
  hold.Release();
  Display::Get().Sync();
  expect(redAt, 0xFFFF0000u, 0xFF7F7F7Fu);
  fake->Inject(handle, dreldisplay::kMsgPaint, 0, 0, dreldisplay::Rect{0, 0, 64, 48});
  Display::Get().Sync();
  expect(redAt, 0xFFFF0000u, 0xFF7F7F7Fu);
  ASSERT_TRUE(target->RenderEnd());
  Display::Get().Sync();
  expect(blueAt, 0xFF0000FFu, 0xFF00FF00u);
}

TEST_F(ScreenTest, ABegunFrameIsNotShown) { ShowsNoBegunFrame(); }
TEST_P(LentScreenTest, ABegunFrameIsNotShown) { ShowsNoBegunFrame(); }

// Frames as fast as the script can make them, each cleared, with a marker
// in its own colour drawn first in one corner and last in the opposite
// one, translucent sprites between: every time the display thread shows
// the window, both markers hold the same frame's colour (no cleared and no
// half-built frame), never an older frame's than the time before; the last
// frame is the one left shown.
void ScreenTest::ShowsOnlyWholeFramesOfAnUncappedLoop() {
  constexpr int32_t kW = 96, kH = 64, kMarker = 8;
  constexpr int kFrames = 3000;
  ASSERT_NE(Open(kW, kH), nullptr);
  const size_t firstAt = 0, lastAt = size_t(kH - 1) * kW + (kW - 1);
  struct Seen {
    std::mutex mu;
    int shows = 0;
    uint32_t newest = 0;
    std::string fault;
  } seen;
  fake->ObserveShows([&seen, h = handle, firstAt, lastAt](uint32_t window, const FakeBackend::FakeWindow& w) {
    if (window != h || w.shown.size() <= lastAt) return;
    const uint32_t first = w.shown[firstAt], last = w.shown[lastAt];
    std::lock_guard<std::mutex> l(seen.mu);
    ++seen.shows;
    char text[96];
    if (first != last) std::snprintf(text, sizeof text, "a half-built frame: markers %08X and %08X", first, last);
    else if (first == 0xFF000000u) std::snprintf(text, sizeof text, "a cleared frame");
    else if (first < seen.newest) std::snprintf(text, sizeof text, "frame %08X after %08X", first, seen.newest);
    else text[0] = 0;
    if (text[0] && seen.fault.empty()) seen.fault = text;
    seen.newest = std::max(seen.newest, first);
  });
  struct Unobserve {
    FakeBackend* fake;
    ~Unobserve() { fake->ObserveShows(nullptr); }
  } const unobserve{fake};
  std::vector<InterfacePtr<IImage>> sprites;
  for (int i = 0; i < 6; ++i) sprites.push_back(Solid(24, 24, PXL_A8R8G8B8, 0x80000000u | uint32_t(i * 0x203040)));
  const Rect firstMarker{0, 0, kMarker, kMarker}, lastMarker{kW - kMarker, kH - kMarker, kMarker, kMarker};
  for (int frame = 0; frame < kFrames; ++frame) {
    const auto marker = Solid(kMarker, kMarker, PXL_X8R8G8B8, 0xFF000000u | uint32_t(frame + 1));
    ASSERT_TRUE(target->RenderBegin(CLEAR_BACK));
    target->RenderImage(marker.get(), 1.0f, &firstMarker, nullptr);
    for (size_t i = 0; i < sprites.size(); ++i) {
      const Rect at{int32_t(10 + (frame + 13 * int(i)) % 60), int32_t(8 + (frame * 3 + 7 * int(i)) % 30), 24, 24};
      target->RenderImage(sprites[i].get(), 0.5f, &at, nullptr);
    }
    target->RenderImage(marker.get(), 1.0f, &lastMarker, nullptr);
    ASSERT_TRUE(target->RenderEnd());
  }
  Display::Get().Sync();
  std::lock_guard<std::mutex> l(seen.mu);
  EXPECT_EQ(seen.fault, "");
  EXPECT_GT(seen.shows, 0);
  EXPECT_EQ(seen.newest, 0xFF000000u | uint32_t(kFrames));
}

TEST_F(ScreenTest, OnlyWholeFramesOfAnUncappedLoopAreShown) { ShowsOnlyWholeFramesOfAnUncappedLoop(); }
TEST_P(LentScreenTest, OnlyWholeFramesOfAnUncappedLoopAreShown) { ShowsOnlyWholeFramesOfAnUncappedLoop(); }

// Frames drawn into the window surface are only shown, as are repaints.
TEST_P(LentScreenTest, FramesAreDrawnStraightIntoTheWindowSurface) {
  auto* t = Open();
  ASSERT_NE(t, nullptr);
  Color blue{0, 0, 1, 1};
  target->clearColor(&blue);
  ASSERT_TRUE(target->RenderBegin(CLEAR_BACK));
  ASSERT_TRUE(target->RenderEnd());
  EXPECT_TRUE(t->windowSurfaceLent());
  Display::Get().Sync();  // the first frame's present is shown before the log restarts
  fake->ClearLog();
  ASSERT_TRUE(target->RenderBegin(CLEAR_BACK));
  Rect at{5, 7, 10, 6};
  target->RenderImage(Solid(10, 6, PXL_X8R8G8B8, 0xFF102030u).get(), 1.0f, &at, nullptr);
  ASSERT_TRUE(target->RenderEnd());
  auto w = Window();
  EXPECT_EQ(fake->Count("present"), 0);
  EXPECT_EQ(fake->Count("show 1"), 1);
  EXPECT_EQ(w.shown[7 * 64 + 5], 0xFF102030u);
  EXPECT_EQ(w.shown[0], 0xFF0000FFu);
  fake->ClearLog();
  fake->Inject(handle, dreldisplay::kMsgPaint, 0, 0, dreldisplay::Rect{1, 2, 3, 4});
  Display::Get().Sync();
  EXPECT_EQ(fake->log(), std::vector<std::string>{"show 1 1,2,3,4"});
}

// The display thread replaces the window surface (a resize or a mode change
// makes a new one): the target never draws into the old one again, restores
// the new one and draws the next frame on it whole; while the window is not
// the target's size, frames go through the back buffer, and once it is
// again they are drawn into the window again.
TEST_P(LentScreenTest, AReplacedWindowSurfaceIsRestoredAndDrawnWhole) {
  auto* t = Open();
  ASSERT_NE(t, nullptr);
  Color blue{0, 0, 1, 1};
  target->clearColor(&blue);
  const auto left = Solid(32, 48, PXL_X8R8G8B8, 0xFF102030u);
  const auto right = Solid(8, 8, PXL_A8R8G8B8, 0xFF405060u);
  const Rect leftAt{0, 0, 32, 48}, rightAt{40, 8, 8, 8};
  ASSERT_TRUE(target->RenderBegin(CLEAR_BACK));
  target->RenderImage(left.get(), 1.0f, &leftAt, nullptr);
  ASSERT_TRUE(target->RenderEnd());
  struct Step {
    int32_t width, height;
    bool sizeMessage;  // the back end reports the new size
    bool lentAfter;
  };
  const Step steps[] = {{64, 48, false, true}, {80, 60, true, false}, {64, 48, true, true}};
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << step.width << "x" << step.height);
    Display::Get().Send([&] {
      dreldisplay::WindowSpec spec;
      spec.width = step.width;
      spec.height = step.height;
      Display::Get().ApplySpec(t->window(), spec);
    });
    if (step.sizeMessage) fake->Inject(handle, dreldisplay::kMsgSize, 0, dreldisplay::PackPoint(step.width, step.height));
    Display::Get().Sync();
    EXPECT_FALSE(t->windowSurfaceLent());
    // A frame that does not clear: the restored surface is cleared first.
    ASSERT_TRUE(target->RenderBegin(0));
    target->RenderImage(right.get(), 1.0f, &rightAt, nullptr);
    ASSERT_TRUE(target->RenderEnd());
    EXPECT_EQ(t->windowSurfaceLent(), step.lentAfter);
    auto w = Window();
    ASSERT_EQ(w.shown.size(), size_t(step.width) * size_t(step.height));
    for (int32_t y = 0; y < step.height; ++y)
      for (int32_t x = 0; x < step.width; ++x) {
        const bool in = x >= 40 && x < 48 && y >= 8 && y < 16;
        ASSERT_EQ(w.shown[size_t(y) * size_t(step.width) + size_t(x)], in ? 0xFF405060u : 0xFF0000FFu)
            << x << "," << y;
      }
  }
}

// An expose shows again what the window surface holds, the last frame
// presented, also while a frame is begun; before the first frame since the
// surfaces were made the window is left as it is.
TEST_F(ScreenTest, ExposeRepaintsShowTheWindowSurfaceAsItIs) {
  auto* t = Open();
  ASSERT_NE(t, nullptr);
  using namespace dreldisplay;
  Display::Get().Sync();
  fake->ClearLog();
  fake->Inject(handle, kMsgPaint, 0, 0, dreldisplay::Rect{1, 2, 3, 4});
  Display::Get().Sync();
  EXPECT_EQ(fake->log(), std::vector<std::string>{});
  ASSERT_TRUE(target->RenderBegin(0));
  ASSERT_TRUE(target->RenderEnd());
  Display::Get().Sync();
  fake->ClearLog();
  ASSERT_TRUE(target->RenderBegin(CLEAR_BACK));
  fake->Inject(handle, kMsgPaint, 0, 0, dreldisplay::Rect{1, 2, 3, 4});
  Display::Get().Sync();
  EXPECT_EQ(fake->log(), std::vector<std::string>{"show 1 1,2,3,4"});
  target->RenderEnd();
}

TEST_F(ScreenTest, LostSurfaceIsRestoredThroughTheDisplayThread) {
  auto* t = Open();
  ASSERT_NE(t, nullptr);
  using namespace dreldisplay;
  // The window was resized under us: its surface is lost. Three restores
  // fail; the retry timer tries again while RenderBegin waits.
  fake->FailSurfaces(3);
  fake->Inject(handle, kMsgSize, 0, PackPoint(80, 60));
  Display::Get().Sync();
  fake->ClearLog();
  ASSERT_TRUE(target->RenderBegin(CLEAR_BACK));
  EXPECT_EQ(fake->Count("surface 1 failed"), 3);
  EXPECT_EQ(fake->Count("surface 1"), 4);
  EXPECT_EQ(fake->Count("fill 1"), 1);  // the restored surface was cleared
  target->RenderEnd();
  EXPECT_EQ(Window().shown.size(), 64u * 48u);

  // A restore that keeps failing: the wait gives up, the frame is skipped,
  // and the next RenderBegin asks again.
  t->restoreWait = std::chrono::milliseconds(50);
  fake->FailSurfaces(1 << 30);
  fake->Inject(handle, kMsgSize);
  Display::Get().Sync();
  EXPECT_FALSE(target->RenderBegin(CLEAR_BACK));
  target->RenderImage(Solid(4, 4, PXL_X8R8G8B8, 0xFFFFFFFFu).get(), 1.0f, nullptr, nullptr);
  EXPECT_TRUE(t->frame().queue().empty());
  EXPECT_FALSE(target->RenderEnd());
  fake->FailSurfaces(0);
  fake->ClearLog();
  EXPECT_TRUE(target->RenderBegin(CLEAR_BACK));
  EXPECT_EQ(fake->Count("surface 1"), 1);
  EXPECT_TRUE(target->RenderEnd());
}

TEST_F(ScreenTest, FramesAreSkippedWhileTheTargetHasNoSurfaces) {
  auto* t = Open(64, 48);
  ASSERT_NE(t, nullptr);
  target->mode(TARGET_FULL_SCREEN);  // 64 x 48 is not a listed mode: no surfaces
  EXPECT_FALSE(t->surfacesReady());
  EXPECT_FALSE(target->RenderBegin(CLEAR_BACK));
  target->RenderImage(Solid(4, 4, PXL_X8R8G8B8, 0xFFFFFFFFu).get(), 1.0f, nullptr, nullptr);
  EXPECT_FALSE(target->RenderEnd());
  target->mode(TARGET_WINDOWED);  // and back: surfaces again
  EXPECT_TRUE(t->surfacesReady());
  EXPECT_TRUE(target->RenderBegin(CLEAR_BACK));
  EXPECT_TRUE(target->RenderEnd());
}

TEST_F(ScreenTest, ProfilerEntriesInOrderOnce) {
  ASSERT_NE(Open(), nullptr);
  auto profiler = drel::CreateInstance<drel::ISystem>("drel.System")->profiler();
  const uint32_t before = profiler->entries()->Size();
  target->profilingEnabled(true);
  target->profilingEnabled(true);
  auto entries = profiler->entries();
  ASSERT_EQ(entries->Size(), before + 8);
  const char* want[] = {"8888 images", "565 images", "555 images",    "APAL8 images",
                        "Final blit",  "Empty buffer", "Profile graph", "Render time"};
  for (uint32_t i = 0; i < 8; ++i) EXPECT_STREQ(entries->GetItem(int32_t(before + i))->name(), want[i]);
  ASSERT_TRUE(target->RenderBegin(CLEAR_BACK));
  ASSERT_TRUE(target->RenderEnd());
  target->profilingEnabled(false);
  EXPECT_EQ(profiler->entries()->Size(), before);
}

TEST_F(ScreenTest, FifteenBitTargetsConvertMngLoads) {
  auto handler = drel::CreateInstance<drelres::IResourceFormatHandler>("drelgraphics.MngHandler");
  auto mng = drel::Query<IMngHandler>(handler);
  ASSERT_TRUE(mng);
  mng->ClearAllLoadConversions();
  ASSERT_NE(Open(64, 48, PXL_R5G6B5), nullptr);
  EXPECT_EQ(mng->GetLoadConversion(PXL_R5G6B5), PXL_R5G6B5);
  ASSERT_NE(Open(64, 48, PXL_X1R5G5B5), nullptr);
  EXPECT_EQ(mng->GetLoadConversion(PXL_R5G6B5), PXL_X1R5G5B5);
  mng->ClearAllLoadConversions();
}

TEST(ScreenWithoutDisplay, NoDeviceAndTheMessages) {
  // A video driver SDL does not have: no display can be had.
  setenv("SDL_VIDEODRIVER", "no-such-driver", 1);
  gfxtest::Install();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(Graphics()->primaryVideoDev());
  EXPECT_FALSE(Graphics()->Check3DAPIVersion(0));
  EXPECT_EQ(Graphics()->videoDevices()->Size(), 0u);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ERROR: Unable to create primary video device!\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Talvern: Error - DirectX 8.0 must be installed. Please re-run the setup program\n"
                     "or see the manual for more information.\n"),
            std::string::npos)
      << err;
}

}  // namespace
