// The front end of the display layer: the display thread with its request
// queue, the window registry and message routing, timers, the mode list,
// cursors by id and message boxes.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>

#include "dreldisplay/display.h"

namespace dreldisplay {

// A request's completion: set once by the display thread.
struct Completion {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool ok = false;

  void Complete(bool result) {
    std::lock_guard<std::mutex> l(mu);
    ok = result;
    done = true;
    cv.notify_all();
  }
  bool Wait() {
    WaitOutside([this] {
      std::unique_lock<std::mutex> l(mu);
      cv.wait(l, [this] { return done; });
    });
    std::lock_guard<std::mutex> l(mu);
    return ok;
  }
};

namespace {

std::atomic<WaitHook> g_waitHook{nullptr};

std::atomic<uint64_t> g_generation{1};
std::thread::id g_forkingThread;  // set while the child has no other thread
struct CountForks {
  CountForks() {
    pthread_atfork(nullptr, nullptr, [] {
      g_forkingThread = std::this_thread::get_id();
      g_generation.fetch_add(1, std::memory_order_release);
    });
  }
} g_countForks;

// While windows exist the back end is pumped at least this often.
constexpr auto kPumpInterval = std::chrono::milliseconds(4);
// While requests keep coming, it is pumped at most this often: a pump costs
// a round trip to the window system, and a frame loop that presents
// thousands of frames a second would otherwise pay one per frame.
constexpr auto kBusyPumpInterval = std::chrono::milliseconds(1);

// The rectangles cut to a surface of width x height; empty ones go.
std::vector<Rect> CutTo(const std::vector<Rect>& rects, int32_t width, int32_t height) {
  std::vector<Rect> cut;
  cut.reserve(rects.size());
  for (Rect r : rects) {
    const int64_t x0 = std::max<int64_t>(r.x, 0), y0 = std::max<int64_t>(r.y, 0);
    const int64_t x1 = std::min<int64_t>(int64_t(r.x) + r.w, width);
    const int64_t y1 = std::min<int64_t>(int64_t(r.y) + r.h, height);
    if (x1 > x0 && y1 > y0) cut.push_back(Rect{int32_t(x0), int32_t(y0), int32_t(x1 - x0), int32_t(y1 - y0)});
  }
  return cut;
}

// The button a mouse button message is about (a kMouse* bit), 0 for other
// messages; `down` tells whether it went down.
uint32_t MouseButtonOf(const Message& m, bool& down) {
  down = false;
  switch (m.message) {
    case kMsgLButtonDown: down = true; return kMouseLeft;
    case kMsgLButtonUp: return kMouseLeft;
    case kMsgRButtonDown: down = true; return kMouseRight;
    case kMsgRButtonUp: return kMouseRight;
    case kMsgMButtonDown: down = true; return kMouseMiddle;
    case kMsgMButtonUp: return kMouseMiddle;
    case kMsgXButtonDown:
    case kMsgXButtonUp: {
      down = m.message == kMsgXButtonDown;
      const uint64_t which = (m.wParam >> 16) & 0xFFFF;
      return which == 1 ? kMouseX1 : which == 2 ? kMouseX2 : 0;
    }
    default: return 0;
  }
}

}  // namespace

void SetWaitHook(WaitHook hook) { g_waitHook.store(hook); }

uint64_t ProcessGeneration() { return g_generation.load(std::memory_order_acquire); }

std::thread::id ForkingThread() { return g_forkingThread; }

void WaitOutside(const std::function<void()>& fn) {
  WaitHook hook = g_waitHook.load();
  if (!hook) {
    fn();
    return;
  }
  hook([](void* ctx) { (*static_cast<const std::function<void()>*>(ctx))(); },
       const_cast<void*>(static_cast<const void*>(&fn)));
}

bool MemorySurface::Allocate(const FormatDesc& f, int32_t w, int32_t h) {
  Free();
  const uint32_t bytes = f.bitCount / 8;
  if (w <= 0 || h <= 0 || bytes == 0 || bytes > 4 || f.bitCount % 8 != 0) return false;
  const uint64_t rowBytes = (uint64_t(w) * bytes + 3) & ~uint64_t(3);
  const uint64_t total = rowBytes * uint64_t(h);
  if (rowBytes > uint64_t(INT32_MAX) || total > (uint64_t(1) << 31)) return false;
  try {
    pixels.assign(static_cast<size_t>(total), 0);
  } catch (...) {
    pixels.clear();
    return false;
  }
  format = f;
  width = w;
  height = h;
  stride = static_cast<int32_t>(rowBytes);
  return true;
}

void MemorySurface::Free() {
  std::vector<uint8_t>().swap(pixels);
  width = height = stride = 0;
}

void ShowMessageBox(const char* caption, const char* text) {
  std::fprintf(stderr, "%s: %s\n", caption ? caption : "", text ? text : "");
  std::fflush(stderr);
  if (!isatty(STDIN_FILENO) || !isatty(STDERR_FILENO)) return;
  Display& d = Display::Get();
  if (!d.running()) return;
  std::string c = caption ? caption : "", t = text ? text : "";
  d.Send([&d, c, t] {
    if (d.backend() && d.backend()->CanShowBoxes()) d.backend()->MessageBox(c.c_str(), t.c_str());
  });
}

Display& Display::Get() {
  static Display* const d = [] {
    auto* made = new Display;  // lives to the end of the process
    // A fork copies the queue's lock as it stands: had the display thread
    // held it at that instant, the child could never take it (its Stop at
    // exit, a request it makes). The fork waits for the lock instead, and
    // both processes let go of it after.
    //
    // The start lock is held, with the interpreter lock released, for as
    // long as the display thread takes to start or to stop: a fork by
    // another thread may fall meanwhile (the thread that forks never holds
    // it: Start and Stop run no script). The child, which has no such
    // thread, makes it afresh; a display thread made by then is the
    // parent's, as in a child forked once the start was done (the child's
    // requests are refused, its Stop lets go of the thread's handle).
    pthread_atfork([] { Get().queueLock_.lock(); }, [] { Get().queueLock_.unlock(); },
                   [] {
                     Display& d = Get();
                     d.queueLock_.unlock();
                     // The display thread is not in the child: a thread the
                     // child starts may get its id.
                     d.threadId_ = std::thread::id();
                     if (d.startLock_.try_lock()) {
                       d.startLock_.unlock();
                       return;
                     }
                     new (&d.startLock_) std::mutex();
                     if (d.thread_.joinable() && !d.running()) {
                       d.starter_ = 0;
                       d.running_.store(true, std::memory_order_release);
                     }
                   });
    return made;
  }();
  return *d;
}

bool Display::OnDisplayThread() const { return running() && std::this_thread::get_id() == threadId_; }

// Start and Stop run as a whole with the interpreter lock released (where
// a hook releases it): a thread never waits for the interpreter lock while
// it holds the start lock, nor waits for the start lock while it holds the
// interpreter lock. Two threads that make their first targets at once would
// otherwise wait for each other, and a child forked meanwhile by a third
// could never take the start lock.
bool Display::Start(std::unique_ptr<Backend> backend) {
  bool started = false;
  WaitOutside([&] {
    std::lock_guard<std::mutex> guard(startLock_);
    started = running() || StartLocked(std::move(backend));
  });
  return started;
}

bool Display::StartLocked(std::unique_ptr<Backend> backend) {
  if (!backend) backend = CreateBackend(nullptr);
  if (!backend) return false;
  {
    std::lock_guard<std::mutex> l(queueLock_);
    stopping_ = false;
    tornDown_ = false;
  }
  auto ready = std::make_shared<Completion>();
  try {
    thread_ = std::thread(&Display::Run, this, std::move(backend), ready);
  } catch (...) {
    return false;
  }
  if (!ready->Wait()) {
    thread_.join();
    return false;
  }
  starter_ = getpid();
  running_.store(true, std::memory_order_release);
  return true;
}

void Display::Stop() {
  WaitOutside([this] {
    std::lock_guard<std::mutex> guard(startLock_);
    if (running()) StopLocked();
  });
}

void Display::StopLocked() {
  if (std::this_thread::get_id() == threadId_) return;  // the thread cannot wait for itself
  if (starter_ != getpid()) {
    // A forked child: the thread, its back end and its windows are the
    // parent's.
    {
      std::lock_guard<std::mutex> l(queueLock_);
      stopping_ = true;
      tornDown_ = true;
    }
    // The handle names a thread of the parent's, whose descriptor and
    // stack this process may have given to a thread of its own since: no
    // call may take it (a join or detach fails, or reads what that thread
    // wrote there). It is let go of untouched, by making the object afresh
    // over it.
    new (&thread_) std::thread();
    (void)backend_.release();
    running_.store(false, std::memory_order_release);
    return;
  }
  {
    std::lock_guard<std::mutex> l(queueLock_);
    stopping_ = true;
  }
  queueCv_.notify_all();
  thread_.join();
  running_.store(false, std::memory_order_release);
}

void Display::AwaitStop() {
  // In a forked child the display thread is the parent's: nothing here
  // stops it or destroys its windows.
  if (OnDisplayThread() || starter_ != getpid()) return;
  WaitOutside([this] {
    std::unique_lock<std::mutex> l(queueLock_);
    stopCv_.wait(l, [this] { return !stopping_ || tornDown_; });
  });
}

bool Display::Enqueue(Request r) {
  bool wake = true;
  {
    std::lock_guard<std::mutex> l(queueLock_);
    // A forked child's requests would wait for a thread it does not have.
    if (stopping_ || !running() || starter_ != getpid()) return false;
    if (r.within.count() > 0 && sleeping_)
      wake = sleepUntil_ > std::chrono::steady_clock::now() + r.within;
    queue_.push_back(std::move(r));
  }
  if (wake) queueCv_.notify_one();
  return true;
}

bool Display::Send(std::function<void()> fn) {
  if (!fn) return false;
  if (OnDisplayThread()) {
    fn();
    return true;
  }
  auto done = std::make_shared<Completion>();
  if (!Enqueue(Request{std::move(fn), done, std::chrono::microseconds(0)})) return false;
  return done->Wait();
}

bool Display::Post(std::function<void()> fn) { return PostWithin(std::move(fn), std::chrono::microseconds(0)); }

bool Display::PostWithin(std::function<void()> fn, std::chrono::microseconds within) {
  if (!fn) return false;
  return Enqueue(Request{std::move(fn), nullptr, std::max(within, std::chrono::microseconds(0))});
}

bool Display::Sync() {
  return Send([this] { PumpAndRoute(); });
}

void Display::Run(std::unique_ptr<Backend> backend, std::shared_ptr<Completion> ready) {
  threadId_ = std::this_thread::get_id();
  backend_ = std::move(backend);
  bool ok = backend_->Init();
  if (ok && backend_->AdapterCount() < 1) {
    backend_->Quit();
    ok = false;
  }
  if (!ok) {
    backend_.reset();
    ready->Complete(false);
    return;
  }
  requests_.store(0);
  ready->Complete(true);

  // After a request that may be followed by more without a wake-up, the
  // longest sleep.
  std::chrono::microseconds soon{0};
  std::chrono::steady_clock::time_point lastPump{};
  for (;;) {
    std::vector<Request> batch;
    {
      std::unique_lock<std::mutex> l(queueLock_);
      if (queue_.empty() && !stopping_) {
        const auto now = std::chrono::steady_clock::now();
        auto until = std::chrono::steady_clock::time_point::max();
        if (!windows_.empty()) until = now + kPumpInterval;
        for (const Timer& t : timers_) until = std::min(until, t.due);
        if (soon.count() > 0) until = std::min(until, now + soon);
        sleeping_ = true;
        sleepUntil_ = until;
        if (until == std::chrono::steady_clock::time_point::max())
          queueCv_.wait(l, [this] { return !queue_.empty() || stopping_; });
        else
          queueCv_.wait_until(l, until, [this] { return !queue_.empty() || stopping_; });
        sleeping_ = false;
      }
      batch.swap(queue_);
      if (stopping_ && batch.empty()) break;
    }
    soon = std::chrono::microseconds(0);
    for (Request& r : batch) soon = std::max(soon, r.within);
    for (Request& r : batch) {
      bool ran = true;
      try {
        r.fn();
      } catch (...) {
        ran = false;
      }
      requests_.fetch_add(1);
      if (r.done) r.done->Complete(ran);
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - lastPump >= kBusyPumpInterval) {
      PumpAndRoute();
      lastPump = now;
    } else {
      // Pumped a moment ago: the pump follows within the busy interval,
      // after the next request or at the end of the sleep.
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(lastPump + kBusyPumpInterval - now) +
                        std::chrono::microseconds(1);
      soon = soon.count() > 0 ? std::min(soon, left) : left;
    }
    FireTimers();
  }
  Teardown();
}

void Display::Teardown() {
  while (!windows_.empty()) DestroyWindow(windows_.begin()->first);
  // Controllers still open hear that they went away.
  while (!joysticks_.empty()) {
    const auto j = *joysticks_.begin();
    Message m;
    m.window = j.first;
    m.message = kMsgJoyRemoved;
    if (j.second.client) j.second.client->OnJoystickMessage(m);
    CloseJoystick(j.first);
  }
  commandKeys_.clear();
  std::fill(std::begin(buttonHeldIn_), std::end(buttonHeldIn_), WindowId(0));
  orphanButtons_ = 0;
  timers_.clear();
  for (auto& c : cursors_) backend_->FreeCursor(c.second);
  cursors_.clear();
  shownCursor_ = ShownCursor{};
  backend_->Quit();
  backend_.reset();
  std::vector<Request> left;
  {
    std::lock_guard<std::mutex> l(queueLock_);
    left.swap(queue_);
    tornDown_ = true;
  }
  stopCv_.notify_all();
  for (Request& r : left)
    if (r.done) r.done->Complete(false);
}

void Display::PumpAndRoute() {
  if (!backend_) return;
  std::vector<Message> msgs;
  backend_->Pump(msgs);
  for (Message& m : msgs) {
    if (IsJoystickMessage(m.message)) {
      RouteJoystick(m);
      continue;
    }
    WindowId id = 0;
    for (auto& w : windows_)
      if (w.second.handle == m.window) id = w.first;
    if (id == 0) continue;
    m.window = id;
    Route(m);
  }
  // The pointer or the focus may have moved to another window.
  ApplyCursor();
}

void Display::Route(Message m) {
  // The accelerator table: Alt+F4 and Alt+Enter become window commands and
  // their key-down messages (repeats too) go no further. A key whose going
  // down became a command keeps its release (whenever Alt is let go) from
  // the window too, unless it went down as a key since; a key whose going
  // down was delivered gets its release, whatever repeats became commands.
  const bool keyDown = m.message == kMsgKeyDown || m.message == kMsgSysKeyDown;
  const bool keyUp = m.message == kMsgKeyUp || m.message == kMsgSysKeyUp;
  if (keyDown || keyUp) {
    uint32_t command = 0;
    if (keyDown && (m.lParam & kKeyAltDown)) {
      if (m.wParam == kVkReturn) command = kCommandModeToggle;
      if (m.wParam == kVkF1 + 3) command = kCommandClose;
    }
    const bool goingDown = keyDown && !(m.lParam & kKeyRepeat);
    std::vector<uint64_t>& held = commandKeys_[m.window];
    const auto key = std::find(held.begin(), held.end(), m.wParam);
    const bool wasCommand = key != held.end();
    if (wasCommand && (keyUp || (goingDown && !command))) held.erase(key);
    if (command) {
      if (!wasCommand && goingDown) held.push_back(m.wParam);
      m.message = kMsgCommand;
      m.wParam = command;
      m.lParam = 0;
    } else if (keyUp && wasCommand) {
      return;
    }
  }
  if (!TrackMouseButton(m)) return;
  Window* w = Find(m.window);
  if (w && w->client) w->client->OnMessage(m);
  if (m.message == kMsgActivate) {
    const bool active = (m.wParam & 0xFFFF) != kActivateInactive;
    for (auto& j : std::map<JoystickId, Joystick>(joysticks_))
      if (joysticks_.count(j.first) && j.second.client) j.second.client->OnWindowActivate(m.window, active);
  }
}

bool Display::TrackMouseButton(const Message& m) {
  bool down = false;
  const uint32_t button = MouseButtonOf(m, down);
  if (button == 0) return true;
  const int i = std::countr_zero(button);
  if (down) {
    buttonHeldIn_[i] = m.window;
    orphanButtons_ &= ~button;
    return true;
  }
  buttonHeldIn_[i] = 0;
  if (!(orphanButtons_ & button)) return true;
  // Its press went to a window that is gone.
  orphanButtons_ &= ~button;
  return false;
}

void Display::RouteJoystick(Message m) {
  // Several owners may have opened the same controller.
  const uint32_t handle = m.window;
  for (auto& j : joysticks_) {
    if (j.second.handle != handle || !j.second.client) continue;
    m.window = j.first;
    j.second.client->OnJoystickMessage(m);
  }
}

void Display::FireTimers() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::pair<WindowId, uint32_t>> due;
  for (Timer& t : timers_) {
    if (t.due > now) continue;
    due.emplace_back(t.window, t.id);
    t.due = now + std::chrono::milliseconds(t.ms);
  }
  for (auto& d : due) {
    const bool alive = std::any_of(timers_.begin(), timers_.end(),
                                   [&](const Timer& t) { return t.window == d.first && t.id == d.second; });
    if (!alive) continue;  // killed by an earlier message of this round
    Message m;
    m.window = d.first;
    m.message = kMsgTimer;
    m.wParam = d.second;
    Route(m);
  }
}

