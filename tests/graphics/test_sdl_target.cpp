// The screen render target over SDL: with the dummy driver (frames read
// back from the window surface, a resize that loses the surface, full screen
// at an unlisted mode) and in a real X server under Xvfb (screenshots of the
// window from the server: frames, begun frames, frames after a resize, an
// uncapped loop watched by another connection; cursors).
#include <gtest/gtest.h>

#include <SDL.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "../display/cursor_files.h"
#include "display_hold.h"
#include "display/render_target.h"
#include "display/video_device.h"
#include "fake_events.h"
#include "fake_res.h"
#include "objects.h"

// Last: Xlib defines names such as None and Status as macros.
#ifdef DREL_TEST_X11
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#endif

namespace {

using namespace drelgraphics;
using namespace drelgraphics::display;
using dreldisplay::Display;
using drel::InterfacePtr;

class SdlTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    gfxtest::Install();
    gfxtest::InstallEvents();
    graphics = drel::CreateInstance<IGraphicsSystem>("drelgraphics.GraphicsSystem");
    device = graphics->primaryVideoDev();
    ASSERT_TRUE(device) << "no display: " << SDL_GetError();
  }
  void TearDown() override {
    target = nullptr;
    device = nullptr;
    Display::Get().Stop();
  }
  CDirectDrawRenderTarget* Open(uint32_t w, uint32_t h, PixelFormat f, TargetType type = TARGET_WINDOWED) {
    VideoMode mode{w, h, f};
    target = device->CreateRenderTarget(&mode, 0, type);
    return target ? static_cast<CDirectDrawRenderTarget*>(target.get()) : nullptr;
  }
  // An opaque image of varied pixels.
  InterfacePtr<IImage> Pattern(int32_t w, int32_t h) {
    auto img = graphics->CreateImage(w, h, PXL_X8R8G8B8);
    auto bytes = img->imgData();
    uint8_t* p = bytes->Lock();
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) {
        const uint32_t v = 0xFF000000u | (uint32_t(x * 7 + y * 13) & 0xFF) << 16 | (uint32_t(x * 31) & 0xFF) << 8 |
                           (uint32_t(y * 17) & 0xFF);
        std::memcpy(p + size_t(y) * img->stride() + size_t(x) * 4, &v, 4);
      }
    bytes->Unlock();
    return img;
  }
  // The frame: the pattern over a cleared background.
  void DrawFrame(const Rect& at) {
    Color grey{0.5f, 0.5f, 0.5f, 1};
    target->clearColor(&grey);
    ASSERT_TRUE(target->RenderBegin(CLEAR_BACK));
    auto img = Pattern(at.width, at.height);
    target->RenderImage(img.get(), 1.0f, &at, nullptr);
    ASSERT_TRUE(target->RenderEnd());
  }
  uint32_t Expected(const Rect& at, int32_t x, int32_t y) {
    if (x < at.x || y < at.y || x >= at.x + at.width || y >= at.y + at.height) return 0xFF7F7F7Fu;
    const int32_t u = x - at.x, v = y - at.y;
    return 0xFF000000u | (uint32_t(u * 7 + v * 13) & 0xFF) << 16 | (uint32_t(u * 31) & 0xFF) << 8 |
           (uint32_t(v * 17) & 0xFF);
  }
  // The top-left w x h pixels of a picture `stride` pixels wide equal the
  // frame DrawFrame(at) drew.
  void ExpectFrame(const std::vector<uint32_t>& px, int32_t stride, int32_t w, int32_t h, const Rect& at) {
    int bad = 0;
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x)
        if (px[size_t(y) * size_t(stride) + size_t(x)] != Expected(at, x, y) && bad++ == 0)
          ADD_FAILURE() << "first difference at " << x << "," << y;
    EXPECT_EQ(bad, 0);
  }
  bool ReadBack(CDirectDrawRenderTarget* t, std::vector<uint32_t>& px, int32_t& w, int32_t& h) {
    bool ok = false;
    Display::Get().Sync();
    Display::Get().Send([&] { ok = Display::Get().ReadBack(t->window(), px, w, h); });
    return ok;
  }

  InterfacePtr<IGraphicsSystem> graphics;
  InterfacePtr<IVideoDevice> device;
  InterfacePtr<IRenderTarget> target;
};

