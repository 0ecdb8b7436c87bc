// The in-memory back end for tests.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "dreldisplay/fake.h"

namespace dreldisplay {

namespace {

// One channel through its mask, widened to 8 bits by repeating its bits.
uint32_t Channel(uint32_t v, uint32_t mask) {
  // A zero mask must return here, because the search for its lowest set bit below would never end.
  // ReadArgb puts 0xFF in place of a missing alpha channel.
  if (mask == 0) return 0;
  int shift = 0;
  while (!((mask >> shift) & 1)) ++shift;
  // Counts the run of set bits starting at `shift`. The bound of 32 keeps the shift amount in
  // range when the mask reaches bit 31.
  int bits = 0;
  while (shift + bits < 32 && ((mask >> (shift + bits)) & 1)) ++bits;
  uint32_t c = (v & mask) >> shift;
  // A channel of 8 bits or more keeps only its top 8 bits; for example, a 10-bit value is shifted
  // right by 2.
  if (bits >= 8) return c >> (bits - 8);
  // A narrower channel is widened by repeating its bits until at least 8 are filled, so 0 maps to
  // 0 and the full value maps to 0xFF. For example, the 5-bit red of 0xF800 with c = 0x10 gives
  // 0x10, then 0x210 after 10 bits; shifting right by 2 gives 0x84.
  uint32_t out = 0;
  int filled = 0;
  while (filled < 8) {
    out = (out << bits) | c;
    filled += bits;
  }
  return (out >> (filled - 8)) & 0xFF;
}

// Formats a rectangle as "x,y,w,h" (for example "0,0,640,480") for the log lines of Present,
// ShowSurface and SetMouseRect. Four int32 values with their commas fit in the 64-byte buffer.
std::string RectText(const Rect& r) {
  char b[64];
  std::snprintf(b, sizeof b, "%d,%d,%d,%d", r.x, r.y, r.w, r.h);
  return b;
}

}  // namespace

// Returns 0 for a null view, a non-RGB format or a point outside the view. Otherwise it assembles
// up to 4 little-endian bytes and splits them by the masks. For example, a 5-6-5 pixel stored as
// bytes 0x1F,0xF8 gives v = 0xF81F, and with no alpha mask the result is 0xFFFF00FF.
uint32_t ReadArgb(const PixelView& view, int32_t x, int32_t y) {
  const FormatDesc& f = view.format;
  if (!view.data || !(f.flags & kPfRgb) || x < 0 || y < 0 || x >= view.width || y >= view.height) return 0;
  const uint32_t bytes = f.bitCount / 8;
  // Widens to ptrdiff_t so that y * stride cannot overflow int32 on tall frames.
  const uint8_t* p = view.data + ptrdiff_t(y) * view.stride + ptrdiff_t(x) * bytes;
  uint32_t v = 0;
  for (uint32_t i = 0; i < bytes && i < 4; ++i) v |= uint32_t(p[i]) << (8 * i);
  const uint32_t a = f.aMask ? Channel(v, f.aMask) : 0xFF;
  return (a << 24) | (Channel(v, f.rMask) << 16) | (Channel(v, f.gMask) << 8) | Channel(v, f.bMask);
}

// Starts with three sizes of a single 32-bit x8r8g8b8 format, largest first. CurrentMode reports
// the first of them until SetCurrentMode is called.
FakeBackend::FakeBackend() {
  const FormatDesc x8r8g8b8{kPfRgb, 32, 0xFF0000, 0xFF00, 0xFF, 0};
  modes_ = {DisplayMode{1024, 768, x8r8g8b8}, DisplayMode{800, 600, x8r8g8b8}, DisplayMode{640, 480, x8r8g8b8}};
}

// Appends without locking; every caller already holds mu_.
void FakeBackend::Log(std::string line) { log_.push_back(std::move(line)); }

// A window counts as live only while alive_ marks it true. Destroyed windows keep their entry in
// windows_, so GetWindow can still inspect them until Forget. The caller holds mu_.
FakeBackend::FakeWindow* FakeBackend::Live(uint32_t window) {
  auto a = alive_.find(window);
  if (a == alive_.end() || !a->second) return nullptr;
  return &windows_[window];
}

// Queues a message for the next Pump without checking that the window exists, so tests can also
// send messages for stale handles.
void FakeBackend::Inject(uint32_t window, uint32_t message, uint64_t wParam, int64_t lParam, Rect rect) {
  std::lock_guard<std::mutex> l(mu_);
  Message m;
  m.window = window;
  m.message = message;
  m.wParam = wParam;
  m.lParam = lParam;
  m.rect = rect;
  pending_.push_back(m);
}

std::vector<std::string> FakeBackend::log() {
  std::lock_guard<std::mutex> l(mu_);
  return log_;
}

void FakeBackend::ClearLog() {
  std::lock_guard<std::mutex> l(mu_);
  log_.clear();
}

// Drops destroyed windows from both maps while keeping live ones, and forgets every cursor,
// including ones created but not freed. Erasing through the returned iterator keeps the loop
// valid.
void FakeBackend::Forget() {
  std::lock_guard<std::mutex> l(mu_);
  log_.clear();
  for (auto it = alive_.begin(); it != alive_.end();) {
    if (it->second) {
      ++it;
      continue;
    }
    windows_.erase(it->first);
    it = alive_.erase(it);
  }
  cursors_.clear();
}

// Counts the log lines that begin with `prefix`. A line shorter than the prefix compares unequal,
// so Count("cursor") counts creates, frees and shows alike.
int FakeBackend::Count(const std::string& prefix) {
  std::lock_guard<std::mutex> l(mu_);
  int n = 0;
  for (const std::string& s : log_)
    if (s.compare(0, prefix.size(), prefix) == 0) ++n;
  return n;
}

// Reads destroyed windows too. While surfaces are lent, alpha is forced opaque in the copy, since
// whoever draws into the lent memory may leave it 0.
bool FakeBackend::GetWindow(uint32_t window, FakeWindow& out) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = windows_.find(window);
  if (it == windows_.end()) return false;
  out = it->second;
  if (lend_)
    for (uint32_t& p : out.pixels) p |= 0xFF000000u;
  return true;
}

