// Game controllers over the display layer: each opened controller is a
// client of the display thread, which hands it the controller's changes and
// every window's activation; the script thread configures, acquires and
// reads it. One lock guards each controller's state and records.
#include "dreldisplay/joystick.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <functional>
#include <mutex>

namespace dreldisplay {

// Clamps raw to SDL's axis range, shifts it to 0..65535 and maps that linearly onto min..max,
// rounding to nearest. With min -100 and max 100, raw 0 gives r 32768, then 32768*200/65535 is
// about 100.0015, so the result is 0; raw -32768 gives min and raw 32767 gives max.
int32_t ScaleAxisToRange(int32_t raw, int32_t min, int32_t max) {
  const int64_t r = std::clamp<int64_t>(raw, -32768, 32767) + 32768;
  const double span = double(int64_t(max) - int64_t(min));
  return int32_t(int64_t(min) + std::llround(double(r) * span / 65535.0));
}

// Pairs of bits are tested before single bits, so up with right gives 4500. The values run
// clockwise from up in hundredths of a degree. Up with down and no side bit falls through to up's
// 0.
uint32_t PovFromHat(uint32_t hat) {
  const bool up = hat & kHatUp, right = hat & kHatRight, down = hat & kHatDown, left = hat & kHatLeft;
  if (up && right) return 4500;
  if (right && down) return 13500;
  if (down && left) return 22500;
  if (left && up) return 31500;
  if (up) return 0;
  if (right) return 9000;
  if (down) return 18000;
  if (left) return 27000;
  return kJoyPovCentred;
}

namespace {

// Shared by every controller, so sequence numbers order records across all devices.
std::atomic<uint32_t> g_sequence{0};

// Milliseconds on the steady clock, cut to 32 bits; the value wraps about every 49.7 days.
uint32_t NowMs() {
  return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

// Runs fn on the display thread and waits for it; false when it does not run.
bool OnDisplay(const std::function<void()>& fn) { return Display::Get().Send(fn); }

// The On* callbacks run on the display thread and the JoystickDevice calls run on the script
// thread; mu_ is the only thing serialising the two.
class LayerJoystick final : public JoystickDevice, public JoystickClient {
 public:
  // Display thread.
  bool Open(int index) {
    // An id of 0 means failure. name_ is filled here, before the object reaches any other thread.
    id_ = Display::Get().OpenJoystick(index, this, name_);
    return id_ != 0;
  }

  ~LayerJoystick() override {
    const JoystickId id = id_;
    // The id is captured by value, so the lambda does not read the object's members.
    OnDisplay([id] { Display::Get().CloseJoystick(id); });
  }

  JoyResult GetDeviceInfo(std::string& name) override {
    if (Elsewhere()) {
      name = name_;  // set once, at the open
      return JoyResult::kOk;
    }
    std::lock_guard<std::mutex> l(mu_);
    name = name_;
    return JoyResult::kOk;
  }

  JoyResult SetCooperativeLevel(WindowId window, uint32_t flags) override {
    const bool exclusive = flags & kCoopExclusive, shared = flags & kCoopNonExclusive;
    const bool fore = flags & kCoopForeground, back = flags & kCoopBackground;
    // Exactly one of exclusive and non-exclusive, and exactly one of foreground and background,
    // must be set; any bit above the low four is rejected. Exclusive with foreground passes,
    // exclusive with non-exclusive fails.
    if (exclusive == shared || fore == back || (flags & ~uint32_t(15))) return JoyResult::kInvalidParam;
    bool valid = false, focused = false, background = false;
    // Focus and the background hint are sampled once here; after that, focus follows
    // OnWindowActivate.
    OnDisplay([&] {
      Display& d = Display::Get();
      valid = d.IsWindow(window);
      focused = valid && d.HasFocus(window);
      background = d.JoystickBackgroundEvents();
    });
    if (!valid) return JoyResult::kInvalidParam;
    if (Elsewhere()) return JoyResult::kUnplugged;
    std::lock_guard<std::mutex> l(mu_);
    // Configuration is frozen while acquired; the caller must call Unacquire first.
    if (acquired_) return JoyResult::kAcquired;
    window_ = window;
    foreground_ = fore;
    focused_ = focused;
    background_ = background;
    return JoyResult::kOk;
  }

  JoyResult SetBufferSize(uint32_t records) override {
    if (Elsewhere()) return JoyResult::kUnplugged;
    std::lock_guard<std::mutex> l(mu_);
    if (acquired_) return JoyResult::kAcquired;
    bufferSize_ = records;
    return JoyResult::kOk;
  }

  JoyResult SetRange(int32_t min, int32_t max) override {
    if (min >= max) return JoyResult::kInvalidParam;
    if (Elsewhere()) return JoyResult::kUnplugged;
    std::lock_guard<std::mutex> l(mu_);
    if (acquired_) return JoyResult::kAcquired;
    min_ = min;
    max_ = max;
    return JoyResult::kOk;
  }

  JoyResult Acquire() override {
    if (Elsewhere()) return JoyResult::kUnplugged;
    std::lock_guard<std::mutex> l(mu_);
    if (unplugged_) return JoyResult::kUnplugged;
    if (acquired_) return JoyResult::kOk;
    if (window_ == 0) return JoyResult::kInvalidParam;
    // In foreground mode the controller cannot be taken without focus unless the background-events
    // hint is on.
    if (foreground_ && !focused_ && !background_) return JoyResult::kOtherAppHasPriority;
    acquired_ = true;
    lost_ = false;
    overflow_ = false;
    // Each acquisition starts with an empty queue and no overflow left from before.
    records_.clear();
    return JoyResult::kOk;
  }

  JoyResult Unacquire() override {
    if (Elsewhere()) return JoyResult::kOk;
    std::lock_guard<std::mutex> l(mu_);
    acquired_ = false;
    lost_ = false;
    records_.clear();
    return JoyResult::kOk;
  }

  JoyResult Poll() override {
    if (Elsewhere()) return JoyResult::kUnplugged;
    std::lock_guard<std::mutex> l(mu_);
    return Readable();
  }

  JoyResult GetDeviceData(JoyRecord* records, uint32_t* count, uint32_t flags) override {
    if (!count) return JoyResult::kInvalidParam;
    if (Elsewhere()) {
      *count = 0;
      return JoyResult::kUnplugged;
    }
    std::lock_guard<std::mutex> l(mu_);
    const JoyResult state = Readable();
    if (!JoySucceeded(state)) {
      *count = 0;
      return state;
    }
    if (bufferSize_ == 0) {
      *count = 0;
      return JoyResult::kNotBuffered;
    }
    // Copies at most the caller's capacity: with *count 10 and 3 records queued, 3 are returned. A
    // null records pointer with no peek flag discards n records without copying them.
    const uint32_t n = std::min<uint32_t>(*count, uint32_t(records_.size()));
    if (records)
      for (uint32_t i = 0; i < n; ++i) records[i] = records_[i];
    if (!(flags & kJoyPeek)) records_.erase(records_.begin(), records_.begin() + n);
    *count = n;
    const bool overflow = overflow_;
    // A peek leaves both the queue and the overflow flag for the next real read.
    if (!(flags & kJoyPeek)) overflow_ = false;
    return overflow ? JoyResult::kBufferOverflow : JoyResult::kOk;
  }

  // ---- display thread ----
  void OnJoystickMessage(const Message& m) override {
    std::lock_guard<std::mutex> l(mu_);
    // Removal is handled even when not acquired, because unplugged_ must then block every later
    // Acquire.
    if (m.message == kMsgJoyRemoved) {
      unplugged_ = true;
      LoseAcquisition();
      return;
    }
    // Changes that arrive while not acquired are dropped, not queued.
    if (!acquired_) return;
    JoyRecord r;
    switch (m.message) {
      case kMsgJoyAxis: {
        static constexpr uint32_t kAxisOffsets[kJoyAxes] = {kJoyOffsetX,  kJoyOffsetY,  kJoyOffsetZ,
                                                           kJoyOffsetRx, kJoyOffsetRy, kJoyOffsetRz,
                                                           kJoyOffsetSlider0, kJoyOffsetSlider0 + 4};
        if (m.wParam >= kJoyAxes) return;
        r.offset = kAxisOffsets[m.wParam];
        // lParam is clamped before it is narrowed to int32_t, so an out-of-range value saturates
        // instead of wrapping.
        r.data = uint32_t(ScaleAxisToRange(int32_t(std::clamp<int64_t>(m.lParam, -32768, 32767)), min_, max_));
        break;
      }
      case kMsgJoyButton:
        if (m.wParam >= kJoyButtons) return;
        r.offset = kJoyOffsetButton0 + uint32_t(m.wParam);
        // Any nonzero lParam counts as pressed.
        r.data = m.lParam ? kJoyButtonDown : 0;
        break;
      case kMsgJoyHat:
        if (m.wParam >= kJoyHats) return;
        r.offset = kJoyOffsetPov0 + 4 * uint32_t(m.wParam);
        r.data = PovFromHat(uint32_t(m.lParam));
        break;
      default:
        return;
    }
    // With bufferSize_ 0, every record is dropped here and overflow is set; GetDeviceData reports
    // kNotBuffered first.
    if (records_.size() >= bufferSize_) {
      overflow_ = true;  // the newest records are the ones lost
      return;
    }
    r.timeStamp = NowMs();
    // fetch_add returns the old value, so the first record gets sequence 1.
    r.sequence = g_sequence.fetch_add(1) + 1;
    records_.push_back(r);
  }

  void OnWindowActivate(WindowId window, bool active) override {
    std::lock_guard<std::mutex> l(mu_);
    if (window != window_) return;
    focused_ = active;
    // Background mode, or the background hint, keeps the acquisition when the window loses focus.
    if (!active && foreground_ && !background_) LoseAcquisition();
  }

 private:
  // In a child forked since the controller was opened: the display thread
  // that feeds it, and may have held its lock at the fork, is the parent's.
  // There the controller is unplugged.
  bool Elsewhere() const { return generation_ != ProcessGeneration(); }
  // Under mu_.
  JoyResult Readable() const {
    if (acquired_) return JoyResult::kOk;
    // lost_ tells an acquisition taken away apart from one never made.
    return lost_ ? JoyResult::kInputLost : JoyResult::kNotAcquired;
  }
  void LoseAcquisition() {
    // lost_ is set only when something was actually held.
    if (acquired_) lost_ = true;
    acquired_ = false;
    records_.clear();
  }

  // Captured at construction; Elsewhere compares it with the current generation.
  const uint64_t generation_ = ProcessGeneration();
  JoystickId id_ = 0;
  std::mutex mu_;
  std::string name_;
  WindowId window_ = 0;
  bool foreground_ = false;
  bool focused_ = false;
  bool background_ = false;
  bool acquired_ = false;
  bool lost_ = false;
  bool unplugged_ = false;
  bool overflow_ = false;
  uint32_t bufferSize_ = 0;
  // The default range equals the raw range, so scaling is the identity: raw 0 gives -32768 + 32768
  // = 0.
  int32_t min_ = -32768;
  int32_t max_ = 32767;
  std::deque<JoyRecord> records_;
};

}  // namespace

std::vector<std::unique_ptr<JoystickDevice>> EnumerateJoysticks() {
  std::vector<std::unique_ptr<JoystickDevice>> out;
  // Enumeration and opening run on the display thread; controllers whose Open fails are not
  // returned.
  OnDisplay([&out] {
    Display& d = Display::Get();
    const int n = d.JoystickCount();
    for (int i = 0; i < n; ++i) {
      auto j = std::make_unique<LayerJoystick>();
      if (j->Open(i)) out.push_back(std::move(j));
    }
  });
  return out;
}

}  // namespace dreldisplay