TEST_F(SdlTarget, PresentedFrameReadsBackExactly) {
  auto* t = Open(64, 48, PXL_X8R8G8B8);
  ASSERT_NE(t, nullptr);
  const Rect at{5, 3, 40, 30};
  DrawFrame(at);
  EXPECT_TRUE(t->windowSurfaceLent());  // the window surface is the display's format
  std::vector<uint32_t> px;
  int32_t w = 0, h = 0;
  ASSERT_TRUE(ReadBack(t, px, w, h));
  ASSERT_EQ(w, 64);
  ASSERT_EQ(h, 48);
  ExpectFrame(px, w, w, h, at);
}

TEST_F(SdlTarget, ResizeLosesTheSurfaceAndRestoreBringsItBack) {
  auto* t = Open(64, 48, PXL_X8R8G8B8);
  ASSERT_NE(t, nullptr);
  DrawFrame(Rect{0, 0, 64, 48});
  // Something resizes the window: SDL drops its surface.
  Display::Get().Send([&] {
    SDL_Window* win = SDL_GetWindowFromID(Display::Get().BackendHandle(t->window()));
    ASSERT_NE(win, nullptr);
    SDL_SetWindowSize(win, 80, 60);
  });
  Display::Get().Sync();
  const Rect at{10, 10, 20, 20};
  DrawFrame(at);  // RenderBegin restores through the display thread
  // The window's surface is no longer the target's size: frames go
  // through the back buffer.
  EXPECT_FALSE(t->windowSurfaceLent());
  std::vector<uint32_t> px;
  int32_t w = 0, h = 0;
  ASSERT_TRUE(ReadBack(t, px, w, h));
  ASSERT_EQ(w, 80);
  ExpectFrame(px, w, 64, 48, at);
}