Display::Window* Display::Find(WindowId id) {
  auto it = windows_.find(id);
  return it == windows_.end() ? nullptr : &it->second;
}

template <class Call>
bool Display::Guarded(Window& w, Call&& call) {
  if (!w.loan) return call();
  const std::shared_ptr<SurfaceLoan> loan = w.loan;
  std::lock_guard<std::mutex> l(loan->lock);
  const bool ok = call();
  SurfaceMemory now;
  if (!backend_->SurfaceMemoryOf(w.handle, now) || now.serial != loan->memory.serial) {
    loan->valid = false;
    w.loan.reset();
  }
  return ok;
}

int Display::AdapterCount() { return backend_ ? backend_->AdapterCount() : 0; }

std::string Display::AdapterName(int adapter) {
  if (!backend_ || adapter < 0 || adapter >= backend_->AdapterCount()) return {};
  return backend_->AdapterName(adapter);
}

bool Display::Modes(int adapter, std::vector<DisplayMode>& out) {
  out.clear();
  if (!backend_ || adapter < 0 || adapter >= backend_->AdapterCount()) return false;
  std::vector<DisplayMode> raw;
  if (!backend_->Modes(adapter, raw)) return false;
  // Some drivers (SDL's offscreen one) list no usable mode: the current mode
  // is always one.
  DisplayMode current;
  if (backend_->CurrentMode(adapter, current) && current.width > 0 && current.height > 0 &&
      std::find(raw.begin(), raw.end(), current) == raw.end())
    raw.push_back(current);
  auto add = [&out](const DisplayMode& m) {
    if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
  };
  std::vector<std::pair<uint32_t, uint32_t>> sizes;
  for (const DisplayMode& m : raw) {
    std::pair<uint32_t, uint32_t> s{m.width, m.height};
    if (std::find(sizes.begin(), sizes.end(), s) == sizes.end()) sizes.push_back(s);
  }
  for (auto& s : sizes) {
    for (const DisplayMode& m : raw)
      if (m.width == s.first && m.height == s.second) add(m);
    add(DisplayMode{s.first, s.second, kFormat565});
    add(DisplayMode{s.first, s.second, kFormat555});
  }
  return true;
}

