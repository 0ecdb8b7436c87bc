// Game controllers as buffered devices: a controller is enumerated, given a
// record buffer, an axis range and a cooperative level, acquired, polled and
// read as records of an offset (which axis, hat or button) and its data.
// Every change of an acquired controller becomes a record on the display
// thread; the script thread reads them, so the buffer has a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dreldisplay/display.h"

namespace dreldisplay {

// Results; the non-negative ones are successes.
enum class JoyResult : int32_t {
  kOk = 0,
  kBufferOverflow = 1,   // records were lost since the last read (newest first)
  kInputLost = -1,       // acquisition was lost: acquire again
  kNotAcquired = -2,
  kOtherAppHasPriority = -3,  // a foreground level without the focus
  kInvalidParam = -4,
  kNotBuffered = -5,     // no buffer size set
  kAcquired = -6,        // not while acquired
  kUnplugged = -7,
};
constexpr bool JoySucceeded(JoyResult r) { return static_cast<int32_t>(r) >= 0; }

// Cooperative-level bits: one of exclusive and non-exclusive, one of
// foreground and background.
constexpr uint32_t kCoopExclusive = 1;
constexpr uint32_t kCoopNonExclusive = 2;
constexpr uint32_t kCoopForeground = 4;
constexpr uint32_t kCoopBackground = 8;

// Record offsets of the standard joystick layout.
constexpr uint32_t kJoyOffsetX = 0;
constexpr uint32_t kJoyOffsetY = 4;
constexpr uint32_t kJoyOffsetZ = 8;
constexpr uint32_t kJoyOffsetRx = 12;
constexpr uint32_t kJoyOffsetRy = 16;
constexpr uint32_t kJoyOffsetRz = 20;
constexpr uint32_t kJoyOffsetSlider0 = 24;  // two sliders, 4 bytes apart
constexpr uint32_t kJoyOffsetPov0 = 32;     // four hats
constexpr uint32_t kJoyOffsetButton0 = 48;  // 32 buttons, one byte each
constexpr uint32_t kJoyButtons = 32;
constexpr uint32_t kJoyAxes = 8;  // X, Y, Z, Rx, Ry, Rz and the two sliders
constexpr uint32_t kJoyHats = 4;
// Button data: pressed has bit 7 set. Hat data: hundredths of a degree
// clockwise from up, or centred.
constexpr uint32_t kJoyButtonDown = 0x80;
constexpr uint32_t kJoyPovCentred = 0xFFFFFFFFu;

// GetDeviceData flag: leave the records in the buffer.
constexpr uint32_t kJoyPeek = 1;

struct JoyRecord {
  uint32_t offset = 0;
  uint32_t data = 0;       // axes: a signed value of the range
  uint32_t timeStamp = 0;  // milliseconds
  uint32_t sequence = 0;   // rising over all records of the process
};

class JoystickDevice {
 public:
  virtual ~JoystickDevice() = default;
  virtual JoyResult GetDeviceInfo(std::string& name) = 0;
  // The window whose focus a foreground level follows.
  virtual JoyResult SetCooperativeLevel(WindowId window, uint32_t flags) = 0;
  // Records kept until read; further ones are lost. 0: none are kept.
  virtual JoyResult SetBufferSize(uint32_t records) = 0;
  // Axis positions are reported from min to max (min < max).
  virtual JoyResult SetRange(int32_t min, int32_t max) = 0;
  // Starts buffering (an empty buffer); at a foreground level only while
  // the window has the focus, unless the user allowed background events.
  virtual JoyResult Acquire() = 0;
  virtual JoyResult Unacquire() = 0;
  virtual JoyResult Poll() = 0;
  // On entry *count is the room in `records` (null: the records are only
  // removed); on exit how many were given, oldest first.
  virtual JoyResult GetDeviceData(JoyRecord* records, uint32_t* count, uint32_t flags) = 0;
};

// Every controller attached now, opened through the display thread (none
// when it does not run).
std::vector<std::unique_ptr<JoystickDevice>> EnumerateJoysticks();

// An axis position of the layer's messages (-32768 to 32767) in a range.
int32_t ScaleAxisToRange(int32_t raw, int32_t min, int32_t max);
// A hat's direction bits as a hat record's data.
uint32_t PovFromHat(uint32_t hat);

}  // namespace dreldisplay