TEST_F(SdlTarget, FullScreenOnlyAtAListedMode) {
  const VideoMode* screen = device->currentMode();
  ASSERT_NE(screen, nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(Open(screen->width + 1, screen->height, PXL_X8R8G8B8, TARGET_FULL_SCREEN), nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  char want[128];
  std::snprintf(want, sizeof want, "ERROR: Unable to create render target (%u, %u, 11)!", screen->width + 1,
                screen->height);
  EXPECT_NE(err.find(want), std::string::npos) << err;
  auto* t = Open(screen->width, screen->height, PXL_R5G6B5, TARGET_FULL_SCREEN);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(target->mode(), TARGET_FULL_SCREEN);
  EXPECT_TRUE(target->RenderBegin(CLEAR_BACK));
  EXPECT_TRUE(target->RenderEnd());
}

// Waits up to 20 s for a forked child; true when it exited 0. A child that
// is still there then is killed.
bool ChildExitsCleanly(pid_t pid) {
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 2000 && done == 0; ++i) {
    done = waitpid(pid, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "the child waits for ever";
    return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Draws three frames in a forked child and ends it: the status says which
// step failed (the child makes no assertions).
[[noreturn]] void DrawInChild(IGraphicsSystem* graphics, IRenderTarget* target, const Rect& at) {
  auto img = graphics->CreateImage(at.width, at.height, PXL_X8R8G8B8);
  for (int k = 0; k < 3; ++k) {
    if (!target->RenderBegin(CLEAR_BACK)) _exit(2);
    target->RenderImage(img.get(), 1.0f, &at, nullptr);
    if (!target->RenderEnd()) _exit(3);
  }
  _exit(0);
}

// A child forked while another thread is inside one of the target's
// operations, waiting for the display thread (a mode change, held up here),
// draws: the operation's turn is this process's own, not the one a thread
// of the parent's holds.
TEST_F(SdlTarget, AChildForkedWhileAnotherThreadWaitsInsideAnOperationDraws) {
  auto* t = Open(64, 48, PXL_X8R8G8B8);
  ASSERT_NE(t, nullptr);
  DrawFrame(Rect{0, 0, 64, 48});
  gfxtest::DisplayHold hold;
  std::thread other([&] { target->mode(TARGET_FULL_SCREEN); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // it waits for the display thread by then
  const pid_t pid = fork();
  if (pid == 0) DrawInChild(graphics.get(), target.get(), Rect{4, 4, 20, 20});
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(ChildExitsCleanly(pid));
  hold.Release();
  other.join();
}

// ---- a real window in an X server (run under xvfb-run by ctest) ----

// The window's pixels as the X server holds them, through xwd.
bool Screenshot(uint64_t window, std::vector<uint32_t>& px, int32_t& w, int32_t& h) {
  const std::string cmd = "xwd -silent -id " + std::to_string(window);
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return false;
  std::vector<uint8_t> b;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
  if (pclose(f) != 0 || b.size() < 100) return false;
  auto be = [&](size_t i) {
    return uint32_t(b[i * 4]) << 24 | uint32_t(b[i * 4 + 1]) << 16 | uint32_t(b[i * 4 + 2]) << 8 | b[i * 4 + 3];
  };
  const uint32_t headerSize = be(0), format = be(2), byteOrder = be(7), bpp = be(11), bytesPerLine = be(12);
  const uint32_t rMask = be(14), gMask = be(15), bMask = be(16), ncolors = be(19);
  w = int32_t(be(4));
  h = int32_t(be(5));
  if (format != 2 || (bpp != 24 && bpp != 32) || rMask != 0xFF0000 || gMask != 0xFF00 || bMask != 0xFF) return false;
  const size_t bytes = bpp / 8;
  const size_t data = size_t(headerSize) + size_t(ncolors) * 12;
  if (data + size_t(bytesPerLine) * size_t(h) > b.size() || size_t(w) * bytes > bytesPerLine) return false;
  px.assign(size_t(w) * size_t(h), 0);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const uint8_t* p = &b[data + size_t(y) * bytesPerLine + size_t(x) * bytes];
      uint32_t v = 0;
      for (size_t i = 0; i < bytes; ++i) v |= uint32_t(p[byteOrder == 0 ? i : bytes - 1 - i]) << (8 * i);
      px[size_t(y) * w + x] = 0xFF000000u | (v & 0xFFFFFF);
    }
  return true;
}

class Xvfb : public SdlTarget {
 protected:
  void SetUp() override {
    if (!std::getenv("DREL_XVFB")) GTEST_SKIP() << "runs in an X server started by xvfb-run";
    SdlTarget::SetUp();
  }
  // The X window of the target's window (0 if it has none).
  static uint64_t NativeOf(CDirectDrawRenderTarget* t) {
    uint64_t native = 0;
    Display::Get().Send([&] { native = Display::Get().NativeHandle(t->window()); });
    return native;
  }
};

TEST_F(Xvfb, ScreenshotOfTheWindowEqualsTheFrame) {
  auto* t = Open(96, 64, PXL_X8R8G8B8);
  ASSERT_NE(t, nullptr);
  const Rect at{7, 9, 50, 40};
  DrawFrame(at);
  EXPECT_TRUE(t->windowSurfaceLent());
  Display::Get().Sync();
  const uint64_t native = NativeOf(t);
  ASSERT_NE(native, 0u);
  std::vector<uint32_t> px;
  int32_t w = 0, h = 0;
  ASSERT_TRUE(Screenshot(native, px, w, h));
  ASSERT_EQ(w, 96);
  ASSERT_EQ(h, 64);
  ExpectFrame(px, w, w, h, at);
}

// A child forked while the window's presents are under way (one queued
// behind a display thread held at the fork, or the fork right after a
// frame) draws frames of its own: they are composed and shown nowhere,
// without waiting for the display thread, which is the parent's. The
// parent's window goes on showing the parent's frame.
TEST_F(Xvfb, AForkedChildDrawsWithoutWaitingForTheParentsDisplayThread) {
  auto* t = Open(96, 64, PXL_X8R8G8B8);
  ASSERT_NE(t, nullptr);
  const uint64_t native = NativeOf(t);
  ASSERT_NE(native, 0u);
  const Rect parents{7, 9, 50, 40}, childs{30, 4, 60, 50};
  DrawFrame(parents);
  Display::Get().Sync();
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    std::optional<gfxtest::DisplayHold> hold;
    if (round < 3) hold.emplace();
    DrawFrame(parents);
    const pid_t pid = fork();
    if (pid == 0) DrawInChild(graphics.get(), target.get(), childs);
    ASSERT_GT(pid, 0);
    hold.reset();
    EXPECT_TRUE(ChildExitsCleanly(pid));
  }
  Display::Get().Sync();
  std::vector<uint32_t> px;
  int32_t w = 0, h = 0;
  ASSERT_TRUE(Screenshot(native, px, w, h));
  ASSERT_EQ(w, 96);
  ExpectFrame(px, w, w, h, parents);
}

// A frame begun (cleared, images queued) while the last frame's present
// waits on the display thread leaves the window showing the last frame;
// its RenderEnd shows it whole.
TEST_F(Xvfb, ABegunFrameIsNotShown) {
  auto* t = Open(96, 64, PXL_X8R8G8B8);
  ASSERT_NE(t, nullptr);
  const uint64_t native = NativeOf(t);
  ASSERT_NE(native, 0u);
  const Rect first{7, 9, 50, 40}, second{30, 4, 60, 50};
  DrawFrame(first);
  Display::Get().Sync();
  // The next present waits until the frame after it is begun.
  gfxtest::DisplayHold hold;
  DrawFrame(first);
  Color black{0, 0, 0, 1};
  target->clearColor(&black);
  ASSERT_TRUE(target->RenderBegin(CLEAR_BACK));
  auto img = Pattern(second.width, second.height);
  target->RenderImage(img.get(), 1.0f, &second, nullptr);
  hold.Release();
  Display::Get().Sync();
  std::vector<uint32_t> px;
  int32_t w = 0, h = 0;
  ASSERT_TRUE(Screenshot(native, px, w, h));
  ASSERT_EQ(w, 96);
  ExpectFrame(px, w, w, h, first);
  ASSERT_TRUE(target->RenderEnd());
  Display::Get().Sync();
  ASSERT_TRUE(Screenshot(native, px, w, h));
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const bool in = x >= second.x && y >= second.y && x < second.x + second.width && y < second.y + second.height;
      ASSERT_EQ(px[size_t(y) * w + x], in ? Expected(second, x, y) : 0xFF000000u) << x << "," << y;
    }
}

// The window grows under the target and shrinks back: the frame after each
// change shows whole, with the rest of a larger window in the clear colour.
TEST_F(Xvfb, APresentAfterAResizeShowsTheWholeNewFrame) {
  auto* t = Open(96, 64, PXL_X8R8G8B8);
  ASSERT_NE(t, nullptr);
  const uint64_t native = NativeOf(t);
  ASSERT_NE(native, 0u);
  DrawFrame(Rect{0, 0, 96, 64});
  struct Step {
    int32_t width, height;
    Rect at;
  };
  const Step steps[] = {{128, 80, {10, 6, 30, 20}}, {96, 64, {50, 30, 40, 30}}};
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << step.width << "x" << step.height);
    Display::Get().Send([&] {
      SDL_Window* win = SDL_GetWindowFromID(Display::Get().BackendHandle(t->window()));
      ASSERT_NE(win, nullptr);
      SDL_SetWindowSize(win, step.width, step.height);
    });
    Display::Get().Sync();
    DrawFrame(step.at);
    Display::Get().Sync();
    std::vector<uint32_t> px;
    int32_t w = 0, h = 0;
    ASSERT_TRUE(Screenshot(native, px, w, h));
    ASSERT_EQ(w, step.width);
    ASSERT_EQ(h, step.height);
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x)
        ASSERT_EQ(px[size_t(y) * w + x], Expected(step.at, x, y)) << x << "," << y;
  }
}