// While lending is on, SurfaceMemoryOf succeeds and ApplySpec replaces the pixel array on every
// call, even at the same size.
void FakeBackend::LendSurfaces(bool on) {
  std::lock_guard<std::mutex> l(mu_);
  lend_ = on;
}

void FakeBackend::SeeWindows(bool on) {
  std::lock_guard<std::mutex> l(mu_);
  seen_ = on;
}

bool FakeBackend::WindowsSeen() {
  std::lock_guard<std::mutex> l(mu_);
  return seen_;
}

bool FakeBackend::GetCursor(uint32_t cursor, FakeCursor& out) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = cursors_.find(cursor);
  if (it == cursors_.end()) return false;
  out = it->second;
  return true;
}

// The id given by the most recent CreateWindow, since ids are handed out in sequence and a failed
// create takes none.
uint32_t FakeBackend::lastWindow() {
  std::lock_guard<std::mutex> l(mu_);
  return nextWindow_ - 1;
}

int FakeBackend::liveWindows() {
  std::lock_guard<std::mutex> l(mu_);
  int n = 0;
  for (auto& a : alive_) n += a.second ? 1 : 0;
  return n;
}

// The next n AcquireSurface calls on live windows fail, each one using up one count.
void FakeBackend::FailSurfaces(int n) {
  std::lock_guard<std::mutex> l(mu_);
  failSurfaces_ = n;
}
void FakeBackend::FailWindows(bool fail) {
  std::lock_guard<std::mutex> l(mu_);
  failWindows_ = fail;
}
void FakeBackend::FailInit(bool fail) {
  std::lock_guard<std::mutex> l(mu_);
  failInit_ = fail;
}
void FakeBackend::NoCursors(bool none) {
  std::lock_guard<std::mutex> l(mu_);
  noCursors_ = none;
}
void FakeBackend::SetModes(std::vector<DisplayMode> modes) {
  std::lock_guard<std::mutex> l(mu_);
  modes_ = std::move(modes);
}
void FakeBackend::SetCurrentMode(DisplayMode mode) {
  std::lock_guard<std::mutex> l(mu_);
  current_ = mode;
}
// Has no effect on a destroyed or unknown window.
void FakeBackend::SetFocus(uint32_t window, bool focus) {
  std::lock_guard<std::mutex> l(mu_);
  if (FakeWindow* w = Live(window)) w->focus = focus;
}

