// Input of a screen target over SDL's dummy driver: events pushed into
// SDL's queue come out of the event manager's sources as keyboard and mouse
// events, and a virtual joystick (with background events allowed) as
// scaled gamepad events. In a real X server under Xvfb (run by ctest with
// the Xvfb cases of the screen target): the pointer and its buttons driven
// through the server's test extension and windows closed as a window
// manager closes them.
#include <gtest/gtest.h>

#include <SDL.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <tuple>

#include "display/input_devices.h"
#include "display/render_target.h"
#include "fake_events.h"
#include "fake_res.h"
#include "objects.h"

// Last: Xlib defines names such as None and Status as macros.
#ifdef DREL_TEST_X11
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#endif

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

// ---- real windows in an X server (run under xvfb-run by ctest) ----

#ifdef DREL_TEST_X11
// The player's side, over a connection of its own: the pointer and its
// buttons through the server's test extension, and the window manager's
// requests.
class Player {
 public:
  Player() : display_(XOpenDisplay(nullptr)) {
    int event = 0, error = 0, major = 0, minor = 0;
    if (display_ && !XTestQueryExtension(display_, &event, &error, &major, &minor)) {
      XCloseDisplay(display_);
      display_ = nullptr;
    }
  }
  ~Player() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }
  void MoveTo(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XSync(display_, False);
  }
  void Button(unsigned int button, bool down) {
    XTestFakeButtonEvent(display_, button, down ? True : False, CurrentTime);
    XSync(display_, False);
  }
  // The close button of the window's frame (WM_DELETE_WINDOW).
  void Close(uint64_t window) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = ::Window(window);
    e.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = long(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, ::Window(window), False, NoEventMask, &e);
    XSync(display_, False);
  }
  // The focus leaves the window, then comes back.
  void Refocus(uint64_t window) {
    XSetInputFocus(display_, None, RevertToNone, CurrentTime);
    XSetInputFocus(display_, ::Window(window), RevertToNone, CurrentTime);
    XSync(display_, False);
  }

 private:
  ::Display* display_;
};

class XvfbInput : public SdlInput {
 protected:
  void SetUp() override {
    if (!std::getenv("DREL_XVFB")) GTEST_SKIP() << "runs in an X server started by xvfb-run";
    SdlInput::SetUp();
  }
  // A target centred on the 1024 x 768 screen; its mouse gets `mouse`.
  InterfacePtr<IRenderTarget> OpenTarget(uint32_t w, uint32_t h, drelevents::IEventSource*& mouse) {
    VideoMode mode{w, h, PXL_X8R8G8B8};
    auto t = device->CreateRenderTarget(&mode, 0, TARGET_WINDOWED);
    mouse = nullptr;
    for (auto* s : em().sources)
      if (s->eventClass() == M) mouse = s;
    if (t && mouse) mouse->handled(true);
    // SDL drops a click that comes within moments of the window getting
    // the focus: the press waits until the focus came and settled.
    if (t) {
      const auto window = static_cast<CDirectDrawRenderTarget*>(t.get())->window();
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      bool focus = false;
      while (!focus && std::chrono::steady_clock::now() < until) {
        Display::Get().Send([&] { focus = Display::Get().HasFocus(window); });
        if (!focus) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      Display::Get().Sync();
    }
    return t;
  }
  static uint64_t NativeOf(IRenderTarget* t) {
    uint64_t native = 0;
    const auto window = static_cast<CDirectDrawRenderTarget*>(t)->window();
    Display::Get().Send([&] { native = Display::Get().NativeHandle(window); });
    return native;
  }
  // What one source reports, polled until `until(events)` holds or 20 s
  // have passed; `keep` picks the events to report.
  std::vector<Ev> PollUntil(drelevents::IEventSource* source, const std::function<bool(const Event&)>& keep,
                            const std::function<bool(const std::vector<Ev>&)>& until) {
    std::vector<Ev> got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      Display::Get().Sync();
      em().events.clear();
      source->QueueBufferedEvents();
      for (const Event& e : em().events)
        if (keep(e)) got.emplace_back(e.eventClass, e.eventType, e.value, e.elementID);
      if (until(got) || std::chrono::steady_clock::now() > deadline) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::vector<Ev> Buttons(drelevents::IEventSource* mouse, size_t count) {
    return PollUntil(
        mouse, [](const Event& e) { return e.eventType == DOWN || e.eventType == UP; },
        [count](const std::vector<Ev>& got) { return got.size() >= count; });
  }
  // Waits until the mouse reports a move (the messages sent before it
  // were routed).
  void AwaitMove(drelevents::IEventSource* mouse) {
    const auto moves = PollUntil(
        mouse, [](const Event& e) { return e.eventType == drelevents::IEVENT_AXIS_POS_X; },
        [](const std::vector<Ev>& got) { return !got.empty(); });
    ASSERT_FALSE(moves.empty()) << "the pointer's move never came";
  }
};

// The player presses a button in the menu window; the game destroys that
// target while the button is down, and the player releases it over no
// window of the game, or over the play window opened meanwhile. Two clicks
// in the play window then come as two: down, up, down, up.
TEST_F(XvfbInput, TheClickAfterAWindowGoesWithAButtonHeldIsNotLost) {
  Player player;
  ASSERT_TRUE(player.ok()) << "no X display with the XTEST extension";
  const struct {
    unsigned int button;  // X11's: 1 left, 2 middle, 3 right
    uint32_t element;
    bool releasedOverPlay;
  } rows[] = {{1, 0, false}, {2, 2, false}, {3, 1, false}, {1, 0, true}, {3, 1, true}};
  // Centred: the menu (64 x 48) spans 480..543 x 360..407, the play
  // window (200 x 150) 412..611 x 309..458.
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "button " << row.button << (row.releasedOverPlay ? " over play" : ""));
    drelevents::IEventSource* menuMouse = nullptr;
    drelevents::IEventSource* playMouse = nullptr;
    auto menu = OpenTarget(64, 48, menuMouse);
    ASSERT_TRUE(menu && menuMouse);
    player.MoveTo(512, 384);
    player.Button(row.button, true);
    EXPECT_EQ(Buttons(menuMouse, 1), (std::vector<Ev>{{M, DOWN, 1, row.element}}));
    InterfacePtr<IRenderTarget> play;
    if (row.releasedOverPlay) {
      play = OpenTarget(200, 150, playMouse);
      ASSERT_TRUE(play && playMouse);
    }
    menu = nullptr;
    Display::Get().Sync();
    if (!row.releasedOverPlay) player.MoveTo(100, 100);
    player.Button(row.button, false);
    if (!row.releasedOverPlay) {
      play = OpenTarget(200, 150, playMouse);
      ASSERT_TRUE(play && playMouse);
    }
    player.MoveTo(420, 320);
    for (int click = 0; click < 2; ++click) {
      player.Button(row.button, true);
      player.Button(row.button, false);
    }
    const Ev down{M, DOWN, 1, row.element}, up{M, UP, 0, row.element};
    EXPECT_EQ(Buttons(playMouse, 4), (std::vector<Ev>{down, up, down, up}));
    play = nullptr;
  }
}