bool Display::CurrentMode(int adapter, DisplayMode& out) {
  if (!backend_ || adapter < 0 || adapter >= backend_->AdapterCount()) return false;
  return backend_->CurrentMode(adapter, out);
}

bool Display::IsListedMode(int adapter, uint32_t width, uint32_t height, uint32_t bitCount) {
  std::vector<DisplayMode> modes;
  if (!Modes(adapter, modes)) return false;
  return std::any_of(modes.begin(), modes.end(), [&](const DisplayMode& m) {
    return m.width == width && m.height == height && m.format.bitCount == bitCount;
  });
}

WindowId Display::CreateWindow(const WindowSpec& spec, WindowClient* client) {
  if (!backend_ || !client || spec.width <= 0 || spec.height <= 0) return 0;
  const uint32_t handle = backend_->CreateWindow(spec);
  if (handle == 0) return 0;
  const WindowId id = nextWindow_++;
  windows_[id] = Window{handle, client, nullptr};
  return id;
}

void Display::DestroyWindow(WindowId id) {
  Window* w = Find(id);
  if (!w) return;
  Window copy = *w;
  timers_.erase(std::remove_if(timers_.begin(), timers_.end(), [id](const Timer& t) { return t.window == id; }),
                timers_.end());
  Message m;
  m.window = id;
  m.message = kMsgDestroy;
  if (copy.client) copy.client->OnMessage(m);
  if (copy.loan) {
    std::lock_guard<std::mutex> l(copy.loan->lock);
    copy.loan->valid = false;
  }
  windows_.erase(id);
  commandKeys_.erase(id);
  // The release of a button held over the window will not reach it: the
  // back end would go on holding the button and take its next press for
  // no change.
  uint32_t held = 0;
  for (int i = 0; i < 5; ++i)
    if (buttonHeldIn_[i] == id) {
      held |= 1u << i;
      buttonHeldIn_[i] = 0;
    }
  if (held) {
    orphanButtons_ |= held;
    backend_->ReleaseMouseButtons(copy.handle, held);
  }
  backend_->DestroyWindow(copy.handle);
  ApplyCursor();  // another window's, as the cursor shown may have been this one's
}

