// SDL's events as the window and input messages of the display layer, over
// SDL's dummy driver: events pushed into SDL's queue on the display thread
// come out of the pump translated and routed to the window's client.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cstring>

#include "dreldisplay/display.h"

namespace {

using namespace dreldisplay;

struct Recorder : WindowClient {
  std::vector<Message> got;
  void OnMessage(const Message& m) override { got.push_back(m); }
};

class SdlMessages : public ::testing::Test {
 protected:
  // Starts the display on the SDL back end, creates a 64×48 window, then syncs and clears the
  // record, so that messages produced while the window is created do not count in any test.
  void SetUp() override {
    ASSERT_TRUE(Display::Get().Start(CreateBackend("sdl"))) << SDL_GetError();
    WindowSpec spec;
    spec.width = 64;
    spec.height = 48;
    Display::Get().Send([&] {
      id = Display::Get().CreateWindow(spec, &client);
      // The back end's handle for the window is the id that Key and WindowEvent copy into each
      // event's windowID field, so that the pump routes those events to this window's client.
      sdlWindow = Display::Get().BackendHandle(id);
    });
    ASSERT_NE(id, 0u);
    Display::Get().Sync();
    Display::Get().Send([&] { client.got.clear(); });
  }
  void TearDown() override { Display::Get().Stop(); }

  // Pushes events into SDL's queue on the display thread, then pumps.
  std::vector<Message> Translate(std::vector<SDL_Event> events) {
    // Events are pushed on the display thread because that is the thread whose pump reads SDL's
    // queue.
    Display::Get().Send([&] {
      for (SDL_Event& e : events) SDL_PushEvent(&e);
    });
    // The Sync lets the pump run over the pushed events before the recorded messages are copied
    // out.
    Display::Get().Sync();
    std::vector<Message> out;
    // Copying and clearing in one Send leaves the record empty for the next Translate.
    Display::Get().Send([&] {
      out = client.got;
      client.got.clear();
    });
    return out;
  }
  // Builds a keyboard event whose state follows its type: SDL_KEYDOWN gives pressed, and any other
  // type gives released. A nonzero repeat marks the event as an auto-repeat.
  SDL_Event Key(Uint32 type, SDL_Keycode sym, SDL_Scancode sc, Uint16 mod, Uint8 repeat = 0) {
    SDL_Event e{};
    e.type = type;
    e.key.windowID = sdlWindow;
    e.key.keysym.sym = sym;
    e.key.keysym.scancode = sc;
    e.key.keysym.mod = mod;
    e.key.repeat = repeat;
    e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
    return e;
  }
  SDL_Event WindowEvent(Uint8 what, Sint32 a = 0, Sint32 b = 0) {
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.windowID = sdlWindow;
    e.window.event = what;
    e.window.data1 = a;
    e.window.data2 = b;
    return e;
  }

  Recorder client;
  WindowId id = 0;
  uint32_t sdlWindow = 0;
};

TEST_F(SdlMessages, KeysBecomeVirtualKeyMessages) {
  auto m = Translate({
      Key(SDL_KEYDOWN, SDLK_a, SDL_SCANCODE_A, KMOD_NONE),
      Key(SDL_KEYDOWN, SDLK_a, SDL_SCANCODE_A, KMOD_NONE, 1),
      Key(SDL_KEYUP, SDLK_a, SDL_SCANCODE_A, KMOD_NONE),
      Key(SDL_KEYDOWN, SDLK_F1, SDL_SCANCODE_F1, KMOD_NONE),
      Key(SDL_KEYDOWN, SDLK_KP_7, SDL_SCANCODE_KP_7, KMOD_NUM),
      Key(SDL_KEYDOWN, SDLK_RSHIFT, SDL_SCANCODE_RSHIFT, KMOD_RSHIFT),
      Key(SDL_KEYDOWN, SDLK_LALT, SDL_SCANCODE_LALT, KMOD_LALT),
      Key(SDL_KEYDOWN, SDLK_x, SDL_SCANCODE_X, KMOD_LALT),
      Key(SDL_KEYDOWN, SDLK_WWW, SDL_SCANCODE_WWW, KMOD_NONE),  // no virtual key: dropped
  });
  // Nine events go in and eight messages come out, because the WWW key has no virtual key and is
  // dropped. For example, 'a' arrives as 0x41, and X held with left Alt arrives as 0x58 on a
  // SysKeyDown with the Alt flag set.
  ASSERT_EQ(m.size(), 8u);
  EXPECT_EQ(m[0].message, kMsgKeyDown);
  EXPECT_EQ(m[0].wParam, 0x41u);
  EXPECT_EQ(m[0].window, id);
  EXPECT_EQ(m[0].lParam & (kKeyRepeat | kKeyRelease | kKeyAltDown), 0);
  // The second key-down, pushed with repeat 1, carries the repeat flag.
  EXPECT_EQ(m[1].lParam & kKeyRepeat, kKeyRepeat);
  EXPECT_EQ(m[2].message, kMsgKeyUp);
  // A key-up carries both the repeat bit and the release bit.
  EXPECT_EQ(m[2].lParam & (kKeyRepeat | kKeyRelease), kKeyRepeat | kKeyRelease);
  EXPECT_EQ(m[3].wParam, kVkF1);
  EXPECT_EQ(m[4].wParam, kVkNumpad0 + 7);
  EXPECT_EQ(m[5].wParam, kVkShift);
  EXPECT_EQ(m[6].message, kMsgSysKeyDown);
  EXPECT_EQ(m[6].wParam, kVkMenu);
  EXPECT_EQ(m[7].message, kMsgSysKeyDown);
  EXPECT_EQ(m[7].wParam, 0x58u);
  EXPECT_EQ(m[7].lParam & kKeyAltDown, kKeyAltDown);
}

TEST_F(SdlMessages, AltEnterAndAltF4AreCommands) {
  auto m = Translate({Key(SDL_KEYDOWN, SDLK_RETURN, SDL_SCANCODE_RETURN, KMOD_LALT),
                      Key(SDL_KEYDOWN, SDLK_F4, SDL_SCANCODE_F4, KMOD_RALT)});
  // Two keys go in and two commands come out, with no key messages; right Alt triggers Alt+F4 just
  // as left Alt does.
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].message, kMsgCommand);
  EXPECT_EQ(m[0].wParam, kCommandModeToggle);
  EXPECT_EQ(m[1].message, kMsgCommand);
  EXPECT_EQ(m[1].wParam, kCommandClose);
}