// The window grows under the target, and the next frame restores the lost
// surface, clearing it: until that frame ends, the window does not show the
// clear colour (a cleared frame) where the last frame was.
TEST_F(Xvfb, ARestoredSurfaceIsNotShownCleared) {
  auto* t = Open(96, 64, PXL_X8R8G8B8);
  ASSERT_NE(t, nullptr);
  const uint64_t native = NativeOf(t);
  ASSERT_NE(native, 0u);
  const Rect at{0, 0, 96, 64};
  DrawFrame(at);
  Display::Get().Send([&] {
    SDL_Window* win = SDL_GetWindowFromID(Display::Get().BackendHandle(t->window()));
    ASSERT_NE(win, nullptr);
    SDL_SetWindowSize(win, 128, 80);
  });
  Display::Get().Sync();
  Color green{0, 1, 0, 1};
  target->clearColor(&green);
  ASSERT_TRUE(target->RenderBegin(CLEAR_BACK));  // restores the surface
  Display::Get().Sync();
  std::vector<uint32_t> px;
  int32_t w = 0, h = 0;
  ASSERT_TRUE(Screenshot(native, px, w, h));
  int cleared = 0;
  for (int32_t y = 0; y < std::min(h, 64); ++y)
    for (int32_t x = 0; x < std::min(w, 96); ++x) cleared += px[size_t(y) * w + x] == 0xFF00FF00u ? 1 : 0;
  EXPECT_EQ(cleared, 0);
  ASSERT_TRUE(target->RenderEnd());
  Display::Get().Sync();
  ASSERT_TRUE(Screenshot(native, px, w, h));
  ASSERT_EQ(w, 128);
  EXPECT_EQ(px[0], 0xFF00FF00u);
  EXPECT_EQ(px[size_t(h - 1) * w + size_t(w - 1)], 0xFF00FF00u);
}