bool Display::IsWindow(WindowId id) { return Find(id) != nullptr; }

void Display::SetTitle(WindowId id, const char* title) {
  if (Window* w = Find(id)) backend_->SetTitle(w->handle, title ? title : "");
}

bool Display::ApplySpec(WindowId id, const WindowSpec& spec) {
  Window* w = Find(id);
  if (!w || spec.width <= 0 || spec.height <= 0) return false;
  if (spec.fullScreen && !IsListedMode(0, uint32_t(spec.width), uint32_t(spec.height), spec.format.bitCount))
    return false;
  return Guarded(*w, [&] { return backend_->ApplySpec(w->handle, spec); });
}

bool Display::HasFocus(WindowId id) {
  Window* w = Find(id);
  return w && backend_->HasFocus(w->handle);
}

bool Display::AcquireSurface(WindowId id) {
  Window* w = Find(id);
  return w && Guarded(*w, [&] { return backend_->AcquireSurface(w->handle); });
}

bool Display::FillSurface(WindowId id, uint32_t argb) {
  Window* w = Find(id);
  return w && Guarded(*w, [&] { return backend_->FillSurface(w->handle, argb); });
}

bool Display::Present(WindowId id, const PixelView& frame, const Rect& rect, bool onlyChanges) {
  return Present(id, frame, std::vector<Rect>{rect}, onlyChanges);
}

