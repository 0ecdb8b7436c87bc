// Keyboard, mouse and game-controller devices: the key table, the message
// rules over synthetic messages, the bounded queue, controllers over a
// scripted controller layer, and the devices of a screen target over the
// display layer's in-memory back end (registration, cursor confinement and
// moves, the accelerator keys, controllers, unregistration).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <map>

#include "display/input_devices.h"
#include "display/render_target.h"
#include "dreldisplay/fake.h"
#include "drelevents/event.h"
#include "fake_events.h"
#include "fake_res.h"
#include "objects.h"

namespace {

using namespace drelgraphics;
using namespace drelgraphics::display;
using namespace drelevents;
using dreldisplay::Display;
using dreldisplay::JoyRecord;
using dreldisplay::JoyResult;
using dreldisplay::Message;
using drel::InterfacePtr;

using Ev = std::tuple<uint32_t, uint32_t, float, uint32_t>;  // class, type, value, element

std::vector<Ev> Brief(const std::vector<Event>& events) {
  std::vector<Ev> r;
  for (const Event& e : events) r.emplace_back(e.eventClass, e.eventType, e.value, e.elementID);
  return r;
}

Message Msg(uint32_t message, uint64_t wParam = 0, int64_t lParam = 0) {
  Message m;
  m.window = 1;
  m.message = message;
  m.wParam = wParam;
  m.lParam = lParam;
  return m;
}

TEST(KeyTable, ReportsTheListedKeysOnly) {
  std::array<uint32_t, 256> want{};
  const std::pair<uint32_t, uint32_t> named[] = {
      {0x08, KEY_BACKSPACE}, {0x09, KEY_TAB},    {0x0D, KEY_ENTER},  {0x10, KEY_SHIFT},   {0x11, KEY_CONTROL},
      {0x12, KEY_ALT},       {0x13, KEY_PAUSE},  {0x14, KEY_CAPS},   {0x1B, KEY_ESCAPE},  {0x20, 32},
      {0x21, KEY_PGUP},      {0x22, KEY_PGDOWN}, {0x23, KEY_END},    {0x24, KEY_HOME},    {0x25, KEY_LEFT},
      {0x26, KEY_UP},        {0x27, KEY_RIGHT},  {0x28, KEY_DOWN},   {0x2D, KEY_INSERT},  {0x2E, KEY_DELETE},
      {0x60, 296},           {0x6A, 300},        {0x6B, 298},        {0x6D, 299},         {0x6E, 297},
      {0x6F, 301},
  };
  for (auto& [vk, code] : named) want[vk] = code;
  for (uint32_t i = 0; i < 10; ++i) want[0x30 + i] = 48 + i;
  for (uint32_t i = 0; i < 26; ++i) want[0x41 + i] = 65 + i;
  for (uint32_t i = 1; i <= 9; ++i) want[0x60 + i] = 286 + i;  // KEY_NUMPAD_1 is 287
  for (uint32_t i = 0; i < 12; ++i) want[0x70 + i] = 257 + i;
  size_t nonZero = 0;
  for (uint32_t vk = 0; vk < 256; ++vk) {
    EXPECT_EQ(KeyTable[vk], want[vk]) << "virtual key " << vk;
    nonZero += KeyTable[vk] != 0;
  }
  EXPECT_EQ(nonZero, 83u);
  // Punctuation, the separator, the Windows keys, F13 and mouse buttons.
  for (uint32_t vk : {0x01u, 0x0Cu, 0x5Bu, 0x6Cu, 0x7Cu, 0xBAu, 0xDEu}) EXPECT_EQ(KeyTable[vk], 0u) << vk;
}

// A device bound to a fresh manager of its own, without a display.
template <class D>
struct Bound {
  InterfacePtr<gfxtest::CFakeEventManager> em = drel::DrelObject<gfxtest::CFakeEventManager>::Create();
  InterfacePtr<D> dev = D::Create(em.get(), 1);
  Bound() { dev->handled(true); }
  std::vector<Ev> Poll(uint32_t* n = nullptr) {
    em->events.clear();
    const uint32_t got = dev->QueueBufferedEvents();
    if (n) *n = got;
    EXPECT_EQ(got, em->events.size());
    return Brief(em->events);
  }
};

constexpr uint32_t K = CLASS_KEYBOARD, M = CLASS_MOUSE;
constexpr uint32_t DOWN = IEVENT_BUTTON_DOWN, UP = IEVENT_BUTTON_UP, PRESS = IEVENT_BUTTON_PRESS;
using namespace dreldisplay;

TEST(Keyboard, SourceFaceAndBinding) {
  Bound<CKeyboardDevice> b;
  IInputDeviceEventSource* k = b.dev.get();
  EXPECT_EQ(k->id(), 0u);
  EXPECT_EQ(k->eventClass(), uint32_t(CLASS_KEYBOARD));
  EXPECT_STREQ(k->description(), "Keyboard");
  EXPECT_EQ(k->flags(), uint32_t(IFLAGS_RAW_BUTTONS));
  EXPECT_FALSE(k->elements());
  EXPECT_FALSE(k->GetElement(0, 0));
  k->FeedbackEffect(nullptr);
  EXPECT_TRUE(drel::Query<IEventSource>(k));
  EXPECT_FALSE(drel::Query<IMouseInputDevice>(k));
  EXPECT_FALSE(CKeyboardDevice::Create(nullptr, 1));
  EXPECT_FALSE(CKeyboardDevice::Create(b.em.get(), 0));

  // The event's fields: the device's identity token, value 1 only for down.
  b.dev->HandleWindowMessage(Msg(kMsgKeyDown, kVkEscape));
  b.em->events.clear();
  ASSERT_EQ(b.dev->QueueBufferedEvents(), 1u);
  const Event& e = b.em->events[0];
  EXPECT_EQ(e.deviceID, drel::IdentityToken(k));
  EXPECT_EQ(std::make_tuple(e.eventClass, e.eventType, e.value, e.elementID),
            std::make_tuple(K, DOWN, 1.0f, uint32_t(KEY_ESCAPE)));
}

TEST(Keyboard, RawButtonsReportOneDownPerPressAndItsRelease) {
  Bound<CKeyboardDevice> b;
  auto& k = *b.dev;
  EXPECT_TRUE(k.HandleWindowMessage(Msg(kMsgKeyDown, 'A')));
  EXPECT_FALSE(k.HandleWindowMessage(Msg(kMsgKeyDown, 'A', kKeyRepeat)));  // repeats are not consumed
  EXPECT_FALSE(k.HandleWindowMessage(Msg(kMsgKeyDown, 'A', kKeyRepeat)));
  EXPECT_FALSE(k.HandleWindowMessage(Msg(kMsgChar, 'a')));  // no characters without translation
  EXPECT_TRUE(k.HandleWindowMessage(Msg(kMsgKeyUp, 'A', kKeyRepeat | kKeyRelease)));
  // Both Shift keys are one key; Alt comes as a system key.
  EXPECT_TRUE(k.HandleWindowMessage(Msg(kMsgKeyDown, kVkShift)));
  EXPECT_TRUE(k.HandleWindowMessage(Msg(kMsgSysKeyDown, kVkMenu, kKeyAltDown)));
  EXPECT_TRUE(k.HandleWindowMessage(Msg(kMsgSysKeyUp, kVkMenu, kKeyRelease)));
  // Punctuation and other unmapped keys are left to the window.
  EXPECT_FALSE(k.HandleWindowMessage(Msg(kMsgKeyDown, kVkOem1)));
  EXPECT_FALSE(k.HandleWindowMessage(Msg(kMsgKeyUp, kVkOem1)));
  EXPECT_FALSE(k.HandleWindowMessage(Msg(0x0103, 'a')));  // a dead character
  EXPECT_FALSE(k.HandleWindowMessage(Msg(kMsgMouseMove)));
  // F1 held: one down, the repeats say nothing.
  EXPECT_TRUE(k.HandleWindowMessage(Msg(kMsgKeyDown, kVkF1)));
  EXPECT_FALSE(k.HandleWindowMessage(Msg(kMsgKeyDown, kVkF1, kKeyRepeat)));
  // The high bits of the virtual key are ignored.
  EXPECT_TRUE(k.HandleWindowMessage(Msg(kMsgKeyDown, 0x100 | kVkEscape)));
  EXPECT_EQ(b.Poll(), (std::vector<Ev>{{K, DOWN, 1, 'A'},
                                        {K, UP, 0, 'A'},
                                        {K, DOWN, 1, KEY_SHIFT},
                                        {K, DOWN, 1, KEY_ALT},
                                        {K, UP, 0, KEY_ALT},
                                        {K, DOWN, 1, KEY_F1},
                                        {K, DOWN, 1, KEY_ESCAPE}}));
}

TEST(Keyboard, TranslatedButtonsReportCharactersAndRepeatedKeys) {
  Bound<CKeyboardDevice> b;
  auto& k = *b.dev;
  k.flags(IFLAGS_TRANSLATE_BUTTONS);
  // A lower-case a: the key says nothing, the character is the press; held,
  // it repeats.
  EXPECT_FALSE(k.HandleWindowMessage(Msg(kMsgKeyDown, 'A')));
  EXPECT_TRUE(k.HandleWindowMessage(Msg(kMsgChar, 'a')));
  EXPECT_FALSE(k.HandleWindowMessage(Msg(kMsgKeyDown, 'A', kKeyRepeat)));
  EXPECT_TRUE(k.HandleWindowMessage(Msg(kMsgChar, 'a', kKeyRepeat)));
  EXPECT_FALSE(k.HandleWindowMessage(Msg(kMsgKeyUp, 'A')));
  // F1 held repeats its press.
  EXPECT_TRUE(k.HandleWindowMessage(Msg(kMsgKeyDown, kVkF1)));
  EXPECT_TRUE(k.HandleWindowMessage(Msg(kMsgKeyDown, kVkF1, kKeyRepeat)));
  // Enter is pressed through its key; character 13 is not one.
  EXPECT_TRUE(k.HandleWindowMessage(Msg(kMsgKeyDown, kVkReturn)));
  EXPECT_FALSE(k.HandleWindowMessage(Msg(kMsgChar, 13)));
  // Punctuation: no key events, but its character.
  EXPECT_FALSE(k.HandleWindowMessage(Msg(kMsgKeyDown, kVkOem1)));
  EXPECT_TRUE(k.HandleWindowMessage(Msg(kMsgChar, ';')));
  // Only 32 to 126 are characters.
  EXPECT_TRUE(k.HandleWindowMessage(Msg(kMsgChar, 126)));
  EXPECT_FALSE(k.HandleWindowMessage(Msg(kMsgChar, 127)));
  EXPECT_FALSE(k.HandleWindowMessage(Msg(kMsgChar, 0xE9)));
  EXPECT_FALSE(k.HandleWindowMessage(Msg(kMsgChar, 31)));
  EXPECT_TRUE(k.HandleWindowMessage(Msg(kMsgChar, 32)));
  EXPECT_EQ(b.Poll(), (std::vector<Ev>{{K, PRESS, 0, 'a'},
                                        {K, PRESS, 0, 'a'},
                                        {K, PRESS, 0, KEY_F1},
                                        {K, PRESS, 0, KEY_F1},
                                        {K, PRESS, 0, KEY_ENTER},
                                        {K, PRESS, 0, ';'},
                                        {K, PRESS, 0, '~'},
                                        {K, PRESS, 0, ' '}}));
}

TEST(Keyboard, BothFlagsAndNone) {
  Bound<CKeyboardDevice> b;
  auto& k = *b.dev;
  k.flags(IFLAGS_RAW_BUTTONS | IFLAGS_TRANSLATE_BUTTONS);
  EXPECT_TRUE(k.HandleWindowMessage(Msg(kMsgKeyDown, kVkSpace)));
  EXPECT_TRUE(k.HandleWindowMessage(Msg(kMsgChar, ' ')));
  EXPECT_TRUE(k.HandleWindowMessage(Msg(kMsgKeyUp, kVkSpace)));
  // A letter with Shift held is still the upper-case code.
  EXPECT_TRUE(k.HandleWindowMessage(Msg(kMsgKeyDown, 'Q')));
  EXPECT_TRUE(k.HandleWindowMessage(Msg(kMsgChar, 'Q')));
  EXPECT_TRUE(k.HandleWindowMessage(Msg(kMsgKeyDown, kVkEscape)));
  EXPECT_EQ(b.Poll(), (std::vector<Ev>{{K, DOWN, 1, ' '},
                                        {K, PRESS, 0, ' '},
                                        {K, UP, 0, ' '},
                                        {K, DOWN, 1, 'Q'},
                                        {K, PRESS, 0, 'Q'},
                                        {K, DOWN, 1, KEY_ESCAPE},
                                        {K, PRESS, 0, KEY_ESCAPE}}));
  k.flags(0);
  EXPECT_FALSE(k.HandleWindowMessage(Msg(kMsgKeyDown, kVkEscape)));
  EXPECT_FALSE(k.HandleWindowMessage(Msg(kMsgKeyUp, kVkEscape)));
  EXPECT_FALSE(k.HandleWindowMessage(Msg(kMsgChar, 'x')));
  EXPECT_TRUE(b.Poll().empty());
}

TEST(Keyboard, NotHandledConsumesMappedKeysButPostsNothing) {
  Bound<CKeyboardDevice> b;
  auto& k = *b.dev;
  k.handled(false);
  EXPECT_TRUE(k.HandleWindowMessage(Msg(kMsgKeyDown, 'A')));
  EXPECT_TRUE(k.HandleWindowMessage(Msg(kMsgKeyUp, 'A')));
  EXPECT_FALSE(k.HandleWindowMessage(Msg(kMsgKeyDown, kVkOem2)));
  uint32_t n = 7;
  EXPECT_TRUE(b.Poll(&n).empty());
  EXPECT_EQ(n, 0u);
  // Switching off keeps what is queued for the next poll.
  k.handled(true);
  k.HandleWindowMessage(Msg(kMsgKeyDown, 'B'));
  k.handled(false);
  EXPECT_EQ(b.Poll(), (std::vector<Ev>{{K, DOWN, 1, 'B'}}));
}

TEST(Mouse, PositionsButtonsAndWheel) {
  Bound<CMouseDevice> b;
  auto& m = *b.dev;
  EXPECT_EQ(m.flags(), 0u);
  EXPECT_STREQ(m.description(), "Mouse");
  EXPECT_EQ(m.eventClass(), uint32_t(CLASS_MOUSE));
  EXPECT_TRUE(drel::Query<IMouseInputDevice>(static_cast<IEventSource*>(b.dev.get())));
  EXPECT_FALSE(CMouseDevice::Create(b.em.get(), 0));
  EXPECT_FALSE(m.active());  // no display: the window is not active

  EXPECT_TRUE(m.HandleWindowMessage(Msg(kMsgMouseMove, 0, PackPoint(0, 5))));  // x as before: only y
  EXPECT_TRUE(m.HandleWindowMessage(Msg(kMsgMouseMove, 0, PackPoint(0, 5))));  // no change: nothing
  EXPECT_TRUE(m.HandleWindowMessage(Msg(kMsgMouseMove, 0, PackPoint(-3, 5))));  // signed words
  const uint32_t buttons[][2] = {{kMsgLButtonDown, kMsgLButtonUp},
                                 {kMsgRButtonDown, kMsgRButtonUp},
                                 {kMsgMButtonDown, kMsgMButtonUp}};
  for (auto& pair : buttons) {
    EXPECT_TRUE(m.HandleWindowMessage(Msg(pair[0])));
    EXPECT_TRUE(m.HandleWindowMessage(Msg(pair[1])));
  }
  EXPECT_TRUE(m.HandleWindowMessage(Msg(kMsgXButtonDown, uint64_t(1) << 16)));
  EXPECT_TRUE(m.HandleWindowMessage(Msg(kMsgXButtonUp, uint64_t(2) << 16)));
  EXPECT_TRUE(m.HandleWindowMessage(Msg(kMsgMouseWheel, uint64_t(120) << 16)));
  EXPECT_TRUE(m.HandleWindowMessage(Msg(kMsgMouseWheel, uint64_t(uint16_t(-240)) << 16)));
  EXPECT_TRUE(m.HandleWindowMessage(Msg(kMsgMouseWheel, uint64_t(60) << 16)));   // below a notch: 0
  EXPECT_TRUE(m.HandleWindowMessage(Msg(kMsgMouseWheel, uint64_t(uint16_t(-300)) << 16)));  // toward zero
  EXPECT_FALSE(m.HandleWindowMessage(Msg(0x0203)));  // double clicks are not asked for
  EXPECT_FALSE(m.HandleWindowMessage(Msg(kMsgKeyDown, 'A')));
  const float minus2 = -2.0f;
  EXPECT_EQ(b.Poll(), (std::vector<Ev>{{M, IEVENT_AXIS_POS_Y, 5, 0},
                                        {M, IEVENT_AXIS_POS_X, -3, 0},
                                        {M, DOWN, 1, 0},
                                        {M, UP, 0, 0},
                                        {M, DOWN, 1, 1},
                                        {M, UP, 0, 1},
                                        {M, DOWN, 1, 2},
                                        {M, UP, 0, 2},
                                        {M, DOWN, 1, 3},
                                        {M, UP, 0, 4},
                                        {M, IEVENT_AXIS_DELTA_X, 1, 1},
                                        {M, IEVENT_AXIS_DELTA_X, minus2, 1},
                                        {M, IEVENT_AXIS_DELTA_X, 0, 1},
                                        {M, IEVENT_AXIS_DELTA_X, minus2, 1}}));

  // Not handled: consumed, nothing posted, and the last position stays.
  m.handled(false);
  EXPECT_TRUE(m.HandleWindowMessage(Msg(kMsgMouseMove, 0, PackPoint(10, 20))));
  EXPECT_TRUE(m.HandleWindowMessage(Msg(kMsgLButtonDown)));
  EXPECT_TRUE(m.HandleWindowMessage(Msg(kMsgMouseWheel, uint64_t(120) << 16)));
  EXPECT_TRUE(b.Poll().empty());
  m.handled(true);
  EXPECT_TRUE(m.HandleWindowMessage(Msg(kMsgMouseMove, 0, PackPoint(10, 20))));
  EXPECT_EQ(b.Poll(), (std::vector<Ev>{{M, IEVENT_AXIS_POS_X, 10, 0}, {M, IEVENT_AXIS_POS_Y, 20, 0}}));
  // Without an active window the cursor is not moved.
  m.SetPosition(1, 2);
  EXPECT_TRUE(b.Poll().empty());
}

TEST(DeviceQueue, HoldsSixtyFourEventsAndDropsTheNewest) {
  Bound<CMouseDevice> b;
  auto& m = *b.dev;
  for (int i = 1; i <= 65; ++i) m.HandleWindowMessage(Msg(kMsgMouseMove, 0, PackPoint(i, 0)));
  EXPECT_EQ(m.queued(), kDeviceQueueCapacity);
  uint32_t n = 0;
  const auto events = b.Poll(&n);
  EXPECT_EQ(n, 64u);
  ASSERT_EQ(events.size(), 64u);
  EXPECT_EQ(std::get<2>(events.front()), 1.0f);
  EXPECT_EQ(std::get<2>(events.back()), 64.0f);  // the 65th is lost
  EXPECT_EQ(m.queued(), 0u);
  m.HandleWindowMessage(Msg(kMsgLButtonDown));
  EXPECT_EQ(b.Poll(&n).size(), 1u);  // room again after the poll
  EXPECT_EQ(b.Poll(&n).size(), 0u);
  EXPECT_EQ(n, 0u);
}

TEST(DeviceQueue, AMessageEntersWholeOrNotAtAll) {
  // The keyboard: a down and its press for F1, a down alone for a letter.
  Bound<CKeyboardDevice> kb;
  auto& k = *kb.dev;
  k.flags(IFLAGS_RAW_BUTTONS | IFLAGS_TRANSLATE_BUTTONS);
  for (int i = 0; i < 31; ++i) k.HandleWindowMessage(Msg(kMsgKeyDown, kVkF1));
  EXPECT_TRUE(k.HandleWindowMessage(Msg(kMsgKeyDown, 'A')));  // 63 queued
  EXPECT_TRUE(k.HandleWindowMessage(Msg(kMsgKeyDown, kVkF1)));  // consumed, but no room for both
  EXPECT_EQ(k.queued(), 63u);
  std::vector<Ev> want;
  for (int i = 0; i < 31; ++i) want.insert(want.end(), {{K, DOWN, 1, KEY_F1}, {K, PRESS, 0, KEY_F1}});
  want.push_back({K, DOWN, 1, 'A'});
  EXPECT_EQ(kb.Poll(), want);
  // Two that fit exactly are queued.
  for (int i = 0; i < 32; ++i) k.HandleWindowMessage(Msg(kMsgKeyDown, kVkF1));
  EXPECT_EQ(k.queued(), kDeviceQueueCapacity);
  kb.Poll();

  // The mouse: the last position is the last one queued.
  Bound<CMouseDevice> mb;
  auto& m = *mb.dev;
  m.HandleWindowMessage(Msg(kMsgLButtonDown));
  for (int i = 1; i <= 31; ++i) m.HandleWindowMessage(Msg(kMsgMouseMove, 0, PackPoint(i, i + 1)));  // 63 queued
  EXPECT_TRUE(m.HandleWindowMessage(Msg(kMsgMouseMove, 0, PackPoint(70, 50))));  // both axes or neither
  EXPECT_TRUE(m.HandleWindowMessage(Msg(kMsgMouseMove, 0, PackPoint(71, 51))));
  const auto events = mb.Poll();
  ASSERT_EQ(events.size(), 63u);
  EXPECT_EQ(events.back(), Ev(M, IEVENT_AXIS_POS_Y, 32, 0));
  m.HandleWindowMessage(Msg(kMsgMouseMove, 0, PackPoint(72, 51)));
  EXPECT_EQ(mb.Poll(), (std::vector<Ev>{{M, IEVENT_AXIS_POS_X, 72, 0}, {M, IEVENT_AXIS_POS_Y, 51, 0}}));
  // A move with one axis changed still fits in the last place.
  for (int i = 0; i < 63; ++i) m.HandleWindowMessage(Msg(kMsgLButtonDown));
  m.HandleWindowMessage(Msg(kMsgMouseMove, 0, PackPoint(73, 51)));
  m.HandleWindowMessage(Msg(kMsgMouseMove, 0, PackPoint(74, 52)));  // dropped: 74 and 52 stay unreported
  EXPECT_EQ(mb.Poll().back(), Ev(M, IEVENT_AXIS_POS_X, 73, 0));
  m.HandleWindowMessage(Msg(kMsgMouseMove, 0, PackPoint(73, 52)));
  EXPECT_EQ(mb.Poll(), (std::vector<Ev>{{M, IEVENT_AXIS_POS_Y, 52, 0}}));
}

// ---- game controllers over a scripted controller layer ----

// Answers with queued results (kOk when none are queued) and records calls.
struct ScriptedJoystick : dreldisplay::JoystickDevice {
  struct Script {
    std::vector<std::string> calls;
    std::map<std::string, std::deque<JoyResult>> results;
    std::deque<JoyRecord> records;
    std::string name = "Scripted pad";
  };
  std::shared_ptr<Script> s = std::make_shared<Script>();

