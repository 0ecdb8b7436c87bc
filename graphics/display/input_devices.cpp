// Keyboard, mouse and game-controller devices: window messages and
// controller records turned into events of the keyboard, mouse and gamepad
// classes.
#include "display/input_devices.h"

#include <array>
#include <cmath>
#include <functional>

namespace drelgraphics::display {

using dreldisplay::Display;
using dreldisplay::Message;
using drelevents::Event;

// ---------------------------------------------------------------------------
// The key table

namespace {
// Every key the system reports; the rest (punctuation, OEM keys, the keypad
// separator, the Windows keys, F13 and above) stay 0.
constexpr std::array<uint32_t, 256> MakeKeyTable() {
  using namespace drelevents;
  // Value-initialised, so every index not assigned below stays 0, which HandleWindowMessage treats
  // as a key that is not reported.
  std::array<uint32_t, 256> t{};
  t[0x08] = KEY_BACKSPACE;
  t[0x09] = KEY_TAB;
  t[0x0D] = KEY_ENTER;
  t[0x10] = KEY_SHIFT;
  t[0x11] = KEY_CONTROL;
  t[0x12] = KEY_ALT;
  t[0x13] = KEY_PAUSE;
  t[0x14] = KEY_CAPS;
  t[0x1B] = KEY_ESCAPE;
  t[0x20] = ' ';
  t[0x21] = KEY_PGUP;
  t[0x22] = KEY_PGDOWN;
  t[0x23] = KEY_END;
  t[0x24] = KEY_HOME;
  t[0x25] = KEY_LEFT;
  t[0x26] = KEY_UP;
  t[0x27] = KEY_RIGHT;
  t[0x28] = KEY_DOWN;
  t[0x2D] = KEY_INSERT;
  t[0x2E] = KEY_DELETE;
  // Digits and letters map to their own character codes, which IsCharacter accepts, so their
  // translated press comes from the character message rather than from key-down.
  for (uint32_t d = 0; d < 10; ++d) t[0x30 + d] = '0' + d;
  for (uint32_t c = 0; c < 26; ++c) t[0x41 + c] = 'A' + c;
  t[0x60] = KEY_NUMPAD_0;
  // Keypad keys 1 to 9 are filled by offset from KEY_NUMPAD_1: n = 5 gets KEY_NUMPAD_1 + 4.
  for (uint32_t n = 1; n <= 9; ++n) t[0x60 + n] = KEY_NUMPAD_1 + (n - 1);
  t[0x6A] = KEY_MULTIPLY;
  t[0x6B] = KEY_ADD;
  t[0x6D] = KEY_SUBTRACT;
  t[0x6E] = KEY_DECIMAL;
  t[0x6F] = KEY_DIVIDE;
  // f = 0 gets KEY_F1 and f = 11 gets KEY_F1 + 11.
  for (uint32_t f = 0; f < 12; ++f) t[0x70 + f] = KEY_F1 + f;
  return t;
}

// Printable ASCII, from space (32) to tilde (126); keys whose table code falls here get no press
// from their key-down message.
bool IsCharacter(uint64_t code) { return code >= 32 && code <= 126; }

// Runs fn on the display thread: at once there, else posted.
void OnDisplayThread(std::function<void()> fn) {
  // When the caller is not on the display thread, fn runs later and the caller does not wait, so
  // callers capture by value.
  Display& d = Display::Get();
  if (d.OnDisplayThread())
    fn();
  else
    d.Post(std::move(fn));
}

// A new keyboard or mouse bound to the event manager and the window, or
// null when the binding fails.
template <class D>
drel::InterfacePtr<D> MakeBound(drelevents::IEventManager* events, dreldisplay::WindowId window) {
  // A failed Create and a failed Bind both give the caller an empty pointer.
  auto d = drel::DrelObject<D>::Create();
  if (!d || !d->Bind(events, window)) return {};
  return d;
}

// Whether the window has the focus, asked on the display thread; false
// when it does not run.
bool WindowHasFocus(dreldisplay::WindowId window) {
  bool focus = false;
  // focus is captured by reference, so this depends on Send running the lambda before it returns;
  // if the lambda never runs, focus stays false.
  Display::Get().Send([&] { focus = Display::Get().HasFocus(window); });
  return focus;
}
}  // namespace

// Built once, when statics are initialised, from the constexpr function.
const std::array<uint32_t, 256> KeyTable = MakeKeyTable();

// ---------------------------------------------------------------------------
// The queue shared by keyboard and mouse

template <class I>
bool CQueuedInputDevice<I>::BindEvents(drelevents::IEventManager* events, dreldisplay::WindowId window) {
  // The window is only checked here; the mouse stores its own copy in its Bind.
  if (!events || window == 0) return false;
  eventManager_ = events;
  token_.store(drel::IdentityToken(this));
  return true;
}

template <class I>
void CQueuedInputDevice<I>::MessageEvents::Add(uint32_t element, uint32_t type) {
  // Add(k, IEVENT_BUTTON_UP) gives value 0.0, and Add(k, IEVENT_BUTTON_DOWN) gives 1.0.
  Add(element, type, type == drelevents::IEVENT_BUTTON_DOWN ? 1.0f : 0.0f);
}

template <class I>
void CQueuedInputDevice<I>::MessageEvents::Add(uint32_t element, uint32_t type, float value) {
  // parts_ holds two, so a third Add is silently ignored and a message carries at most two events.
  if (count_ < std::size(parts_)) parts_[count_++] = Part{element, type, value};
}

template <class I>
bool CQueuedInputDevice<I>::Post(const MessageEvents& m) {
  // When not handled, nothing is queued and false comes back; the mouse then leaves lastX_ and
  // lastY_ as they were, so the next move reports the axes again.
  if (!handled_.load()) return false;
  const uint32_t token = token_.load();
  std::lock_guard<std::recursive_mutex> l(lock_);
  // A message that does not fit whole is dropped whole: a poll never sees
  // half a move, nor a key's going down without the press the same message
  // carries (other keys). A character key's press comes in a message of
  // its own, so at the cap its going down may be kept and its press
  // dropped, or the other way round.
  if (queue_.size() + m.count_ > kDeviceQueueCapacity) return false;
  for (size_t i = 0; i < m.count_; ++i) {
    const auto& p = m.parts_[i];
    queue_.push_back(Event{class_, p.type, p.value, token, p.element});
  }
  return true;
}

template <class I>
bool CQueuedInputDevice<I>::Post(uint32_t element, uint32_t type) {
  MessageEvents m;
  m.Add(element, type);
  return Post(m);
}

template <class I>
bool CQueuedInputDevice<I>::Post(uint32_t element, uint32_t type, float value) {
  MessageEvents m;
  m.Add(element, type, value);
  return Post(m);
}

template <class I>
uint32_t CQueuedInputDevice<I>::QueueBufferedEvents() {
  // In a forked child the generation differs, so this returns 0 without taking a lock that the
  // parent's display thread may have held at the fork.
  if (generation_ != dreldisplay::ProcessGeneration()) return 0;
  std::lock_guard<std::recursive_mutex> l(lock_);
  // The count is taken once under the lock, and exactly that many are popped. Events are popped
  // even with no manager, so the queue still drains and the return value counts them.
  const uint32_t n = static_cast<uint32_t>(queue_.size());
  for (uint32_t i = 0; i < n; ++i) {
    if (eventManager_) eventManager_->QueueEvent(&queue_.front());
    queue_.pop_front();
  }
  return n;
}

template <class I>
size_t CQueuedInputDevice<I>::queued() {
  if (generation_ != dreldisplay::ProcessGeneration()) return 0;
  std::lock_guard<std::recursive_mutex> l(lock_);
  return queue_.size();
}

// Explicit instantiations for the two bases of the keyboard and the mouse, since the member
// definitions live only in this file.
template class CQueuedInputDevice<drelevents::IInputDeviceEventSource>;
template class CQueuedInputDevice<drelevents::IMouseInputDevice>;

// ---------------------------------------------------------------------------
// Keyboard

CKeyboardDevice::CKeyboardDevice() : CQueuedInputDevice(drelevents::CLASS_KEYBOARD, drelevents::IFLAGS_RAW_BUTTONS) {}

drel::InterfacePtr<CKeyboardDevice> CKeyboardDevice::Create(drelevents::IEventManager* events,
                                                            dreldisplay::WindowId window) {
  return MakeBound<CKeyboardDevice>(events, window);
}

bool CKeyboardDevice::Bind(drelevents::IEventManager* events, dreldisplay::WindowId window) {
  return BindEvents(events, window);
}

bool CKeyboardDevice::HandleWindowMessage(const Message& m) {
  using namespace drelevents;
  // Read once, so both checks for one message see the same flags.
  const uint32_t f = flags_.load();
  switch (m.message) {
    case dreldisplay::kMsgKeyDown:
    case dreldisplay::kMsgSysKeyDown: {
      // Only the low byte of wParam indexes the table, which keeps the index below 256.
      const uint32_t key = KeyTable[m.wParam & 0xFF];
      if (key == 0) return false;
      MessageEvents events;
      // A repeat (kKeyRepeat set in lParam) adds no further going down. Holding Left with both
      // flags on gives down and press first, then a press only for each repeat.
      if (!(m.lParam & dreldisplay::kKeyRepeat) && (f & IFLAGS_RAW_BUTTONS)) events.Add(key, IEVENT_BUTTON_DOWN);
      // A character comes as its own message; other keys press here, when
      // they repeat too.
      if (!IsCharacter(key) && (f & IFLAGS_TRANSLATE_BUTTONS)) events.Add(key, IEVENT_BUTTON_PRESS);
      Post(events);
      // Consumed whenever an event was built, even if Post dropped it; with no event built, the
      // message passes on.
      return !events.empty();
    }
    case dreldisplay::kMsgKeyUp:
    case dreldisplay::kMsgSysKeyUp: {
      const uint32_t key = KeyTable[m.wParam & 0xFF];
      // A key-up of an unmapped key, or any key-up without raw buttons, is not consumed.
      if (!(f & IFLAGS_RAW_BUTTONS) || key == 0) return false;
      Post(key, IEVENT_BUTTON_UP);
      return true;
    }
    case dreldisplay::kMsgChar:
      // The character itself becomes the element, which can differ from the key-down's table code
      // (the table holds letters in upper case).
      if (!(f & IFLAGS_TRANSLATE_BUTTONS) || !IsCharacter(m.wParam)) return false;
      Post(static_cast<uint32_t>(m.wParam), IEVENT_BUTTON_PRESS);
      return true;
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// Mouse

CMouseDevice::CMouseDevice() : CQueuedInputDevice(drelevents::CLASS_MOUSE, 0) {}

drel::InterfacePtr<CMouseDevice> CMouseDevice::Create(drelevents::IEventManager* events,
                                                      dreldisplay::WindowId window) {
  return MakeBound<CMouseDevice>(events, window);
}

bool CMouseDevice::Bind(drelevents::IEventManager* events, dreldisplay::WindowId window) {
  if (!BindEvents(events, window)) return false;
  // The window is stored only after BindEvents succeeds, so a failed Bind leaves UpdateClip and
  // SetPosition doing nothing.
  window_.store(window);
  active_.store(WindowHasFocus(window));
  return true;
}

void CMouseDevice::flags(uint32_t f) {
  flags_.store(f);
  // The flags are stored before UpdateClip, so the task it sends is built from the new flags.
  UpdateClip();
}

void CMouseDevice::SetActive(bool active) {
  active_.store(active);
  UpdateClip();
}

void CMouseDevice::UpdateClip() {
  const dreldisplay::WindowId w = window_.load();
  // Before Bind the window is 0, and nothing is sent to the display thread.
  if (w == 0) return;
  // Computed on the calling thread and captured by value, so the display-thread task applies the
  // state at the time of the call.
  const bool confine = active_.load() && (flags_.load() & drelevents::IFLAGS_MOUSE_CLIP);
  OnDisplayThread([w, confine] {
    Display& d = Display::Get();
    int32_t width = 0, height = 0;
    // If the client size cannot be read, the cursor is freed rather than confined.
    if (confine && d.ClientSize(w, width, height)) {
      const dreldisplay::Rect r{0, 0, width, height};
      d.SetMouseRect(w, &r);
    } else {
      d.SetMouseRect(w, nullptr);
    }
  });
}

void CMouseDevice::SetPosition(int32_t x, int32_t y) {
  const dreldisplay::WindowId w = window_.load();
  // Ignored while the window is inactive or the mouse is unbound.
  if (!active_.load() || w == 0) return;
  OnDisplayThread([w, x, y] { Display::Get().WarpMouse(w, x, y); });
}

bool CMouseDevice::HandleWindowMessage(const Message& m) {
  using namespace drelevents;
  // The upper 16 bits of wParam read as signed, so 0xFF88 gives -120.
  const auto high = [&m] { return static_cast<int16_t>(static_cast<uint16_t>((m.wParam >> 16) & 0xFFFF)); };
  switch (m.message) {
    case dreldisplay::kMsgMouseMove: {
      const int32_t x = dreldisplay::PointX(m.lParam), y = dreldisplay::PointY(m.lParam);
      MessageEvents events;
      // Only changed axes are sent: a move from (10, 5) to (12, 5) posts just X = 12. With neither
      // axis changed, nothing is posted, but the message is still consumed.
      if (x != lastX_) events.Add(0, IEVENT_AXIS_POS_X, static_cast<float>(x));
      if (y != lastY_) events.Add(0, IEVENT_AXIS_POS_Y, static_cast<float>(y));
      // The last position advances only when the events were queued, so a dropped move is reported
      // again by the next one.
      if (!events.empty() && Post(events)) {
        lastX_ = x;
        lastY_ = y;
      }
      return true;
    }
    case dreldisplay::kMsgLButtonDown: Post(0, IEVENT_BUTTON_DOWN); return true;
    case dreldisplay::kMsgLButtonUp: Post(0, IEVENT_BUTTON_UP); return true;
    case dreldisplay::kMsgRButtonDown: Post(1, IEVENT_BUTTON_DOWN); return true;
    case dreldisplay::kMsgRButtonUp: Post(1, IEVENT_BUTTON_UP); return true;
    case dreldisplay::kMsgMButtonDown: Post(2, IEVENT_BUTTON_DOWN); return true;
    case dreldisplay::kMsgMButtonUp: Post(2, IEVENT_BUTTON_UP); return true;
    case dreldisplay::kMsgXButtonDown:
    case dreldisplay::kMsgXButtonUp:
      // A high word of 1 gives element 3; any other value gives element 4.
      Post(high() == 1 ? 3 : 4, m.message == dreldisplay::kMsgXButtonDown ? IEVENT_BUTTON_DOWN : IEVENT_BUTTON_UP);
      return true;
    case dreldisplay::kMsgMouseWheel:
      // Integer division, so 240 gives 2, 60 gives 0 and -120 gives -1.
      Post(1, IEVENT_AXIS_DELTA_X, static_cast<float>(high() / 120));  // truncated toward zero
      return true;
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// Game controllers

float ScaleJoystickAxis(int32_t raw) {
  // 0.001f widened to double is slightly above 0.001: raw 10 gives about 0.0100000005, which
  // passes the dead zone, while raw 9 gives about 0.009 and becomes 0.
  const double v = raw * static_cast<double>(0.001f);
  if (std::fabs(v) < 0.01) return 0.0f;
  return static_cast<float>(v);
}

bool CJoystickDevice::Setup(drelevents::IEventManager* events, std::unique_ptr<dreldisplay::JoystickDevice> device,
                            dreldisplay::WindowId window) {
  using dreldisplay::JoySucceeded;
  if (!events || !device || window == 0) return false;
  eventManager_ = events;
  device_ = std::move(device);
  window_ = window;
  // The fields are assigned before the controller steps, so they stay set even when a later step
  // fails.
  token_ = drel::IdentityToken(this);
  // The steps run in order, and the first failure returns false without trying the rest.
  if (!JoySucceeded(device_->SetCooperativeLevel(window, dreldisplay::kCoopNonExclusive | dreldisplay::kCoopForeground)))
    return false;
  if (!JoySucceeded(device_->SetBufferSize(kRecordsPerPoll))) return false;
  return JoySucceeded(device_->SetRange(-1000, 1000));
}

const char* CJoystickDevice::description() {
  // The layer is asked again on each call while the name is still empty, including when it
  // answered with an empty name.
  if (name_.empty() && device_) {
    std::string name;
    if (JoySucceeded(device_->GetDeviceInfo(name))) name_ = name;
  }
  return name_.c_str();
}

dreldisplay::JoyResult CJoystickDevice::AcquireUntilHeld() {
  dreldisplay::JoyResult r;
  do {
    // Only kInputLost repeats the attempt; any other result, success or failure, ends the loop and
    // is returned.
    r = device_->Acquire();
  } while (r == dreldisplay::JoyResult::kInputLost);
  return r;
}

void CJoystickDevice::handled(bool h) {
  // Stored even without a device, so handled() reports it either way.
  handled_ = h;
  if (!device_) return;
  if (h)
    AcquireUntilHeld();  // a failure shows at the next poll, which tries again
  else
    device_->Unacquire();
}

uint32_t CJoystickDevice::QueueBufferedEvents() {
  using namespace drelevents;
  using dreldisplay::JoySucceeded;
  if (!handled_ || !device_) return 0;
  // A failed poll gets one reacquisition and one more poll; if either fails, nothing is read this
  // time.
  if (!JoySucceeded(device_->Poll())) {
    if (!JoySucceeded(AcquireUntilHeld())) return 0;
    if (!JoySucceeded(device_->Poll())) return 0;
  }
  dreldisplay::JoyRecord records[kRecordsPerPoll];
  // In, the capacity of records; out, how many the layer filled. The loop also stops at
  // kRecordsPerPoll.
  uint32_t count = kRecordsPerPoll;
  if (!JoySucceeded(device_->GetDeviceData(records, &count, 0))) return 0;
  uint32_t posted = 0;
  for (uint32_t i = 0; i < count && i < kRecordsPerPoll; ++i) {
    const dreldisplay::JoyRecord& r = records[i];
    Event e{CLASS_GAMEPAD, 0, 0.0f, token_, 0};
    if (r.offset == dreldisplay::kJoyOffsetX || r.offset == dreldisplay::kJoyOffsetY ||
        r.offset == dreldisplay::kJoyOffsetZ) {
      // The axis event type is IEVENT_AXIS_POS_X plus the record offset divided by 4.
      e.eventType = IEVENT_AXIS_POS_X + r.offset / 4;
      e.value = ScaleJoystickAxis(static_cast<int32_t>(r.data));
    } else if (r.offset >= dreldisplay::kJoyOffsetButton0 &&
               r.offset < dreldisplay::kJoyOffsetButton0 + dreldisplay::kJoyButtons) {
      const bool down = (r.data & dreldisplay::kJoyButtonDown) != 0;
      e.eventType = down ? IEVENT_BUTTON_DOWN : IEVENT_BUTTON_UP;
      e.value = down ? 1.0f : 0.0f;
      // The element is the button's index counted from button 0.
      e.elementID = r.offset - dreldisplay::kJoyOffsetButton0;
    } else {
      continue;  // rotations, sliders and hats are not reported
    }
    // posted counts the event even when there is no manager.
    if (eventManager_) eventManager_->QueueEvent(&e);
    ++posted;
  }
  return posted;
}

void EnumerateJoysticks(std::vector<drel::InterfacePtr<CJoystickDevice>>& list, drelevents::IEventManager* events,
                        dreldisplay::WindowId window) {
  // The list is appended to, not cleared, and a controller whose Setup fails is left out.
  for (auto& controller : dreldisplay::EnumerateJoysticks()) {
    auto device = drel::DrelObject<CJoystickDevice>::Create();
    if (device && device->Setup(events, std::move(controller), window)) list.push_back(device);
  }
}

// ---------------------------------------------------------------------------
// The devices of one window

namespace {

class CWindowInputDevices final : public CInputDevices {
 public:
  // Display thread, as the window is made: the devices exist from the start
  // and produce nothing until they are bound and switched on.
  explicit CWindowInputDevices(dreldisplay::WindowId window)
      : window_(window),
        mouse_(drel::DrelObject<CMouseDevice>::Create()),
        keyboard_(drel::DrelObject<CKeyboardDevice>::Create()) {}

  // False when either Create failed, and CreateInputDevices then returns null.
  bool ok() const { return mouse_ && keyboard_; }

  void Register(drelevents::IEventManager* events) override {
    if (!events) return;
    // Each binding's result is kept, so Unregister removes only what was registered.
    mouseBound_ = mouse_->Bind(events, window_);
    if (mouseBound_) events->RegisterEventSource(mouse_.get());
    keyboardBound_ = keyboard_->Bind(events, window_);
    if (keyboardBound_) events->RegisterEventSource(keyboard_.get());
    EnumerateJoysticks(joysticks_, events, window_);
    for (auto& j : joysticks_) events->RegisterEventSource(j.get());
  }

  bool HandleWindowMessage(const Message& m) override {
    // Short-circuit: the keyboard sees a message only when the mouse did not consume it.
    return mouse_->HandleWindowMessage(m) || keyboard_->HandleWindowMessage(m);
  }

  void SetActive(bool active) override { mouse_->SetActive(active); }

  void Unregister(drelevents::IEventManager* events) override {
    if (!events) return;
    if (mouseBound_) events->UnregisterEventSource(mouse_.get());
    if (keyboardBound_) events->UnregisterEventSource(keyboard_.get());
    for (auto& j : joysticks_) events->UnregisterEventSource(j.get());
    // Clearing the flags and releasing the controllers makes a second Unregister do nothing.
    mouseBound_ = keyboardBound_ = false;
    joysticks_.clear();
  }

 private:
  const dreldisplay::WindowId window_;
  const drel::InterfacePtr<CMouseDevice> mouse_;
  const drel::InterfacePtr<CKeyboardDevice> keyboard_;
  std::vector<drel::InterfacePtr<CJoystickDevice>> joysticks_;  // script thread
  bool mouseBound_ = false;
  bool keyboardBound_ = false;
};

}  // namespace

std::unique_ptr<CInputDevices> CreateInputDevices(dreldisplay::WindowId window) {
  // Window 0 gets no devices.
  if (window == 0) return nullptr;
  auto devices = std::make_unique<CWindowInputDevices>(window);
  if (!devices->ok()) return nullptr;
  return devices;
}

}  // namespace drelgraphics::display