bool Display::Present(WindowId id, const PixelView& frame, const std::vector<Rect>& rects, bool onlyChanges) {
  Window* w = Find(id);
  if (!w || !frame.data) return false;
  const std::vector<Rect> cut = CutTo(rects, frame.width, frame.height);
  if (cut.empty()) return !rects.empty();
  return Guarded(*w, [&] { return backend_->Present(w->handle, frame, cut.data(), cut.size(), onlyChanges); });
}

bool Display::ReadBack(WindowId id, std::vector<uint32_t>& argb, int32_t& width, int32_t& height) {
  Window* w = Find(id);
  return w && Guarded(*w, [&] { return backend_->ReadBack(w->handle, argb, width, height); });
}

std::shared_ptr<SurfaceLoan> Display::LendSurface(WindowId id, const FormatDesc& format, int32_t width,
                                                  int32_t height) {
  EndLoan(id);
  Window* w = Find(id);
  if (!w) return nullptr;
  auto loan = std::make_shared<SurfaceLoan>();
  if (!backend_->SurfaceMemoryOf(w->handle, loan->memory)) return nullptr;
  const SurfaceMemory& m = loan->memory;
  const uint32_t bytes = format.bitCount / 8;
  if (!(m.format == format) || m.width != width || m.height != height || !m.data || bytes == 0 ||
      int64_t(m.stride) < int64_t(width) * bytes)
    return nullptr;
  loan->valid = true;  // nobody else sees it yet
  w->loan = loan;
  return loan;
}