#ifdef DREL_TEST_X11
// One pixel row of a window read from the X server over a connection of
// its own (as another program would see the window).
class WindowWatcher {
 public:
  explicit WindowWatcher(uint64_t window) : display_(XOpenDisplay(nullptr)), window_(Window(window)) {}
  ~WindowWatcher() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }
  // The pixels (x, y) of the window as 0xFFRRGGBB.
  bool Read(const std::vector<std::pair<int, int>>& at, std::vector<uint32_t>& out) {
    int right = 0, bottom = 0;
    for (auto& p : at) {
      right = std::max(right, p.first + 1);
      bottom = std::max(bottom, p.second + 1);
    }
    XImage* img = XGetImage(display_, window_, 0, 0, unsigned(right), unsigned(bottom), AllPlanes, ZPixmap);
    if (!img) return false;
    out.clear();
    for (auto& p : at) out.push_back(0xFF000000u | uint32_t(XGetPixel(img, p.first, p.second) & 0xFFFFFF));
    XDestroyImage(img);
    return true;
  }

 private:
  ::Display* display_;
  ::Window window_;
};

// Frames as fast as the script makes them, each cleared to black, with a
// marker in the frame's own colour drawn first in one corner and last in
// the opposite one and translucent sprites between, while another thread
// reads both markers from the X server over and over: every reading shows
// one whole frame (equal markers, not black), never older than the last
// reading's; the last frame stays shown.
TEST_F(Xvfb, AnUncappedLoopNeverShowsAClearedOrHalfBuiltFrame) {
  constexpr int32_t kW = 160, kH = 120, kMarker = 8;
  constexpr int kFrames = 4000;
  auto* t = Open(kW, kH, PXL_X8R8G8B8);
  ASSERT_NE(t, nullptr);
  const uint64_t native = NativeOf(t);
  ASSERT_NE(native, 0u);
  Color black{0, 0, 0, 1};
  target->clearColor(&black);
  std::vector<InterfacePtr<IImage>> sprites;
  for (int i = 0; i < 12; ++i) {
    auto s = graphics->CreateImage(32, 32, PXL_A8R8G8B8);
    Color c{0.2f + 0.05f * float(i), 0.5f, 1.0f - 0.05f * float(i), 0.6f};
    s->Fill(&c, nullptr);
    sprites.push_back(s);
  }
  const Rect firstMarker{0, 0, kMarker, kMarker}, lastMarker{kW - kMarker, kH - kMarker, kMarker, kMarker};
  auto frame = [&](int k) {
    auto marker = graphics->CreateImage(kMarker, kMarker, PXL_X8R8G8B8);
    const Color c = UnpackColor(0xFF000000u | uint32_t(k + 1));
    marker->Fill(&c, nullptr);
    ASSERT_TRUE(target->RenderBegin(CLEAR_BACK));
    target->RenderImage(marker.get(), 1.0f, &firstMarker, nullptr);
    for (size_t i = 0; i < sprites.size(); ++i) {
      const Rect at{int32_t(12 + (k * 3 + 11 * int(i)) % 110), int32_t(10 + (k + 17 * int(i)) % 75), 32, 32};
      target->RenderImage(sprites[i].get(), 1.0f, &at, nullptr);
    }
    target->RenderImage(marker.get(), 1.0f, &lastMarker, nullptr);
    ASSERT_TRUE(target->RenderEnd());
  };
  frame(0);
  Display::Get().Sync();
  const std::vector<std::pair<int, int>> markers{{0, 0}, {kW - 1, kH - 1}};
  std::atomic<bool> stop{false};
  std::promise<void> started;
  std::future<void> watching = started.get_future();
  struct Watch {
    int readings = 0;
    uint32_t newest = 0;
    std::string fault;
  } watch;
  std::thread watcher([&] {
    WindowWatcher x(native);
    std::vector<uint32_t> px;
    bool first = true;
    while (!stop.load() || first) {
      if (!x.ok() || !x.Read(markers, px)) {
        watch.fault = "the window cannot be read";
        break;
      }
      if (first) started.set_value();
      first = false;
      ++watch.readings;
      char text[96] = "";
      if (px[0] != px[1]) std::snprintf(text, sizeof text, "a half-built frame: markers %08X and %08X", px[0], px[1]);
      else if (px[0] == 0xFF000000u) std::snprintf(text, sizeof text, "a cleared frame");
      else if (px[0] < watch.newest) std::snprintf(text, sizeof text, "frame %08X after %08X", px[0], watch.newest);
      if (text[0] && watch.fault.empty()) watch.fault = text;
      watch.newest = std::max(watch.newest, px[0]);
    }
    if (first) started.set_value();
  });
  watching.wait();
  for (int k = 1; k < kFrames; ++k) frame(k);
  Display::Get().Sync();
  stop.store(true);
  watcher.join();
  EXPECT_EQ(watch.fault, "");
  EXPECT_GT(watch.readings, 0);
  WindowWatcher x(native);
  ASSERT_TRUE(x.ok());
  std::vector<uint32_t> px;
  ASSERT_TRUE(x.Read(markers, px));
  EXPECT_EQ(px[0], 0xFF000000u | uint32_t(kFrames));
  EXPECT_EQ(px[1], 0xFF000000u | uint32_t(kFrames));
}
#endif

