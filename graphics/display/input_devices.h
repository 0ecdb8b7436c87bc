// The input devices of a screen render target: keyboard, mouse and game
// controllers, each an event source of the event manager. The render target
// makes them when it is created, offers them every message of its window and
// unregisters them when it is destroyed.
#pragma once

#include <memory>

#include "dreldisplay/display.h"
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

}  // namespace drelgraphics::display
