// Input of a screen target over SDL's dummy driver: events pushed into
// SDL's queue come out of the event manager's sources as keyboard and mouse
// events, and a virtual joystick (with background events allowed) as
// scaled gamepad events.
#include <gtest/gtest.h>

#include <SDL.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <tuple>

#include "display/input_devices.h"
#include "display/render_target.h"
#include "fake_events.h"
#include "fake_res.h"
#include "objects.h"

namespace {

using namespace drelgraphics;
using namespace drelgraphics::display;
using dreldisplay::Display;
using drel::InterfacePtr;
using drelevents::Event;

using Ev = std::tuple<uint32_t, uint32_t, float, uint32_t>;  // class, type, value, element

class SdlInput : public ::testing::Test {
 protected:
  void SetUp() override {
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    gfxtest::Install();
    gfxtest::InstallEvents();
    em().sources.clear();
    em().events.clear();
    device = drel::CreateInstance<IGraphicsSystem>("drelgraphics.GraphicsSystem")->primaryVideoDev();
    ASSERT_TRUE(device) << "no display: " << SDL_GetError();
  }
  void TearDown() override {
    target = nullptr;
    device = nullptr;
    Display::Get().Stop();
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, nullptr);
  }
  static gfxtest::CFakeEventManager& em() { return *gfxtest::FakeEvents(); }
  void Open() {
    VideoMode mode{64, 48, PXL_X8R8G8B8};
    target = device->CreateRenderTarget(&mode, 0, TARGET_WINDOWED);
    ASSERT_TRUE(target);
    auto* t = static_cast<CDirectDrawRenderTarget*>(target.get());
    Display::Get().Send([&] { sdlWindow = Display::Get().BackendHandle(t->window()); });
    ASSERT_NE(sdlWindow, 0u);
    for (auto* s : em().sources) s->handled(true);
  }
  // SDL's queue is drained by the display thread, then every source polled;
  // the target's own events only when asked for.
  std::vector<Ev> Poll(bool withTarget = false) {
    Display::Get().Sync();
    em().events.clear();
    em().Poll();
    std::vector<Ev> r;
    for (const Event& e : em().events)
      if (withTarget || e.eventClass != drelevents::CLASS_RENDER_TARGET)
        r.emplace_back(e.eventClass, e.eventType, e.value, e.elementID);
    return r;
  }
  void Key(Uint32 type, SDL_Scancode sc, SDL_Keycode sym, Uint16 mod = KMOD_NONE, bool repeat = false) {
    SDL_Event e{};
    e.type = type;
    e.key.windowID = sdlWindow;
    e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
    e.key.repeat = repeat;
    e.key.keysym.scancode = sc;
    e.key.keysym.sym = sym;
    e.key.keysym.mod = mod;
    ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
  }
  void Push(SDL_Event e) { ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError(); }

  InterfacePtr<IVideoDevice> device;
  InterfacePtr<IRenderTarget> target;
  uint32_t sdlWindow = 0;
};

constexpr uint32_t K = drelevents::CLASS_KEYBOARD, M = drelevents::CLASS_MOUSE, G = drelevents::CLASS_GAMEPAD;
constexpr uint32_t DOWN = drelevents::IEVENT_BUTTON_DOWN, UP = drelevents::IEVENT_BUTTON_UP,
                   PRESS = drelevents::IEVENT_BUTTON_PRESS;

