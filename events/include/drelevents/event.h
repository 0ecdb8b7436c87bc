// The event record, the event classes and the per-class event types, the
// receiver's return code, input-element kinds, source flags and key codes.
#pragma once

#include <cstdint>

namespace drelevents {

// 20 bytes, five 32-bit fields, no padding. Copied by value wherever it is
// stored; passed between components as a pointer to a constant record.
struct Event {
  uint32_t eventClass;  // an EEventClass value, or a game class from CLASS_USER_BEGIN
  uint32_t eventType;   // within the class
  float value;          // the amount
  uint32_t deviceID;    // identity token of the source or subject
  uint32_t elementID;   // which part of the device; 0 where a class has none
};
static_assert(sizeof(Event) == 20, "the event record is 20 bytes");

enum EEventClass : uint32_t {
  CLASS_UNKNOWN = 0,
  CLASS_RENDER_TARGET = 1,
  CLASS_MOUSE = 2,
  CLASS_KEYBOARD = 3,
  CLASS_GAMEPAD = 4,
  CLASS_TIMER = 5,
  CLASS_RESOURCE = 6,
  CLASS_EVENT_STREAM = 7,
  CLASS_USER_BEGIN = 10000,
};

enum ERenderTargetEvent : uint32_t {
  IEVENT_RT_CLOSE = 0,
  IEVENT_RT_ACTIVATED = 1,
  IEVENT_RT_MODE_TOGGLE = 2,
};

enum EInputEvent : uint32_t {
  IEVENT_AXIS_POS_X = 0,
  IEVENT_AXIS_POS_Y = 1,
  IEVENT_AXIS_POS_Z = 2,
  IEVENT_AXIS_POS_XROT = 3,
  IEVENT_AXIS_POS_YROT = 4,
  IEVENT_AXIS_POS_ZROT = 5,
  IEVENT_AXIS_DELTA_X = 6,
  IEVENT_AXIS_DELTA_Y = 7,
  IEVENT_AXIS_DELTA_Z = 8,
  IEVENT_AXIS_DELTA_XROT = 9,
  IEVENT_AXIS_DELTA_YROT = 10,
  IEVENT_AXIS_DELTA_ZROT = 11,
  IEVENT_BUTTON_DOWN = 12,
  IEVENT_BUTTON_UP = 13,
  IEVENT_BUTTON_PRESS = 14,
};

enum ETimerEvent : uint32_t {
  TIMER_INSTALL = 0,
  TIMER_UNINSTALL = 1,
  TIMER_TICK = 2,
  TIMER_DONE = 3,
};

enum EEventStreamEvent : uint32_t {
  EVTSTR_SPAWN_STREAM = 0,
  EVTSTR_CONDITIONAL = 1,
};

enum ERecieverReturn : int32_t {
  EVENT_NOT_HANDLED = 0,
  EVENT_HANDLED = 1,
};

enum InputElementType : int32_t {
  IELEM_UNKNOWN = 0,
  IELEM_AXES = 1,
  IELEM_BUTTON = 2,
};

enum EventSourceFlags : uint32_t {
  IFLAGS_RAW_BUTTONS = 1,
  IFLAGS_TRANSLATE_BUTTONS = 2,
  IFLAGS_MOUSE_CLIP = 4,
};

// Codes below 256 are character codes (upper-case letters, digits, space).
enum KeyCodes : uint32_t {
  KEY_CODES_BEGIN = 256,
  KEY_ESCAPE = 256,
  KEY_F1, KEY_F2, KEY_F3, KEY_F4, KEY_F5, KEY_F6, KEY_F7, KEY_F8, KEY_F9, KEY_F10, KEY_F11,
  KEY_F12,
  KEY_BACKSPACE, KEY_TAB, KEY_CAPS, KEY_ENTER, KEY_SHIFT, KEY_CONTROL, KEY_ALT, KEY_PAUSE,
  KEY_INSERT, KEY_DELETE, KEY_HOME, KEY_END, KEY_PGUP, KEY_PGDOWN, KEY_UP, KEY_DOWN, KEY_LEFT,
  KEY_RIGHT,
  KEY_NUMPAD_1, KEY_NUMPAD_2, KEY_NUMPAD_3, KEY_NUMPAD_4, KEY_NUMPAD_5, KEY_NUMPAD_6,
  KEY_NUMPAD_7, KEY_NUMPAD_8, KEY_NUMPAD_9, KEY_NUMPAD_0,
  KEY_DECIMAL, KEY_ADD, KEY_SUBTRACT, KEY_MULTIPLY, KEY_DIVIDE,
};
static_assert(KEY_F12 == 268 && KEY_RIGHT == 286 && KEY_NUMPAD_0 == 296 && KEY_DIVIDE == 301);

struct FeedbackDescriptor {
  int32_t placeholder_dont_use;
};

}  // namespace drelevents