void Display::EndLoan(WindowId id) {
  Window* w = Find(id);
  if (!w || !w->loan) return;
  {
    std::lock_guard<std::mutex> l(w->loan->lock);
    w->loan->valid = false;
  }
  w->loan.reset();
}

bool Display::ShowSurface(WindowId id, const std::vector<Rect>& rects) {
  Window* w = Find(id);
  if (!w || !w->loan) return false;
  const std::vector<Rect> cut = CutTo(rects, w->loan->memory.width, w->loan->memory.height);
  if (cut.empty()) return true;
  return backend_->ShowSurface(w->handle, cut.data(), cut.size());
}

bool Display::Repaint(WindowId id, const std::vector<Rect>& rects) {
  Window* w = Find(id);
  if (!w) return false;
  return Guarded(*w, [&] {
    int32_t width = 0, height = 0;
    if (w->loan) {
      if (!w->loan->valid) return false;
      width = w->loan->memory.width;
      height = w->loan->memory.height;
    } else if (!backend_->ClientSize(w->handle, width, height)) {
      return false;
    }
    const std::vector<Rect> cut = CutTo(rects, width, height);
    return cut.empty() || backend_->ShowSurface(w->handle, cut.data(), cut.size());
  });
}

uint64_t Display::NativeHandle(WindowId id) {
  Window* w = Find(id);
  return w ? backend_->NativeHandle(w->handle) : 0;
}