TEST_F(SdlInput, PushedKeyboardAndMouseEventsArriveAsEngineEvents) {
  Open();
  em().sources[2]->flags(drelevents::IFLAGS_RAW_BUTTONS | drelevents::IFLAGS_TRANSLATE_BUTTONS);
  Key(SDL_KEYDOWN, SDL_SCANCODE_A, SDLK_a);
  SDL_Event text{};
  text.type = SDL_TEXTINPUT;
  text.text.windowID = sdlWindow;
  std::strcpy(text.text.text, "a\xC3\xA9");  // a, then a character outside 32..126
  Push(text);
  Key(SDL_KEYDOWN, SDL_SCANCODE_A, SDLK_a, KMOD_NONE, true);  // a repeat
  Key(SDL_KEYUP, SDL_SCANCODE_A, SDLK_a);
  Key(SDL_KEYDOWN, SDL_SCANCODE_RSHIFT, SDLK_RSHIFT);
  Key(SDL_KEYDOWN, SDL_SCANCODE_KP_8, SDLK_KP_8);  // NumLock off: the up arrow
  Key(SDL_KEYDOWN, SDL_SCANCODE_F4, SDLK_F4, KMOD_LALT);  // Alt+F4: a command, not a key
  Key(SDL_KEYUP, SDL_SCANCODE_F4, SDLK_F4);
  Key(SDL_KEYDOWN, SDL_SCANCODE_ESCAPE, SDLK_ESCAPE);
  SDL_Event e{};
  e.type = SDL_MOUSEMOTION;
  e.motion.windowID = sdlWindow;
  e.motion.x = 12;
  e.motion.y = 7;
  Push(e);
  e = SDL_Event{};
  e.type = SDL_MOUSEBUTTONDOWN;
  e.button.windowID = sdlWindow;
  e.button.button = SDL_BUTTON_X1;
  e.button.state = SDL_PRESSED;
  Push(e);
  e.type = SDL_MOUSEBUTTONUP;
  e.button.button = SDL_BUTTON_MIDDLE;
  e.button.state = SDL_RELEASED;
  Push(e);
  e = SDL_Event{};
  e.type = SDL_MOUSEWHEEL;
  e.wheel.windowID = sdlWindow;
  e.wheel.y = -2;
  e.wheel.preciseY = -2.0f;
  Push(e);
  const auto got = Poll();
  const std::vector<Ev> want = {
      {M, drelevents::IEVENT_AXIS_POS_X, 12, 0}, {M, drelevents::IEVENT_AXIS_POS_Y, 7, 0},
      {M, DOWN, 1, 3}, {M, UP, 0, 2}, {M, drelevents::IEVENT_AXIS_DELTA_X, -2, 1},
      {K, DOWN, 1, 'A'}, {K, PRESS, 0, 'a'}, {K, UP, 0, 'A'},
      {K, DOWN, 1, drelevents::KEY_SHIFT}, {K, PRESS, 0, drelevents::KEY_SHIFT},
      {K, DOWN, 1, drelevents::KEY_UP}, {K, PRESS, 0, drelevents::KEY_UP},
      {K, DOWN, 1, drelevents::KEY_ESCAPE}, {K, PRESS, 0, drelevents::KEY_ESCAPE}};
  EXPECT_EQ(got, want);
  // The close command reached the target.
  EXPECT_TRUE(std::any_of(em().events.begin(), em().events.end(), [](const Event& ev) {
    return ev.eventClass == drelevents::CLASS_RENDER_TARGET && ev.eventType == drelevents::IEVENT_RT_CLOSE;
  }));
}

