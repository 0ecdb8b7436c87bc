// The display layer: adapters and their modes, windows, presentation of
// memory frames, cursors, message boxes and the window and input messages of
// the render targets.
//
// One process-wide display thread (the front end, `Display`) owns the back
// end, every window and the event pump. Other threads hand it requests by
// post or by synchronous send; it routes the back end's messages to the
// window clients by window and runs their timers. Every back-end call runs on
// the display thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dreldisplay {

// ---------------------------------------------------------------------------
// Pixel formats, modes and pixels

// Flag bits of a format descriptor.
constexpr uint32_t kPfAlphaPixels = 0x1;
constexpr uint32_t kPfAlpha = 0x2;
constexpr uint32_t kPfPaletteIndexed8 = 0x20;
constexpr uint32_t kPfRgb = 0x40;
constexpr uint32_t kPfLuminance = 0x20000;

// How a pixel is laid out: flags, bits per stored pixel and the channel
// masks (red or luminance, green, blue, alpha) of the little-endian value.
struct FormatDesc {
  uint32_t flags = 0;
  uint32_t bitCount = 0;
  uint32_t rMask = 0, gMask = 0, bMask = 0, aMask = 0;
  friend bool operator==(const FormatDesc&, const FormatDesc&) = default;
};

// The two 16-bit layouts every resolution is also offered in.
constexpr FormatDesc kFormat565{kPfRgb, 16, 0xF800, 0x07E0, 0x001F, 0};
constexpr FormatDesc kFormat555{kPfRgb, 16, 0x7C00, 0x03E0, 0x001F, 0};

struct DisplayMode {
  uint32_t width = 0;
  uint32_t height = 0;
  FormatDesc format;
  friend bool operator==(const DisplayMode&, const DisplayMode&) = default;
};

struct Rect {
  int32_t x = 0, y = 0, w = 0, h = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// Pixels that someone else owns; row y starts at data + y * stride.
struct PixelView {
  FormatDesc format;
  const uint8_t* data = nullptr;
  int32_t width = 0;
  int32_t height = 0;
  int32_t stride = 0;
};

// A frame buffer in memory, shared by the thread that draws into it and the
// display thread that presents it: whoever reads or writes the pixels holds
// `lock`.
struct MemorySurface {
  FormatDesc format;
  int32_t width = 0;
  int32_t height = 0;
  int32_t stride = 0;
  std::vector<uint8_t> pixels;
  std::mutex lock;