// The player holds the left button in the menu and presses the right one
// as the game destroys the menu: the press is still on its way to SDL
// when the window goes (made so here by pressing from the display thread
// right before the destroy). Letting the left go must not leave SDL
// holding the right, whose next click in the play window comes down, up.
TEST_F(XvfbInput, APressOnItsWayAsTheWindowGoesIsNotHeld) {
  Player player;
  ASSERT_TRUE(player.ok()) << "no X display with the XTEST extension";
  drelevents::IEventSource* menuMouse = nullptr;
  drelevents::IEventSource* playMouse = nullptr;
  auto menu = OpenTarget(64, 48, menuMouse);
  ASSERT_TRUE(menu && menuMouse);
  player.MoveTo(512, 384);
  player.Button(1, true);
  EXPECT_EQ(Buttons(menuMouse, 1), (std::vector<Ev>{{M, DOWN, 1, 0}}));
  const auto window = static_cast<CDirectDrawRenderTarget*>(menu.get())->window();
  Display::Get().Send([&] {
    player.Button(3, true);
    Display::Get().DestroyWindow(window);
  });
  menu = nullptr;
  player.MoveTo(100, 100);
  player.Button(1, false);
  player.Button(3, false);
  auto play = OpenTarget(200, 150, playMouse);
  ASSERT_TRUE(play && playMouse);
  player.MoveTo(420, 320);
  player.Button(3, true);
  player.Button(3, false);
  EXPECT_EQ(Buttons(playMouse, 2), (std::vector<Ev>{{M, DOWN, 1, 1}, {M, UP, 0, 1}}));
}

// The window manager closes the window, and the focus leaves it and comes
// back, while the target's events are off (a loading screen): once they
// are on, a poll reports neither. A close while they are on is reported.
TEST_F(XvfbInput, ACloseWhileTheTargetsEventsAreOffIsNotReportedLater) {
  Player player;
  ASSERT_TRUE(player.ok()) << "no X display with the XTEST extension";
  drelevents::IEventSource* mouse = nullptr;
  target = OpenTarget(64, 48, mouse);
  ASSERT_TRUE(target && mouse);
  drelevents::IEventSource* source = em().sources[0];
  ASSERT_EQ(source->eventClass(), drelevents::CLASS_RENDER_TARGET);
  ASSERT_FALSE(source->handled());
  const uint64_t native = NativeOf(target.get());
  ASSERT_NE(native, 0u);
  player.Refocus(native);
  player.Close(native);
  player.MoveTo(500, 370);  // after the close: its move tells that the close was routed
  AwaitMove(mouse);
  source->handled(true);
  em().events.clear();
  source->QueueBufferedEvents();
  EXPECT_TRUE(em().events.empty()) << "an event of type " << em().events[0].eventType;
  player.Close(native);
  player.MoveTo(510, 380);
  AwaitMove(mouse);
  em().events.clear();
  source->QueueBufferedEvents();
  ASSERT_EQ(em().events.size(), 1u);
  EXPECT_EQ(em().events[0].eventType, uint32_t(drelevents::IEVENT_RT_CLOSE));
}
#endif

}  // namespace