// Keys held into Alt commands and wheel turns, pushed as SDL events; what
// the target, the mouse and the keyboard (raw buttons) then report.
TEST_F(SdlInput, AltCommandsAndWheelTurns) {
  Open();
  const Uint16 alt = KMOD_LALT;
  const auto wheel = [&](Sint32 x, Sint32 y) {
    SDL_Event e{};
    e.type = SDL_MOUSEWHEEL;
    e.wheel.windowID = sdlWindow;
    e.wheel.x = x;
    e.wheel.y = y;
    e.wheel.preciseX = float(x);
    e.wheel.preciseY = float(y);
    Push(e);
  };
  const uint32_t RT = drelevents::CLASS_RENDER_TARGET, TOGGLE = drelevents::IEVENT_RT_MODE_TOGGLE;
  const uint32_t WHEEL = drelevents::IEVENT_AXIS_DELTA_X;
  const uint32_t ENTER = drelevents::KEY_ENTER, ALT = drelevents::KEY_ALT, TAB = drelevents::KEY_TAB;
  struct Row {
    const char* what;
    std::function<void()> push;
    std::vector<Ev> want;
  };
  const std::vector<Row> rows = {
      {"Enter held, then Alt: a repeat toggles the mode and Enter's release comes",
       [&] {
         Key(SDL_KEYDOWN, SDL_SCANCODE_RETURN, SDLK_RETURN);
         Key(SDL_KEYDOWN, SDL_SCANCODE_LALT, SDLK_LALT, alt);
         Key(SDL_KEYDOWN, SDL_SCANCODE_RETURN, SDLK_RETURN, alt, true);
         Key(SDL_KEYUP, SDL_SCANCODE_RETURN, SDLK_RETURN, alt);
         Key(SDL_KEYUP, SDL_SCANCODE_LALT, SDLK_LALT);
       },
       {{RT, TOGGLE, 0, 0}, {K, DOWN, 1, ENTER}, {K, DOWN, 1, ALT}, {K, UP, 0, ENTER}, {K, UP, 0, ALT}}},
      {"Alt, then Enter: the command keeps Enter's release, also after Alt",
       [&] {
         Key(SDL_KEYDOWN, SDL_SCANCODE_LALT, SDLK_LALT, alt);
         Key(SDL_KEYDOWN, SDL_SCANCODE_RETURN, SDLK_RETURN, alt);
         Key(SDL_KEYDOWN, SDL_SCANCODE_RETURN, SDLK_RETURN, alt, true);
         Key(SDL_KEYUP, SDL_SCANCODE_LALT, SDLK_LALT);
         Key(SDL_KEYDOWN, SDL_SCANCODE_RETURN, SDLK_RETURN, KMOD_NONE, true);
         Key(SDL_KEYUP, SDL_SCANCODE_RETURN, SDLK_RETURN);
       },
       {{RT, TOGGLE, 0, 0}, {K, DOWN, 1, ALT}, {K, UP, 0, ALT}}},
      {"Alt+Tab: no command, every key comes",
       [&] {
         Key(SDL_KEYDOWN, SDL_SCANCODE_LALT, SDLK_LALT, alt);
         Key(SDL_KEYDOWN, SDL_SCANCODE_TAB, SDLK_TAB, alt);
         Key(SDL_KEYDOWN, SDL_SCANCODE_TAB, SDLK_TAB, alt, true);
         Key(SDL_KEYUP, SDL_SCANCODE_TAB, SDLK_TAB, alt);
         Key(SDL_KEYUP, SDL_SCANCODE_LALT, SDLK_LALT);
       },
       {{K, DOWN, 1, ALT}, {K, DOWN, 1, TAB}, {K, UP, 0, TAB}, {K, UP, 0, ALT}}},
      {"horizontal wheel turns send nothing",
       [&] {
         wheel(1, 0);
         wheel(-2, 0);
       },
       {}},
      {"a vertical turn sends its notches", [&] { wheel(0, -2); }, {{M, WHEEL, -2, 1}}},
      {"a diagonal turn sends its vertical part", [&] { wheel(-1, 1); }, {{M, WHEEL, 1, 1}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    row.push();
    EXPECT_EQ(Poll(true), row.want);
  }
}

TEST_F(SdlInput, VirtualJoystickGivesScaledGamepadEvents) {
  int index = -1, attached = 0;
  Display::Get().Send([&] {
    index = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, 3, 4, 1);
    attached = SDL_NumJoysticks();
  });
  ASSERT_GE(index, 0) << SDL_GetError();
  Open();
  // One source per controller attached (the virtual one last), after the
  // target, the mouse and the keyboard.
  ASSERT_EQ(em().sources.size(), size_t(3 + attached));
  drelevents::IEventSource* pad = em().sources.back();
  EXPECT_EQ(pad->eventClass(), G);
  EXPECT_NE(std::string(pad->description()), "");
  pad->handled(true);  // acquired: background events are allowed
  SDL_Joystick* joy = nullptr;
  Display::Get().Send([&] { joy = SDL_JoystickFromInstanceID(SDL_JoystickGetDeviceInstanceID(index)); });
  ASSERT_NE(joy, nullptr);
  Poll();  // what the controller said before
  Display::Get().Send([&] {
    SDL_JoystickSetVirtualAxis(joy, 0, 32767);
    SDL_JoystickSetVirtualAxis(joy, 1, -32768);
    SDL_JoystickSetVirtualAxis(joy, 2, 16384);
    SDL_JoystickSetVirtualButton(joy, 2, SDL_PRESSED);
  });
  Display::Get().Sync();  // the next pump reads the virtual controller
  EXPECT_EQ(Poll(), (std::vector<Ev>{{G, drelevents::IEVENT_AXIS_POS_X, 1, 0},
                                     {G, drelevents::IEVENT_AXIS_POS_Y, -1, 0},
                                     {G, drelevents::IEVENT_AXIS_POS_Z, 0.5f, 0},
                                     {G, DOWN, 1, 2}}));
  Display::Get().Send([&] { SDL_JoystickSetVirtualButton(joy, 2, SDL_RELEASED); });
  Display::Get().Sync();
  EXPECT_EQ(Poll(), (std::vector<Ev>{{G, UP, 0, 2}}));

  // A controller attached now is not seen by this target.
  Display::Get().Send([&] { SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, 2, 2, 0); });
  Display::Get().Sync();
  EXPECT_EQ(em().sources.size(), size_t(3 + attached));
  target = nullptr;
  Display::Get().Send([&] {
    SDL_JoystickDetachVirtual(index + 1);
    SDL_JoystickDetachVirtual(index);
  });
}

}  // namespace