  // Sizes the buffer (rows padded to 4 bytes) and zeroes it; false when the
  // size cannot be had.
  bool Allocate(const FormatDesc& f, int32_t w, int32_t h);
  void Free();
  bool empty() const { return pixels.empty(); }
  PixelView view() const { return PixelView{format, pixels.data(), width, height, stride}; }
};

// A window surface as plain memory (no locking needed to touch it): its
// pixels, size and layout, and a serial that differs for every surface the
// back end makes, so that a replaced surface is never taken for the old one.
struct SurfaceMemory {
  FormatDesc format;
  uint8_t* data = nullptr;
  int32_t width = 0;
  int32_t height = 0;
  int32_t stride = 0;
  uint64_t serial = 0;
};

// A window surface lent to a thread that copies frames straight into it.
// Whoever touches the pixels holds `lock` and finds `valid` first; the
// display thread holds it too around every call that may free or replace
// the surface, and clears `valid` once the pixels may no longer be the
// window's. A loan never becomes valid again: a new one is made. (Read
// without the lock, `valid` only tells that the loan has ended.)
struct SurfaceLoan {
  std::mutex lock;
  std::atomic<bool> valid{false};  // changed under lock
  SurfaceMemory memory;
};

// ---------------------------------------------------------------------------
// Messages

// Message numbers as the render target and the input devices know them.
enum MessageId : uint32_t {
  kMsgDestroy = 0x0002,
  kMsgMove = 0x0003,     // lParam: client x in the low word, y in the high word (signed)
  kMsgSize = 0x0005,     // the window's size changed: its surface is lost
  kMsgActivate = 0x0006, // wParam low word: 0 inactive, 1 active
  kMsgPaint = 0x000F,    // rect: the region to repaint
  kMsgClose = 0x0010,
  kMsgKeyDown = 0x0100,
  kMsgKeyUp = 0x0101,
  kMsgChar = 0x0102,
  kMsgSysKeyDown = 0x0104,
  kMsgSysKeyUp = 0x0105,
  kMsgCommand = 0x0111,  // wParam low word: the command
  kMsgSysCommand = 0x0112,
  kMsgTimer = 0x0113,    // wParam: the timer id
  kMsgMouseMove = 0x0200,
  kMsgLButtonDown = 0x0201,
  kMsgLButtonUp = 0x0202,
  kMsgRButtonDown = 0x0204,
  kMsgRButtonUp = 0x0205,
  kMsgMButtonDown = 0x0207,
  kMsgMButtonUp = 0x0208,
  kMsgMouseWheel = 0x020A,  // wParam high word: signed delta, 120 per notch
  kMsgXButtonDown = 0x020B,  // wParam high word: 1 first, 2 second extra button
  kMsgXButtonUp = 0x020C,
  // Game controllers (window = the back end's controller handle, then the
  // layer's JoystickId): wParam is the axis, button or hat index.
  kMsgJoyAxis = 0x0C00,     // lParam: signed position, -32768 to 32767
  kMsgJoyButton = 0x0C01,   // lParam: 1 pressed, 0 released
  kMsgJoyHat = 0x0C02,      // lParam: kHat* bits
  kMsgJoyRemoved = 0x0C03,  // the controller went away
};

constexpr bool IsJoystickMessage(uint32_t message) { return message >= kMsgJoyAxis && message <= kMsgJoyRemoved; }

// Directions of a hat; 0 is centred.
constexpr uint32_t kHatUp = 1, kHatRight = 2, kHatDown = 4, kHatLeft = 8;

constexpr uint32_t kSysCommandMaximize = 0xF030;
constexpr uint32_t kActivateInactive = 0;
constexpr uint32_t kActivateActive = 1;

// Key messages: wParam is the virtual-key code; lParam bit 29 says Alt was
// down, bit 30 that the key was already down (a repeat), bit 31 a release.
constexpr int64_t kKeyAltDown = int64_t(1) << 29;
constexpr int64_t kKeyRepeat = int64_t(1) << 30;
constexpr int64_t kKeyRelease = int64_t(1) << 31;

// Virtual-key codes the layer produces besides digits (0x30-0x39) and
// letters (0x41-0x5A).
enum VirtualKey : uint32_t {
  kVkBack = 0x08, kVkTab = 0x09, kVkReturn = 0x0D, kVkShift = 0x10, kVkControl = 0x11,
  kVkMenu = 0x12, kVkPause = 0x13, kVkCapital = 0x14, kVkEscape = 0x1B, kVkSpace = 0x20,
  kVkPrior = 0x21, kVkNext = 0x22, kVkEnd = 0x23, kVkHome = 0x24, kVkLeft = 0x25,
  kVkUp = 0x26, kVkRight = 0x27, kVkDown = 0x28, kVkInsert = 0x2D, kVkDelete = 0x2E,
  kVkClear = 0x0C, kVkNumpad0 = 0x60, kVkMultiply = 0x6A, kVkAdd = 0x6B, kVkSeparator = 0x6C,
  kVkSubtract = 0x6D, kVkDecimal = 0x6E, kVkDivide = 0x6F, kVkF1 = 0x70,
  kVkLWin = 0x5B, kVkRWin = 0x5C, kVkApps = 0x5D, kVkNumLock = 0x90, kVkScroll = 0x91,
  kVkOem1 = 0xBA, kVkOemPlus = 0xBB, kVkOemComma = 0xBC, kVkOemMinus = 0xBD,
  kVkOemPeriod = 0xBE, kVkOem2 = 0xBF, kVkOem3 = 0xC0, kVkOem4 = 0xDB, kVkOem5 = 0xDC,
  kVkOem6 = 0xDD, kVkOem7 = 0xDE,
};

// The window commands of the accelerator table: Alt+F4 and Alt+Enter.
constexpr uint32_t kCommandClose = 40001;
constexpr uint32_t kCommandModeToggle = 40002;

using WindowId = uint32_t;  // 0 is no window; ids are never reused
using CursorId = uint32_t;  // 0 is no cursor
using JoystickId = uint32_t;  // 0 is no controller; ids are never reused

struct Message {
  uint32_t window = 0;  // the back end's handle, then the layer's WindowId
  uint32_t message = 0;
  uint64_t wParam = 0;
  int64_t lParam = 0;
  Rect rect;
};

// Packs signed client coordinates the way mouse and move messages carry them.
constexpr int64_t PackPoint(int32_t x, int32_t y) {
  return int64_t((uint32_t(uint16_t(int16_t(x)))) | (uint32_t(uint16_t(int16_t(y))) << 16));
}
constexpr int32_t PointX(int64_t lParam) { return int16_t(uint16_t(uint64_t(lParam) & 0xFFFF)); }
constexpr int32_t PointY(int64_t lParam) { return int16_t(uint16_t((uint64_t(lParam) >> 16) & 0xFFFF)); }

// Mouse buttons as bits of a set.
constexpr uint32_t kMouseLeft = 0x1, kMouseRight = 0x2, kMouseMiddle = 0x4, kMouseX1 = 0x8, kMouseX2 = 0x10;

// ---------------------------------------------------------------------------
// Back ends

constexpr int32_t kPosDefault = INT32_MIN;  // no position yet: centre on the screen

// Where and how a window shows: its client size and position and whether it
// covers the screen at a display mode of that size.
struct WindowSpec {
  std::string title;
  int32_t width = 0;
  int32_t height = 0;
  int32_t x = kPosDefault;
  int32_t y = kPosDefault;
  bool fullScreen = false;
  FormatDesc format;  // full screen: the display mode's format
  bool show = false;
};

// Primitives only; the front end validates handles and arguments before any
// call, and calls on the display thread alone. Handles are the back end's
// own non-zero numbers.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual const char* name() const = 0;