  JoyResult Next(const std::string& call) {
    s->calls.push_back(call);
    auto& q = s->results[call];
    if (q.empty()) return JoyResult::kOk;
    JoyResult r = q.front();
    q.pop_front();
    return r;
  }
  JoyResult GetDeviceInfo(std::string& name) override {
    JoyResult r = Next("info");
    if (dreldisplay::JoySucceeded(r)) name = s->name;
    return r;
  }
  JoyResult SetCooperativeLevel(WindowId w, uint32_t flags) override {
    return Next("coop " + std::to_string(w) + " " + std::to_string(flags));
  }
  JoyResult SetBufferSize(uint32_t n) override { return Next("buffer " + std::to_string(n)); }
  JoyResult SetRange(int32_t lo, int32_t hi) override {
    return Next("range " + std::to_string(lo) + " " + std::to_string(hi));
  }
  JoyResult Acquire() override { return Next("acquire"); }
  JoyResult Unacquire() override { return Next("unacquire"); }
  JoyResult Poll() override { return Next("poll"); }
  JoyResult GetDeviceData(JoyRecord* out, uint32_t* count, uint32_t flags) override {
    JoyResult r = Next("data " + std::to_string(*count) + " " + std::to_string(flags));
    if (!dreldisplay::JoySucceeded(r)) return r;
    uint32_t n = 0;
    while (n < *count && !s->records.empty()) {
      out[n++] = s->records.front();
      s->records.pop_front();
    }
    *count = n;
    return r;
  }
};

struct Pad {
  InterfacePtr<gfxtest::CFakeEventManager> em = drel::DrelObject<gfxtest::CFakeEventManager>::Create();
  InterfacePtr<CJoystickDevice> dev = drel::DrelObject<CJoystickDevice>::Create();
  std::shared_ptr<ScriptedJoystick::Script> s;
  bool setup = false;
  explicit Pad(std::function<void(ScriptedJoystick::Script&)> prepare = {}) {
    auto j = std::make_unique<ScriptedJoystick>();
    s = j->s;
    if (prepare) prepare(*s);
    setup = dev->Setup(em.get(), std::move(j), 7);
  }
  void Add(uint32_t offset, uint32_t data) { s->records.push_back(JoyRecord{offset, data, 0, 0}); }
  std::vector<Ev> Poll(uint32_t* n = nullptr) {
    em->events.clear();
    const uint32_t got = dev->QueueBufferedEvents();
    if (n) *n = got;
    EXPECT_EQ(got, em->events.size());
    return Brief(em->events);
  }
};

constexpr uint32_t G = CLASS_GAMEPAD;

TEST(Joystick, ScalingOfAxes) {
  // The product is taken in double precision from the single-precision
  // 0.001, so -10 gives the float nearest -0.0100000005, one step beyond
  // -0.01f; below a magnitude of 0.01 the value is 0.
  const float tenth = static_cast<float>(10 * static_cast<double>(0.001f));
  EXPECT_NE(tenth, 0.01f);
  EXPECT_FLOAT_EQ(tenth, 0.01f);
  const struct {
    int32_t raw;
    float want;
  } cases[] = {{9, 0.0f}, {-9, 0.0f}, {-10, -tenth}, {10, tenth}, {1000, 1.0f}, {-1000, -1.0f}, {500, 0.5f}, {0, 0.0f}};
  for (const auto& c : cases) EXPECT_EQ(ScaleJoystickAxis(c.raw), c.want) << c.raw;
}

TEST(Joystick, SetupOrderAndFailures) {
  Pad p;
  ASSERT_TRUE(p.setup);
  EXPECT_EQ(p.s->calls, (std::vector<std::string>{"coop 7 6", "buffer 32", "range -1000 1000"}));
  EXPECT_EQ(p.dev->eventClass(), uint32_t(CLASS_GAMEPAD));
  EXPECT_EQ(p.dev->id(), 0u);
  p.dev->flags(5);
  EXPECT_EQ(p.dev->flags(), 0u);
  EXPECT_FALSE(p.dev->elements());
  EXPECT_FALSE(p.dev->handled());
  EXPECT_TRUE(drel::Query<IInputDeviceEventSource>(static_cast<IEventSource*>(p.dev.get())));
  EXPECT_FALSE(drel::Query<IMouseInputDevice>(static_cast<IEventSource*>(p.dev.get())));
  for (const char* step : {"coop 7 6", "buffer 32", "range -1000 1000"}) {
    Pad bad([&](ScriptedJoystick::Script& s) { s.results[step].push_back(JoyResult::kInvalidParam); });
    EXPECT_FALSE(bad.setup) << step;
    EXPECT_EQ(bad.s->calls.back(), step);  // stops at the failing step
  }
  auto none = drel::DrelObject<CJoystickDevice>::Create();
  EXPECT_FALSE(none->Setup(p.em.get(), nullptr, 7));
  EXPECT_FALSE(none->Setup(nullptr, std::make_unique<ScriptedJoystick>(), 7));
  EXPECT_FALSE(none->Setup(p.em.get(), std::make_unique<ScriptedJoystick>(), 0));
}

TEST(Joystick, DescriptionIsAskedUntilItIsKnown) {
  Pad p([](ScriptedJoystick::Script& s) { s.results["info"].push_back(JoyResult::kInvalidParam); });
  EXPECT_STREQ(p.dev->description(), "");
  EXPECT_STREQ(p.dev->description(), "Scripted pad");
  EXPECT_STREQ(p.dev->description(), "Scripted pad");
  EXPECT_EQ(std::count(p.s->calls.begin(), p.s->calls.end(), "info"), 2);
}

TEST(Joystick, RecordsBecomeGamepadEvents) {
  Pad p;
  p.s->calls.clear();
  uint32_t n = 9;
  EXPECT_TRUE(p.Poll(&n).empty());  // not handled: the layer is not asked
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(p.s->calls.empty());
  p.dev->handled(true);
  EXPECT_EQ(p.s->calls, (std::vector<std::string>{"acquire"}));
  p.Add(0, 9);
  p.Add(4, uint32_t(-10));
  p.Add(8, 1000);
  p.Add(12, 500);  // Rx
  p.Add(24, 500);  // a slider
  p.Add(32, 9000);  // a hat
  p.Add(48, 0x80);
  p.Add(48 + 31, 0);
  p.Add(48 + 5, 0xFF);  // bit 7 is what counts
  p.Add(48 + 32, 0x80);  // beyond the 32 buttons
  EXPECT_EQ(p.Poll(&n), (std::vector<Ev>{{G, IEVENT_AXIS_POS_X, 0, 0},
                                          {G, IEVENT_AXIS_POS_Y, ScaleJoystickAxis(-10), 0},
                                          {G, IEVENT_AXIS_POS_Z, 1, 0},
                                          {G, DOWN, 1, 0},
                                          {G, UP, 0, 31},
                                          {G, DOWN, 1, 5}}));
  EXPECT_EQ(n, 6u);  // the skipped records are not counted
  EXPECT_EQ(p.em->events[0].deviceID, drel::IdentityToken(p.dev.get()));
  EXPECT_EQ(p.s->calls.back(), "data 32 0");
  for (int i = 0; i < 40; ++i) p.Add(48, 0x80);
  EXPECT_EQ(p.Poll().size(), 32u);
  EXPECT_EQ(p.Poll().size(), 8u);
  EXPECT_TRUE(p.Poll().empty());
  p.dev->handled(false);
  EXPECT_EQ(p.s->calls.back(), "unacquire");
}

TEST(Joystick, AcquisitionIsRepeatedWhileInputIsLost) {
  Pad p([](ScriptedJoystick::Script& s) {
    s.results["acquire"] = {JoyResult::kInputLost, JoyResult::kInputLost, JoyResult::kOk};
  });
  p.s->calls.clear();
  p.dev->handled(true);
  EXPECT_EQ(p.s->calls, (std::vector<std::string>{"acquire", "acquire", "acquire"}));
  EXPECT_TRUE(p.dev->handled());

  // A failed poll acquires again and polls once more.
  p.s->calls.clear();
  p.s->results["poll"] = {JoyResult::kInputLost};
  p.s->results["acquire"] = {JoyResult::kInputLost};
  p.Add(48, 0x80);
  EXPECT_EQ(p.Poll().size(), 1u);
  EXPECT_EQ(p.s->calls, (std::vector<std::string>{"poll", "acquire", "acquire", "poll", "data 32 0"}));

  // Each failure ends that poll with nothing.
  const struct {
    std::vector<std::pair<std::string, JoyResult>> fail;
    std::vector<std::string> calls;
  } cases[] = {
      {{{"poll", JoyResult::kNotAcquired}, {"acquire", JoyResult::kOtherAppHasPriority}}, {"poll", "acquire"}},
      {{{"poll", JoyResult::kNotAcquired}, {"poll", JoyResult::kNotAcquired}}, {"poll", "acquire", "poll"}},
      {{{"data 32 0", JoyResult::kNotAcquired}}, {"poll", "data 32 0"}},
  };
  for (const auto& c : cases) {
    p.s->calls.clear();
    p.s->results.clear();
    for (auto& [call, result] : c.fail) p.s->results[call].push_back(result);
    uint32_t n = 1;
    EXPECT_TRUE(p.Poll(&n).empty());
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(p.s->calls, c.calls);
  }
}

// ---- the devices of a screen target over the in-memory back end ----

class TargetInput : public ::testing::Test {
 protected:
  void SetUp() override {
    gfxtest::Install();
    gfxtest::InstallEvents();
    em().sources.clear();
    em().events.clear();
    em().unregistered.clear();
    auto f = std::make_unique<FakeBackend>();
    fake = f.get();
    ASSERT_TRUE(Display::Get().Start(std::move(f)));
  }
  void TearDown() override {
    target = nullptr;
    Display::Get().Stop();
  }
  static gfxtest::CFakeEventManager& em() { return *gfxtest::FakeEvents(); }
  CDirectDrawRenderTarget* Open() {
    auto device = drel::CreateInstance<IGraphicsSystem>("drelgraphics.GraphicsSystem")->primaryVideoDev();
    VideoMode mode{64, 48, PXL_X8R8G8B8};
    target = device->CreateRenderTarget(&mode, 0, TARGET_WINDOWED);
    handle = fake->lastWindow();
    return static_cast<CDirectDrawRenderTarget*>(target.get());
  }
  IEventSource* Src(size_t i) { return em().sources.at(i); }
  std::vector<Ev> Poll() {
    em().events.clear();
    Display::Get().Sync();
    em().Poll();
    return Brief(em().events);
  }
  void Activate(bool on) {
    fake->SetFocus(handle, on);
    fake->Inject(handle, kMsgActivate, on ? kActivateActive : kActivateInactive);
    Display::Get().Sync();
  }
  int Count(const std::string& line) {
    Display::Get().Sync();
    return fake->Count(line);
  }