TEST_F(Xvfb, CursorsAreCreated) {
  auto* t = Open(64, 48, PXL_X8R8G8B8);
  ASSERT_NE(t, nullptr);
  target->cursorVisible(true);
  target->SetCursor(1, 1, Pattern(16, 16).get());
  EXPECT_NE(t->customCursor(), 0u);
  const char* path = "xvfb_test_cursor.cur";
  {
    auto bytes = cursorfiles::File(2, {cursorfiles::Pattern(32, 32, 8)});
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
  }
  ASSERT_TRUE(target->LoadCursorFile(path, 3));
  EXPECT_NE(t->tableCursor(3), 0u);
  target->SetCursorByID(3);
  EXPECT_EQ(t->customCursor(), t->tableCursor(3));
  std::remove(path);
}

#ifdef DREL_TEST_X11
// The pointer as another program sees it: moved by the test, its cursor
// read from the X server.
class PointerWatcher {
 public:
  PointerWatcher() : display_(XOpenDisplay(nullptr)) {
    int events = 0, errors = 0;
    if (display_ && !XFixesQueryExtension(display_, &events, &errors)) {
      XCloseDisplay(display_);
      display_ = nullptr;
    }
  }
  ~PointerWatcher() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }
  void MoveTo(int x, int y) {
    XWarpPointer(display_, 0, DefaultRootWindow(display_), 0, 0, 0, 0, x, y);
    XFlush(display_);
  }
  // What the cursor at the pointer shows: "hidden" (no visible pixel),
  // "custom" (the test's green cursor) or "arrow" (any other).
  std::string Shown() {
    XFixesCursorImage* img = XFixesGetCursorImage(display_);
    if (!img) return "unreadable";
    bool visible = false;
    for (size_t i = 0; i < size_t(img->width) * size_t(img->height); ++i)
      if (uint32_t(img->pixels[i]) >> 24) visible = true;
    const bool green = img->width > 0 && uint32_t(img->pixels[0]) == 0xFF00FF00u;
    XFree(img);
    return !visible ? "hidden" : green ? "custom" : "arrow";
  }
  // What shows once `want` shows, or after 20 s.
  std::string WaitFor(const std::string& want) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string got = Shown();
    while (got != want && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      got = Shown();
    }
    return got;
  }

 private:
  ::Display* display_;
};