  virtual bool Init() = 0;
  virtual void Quit() = 0;

  // Adapters (displays) and their modes as the back end reports them.
  virtual int AdapterCount() = 0;
  virtual std::string AdapterName(int adapter) = 0;
  virtual bool Modes(int adapter, std::vector<DisplayMode>& out) = 0;
  virtual bool CurrentMode(int adapter, DisplayMode& out) = 0;

  // Windows: created hidden, at the size and position the WindowSpec gives.
  virtual uint32_t CreateWindow(const WindowSpec& spec) = 0;
  virtual void DestroyWindow(uint32_t window) = 0;
  virtual void SetTitle(uint32_t window, const char* title) = 0;
  // Applies size, position, full screen and visibility.
  virtual bool ApplySpec(uint32_t window, const WindowSpec& spec) = 0;
  virtual bool HasFocus(uint32_t window) = 0;
  // The window's surface can be drawn to (it may be lost after a resize).
  virtual bool AcquireSurface(uint32_t window) = 0;
  // Fills the whole window surface with a colour given as 0xAARRGGBB; the
  // window shows it only once it is shown (ShowSurface, Present).
  virtual bool FillSurface(uint32_t window, uint32_t argb) = 0;
  // Converts the rectangles of `frame` (inside it and the window) into the
  // window surface at the same places and shows them. With `onlyChanges` the
  // back end may leave out what the window already shows (a repaint after
  // an expose passes false).
  virtual bool Present(uint32_t window, const PixelView& frame, const Rect* rects, size_t count,
                       bool onlyChanges) = 0;
  // The window surface as plain memory, made first if need be; false when
  // it is not plain memory or cannot be had. A back end that cannot lend
  // its surfaces keeps the default.
  virtual bool SurfaceMemoryOf(uint32_t, SurfaceMemory&) { return false; }
  // Shows the rectangles of the window surface (inside it) as they are.
  // False when the surface is no longer valid.
  virtual bool ShowSurface(uint32_t, const Rect*, size_t) { return false; }
  // The window surface's pixels as 0xAARRGGBB (tests).
  virtual bool ReadBack(uint32_t window, std::vector<uint32_t>& argb, int32_t& width, int32_t& height) = 0;
  // The native window (an X11 window id), 0 when there is none.
  virtual uint64_t NativeHandle(uint32_t window) = 0;

  // Moves the back end's pending messages to `out` (window = back-end handle).
  virtual void Pump(std::vector<Message>& out) = 0;