  FakeBackend* fake = nullptr;
  InterfacePtr<IRenderTarget> target;
  uint32_t handle = 0;
};

TEST_F(TargetInput, RegisteredAfterTheTargetAndUnregisteredInOrder) {
  const uint32_t pad1 = fake->AddJoystick("Pad one");
  fake->AddJoystick("Pad two");
  ASSERT_NE(Open(), nullptr);
  ASSERT_EQ(em().sources.size(), 5u);
  const uint32_t classes[] = {CLASS_RENDER_TARGET, CLASS_MOUSE, CLASS_KEYBOARD, CLASS_GAMEPAD, CLASS_GAMEPAD};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(Src(i)->eventClass(), classes[i]) << i;
  EXPECT_STREQ(Src(3)->description(), "Pad one");
  EXPECT_STREQ(Src(4)->description(), "Pad two");
  fake->AddJoystick("Late pad");  // attached after the target started: not seen
  Display::Get().Sync();

  // Events queued before the target goes leave with the last poll.
  Src(2)->handled(true);
  fake->Inject(handle, kMsgKeyDown, 'Z');
  Display::Get().Sync();
  em().events.clear();
  target = nullptr;
  EXPECT_EQ(em().unregistered, (std::vector<uint32_t>{CLASS_RENDER_TARGET, CLASS_MOUSE, CLASS_KEYBOARD,
                                                     CLASS_GAMEPAD, CLASS_GAMEPAD}));
  EXPECT_EQ(Brief(em().events), (std::vector<Ev>{{K, DOWN, 1, 'Z'}}));
  EXPECT_TRUE(em().sources.empty());
  EXPECT_EQ(fake->JoystickOpens(pad1), 0);
}

TEST_F(TargetInput, WindowMessagesReachTheDevicesButNotTheAcceleratorKeys) {
  ASSERT_NE(Open(), nullptr);
  IEventSource* mouse = Src(1);
  IEventSource* keyboard = Src(2);
  mouse->handled(true);
  keyboard->handled(true);
  keyboard->flags(IFLAGS_RAW_BUTTONS | IFLAGS_TRANSLATE_BUTTONS);
  Src(0)->handled(true);
  fake->Inject(handle, kMsgMouseMove, 0, PackPoint(3, 4));
  fake->Inject(handle, kMsgRButtonDown, 0, PackPoint(3, 4));
  fake->Inject(handle, kMsgSysKeyDown, kVkMenu, kKeyAltDown);
  fake->Inject(handle, kMsgSysKeyDown, kVkF1 + 3, kKeyAltDown);  // Alt+F4 closes
  fake->Inject(handle, kMsgSysKeyUp, kVkF1 + 3, kKeyAltDown | kKeyRelease);
  fake->Inject(handle, kMsgSysKeyDown, kVkReturn, kKeyAltDown);  // Alt+Enter toggles
  fake->Inject(handle, kMsgKeyUp, kVkMenu, kKeyRelease);
  fake->Inject(handle, kMsgKeyUp, kVkReturn, kKeyRelease);
  fake->Inject(handle, kMsgChar, 'k');
  const uint32_t RT = CLASS_RENDER_TARGET;
  EXPECT_EQ(Poll(), (std::vector<Ev>{{RT, drelevents::IEVENT_RT_CLOSE, 0, 0},
                                      {RT, drelevents::IEVENT_RT_MODE_TOGGLE, 0, 0},
                                      {M, IEVENT_AXIS_POS_X, 3, 0},
                                      {M, IEVENT_AXIS_POS_Y, 4, 0},
                                      {M, DOWN, 1, 1},
                                      {K, DOWN, 1, KEY_ALT},
                                      {K, PRESS, 0, KEY_ALT},
                                      {K, UP, 0, KEY_ALT},
                                      {K, PRESS, 0, 'k'}}));
}

TEST_F(TargetInput, CursorConfinementAndMovesFollowActivation) {
  ASSERT_NE(Open(), nullptr);
  auto mouse = drel::Query<IMouseInputDevice>(static_cast<drel::IObject*>(Src(1)));
  ASSERT_TRUE(mouse);
  const std::string id = std::to_string(handle);
  mouse->handled(true);
  mouse->SetPosition(5, 6);  // the window is not active: nothing
  EXPECT_EQ(Count("warp"), 0);
  mouse->flags(IFLAGS_MOUSE_CLIP);  // not active: the cursor stays free
  EXPECT_EQ(Count("mouserect " + id + " none"), 1);
  Activate(true);
  EXPECT_EQ(Count("mouserect " + id + " 0,0,64,48"), 1);
  mouse->SetPosition(5, 6);
  EXPECT_EQ(Count("warp " + id + " 5,6"), 1);
  EXPECT_EQ(Poll(), (std::vector<Ev>{{CLASS_MOUSE, IEVENT_AXIS_POS_X, 5, 0}, {CLASS_MOUSE, IEVENT_AXIS_POS_Y, 6, 0}}));
  Activate(false);
  EXPECT_EQ(Count("mouserect " + id + " none"), 2);
  Activate(true);
  EXPECT_EQ(Count("mouserect " + id + " 0,0,64,48"), 2);
  mouse->flags(0);
  EXPECT_EQ(Count("mouserect " + id + " none"), 3);
}

TEST_F(TargetInput, ControllersReportWhileTheWindowHasTheFocus) {
  const uint32_t pad = fake->AddJoystick("Pad");
  ASSERT_NE(Open(), nullptr);
  IEventSource* js = Src(3);
  js->handled(true);  // no focus: not acquired, nothing read
  fake->InjectJoystick(pad, kMsgJoyAxis, 0, 32767);
  EXPECT_TRUE(Poll().empty());
  Activate(true);
  fake->InjectJoystick(pad, kMsgJoyAxis, 0, 32767);  // the first poll acquires, then reads
  EXPECT_TRUE(Poll().empty());
  fake->InjectJoystick(pad, kMsgJoyAxis, 0, -32768);
  fake->InjectJoystick(pad, kMsgJoyAxis, 1, 16384);
  fake->InjectJoystick(pad, kMsgJoyAxis, 2, 100);  // about 3 of 1000: 0
  fake->InjectJoystick(pad, kMsgJoyButton, 3, 1);
  fake->InjectJoystick(pad, kMsgJoyHat, 0, kHatUp);
  EXPECT_EQ(Poll(), (std::vector<Ev>{{G, IEVENT_AXIS_POS_X, -1, 0},
                                      {G, IEVENT_AXIS_POS_Y, 0.5f, 0},
                                      {G, IEVENT_AXIS_POS_Z, 0, 0},
                                      {G, DOWN, 1, 3}}));
  Activate(false);  // acquisition goes with the focus
  fake->InjectJoystick(pad, kMsgJoyButton, 3, 0);
  EXPECT_TRUE(Poll().empty());
  js->handled(false);
  Activate(true);
  fake->InjectJoystick(pad, kMsgJoyButton, 3, 0);
  EXPECT_TRUE(Poll().empty());  // not handled
}

}  // namespace