// Logs "init" even when set to fail, so tests can count attempts.
bool FakeBackend::Init() {
  std::lock_guard<std::mutex> l(mu_);
  Log("init");
  return !failInit_;
}

void FakeBackend::Quit() {
  std::lock_guard<std::mutex> l(mu_);
  Log("quit");
}

std::string FakeBackend::AdapterName(int) { return "Fake display adapter"; }

bool FakeBackend::Modes(int, std::vector<DisplayMode>& out) {
  std::lock_guard<std::mutex> l(mu_);
  out.insert(out.end(), modes_.begin(), modes_.end());
  return true;
}

// A mode set by SetCurrentMode wins. Otherwise the first listed mode is reported, and an empty
// list gives false.
bool FakeBackend::CurrentMode(int, DisplayMode& out) {
  std::lock_guard<std::mutex> l(mu_);
  if (current_) {
    out = *current_;
    return true;
  }
  if (modes_.empty()) return false;
  out = modes_.front();
  return true;
}

// A refused create logs, returns 0 and uses no id. Both the drawn pixels and the shown pixels
// start as zeros, and the log reads, for example, "create 1 640x480".
uint32_t FakeBackend::CreateWindow(const WindowSpec& spec) {
  std::lock_guard<std::mutex> l(mu_);
  if (failWindows_) {
    Log("create failed");
    return 0;
  }
  const uint32_t id = nextWindow_++;
  FakeWindow& w = windows_[id];
  w.spec = spec;
  w.title = spec.title;
  w.width = spec.width;
  w.height = spec.height;
  w.pixels.assign(size_t(w.width) * size_t(w.height), 0);
  w.shown = w.pixels;
  alive_[id] = true;
  Log("create " + std::to_string(id) + " " + std::to_string(spec.width) + "x" + std::to_string(spec.height));
  return id;
}

// Marks the window dead but keeps its contents. Destroying it again neither logs nor changes
// anything.
void FakeBackend::DestroyWindow(uint32_t window) {
  std::lock_guard<std::mutex> l(mu_);
  if (!Live(window)) return;
  alive_[window] = false;
  Log("destroy " + std::to_string(window));
}

// A null title is stored and logged as empty.
void FakeBackend::SetTitle(uint32_t window, const char* title) {
  std::lock_guard<std::mutex> l(mu_);
  FakeWindow* w = Live(window);
  if (!w) return;
  w->title = title ? title : "";
  Log("title " + std::to_string(window) + " " + w->title);
}

bool FakeBackend::ApplySpec(uint32_t window, const WindowSpec& spec) {
  std::lock_guard<std::mutex> l(mu_);
  FakeWindow* w = Live(window);
  if (!w) return false;
  w->spec = spec;
  // The copy reads the old width and height, so they may only be updated after it. Going from
  // 640x480 to 800x600 keeps the top-left 640x480 and leaves the rest zero.
  if (w->width != spec.width || w->height != spec.height) {
    // The window keeps showing what it showed where it still reaches.
    std::vector<uint32_t> shown(size_t(spec.width) * size_t(spec.height), 0);
    for (int32_t y = 0; y < std::min(w->height, spec.height); ++y)
      for (int32_t x = 0; x < std::min(w->width, spec.width); ++x)
        shown[size_t(y) * size_t(spec.width) + size_t(x)] = w->shown[size_t(y) * size_t(w->width) + size_t(x)];
    w->shown.swap(shown);
  }
  if (lend_) {
    // A new array, so that a drawer still holding the old one is caught.
    w->width = spec.width;
    w->height = spec.height;
    std::vector<uint32_t>(size_t(w->width) * size_t(w->height), 0).swap(w->pixels);
    w->serial = ++lastSerial_;
  } else if (w->width != spec.width || w->height != spec.height) {
    w->width = spec.width;
    w->height = spec.height;
    w->pixels.assign(size_t(w->width) * size_t(w->height), 0);
  }
  // For example: "spec 1 800x600 windowed show".
  Log("spec " + std::to_string(window) + " " + std::to_string(spec.width) + "x" + std::to_string(spec.height) +
      (spec.fullScreen ? " full" : " windowed") + (spec.show ? " show" : ""));
  return true;
}