  // Cursors: 0xAARRGGBB pixels, rows top-down. 0 when the driver has none.
  virtual uint32_t CreateCursor(const uint32_t* argb, int32_t width, int32_t height, int32_t hotX, int32_t hotY) = 0;
  virtual void FreeCursor(uint32_t cursor) = 0;
  // Shows a cursor (0: the standard arrow) or hides the cursor, over every
  // window of the program.
  virtual void ShowCursor(uint32_t cursor, bool visible) = 0;
  // The window the pointer is over, 0 when none (or the back end cannot tell).
  virtual uint32_t WindowUnderPointer() { return 0; }
  // Confines the mouse to `rect` of the window's client area; null frees it.
  virtual void SetMouseRect(uint32_t window, const Rect* rect) = 0;
  virtual void WarpMouse(uint32_t window, int32_t x, int32_t y) = 0;
  // The window goes away next while the mouse buttons of `buttons`
  // (kMouse* bits), pressed over it, are held: the back end forgets that
  // they are held, so that the next press of each, in any window, comes as
  // a press. A back end whose windows report no real mouse keeps the
  // default.
  virtual void ReleaseMouseButtons(uint32_t /*window*/, uint32_t /*buttons*/) {}
  // The size of a window's client area; false when unknown.
  virtual bool ClientSize(uint32_t, int32_t&, int32_t&) { return false; }

  // Game controllers; a back end without them keeps these defaults. An
  // opened controller's changes come out of Pump as kMsgJoy* messages whose
  // window is the handle OpenJoystick gave (non-zero).
  virtual int JoystickCount() { return 0; }
  virtual uint32_t OpenJoystick(int, std::string&) { return 0; }
  virtual void CloseJoystick(uint32_t) {}
  // Whether controllers report while none of the process's windows has the
  // focus (the user allowed background events).
  virtual bool JoystickBackgroundEvents() { return false; }

  // A modal error box. Only called when a display is present and the
  // session is interactive.
  virtual void MessageBox(const char* caption, const char* text) = 0;
  // Whether boxes can be shown at all (a real display, not a headless driver).
  virtual bool CanShowBoxes() = 0;
  // Whether shown windows reach a screen. A headless driver's windows are
  // seen by nobody and cost nothing to show, so frames that follow closely
  // may be shown together.
  virtual bool WindowsSeen() { return true; }
};

// The bootstrap table: back ends by name, the first the default.
struct BackendEntry {
  const char* name;
  const char* description;
  std::unique_ptr<Backend> (*create)();
};
const BackendEntry* BackendTable(size_t* count);
std::unique_ptr<Backend> CreateBackend(const char* name);  // null name: the default

// ---------------------------------------------------------------------------
// Front end

struct Completion;

// What owns a window: gets its messages on the display thread.
class WindowClient {
 public:
  virtual void OnMessage(const Message& m) = 0;

 protected:
  ~WindowClient() = default;
};

// What owns an opened game controller: gets its kMsgJoy* messages (window =
// the JoystickId) and the activation changes of every window, on the display
// thread.
class JoystickClient {
 public:
  virtual void OnJoystickMessage(const Message& m) = 0;
  virtual void OnWindowActivate(WindowId window, bool active) = 0;

 protected:
  ~JoystickClient() = default;
};

// Called by a thread that must wait for the display thread: runs wait(ctx)
// and returns when it returns. The Python binding installs one that lets
// other Python threads run meanwhile.
using WaitHook = void (*)(void (*wait)(void*), void* ctx);
void SetWaitHook(WaitHook hook);

// Runs `fn` through the wait hook (directly without one).
void WaitOutside(const std::function<void()>& fn);

// A number of this process that changes in every child it forks, at the
// fork (cheaper to ask than getpid). What was made under another number
// was made in a process this one was forked from, and the display thread
// it meets, with every lock that thread takes, is that process's.
uint64_t ProcessGeneration();
// In a forked child, the thread that forked it (the only thread of the
// parent's that is here); no thread in a process that was not forked.
std::thread::id ForkingThread();

// Writes caption and text to standard error, then shows a modal box when a
// display is present and the session is interactive.
void ShowMessageBox(const char* caption, const char* text);

class Display {
 public:
  static Display& Get();

  // Starts the display thread over `backend` (null: the default back end)
  // and waits until it reports ready. True when it runs (also when it was
  // running already, in which case `backend` is dropped).
  bool Start(std::unique_ptr<Backend> backend = nullptr);
  // Destroys every window (its client hears kMsgDestroy first), quits the
  // back end and ends the thread. In a child forked from the process that
  // started it, the thread is not there to end: the display is left to that
  // process as it stands (nothing is destroyed or waited for). A child's
  // requests fail.
  void Stop();
  // While a stop is under way (Send and Post fail then), waits until the
  // display thread has destroyed every window, so that a window client may
  // die afterwards; returns at once when no stop is under way, on the
  // display thread, and in a forked child (the thread is the parent's).
  void AwaitStop();
  bool running() const { return running_.load(std::memory_order_acquire); }
  bool OnDisplayThread() const;