TEST_F(SdlMessages, TextMouseAndWindowEvents) {
  SDL_Event text{};
  text.type = SDL_TEXTINPUT;
  text.text.windowID = sdlWindow;
  std::strcpy(text.text.text, "a\xC3\xA9");  // 'a', U+00E9
  SDL_Event motion{};
  motion.type = SDL_MOUSEMOTION;
  motion.motion.windowID = sdlWindow;
  motion.motion.x = -3;
  motion.motion.y = 40;
  SDL_Event button{};
  button.type = SDL_MOUSEBUTTONDOWN;
  button.button.windowID = sdlWindow;
  button.button.button = SDL_BUTTON_X2;
  SDL_Event wheel{};
  wheel.type = SDL_MOUSEWHEEL;
  wheel.wheel.windowID = sdlWindow;
  wheel.wheel.y = -2;
  wheel.wheel.preciseY = -2.0f;
  auto m = Translate({text, motion, button, wheel, WindowEvent(SDL_WINDOWEVENT_CLOSE),
                      WindowEvent(SDL_WINDOWEVENT_FOCUS_GAINED), WindowEvent(SDL_WINDOWEVENT_MOVED, -10, 20),
                      WindowEvent(SDL_WINDOWEVENT_MAXIMIZED)});
  std::vector<uint32_t> kinds;
  for (auto& x : m) kinds.push_back(x.message);
  // Eight events give nine messages, because the text "a" followed by a two-byte UTF-8 character
  // yields one Char message per code point (0x61, then 0xE9).
  const std::vector<uint32_t> want{kMsgChar,      kMsgChar,     kMsgMouseMove, kMsgXButtonDown, kMsgMouseWheel,
                                   kMsgClose,     kMsgActivate, kMsgMove,      kMsgSysCommand};
  ASSERT_EQ(kinds, want);
  EXPECT_EQ(m[0].wParam, uint64_t('a'));
  EXPECT_EQ(m[1].wParam, 0xE9u);
  EXPECT_EQ(PointX(m[2].lParam), -3);
  EXPECT_EQ(PointY(m[2].lParam), 40);
  // The X2 button is reported as 2 in the high word of wParam.
  EXPECT_EQ(m[3].wParam >> 16, 2u);
  // A wheel y of -2 becomes -240 in the high 16 bits, which is -2 × 120.
  EXPECT_EQ(int16_t(m[4].wParam >> 16), -240);
  EXPECT_EQ(m[6].wParam, kActivateActive);
  EXPECT_EQ(PointX(m[7].lParam), -10);
  EXPECT_EQ(m[8].wParam, kSysCommandMaximize);
}

TEST_F(SdlMessages, ResizeIsReportedAndTheSurfaceComesBack) {
  // This first pump drains anything still pending, so the pump after the resize returns only what
  // the resize caused.
  auto m = Translate({});
  Display::Get().Send([&] { SDL_SetWindowSize(SDL_GetWindowFromID(sdlWindow), 80, 60); });
  m = Translate({});
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m.back().message, kMsgSize);
  bool ok = false;
  std::vector<uint32_t> px;
  int32_t w = 0, h = 0;
  // After the resize the surface is acquired again and read back; the width of 80 shows that the
  // new surface matches the new window size.
  Display::Get().Send([&] { ok = Display::Get().AcquireSurface(id) && Display::Get().ReadBack(id, px, w, h); });
  EXPECT_TRUE(ok);
  EXPECT_EQ(w, 80);
}

}  // namespace