bool FakeBackend::HasFocus(uint32_t window) {
  std::lock_guard<std::mutex> l(mu_);
  FakeWindow* w = Live(window);
  return w && w->focus;
}

// A dead window fails without a log line. Otherwise a pending failure count makes this call fail
// and logs it as failed.
bool FakeBackend::AcquireSurface(uint32_t window) {
  std::lock_guard<std::mutex> l(mu_);
  if (!Live(window)) return false;
  if (failSurfaces_ > 0) {
    --failSurfaces_;
    Log("surface " + std::to_string(window) + " failed");
    return false;
  }
  Log("surface " + std::to_string(window));
  return true;
}

// Changes only the drawn pixels. The window shows them after ShowSurface or Present.
bool FakeBackend::FillSurface(uint32_t window, uint32_t argb) {
  std::lock_guard<std::mutex> l(mu_);
  FakeWindow* w = Live(window);
  if (!w) return false;
  for (uint32_t& p : w->pixels) p = argb | 0xFF000000u;
  Log("fill " + std::to_string(window));
  return true;
}

// The final flag is ignored: every rectangle is copied in full. Points outside the frame read as 0
// and so become opaque black. The observer runs while mu_ is held, so it must not call any locking
// method of this back end, or the non-recursive mutex deadlocks.
bool FakeBackend::Present(uint32_t window, const PixelView& frame, const Rect* rects, size_t count, bool) {
  std::lock_guard<std::mutex> l(mu_);
  FakeWindow* w = Live(window);
  if (!w) return false;
  std::string line = "present " + std::to_string(window);
  for (size_t i = 0; i < count; ++i) {
    const Rect& rect = rects[i];
    for (int32_t y = rect.y; y < rect.y + rect.h && y < w->height; ++y)
      for (int32_t x = rect.x; x < rect.x + rect.w && x < w->width; ++x)
        w->pixels[size_t(y) * size_t(w->width) + size_t(x)] = ReadArgb(frame, x, y) | 0xFF000000u;
    line += ' ';
    line += RectText(rect);
  }
  Log(line);
  // Copies to `shown` only after every rectangle has been drawn and logged.
  for (size_t i = 0; i < count; ++i) Show(*w, rects[i]);
  if (showObserver_) showObserver_(window, *w);
  return true;
}

// Clips the rectangle at both edges of the window, computing the far edge in 64 bits so that x + w
// cannot overflow. For example, {-5,0,10,10} on an 8-wide window covers x from 0 to 4. The caller
// holds mu_.
void FakeBackend::Show(FakeWindow& w, const Rect& r) {
  const int32_t x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
  const int32_t x1 = int32_t(std::min<int64_t>(int64_t(r.x) + r.w, w.width));
  const int32_t y1 = int32_t(std::min<int64_t>(int64_t(r.y) + r.h, w.height));
  for (int32_t y = y0; y < y1; ++y)
    for (int32_t x = x0; x < x1; ++x) {
      const size_t i = size_t(y) * size_t(w.width) + size_t(x);
      w.shown[i] = w.pixels[i] | 0xFF000000u;
    }
}

void FakeBackend::ObserveShows(ShowObserver observer) {
  std::lock_guard<std::mutex> l(mu_);
  showObserver_ = std::move(observer);
}