  // Runs fn on the display thread and waits until it ran; on the display
  // thread itself it runs at once. False (fn not run) when not running.
  bool Send(std::function<void()> fn);
  // Queues fn for the display thread; false when not running.
  bool Post(std::function<void()> fn);
  // Queues fn like Post, but lets it wait up to `within` when the display
  // thread sleeps and wakes by then anyway: after running such a request
  // the display thread sleeps at most `within`, so that a stream of them
  // (a frame's present after the last one) costs no wake-up each. Requests
  // still run in the order they were queued.
  bool PostWithin(std::function<void()> fn, std::chrono::microseconds within);
  // Waits until the display thread has pumped and routed the back end's
  // pending messages and run every request queued before.
  bool Sync();
  // Requests run since the thread started (tests count what was sent).
  uint64_t requestCount() const { return requests_.load(); }

  // ---- display thread only ----
  Backend* backend() { return backend_.get(); }

  // Adapters and modes. A mode list holds the back end's modes and, for
  // every resolution, the 5-6-5 and 5-5-5 layouts; duplicates once.
  int AdapterCount();
  std::string AdapterName(int adapter);
  bool Modes(int adapter, std::vector<DisplayMode>& out);
  bool CurrentMode(int adapter, DisplayMode& out);
  bool IsListedMode(int adapter, uint32_t width, uint32_t height, uint32_t bitCount);

  // Creates a hidden window owned by `client`; 0 on failure.
  WindowId CreateWindow(const WindowSpec& spec, WindowClient* client);
  // The client hears kMsgDestroy, then the window goes. Mouse buttons
  // pressed over it and still held count as released: the back end forgets
  // them, and a release of one that still comes goes to no window. Stale
  // ids: nothing.
  void DestroyWindow(WindowId id);
  bool IsWindow(WindowId id);
  void SetTitle(WindowId id, const char* title);
  // Full screen only at a listed mode of the window's size and bit count.
  bool ApplySpec(WindowId id, const WindowSpec& spec);
  bool HasFocus(WindowId id);
  bool AcquireSurface(WindowId id);
  bool FillSurface(WindowId id, uint32_t argb);
  bool Present(WindowId id, const PixelView& frame, const Rect& rect, bool onlyChanges = false);
  bool Present(WindowId id, const PixelView& frame, const std::vector<Rect>& rects, bool onlyChanges);
  bool ReadBack(WindowId id, std::vector<uint32_t>& argb, int32_t& width, int32_t& height);
  // Lends the window surface when it is plain memory of `format` and exactly
  // width x height (null otherwise); a loan made before ends. From then on
  // the calls above that touch the surface hold the loan's lock, and the
  // loan ends (valid goes false) once the surface was replaced, at EndLoan
  // and when the window goes.
  std::shared_ptr<SurfaceLoan> LendSurface(WindowId id, const FormatDesc& format, int32_t width, int32_t height);
  void EndLoan(WindowId id);
  // Shows parts of a lent surface (cut to it). The caller holds the loan's
  // lock and found it valid; false when the back end refused (the surface
  // is lost).
  bool ShowSurface(WindowId id, const std::vector<Rect>& rects);
  // Shows parts of the window surface as it holds them, lent or not (under
  // the loan's lock when lent), cut to it: an expose's repaint. False when
  // the back end refused (the surface is lost).
  bool Repaint(WindowId id, const std::vector<Rect>& rects);
  uint64_t NativeHandle(WindowId id);
  // The back end's own handle of a window (tests), 0 for a stale id.
  uint32_t BackendHandle(WindowId id);
  // Sends kMsgTimer (wParam = timer) to the window's client every `ms`
  // until killed or the window goes; setting an existing timer restarts it.
  void SetTimer(WindowId id, uint32_t timer, uint32_t ms);
  void KillTimer(WindowId id, uint32_t timer);

  CursorId CreateCursor(const uint32_t* argb, int32_t width, int32_t height, int32_t hotX, int32_t hotY);
  void FreeCursor(CursorId cursor);
  // Sets a window's own cursor (a stale or 0 id: the standard arrow), or
  // hides it. The cursor shown is that of the window under the pointer,
  // else of the window with the focus, else of the window that set its
  // cursor last; it follows the pointer and the focus at every pump and
  // when a window goes.
  void ShowCursor(WindowId id, CursorId cursor, bool visible);
  void SetMouseRect(WindowId id, const Rect* rect);
  void WarpMouse(WindowId id, int32_t x, int32_t y);
  bool ClientSize(WindowId id, int32_t& width, int32_t& height);
  bool WindowsSeen() { return !backend_ || backend_->WindowsSeen(); }