uint32_t Display::BackendHandle(WindowId id) {
  Window* w = Find(id);
  return w ? w->handle : 0;
}

void Display::SetTimer(WindowId id, uint32_t timer, uint32_t ms) {
  if (!Find(id)) return;
  KillTimer(id, timer);
  timers_.push_back(Timer{id, timer, ms, std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)});
}

void Display::KillTimer(WindowId id, uint32_t timer) {
  timers_.erase(std::remove_if(timers_.begin(), timers_.end(),
                               [&](const Timer& t) { return t.window == id && t.id == timer; }),
                timers_.end());
}

CursorId Display::CreateCursor(const uint32_t* argb, int32_t width, int32_t height, int32_t hotX, int32_t hotY) {
  if (!backend_ || !argb || width <= 0 || height <= 0) return 0;
  hotX = std::clamp(hotX, 0, width - 1);
  hotY = std::clamp(hotY, 0, height - 1);
  const uint32_t handle = backend_->CreateCursor(argb, width, height, hotX, hotY);
  if (handle == 0) return 0;
  const CursorId id = nextCursor_++;
  cursors_[id] = handle;
  return id;
}

void Display::FreeCursor(CursorId cursor) {
  auto it = cursors_.find(cursor);
  if (it == cursors_.end()) return;
  if (shownCursor_.handle == it->second) shownCursor_.known = false;  // the back end put something else
  backend_->FreeCursor(it->second);
  cursors_.erase(it);
}