// Returns the drawn pixels, not what the window shows, and works only for live windows.
bool FakeBackend::ReadBack(uint32_t window, std::vector<uint32_t>& argb, int32_t& width, int32_t& height) {
  std::lock_guard<std::mutex> l(mu_);
  FakeWindow* w = Live(window);
  if (!w) return false;
  argb = w->pixels;
  if (lend_)
    for (uint32_t& p : argb) p |= 0xFF000000u;
  width = w->width;
  height = w->height;
  return true;
}

// Only while lending is on. The serial is assigned on first use and changes only when ApplySpec
// replaces the array. `data` points into that array, so it stays usable only until the next
// ApplySpec.
bool FakeBackend::SurfaceMemoryOf(uint32_t window, SurfaceMemory& out) {
  std::lock_guard<std::mutex> l(mu_);
  FakeWindow* w = Live(window);
  if (!w || !lend_ || w->pixels.empty()) return false;
  if (w->serial == 0) w->serial = ++lastSerial_;
  out.format = FormatDesc{kPfRgb, 32, 0xFF0000, 0xFF00, 0xFF, 0};
  out.data = reinterpret_cast<uint8_t*>(w->pixels.data());
  out.width = w->width;
  out.height = w->height;
  out.stride = w->width * 4;
  out.serial = w->serial;
  return true;
}

// Copies nothing new: it shows the pixels exactly as they stand, for example logging "show 1
// 0,0,10,10".
bool FakeBackend::ShowSurface(uint32_t window, const Rect* rects, size_t count) {
  std::lock_guard<std::mutex> l(mu_);
  FakeWindow* w = Live(window);
  if (!w) return false;
  std::string line = "show " + std::to_string(window);
  for (size_t i = 0; i < count; ++i) {
    line += ' ';
    line += RectText(rects[i]);
    Show(*w, rects[i]);
  }
  Log(line);
  if (showObserver_) showObserver_(window, *w);
  return true;
}

size_t FakeBackend::PendingMessages() {
  std::lock_guard<std::mutex> l(mu_);
  return pending_.size();
}

// Moves every queued message, in the order it was queued, and empties the queue.
void FakeBackend::Pump(std::vector<Message>& out) {
  std::lock_guard<std::mutex> l(mu_);
  out.insert(out.end(), pending_.begin(), pending_.end());
  pending_.clear();
}

// Copies width * height pixels from `argb`. When cursors are disabled, it logs "cursor none" and
// returns 0 without using an id.
uint32_t FakeBackend::CreateCursor(const uint32_t* argb, int32_t width, int32_t height, int32_t hotX, int32_t hotY) {
  std::lock_guard<std::mutex> l(mu_);
  if (noCursors_) {
    Log("cursor none");
    return 0;
  }
  const uint32_t id = nextCursor_++;
  FakeCursor& c = cursors_[id];
  c.argb.assign(argb, argb + size_t(width) * size_t(height));
  c.width = width;
  c.height = height;
  c.hotX = hotX;
  c.hotY = hotY;
  Log("cursor create " + std::to_string(id) + " " + std::to_string(width) + "x" + std::to_string(height) +
      " hot " + std::to_string(hotX) + "," + std::to_string(hotY));
  return id;
}

// Only logs. The cursor stays readable through GetCursor until Forget.
void FakeBackend::FreeCursor(uint32_t cursor) {
  std::lock_guard<std::mutex> l(mu_);
  Log("cursor free " + std::to_string(cursor));
}

// Logs one of three forms: "cursor show N", "cursor arrow" for cursor 0, or "cursor hide".
void FakeBackend::ShowCursor(uint32_t cursor, bool visible) {
  std::lock_guard<std::mutex> l(mu_);
  Log(visible ? (cursor ? "cursor show " + std::to_string(cursor) : std::string("cursor arrow"))
              : std::string("cursor hide"));
}

void FakeBackend::SetPointer(uint32_t window) {
  std::lock_guard<std::mutex> l(mu_);
  pointer_ = window;
}

