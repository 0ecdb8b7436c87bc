// An in-memory back end for tests: windows are pixel arrays, every call is
// recorded, messages are injected by the test, failures are switched on by
// hand. Safe to use from the test thread while the display thread runs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dreldisplay/display.h"

namespace dreldisplay {

class FakeBackend : public Backend {
 public:
  struct FakeWindow {
    WindowSpec spec;
    std::string title;
    std::vector<uint32_t> pixels;  // the window surface: 0xAARRGGBB, one per pixel of the window
    // What the window shows: parts of the surface as they were when a
    // present or a show put them on the screen (a fill shows nothing).
    std::vector<uint32_t> shown;
    int32_t width = 0, height = 0;
    bool focus = false;
    uint64_t serial = 0;  // a new one for every pixel array a lending window gets
  };
  struct FakeCursor {
    std::vector<uint32_t> argb;
    int32_t width = 0, height = 0, hotX = 0, hotY = 0;
  };

  FakeBackend();

  // ---- the test's side ----
  // Queues a message for the window (back-end handle) until the next pump.
  void Inject(uint32_t window, uint32_t message, uint64_t wParam = 0, int64_t lParam = 0, Rect rect = {});
  // Messages injected and not yet pumped (a test that floods the display
  // thread waits on it, so that the thread's pumps stay bounded).
  size_t PendingMessages();
  // Called on the display thread after every present or show with the
  // window (back-end handle) as it is then; it may not call the back end.
  using ShowObserver = std::function<void(uint32_t window, const FakeWindow& w)>;
  void ObserveShows(ShowObserver observer);
  // Every call made, in order ("create 1 640x480", "title 1 text", ...).
  std::vector<std::string> log();
  void ClearLog();
  // Drops the log and the destroyed windows (long runs).
  void Forget();
  // Calls whose log line starts with `prefix`.
  int Count(const std::string& prefix);
  // A copy of a window (live or destroyed: destroyed ones stay readable).
  bool GetWindow(uint32_t window, FakeWindow& out);
  bool GetCursor(uint32_t cursor, FakeCursor& out);
  uint32_t lastWindow();
  int liveWindows();
  // The next n AcquireSurface calls fail.
  void FailSurfaces(int n);
  // Windows lend their pixels (as X8R8G8B8; read back with alpha 255), and
  // every ApplySpec gives them a new pixel array, as a real window surface
  // is replaced after a resize or a mode change. Off by default.
  void LendSurfaces(bool on);
  // Whether windows count as seen (WindowsSeen); on by default.
  void SeeWindows(bool on);
  void FailWindows(bool fail);
  void FailInit(bool fail);
  void NoCursors(bool none);
  void SetModes(std::vector<DisplayMode> modes);
  // The current mode, listed or not (by default the first listed mode).
  void SetCurrentMode(DisplayMode mode);
  void SetFocus(uint32_t window, bool focus);
  // The window the pointer is over (0: none); the display follows it at its
  // next pump.
  void SetPointer(uint32_t window);
  // Game controllers: AddJoystick attaches one (its handle is its index
  // + 1) and InjectJoystick queues one of its messages until the next pump.
  uint32_t AddJoystick(const std::string& name);
  void InjectJoystick(uint32_t joystick, uint32_t message, uint64_t index = 0, int64_t value = 0);
  void SetJoystickBackground(bool allowed);
  // How many of a controller's opens are not closed.
  int JoystickOpens(uint32_t joystick);

  // ---- Backend ----
  const char* name() const override { return "fake"; }
  bool Init() override;
  void Quit() override;
  int AdapterCount() override { return 1; }
  std::string AdapterName(int adapter) override;
  bool Modes(int adapter, std::vector<DisplayMode>& out) override;
  bool CurrentMode(int adapter, DisplayMode& out) override;
  uint32_t CreateWindow(const WindowSpec& spec) override;
  void DestroyWindow(uint32_t window) override;
  void SetTitle(uint32_t window, const char* title) override;
  bool ApplySpec(uint32_t window, const WindowSpec& spec) override;
  bool HasFocus(uint32_t window) override;
  bool AcquireSurface(uint32_t window) override;
  bool FillSurface(uint32_t window, uint32_t argb) override;
  bool Present(uint32_t window, const PixelView& frame, const Rect* rects, size_t count, bool onlyChanges) override;
  bool ReadBack(uint32_t window, std::vector<uint32_t>& argb, int32_t& width, int32_t& height) override;
  bool SurfaceMemoryOf(uint32_t window, SurfaceMemory& out) override;
  bool ShowSurface(uint32_t window, const Rect* rects, size_t count) override;
  uint64_t NativeHandle(uint32_t) override { return 0; }
  void Pump(std::vector<Message>& out) override;
  uint32_t CreateCursor(const uint32_t* argb, int32_t width, int32_t height, int32_t hotX, int32_t hotY) override;
  void FreeCursor(uint32_t cursor) override;
  void ShowCursor(uint32_t cursor, bool visible) override;
  uint32_t WindowUnderPointer() override;
  void SetMouseRect(uint32_t window, const Rect* rect) override;
  // Like a real cursor, a warped one reports a mouse move.
  void WarpMouse(uint32_t window, int32_t x, int32_t y) override;
  void ReleaseMouseButtons(uint32_t window, uint32_t buttons) override;
  bool ClientSize(uint32_t window, int32_t& width, int32_t& height) override;
  int JoystickCount() override;
  uint32_t OpenJoystick(int index, std::string& name) override;
  void CloseJoystick(uint32_t joystick) override;
  bool JoystickBackgroundEvents() override;
  void MessageBox(const char* caption, const char* text) override;
  bool CanShowBoxes() override { return false; }
  bool WindowsSeen() override;

 private:
  void Log(std::string line);
  FakeWindow* Live(uint32_t window);
  // The window shows the rectangle of its surface as it is now.
  void Show(FakeWindow& w, const Rect& r);

  std::mutex mu_;
  std::vector<std::string> log_;
  std::vector<Message> pending_;
  std::map<uint32_t, FakeWindow> windows_;
  std::map<uint32_t, bool> alive_;
  std::map<uint32_t, FakeCursor> cursors_;
  ShowObserver showObserver_;
  struct FakeJoystick {
    std::string name;
    int opens = 0;
  };
  std::vector<FakeJoystick> joysticks_;
  bool joystickBackground_ = false;
  std::vector<DisplayMode> modes_;
  std::optional<DisplayMode> current_;
  uint32_t nextWindow_ = 1;
  uint32_t nextCursor_ = 1;
  uint32_t pointer_ = 0;
  int failSurfaces_ = 0;
  bool lend_ = false;
  bool seen_ = true;
  uint64_t lastSerial_ = 0;
  bool failWindows_ = false;
  bool failInit_ = false;
  bool noCursors_ = false;
};

// Reads one pixel of a view as 0xAARRGGBB: each channel taken through its
// mask and widened to 8 bits by repeating its high bits; no alpha mask gives
// 0xFF. Formats without RGB masks read as 0.
uint32_t ReadArgb(const PixelView& view, int32_t x, int32_t y);

}  // namespace dreldisplay