void Display::ShowCursor(WindowId id, CursorId cursor, bool visible) {
  Window* w = Find(id);
  if (!w) return;
  w->cursor = cursor;
  w->cursorVisible = visible;
  w->cursorSet = ++cursorSets_;
  ApplyCursor();
}

WindowId Display::CursorWindow() {
  if (windows_.empty()) return 0;
  // The cursors of the back end act on the whole program: the window under
  // the pointer shows its own, else the window with the focus.
  if (const uint32_t pointer = backend_->WindowUnderPointer())
    for (auto& w : windows_)
      if (w.second.handle == pointer) return w.first;
  for (auto& w : windows_)
    if (backend_->HasFocus(w.second.handle)) return w.first;
  WindowId last = 0;
  uint64_t when = 0;
  for (auto& w : windows_)
    if (w.second.cursorSet > when) {
      when = w.second.cursorSet;
      last = w.first;
    }
  return last;
}

void Display::ApplyCursor() {
  if (!backend_) return;
  Window* w = Find(CursorWindow());
  if (!w) return;
  auto it = w->cursorVisible ? cursors_.find(w->cursor) : cursors_.end();
  const ShownCursor want{true, it == cursors_.end() ? 0 : it->second, w->cursorVisible};
  if (shownCursor_.known && shownCursor_.handle == want.handle && shownCursor_.visible == want.visible) return;
  backend_->ShowCursor(want.handle, want.visible);
  shownCursor_ = want;
}

void Display::SetMouseRect(WindowId id, const Rect* rect) {
  if (Window* w = Find(id)) backend_->SetMouseRect(w->handle, rect);
}

void Display::WarpMouse(WindowId id, int32_t x, int32_t y) {
  if (Window* w = Find(id)) backend_->WarpMouse(w->handle, x, y);
}

bool Display::ClientSize(WindowId id, int32_t& width, int32_t& height) {
  Window* w = Find(id);
  return w && backend_->ClientSize(w->handle, width, height);
}

int Display::JoystickCount() { return backend_ ? backend_->JoystickCount() : 0; }

JoystickId Display::OpenJoystick(int index, JoystickClient* client, std::string& name) {
  if (!backend_ || !client || index < 0 || index >= backend_->JoystickCount()) return 0;
  name.clear();
  const uint32_t handle = backend_->OpenJoystick(index, name);
  if (handle == 0) return 0;
  const JoystickId id = nextJoystick_++;
  joysticks_[id] = Joystick{handle, client};
  return id;
}

void Display::CloseJoystick(JoystickId id) {
  auto it = joysticks_.find(id);
  if (it == joysticks_.end()) return;
  const uint32_t handle = it->second.handle;
  joysticks_.erase(it);
  backend_->CloseJoystick(handle);  // once per open
}

bool Display::JoystickBackgroundEvents() { return backend_ && backend_->JoystickBackgroundEvents(); }

}  // namespace dreldisplay