// A pointer window that has since been destroyed reads as none.
uint32_t FakeBackend::WindowUnderPointer() {
  std::lock_guard<std::mutex> l(mu_);
  return Live(pointer_) ? pointer_ : 0;
}

void FakeBackend::SetMouseRect(uint32_t window, const Rect* rect) {
  std::lock_guard<std::mutex> l(mu_);
  Log("mouserect " + std::to_string(window) + " " + (rect ? RectText(*rect) : std::string("none")));
}

// Always logs. A move message, carrying the coordinates packed into lParam, is queued only for a
// live window.
void FakeBackend::WarpMouse(uint32_t window, int32_t x, int32_t y) {
  std::lock_guard<std::mutex> l(mu_);
  Log("warp " + std::to_string(window) + " " + std::to_string(x) + "," + std::to_string(y));
  if (!Live(window)) return;
  Message m;
  m.window = window;
  m.message = kMsgMouseMove;
  m.lParam = PackPoint(x, y);
  pending_.push_back(m);
}

void FakeBackend::ReleaseMouseButtons(uint32_t window, uint32_t buttons) {
  std::lock_guard<std::mutex> l(mu_);
  Log("release buttons " + std::to_string(window) + " " + std::to_string(buttons));
}

bool FakeBackend::ClientSize(uint32_t window, int32_t& width, int32_t& height) {
  std::lock_guard<std::mutex> l(mu_);
  FakeWindow* w = Live(window);
  if (!w) return false;
  width = w->width;
  height = w->height;
  return true;
}

// The handle is the list position plus 1, which is the same number OpenJoystick returns for index
// position.
uint32_t FakeBackend::AddJoystick(const std::string& name) {
  std::lock_guard<std::mutex> l(mu_);
  joysticks_.push_back(FakeJoystick{name, 0});
  return uint32_t(joysticks_.size());
}

// Takes no lock itself, because Inject locks mu_ and the mutex is not recursive. The joystick
// handle travels in the window field.
void FakeBackend::InjectJoystick(uint32_t joystick, uint32_t message, uint64_t index, int64_t value) {
  Inject(joystick, message, index, value);
}

void FakeBackend::SetJoystickBackground(bool allowed) {
  std::lock_guard<std::mutex> l(mu_);
  joystickBackground_ = allowed;
}

int FakeBackend::JoystickOpens(uint32_t joystick) {
  std::lock_guard<std::mutex> l(mu_);
  return joystick >= 1 && joystick <= joysticks_.size() ? joysticks_[joystick - 1].opens : 0;
}

int FakeBackend::JoystickCount() {
  std::lock_guard<std::mutex> l(mu_);
  return int(joysticks_.size());
}

// Each open adds to the count, so the same controller can be opened more than once.
uint32_t FakeBackend::OpenJoystick(int index, std::string& name) {
  std::lock_guard<std::mutex> l(mu_);
  if (index < 0 || size_t(index) >= joysticks_.size()) return 0;
  FakeJoystick& j = joysticks_[size_t(index)];
  ++j.opens;
  name = j.name;
  Log("joystick open " + std::to_string(index + 1));
  return uint32_t(index + 1);
}

// The count is not clamped, so a close without a matching open shows as negative in JoystickOpens.
void FakeBackend::CloseJoystick(uint32_t joystick) {
  std::lock_guard<std::mutex> l(mu_);
  if (joystick < 1 || joystick > joysticks_.size()) return;
  --joysticks_[joystick - 1].opens;
  Log("joystick close " + std::to_string(joystick));
}

bool FakeBackend::JoystickBackgroundEvents() {
  std::lock_guard<std::mutex> l(mu_);
  return joystickBackground_;
}

// Logs "box caption: text", with a null caption or text written as empty.
void FakeBackend::MessageBox(const char* caption, const char* text) {
  std::lock_guard<std::mutex> l(mu_);
  Log(std::string("box ") + (caption ? caption : "") + ": " + (text ? text : ""));
}

}  // namespace dreldisplay
