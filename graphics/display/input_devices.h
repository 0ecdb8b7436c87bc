// The input devices of a screen render target: keyboard, mouse and game
// controllers, each an event source of the event manager. The render target
// makes them when it is created, offers them every message of its window and
// unregisters them when it is destroyed.
#pragma once

#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "drel/core.h"
#include "dreldisplay/display.h"
#include "dreldisplay/joystick.h"
#include "drelevents/events.h"

namespace drelgraphics::display {

class CInputDevices {
 public:
  virtual ~CInputDevices() = default;

  // Script thread, while the target is created, after it registered itself:
  // creates the mouse and the keyboard bound to the event manager and the
  // window, then one device per game controller, and registers each with
  // IEventManager::RegisterEventSource in that order.
  virtual void Register(drelevents::IEventManager* events) = 0;

  // Display thread: every message of the window comes here first (the mouse,
  // then the keyboard); true consumes it. Key messages carry virtual-key
  // codes and lParam bits as dreldisplay describes; mouse positions are
  // packed client coordinates (dreldisplay::PointX, PointY).
  virtual bool HandleWindowMessage(const dreldisplay::Message& m) = 0;

  // Display thread: the window became active or inactive (the mouse device's
  // activation and cursor confinement follow it).
  virtual void SetActive(bool active) = 0;

  // Script thread, while the target is destroyed: unregisters the mouse, the
  // keyboard and every controller, in this order.
  virtual void Unregister(drelevents::IEventManager* events) = 0;
};

// Makes the input devices of a target's window, or null when there are none.
// Cursor confinement and moves go to the display thread through
// dreldisplay::Display::Get().Post with SetMouseRect and WarpMouse.
std::unique_ptr<CInputDevices> CreateInputDevices(dreldisplay::WindowId window);

// Key codes by the low byte of a virtual-key code: characters below 256,
// drelevents::KeyCodes above; 0 for keys that are not reported.
extern const std::array<uint32_t, 256> KeyTable;

// At most this many events wait in a keyboard's or a mouse's queue.
constexpr size_t kDeviceQueueCapacity = 64;

// What the keyboard and the mouse share: the event-source switch and flags,
// which the script thread sets and the display thread reads, and the queue
// that the display thread fills and the script thread drains into the event
// manager (the manager's lock is held then, so its lock comes before the
// queue's).
template <class I>
class CQueuedInputDevice : public I {
 public:
  uint32_t id() override { return 0; }
  void handled(bool h) override { handled_.store(h); }
  bool handled() override { return handled_.load(); }
  uint32_t flags() override { return flags_.load(); }
  // Passes every queued event to the event manager, oldest first.
  uint32_t QueueBufferedEvents() override;
  drel::InterfacePtr<drelevents::IInputDeviceElementSeq> elements() override { return {}; }
  drel::InterfacePtr<drelevents::IInputDeviceElement> GetElement(int32_t, int32_t) override { return {}; }
  void FeedbackEffect(const drelevents::FeedbackDescriptor*) override {}

  size_t queued();

 protected:
  explicit CQueuedInputDevice(uint32_t eventClass, uint32_t flags) : flags_(flags), class_(eventClass) {}
  // The events one window message makes (a key's going down and its press,
  // a move's two axes), which enter the queue together or not at all.
  class MessageEvents {
   public:
    // The value is 1.0 for a button going down, else 0.0, unless given.
    void Add(uint32_t element, uint32_t type);
    void Add(uint32_t element, uint32_t type, float value);
    bool empty() const { return count_ == 0; }

   private:
    friend class CQueuedInputDevice;
    struct Part {
      uint32_t element, type;
      float value;
    };
    Part parts_[2]{};
    size_t count_ = 0;
  };

  // Takes the event manager; false for a null manager or window.
  bool BindEvents(drelevents::IEventManager* events, dreldisplay::WindowId window);
  // Queues every event of the message while handled and while the queue has
  // room for all of them; otherwise none. True when they were queued.
  bool Post(const MessageEvents& m);
  // Queues a message of one event.
  bool Post(uint32_t element, uint32_t type);
  bool Post(uint32_t element, uint32_t type, float value);

  std::atomic<bool> handled_{false};
  std::atomic<uint32_t> flags_;

 private:
  std::recursive_mutex lock_;
  std::deque<drelevents::Event> queue_;
  // The process the device was made in: in a child forked since, the
  // display thread that fills the queue (and may have held its lock at the
  // fork) is the parent's, and the queue gives nothing.
  const uint64_t generation_ = dreldisplay::ProcessGeneration();
  const uint32_t class_;
  std::atomic<uint32_t> token_{0};
  drel::InterfacePtr<drelevents::IEventManager> eventManager_;  // script thread
};

class CKeyboardDevice : public CQueuedInputDevice<drelevents::IInputDeviceEventSource> {
 public:
  using Interfaces = drel::Interfaces<drelevents::IInputDeviceEventSource, drelevents::IEventSource>;