// Two windows, A (200 x 150) showing the arrow and B (64 x 48, in A's
// middle) hiding the pointer, then showing a cursor of its own: each shows
// its own while the pointer is over it, whatever the other set, and A gets
// its own back when B goes from under the pointer.
TEST_F(Xvfb, EachWindowShowsItsOwnCursorUnderThePointer) {
  PointerWatcher pointer;
  ASSERT_TRUE(pointer.ok()) << "no X display with the XFIXES extension";
  auto open = [&](uint32_t w, uint32_t h) {
    VideoMode mode{w, h, PXL_X8R8G8B8};
    return device->CreateRenderTarget(&mode, 0, TARGET_WINDOWED);
  };
  // Centred on the 1024 x 768 screen: A spans 412..611 x 309..458, B
  // 480..543 x 360..407.
  const int inA[] = {420, 320}, inB[] = {512, 384};
  pointer.MoveTo(inA[0], inA[1]);
  InterfacePtr<IRenderTarget> a = open(200, 150);
  ASSERT_TRUE(a);
  a->cursorVisible(true);
  EXPECT_EQ(pointer.WaitFor("arrow"), "arrow");
  InterfacePtr<IRenderTarget> b = open(64, 48);
  ASSERT_TRUE(b);
  ASSERT_FALSE(b->cursorVisible());
  EXPECT_EQ(pointer.WaitFor("arrow"), "arrow") << "B's start hid the pointer over A";
  pointer.MoveTo(inB[0], inB[1]);
  EXPECT_EQ(pointer.WaitFor("hidden"), "hidden");
  pointer.MoveTo(inA[0], inA[1]);
  EXPECT_EQ(pointer.WaitFor("arrow"), "arrow");
  auto green = graphics->CreateImage(16, 16, PXL_X8R8G8B8);
  const Color c{0, 1, 0, 1};
  green->Fill(&c, nullptr);
  b->SetCursor(0, 0, green.get());
  b->cursorVisible(true);
  EXPECT_EQ(pointer.WaitFor("arrow"), "arrow") << "B's cursor shows over A";
  pointer.MoveTo(inB[0], inB[1]);
  EXPECT_EQ(pointer.WaitFor("custom"), "custom");
  b = nullptr;  // the pointer is over A now
  EXPECT_EQ(pointer.WaitFor("arrow"), "arrow");
  a->cursorVisible(false);
  EXPECT_EQ(pointer.WaitFor("hidden"), "hidden");
}
#endif

}  // namespace