  // Game controllers attached now, by index from 0.
  int JoystickCount();
  // Opens a controller for `client`; 0 on failure. `name` gets its name.
  JoystickId OpenJoystick(int index, JoystickClient* client, std::string& name);
  // The client hears nothing more. Stale ids: nothing.
  void CloseJoystick(JoystickId id);
  bool JoystickBackgroundEvents();

 private:
  Display() = default;
  // Start and Stop under the start lock, with the interpreter lock released.
  bool StartLocked(std::unique_ptr<Backend> backend);
  void StopLocked();
  struct Window {
    uint32_t handle;
    WindowClient* client;
    std::shared_ptr<SurfaceLoan> loan;  // the surface lent, while valid
    // The window's own cursor; `cursorSet` orders the windows by when they
    // last set it (0: never, the arrow).
    CursorId cursor = 0;
    bool cursorVisible = true;
    uint64_t cursorSet = 0;
  };
  struct Joystick {
    uint32_t handle;
    JoystickClient* client;
  };
  struct Timer {
    WindowId window;
    uint32_t id;
    uint32_t ms;
    std::chrono::steady_clock::time_point due;
  };
  struct Request {
    std::function<void()> fn;
    std::shared_ptr<Completion> done;  // null for posts
    std::chrono::microseconds within{0};  // PostWithin's bound, 0 for the others
  };

  void Run(std::unique_ptr<Backend> backend, std::shared_ptr<Completion> ready);
  void PumpAndRoute();
  void FireTimers();
  void Route(Message m);
  // Follows the mouse buttons through a message routed to a window; false
  // when the message is a release that goes no further.
  bool TrackMouseButton(const Message& m);
  void RouteJoystick(Message m);
  Window* Find(WindowId id);
  // Runs a back-end call that may free or replace the window's surface,
  // under the loan's lock when it is lent; the loan ends when the surface
  // is no longer the one lent.
  template <class Call>
  bool Guarded(Window& w, Call&& call);
  bool Enqueue(Request r);
  void Teardown();
  // The window whose cursor shows (see ShowCursor), 0 for none.
  WindowId CursorWindow();
  // Shows that window's cursor unless it shows already.
  void ApplyCursor();

  std::unique_ptr<Backend> backend_;
  std::thread thread_;
  std::thread::id threadId_;
  std::atomic<pid_t> starter_{0};  // the process that started the thread
  std::atomic<bool> running_{false};
  std::atomic<uint64_t> requests_{0};
  std::mutex startLock_;  // Start and Stop

  std::mutex queueLock_;
  std::condition_variable queueCv_;
  std::vector<Request> queue_;
  bool stopping_ = false;
  bool tornDown_ = false;  // the last stop destroyed every window
  // While the display thread sleeps: when it wakes at the latest.
  bool sleeping_ = false;
  std::chrono::steady_clock::time_point sleepUntil_{};
  std::condition_variable stopCv_;

  // Display thread only.
  std::map<WindowId, Window> windows_;
  std::vector<Timer> timers_;
  std::map<CursorId, uint32_t> cursors_;  // layer id to back-end handle
  uint64_t cursorSets_ = 0;
  // What the back end was last told to show (handle 0 when hidden); not
  // known at the start and after the cursor shown was freed.
  struct ShownCursor {
    bool known = false;
    uint32_t handle = 0;
    bool visible = false;
  } shownCursor_;
  std::map<JoystickId, Joystick> joysticks_;
  // Per window, the keys whose press became a window command: their
  // releases go no further either.
  std::map<WindowId, std::vector<uint64_t>> commandKeys_;
  // Per mouse button (bit i of the kMouse* set), the window its press went
  // to while it is held, 0 when it is up.
  WindowId buttonHeldIn_[5] = {};
  // Buttons whose window went away while they were held: the release that
  // may still come (over another window) goes no further.
  uint32_t orphanButtons_ = 0;
  WindowId nextWindow_ = 1;
  CursorId nextCursor_ = 1;
  JoystickId nextJoystick_ = 1;
};

}  // namespace dreldisplay