  CKeyboardDevice();
  // A new keyboard bound to the event manager and the window, or null when
  // the binding fails.
  static drel::InterfacePtr<CKeyboardDevice> Create(drelevents::IEventManager* events,
                                                    dreldisplay::WindowId window);
  bool Bind(drelevents::IEventManager* events, dreldisplay::WindowId window);

  uint32_t eventClass() override { return drelevents::CLASS_KEYBOARD; }
  const char* description() override { return "Keyboard"; }
  void flags(uint32_t f) override { flags_.store(f); }
  using CQueuedInputDevice::flags;

  // Display thread: whether the message was consumed.
  bool HandleWindowMessage(const dreldisplay::Message& m);
};

class CMouseDevice : public CQueuedInputDevice<drelevents::IMouseInputDevice> {
 public:
  using Interfaces = drel::Interfaces<drelevents::IMouseInputDevice, drelevents::IInputDeviceEventSource,
                                      drelevents::IEventSource>;

  CMouseDevice();
  static drel::InterfacePtr<CMouseDevice> Create(drelevents::IEventManager* events, dreldisplay::WindowId window);
  // Also takes the window and whether it has the focus now.
  bool Bind(drelevents::IEventManager* events, dreldisplay::WindowId window);

  uint32_t eventClass() override { return drelevents::CLASS_MOUSE; }
  const char* description() override { return "Mouse"; }
  // Stores the flags, then confines the cursor or frees it.
  void flags(uint32_t f) override;
  using CQueuedInputDevice::flags;
  // Moves the cursor to a client position while the window is active; the
  // move comes back as a mouse message.
  void SetPosition(int32_t x, int32_t y) override;

  // Display thread.
  bool HandleWindowMessage(const dreldisplay::Message& m);
  void SetActive(bool active);
  bool active() const { return active_.load(); }

 private:
  // Confines the cursor to the client area while active with
  // IFLAGS_MOUSE_CLIP, else frees it; on the display thread.
  void UpdateClip();

  std::atomic<dreldisplay::WindowId> window_{0};
  std::atomic<bool> active_{false};
  // The last position queued, on the display thread: a move that was not
  // queued (not handled, or the queue was full) leaves it.
  int32_t lastX_ = 0, lastY_ = 0;
};

// One game controller: buffered records of the controller layer read when
// the event manager polls, all on the script thread.
class CJoystickDevice : public drelevents::IInputDeviceEventSource {
 public:
  using Interfaces = drel::Interfaces<drelevents::IInputDeviceEventSource, drelevents::IEventSource>;

  // Records read per poll, and the buffer asked of the layer.
  static constexpr uint32_t kRecordsPerPoll = 32;

  // Takes the event manager and the controller, sets the controller's
  // cooperative level (non-exclusive, foreground), buffer and axis range
  // (-1000 to 1000); false when an argument is missing or a step fails.
  bool Setup(drelevents::IEventManager* events, std::unique_ptr<dreldisplay::JoystickDevice> device,
             dreldisplay::WindowId window);

  uint32_t id() override { return 0; }
  uint32_t eventClass() override { return drelevents::CLASS_GAMEPAD; }
  // The controller's name, asked of the layer until it answers.
  const char* description() override;
  // True acquires the controller (again while acquisition is lost), false
  // gives it up.
  void handled(bool h) override;
  bool handled() override { return handled_; }
  void flags(uint32_t) override {}
  uint32_t flags() override { return 0; }
  uint32_t QueueBufferedEvents() override;
  drel::InterfacePtr<drelevents::IInputDeviceElementSeq> elements() override { return {}; }
  drel::InterfacePtr<drelevents::IInputDeviceElement> GetElement(int32_t, int32_t) override { return {}; }
  void FeedbackEffect(const drelevents::FeedbackDescriptor*) override {}

 private:
  dreldisplay::JoyResult AcquireUntilHeld();

  drel::InterfacePtr<drelevents::IEventManager> eventManager_;
  std::unique_ptr<dreldisplay::JoystickDevice> device_;
  dreldisplay::WindowId window_ = 0;
  bool handled_ = false;
  std::string name_;
  uint32_t token_ = 0;
};

// An axis record's value as an event value: raw times the single-precision
// 0.001 in double precision, 0 below a magnitude of 0.01.
float ScaleJoystickAxis(int32_t raw);

// One device per controller the layer offers, set up for the window; a
// controller that cannot be set up is left out.
void EnumerateJoysticks(std::vector<drel::InterfacePtr<CJoystickDevice>>& list, drelevents::IEventManager* events,
                        dreldisplay::WindowId window);

}  // namespace drelgraphics::display
