// The input side of the display layer: SDL keys as virtual-key codes, the
// accelerator keys' releases, mouse buttons held while their window goes,
// and game controllers as buffered devices over
// the in-memory back end (buffer, range, focus and acquisition, records,
// removal, enumeration).
#include <gtest/gtest.h>

#include <SDL.h>

#include "dreldisplay/display.h"
#include "dreldisplay/fake.h"
#include "dreldisplay/joystick.h"
#include "dreldisplay/sdl_keys.h"

namespace {

using namespace dreldisplay;

TEST(SdlKeys, PositionsNameTheKeysAndLettersFollowTheLayout) {
  const uint16_t kNone = KMOD_NONE, kNum = KMOD_NUM;
  const struct {
    SDL_Scancode scancode;
    SDL_Keycode keycode;
    uint16_t mod;
    uint32_t vk;
  } cases[] = {
      {SDL_SCANCODE_A, SDLK_a, kNone, 'A'},
      {SDL_SCANCODE_Q, SDLK_a, kNone, 'A'},            // AZERTY: the letter on the key
      {SDL_SCANCODE_M, SDLK_COMMA, kNone, kVkOemComma},  // AZERTY: punctuation on a letter position
      {SDL_SCANCODE_F, 0x430, kNone, 'F'},             // Cyrillic: the Latin letter of the position
      {SDL_SCANCODE_1, SDLK_AMPERSAND, kNone, '1'},    // the digit row by position
      {SDL_SCANCODE_0, SDLK_0, kNone, '0'},
      {SDL_SCANCODE_9, SDLK_9, kNone, '9'},
      {SDL_SCANCODE_ESCAPE, SDLK_ESCAPE, kNone, kVkEscape},
      {SDL_SCANCODE_RETURN, SDLK_RETURN, kNone, kVkReturn},
      {SDL_SCANCODE_KP_ENTER, SDLK_KP_ENTER, kNone, kVkReturn},
      {SDL_SCANCODE_SPACE, SDLK_SPACE, kNone, kVkSpace},
      {SDL_SCANCODE_BACKSPACE, SDLK_BACKSPACE, kNone, kVkBack},
      {SDL_SCANCODE_TAB, SDLK_TAB, kNone, kVkTab},
      {SDL_SCANCODE_F1, SDLK_F1, kNone, kVkF1},
      {SDL_SCANCODE_F12, SDLK_F12, kNone, kVkF1 + 11},
      {SDL_SCANCODE_F13, SDLK_F13, kNone, kVkF1 + 12},
      {SDL_SCANCODE_LSHIFT, SDLK_LSHIFT, kNone, kVkShift},
      {SDL_SCANCODE_RSHIFT, SDLK_RSHIFT, kNone, kVkShift},
      {SDL_SCANCODE_LCTRL, SDLK_LCTRL, kNone, kVkControl},
      {SDL_SCANCODE_RCTRL, SDLK_RCTRL, kNone, kVkControl},
      {SDL_SCANCODE_LALT, SDLK_LALT, kNone, kVkMenu},
      {SDL_SCANCODE_RALT, SDLK_MODE, kNone, kVkMenu},  // AltGr by position
      {SDL_SCANCODE_CAPSLOCK, SDLK_CAPSLOCK, kNone, kVkCapital},
      {SDL_SCANCODE_PAUSE, SDLK_PAUSE, kNone, kVkPause},
      {SDL_SCANCODE_PAGEUP, SDLK_PAGEUP, kNone, kVkPrior},
      {SDL_SCANCODE_PAGEDOWN, SDLK_PAGEDOWN, kNone, kVkNext},
      {SDL_SCANCODE_HOME, SDLK_HOME, kNone, kVkHome},
      {SDL_SCANCODE_END, SDLK_END, kNone, kVkEnd},
      {SDL_SCANCODE_INSERT, SDLK_INSERT, kNone, kVkInsert},
      {SDL_SCANCODE_DELETE, SDLK_DELETE, kNone, kVkDelete},
      {SDL_SCANCODE_LEFT, SDLK_LEFT, kNone, kVkLeft},
      {SDL_SCANCODE_UP, SDLK_UP, kNone, kVkUp},
      {SDL_SCANCODE_RIGHT, SDLK_RIGHT, kNone, kVkRight},
      {SDL_SCANCODE_DOWN, SDLK_DOWN, kNone, kVkDown},
      {SDL_SCANCODE_SEMICOLON, SDLK_m, kNone, 'M'},  // AZERTY's M sits where US has the semicolon
      {SDL_SCANCODE_SEMICOLON, SDLK_SEMICOLON, kNone, kVkOem1},
      {SDL_SCANCODE_GRAVE, SDLK_BACKQUOTE, kNone, kVkOem3},
      {SDL_SCANCODE_LGUI, SDLK_LGUI, kNone, kVkLWin},
      // The keypad: numbers with NumLock, the navigation block without.
      {SDL_SCANCODE_KP_0, SDLK_KP_0, kNum, kVkNumpad0},
      {SDL_SCANCODE_KP_7, SDLK_KP_7, kNum, kVkNumpad0 + 7},
      {SDL_SCANCODE_KP_PERIOD, SDLK_KP_PERIOD, kNum, kVkDecimal},
      {SDL_SCANCODE_KP_0, SDLK_KP_0, kNone, kVkInsert},
      {SDL_SCANCODE_KP_1, SDLK_KP_1, kNone, kVkEnd},
      {SDL_SCANCODE_KP_2, SDLK_KP_2, kNone, kVkDown},
      {SDL_SCANCODE_KP_3, SDLK_KP_3, kNone, kVkNext},
      {SDL_SCANCODE_KP_4, SDLK_KP_4, kNone, kVkLeft},
      {SDL_SCANCODE_KP_5, SDLK_KP_5, kNone, kVkClear},
      {SDL_SCANCODE_KP_6, SDLK_KP_6, kNone, kVkRight},
      {SDL_SCANCODE_KP_7, SDLK_KP_7, kNone, kVkHome},
      {SDL_SCANCODE_KP_8, SDLK_KP_8, kNone, kVkUp},
      {SDL_SCANCODE_KP_9, SDLK_KP_9, kNone, kVkPrior},
      {SDL_SCANCODE_KP_PERIOD, SDLK_KP_PERIOD, kNone, kVkDelete},
      {SDL_SCANCODE_KP_MULTIPLY, SDLK_KP_MULTIPLY, kNone, kVkMultiply},
      {SDL_SCANCODE_KP_PLUS, SDLK_KP_PLUS, kNum, kVkAdd},
      {SDL_SCANCODE_KP_MINUS, SDLK_KP_MINUS, kNone, kVkSubtract},
      {SDL_SCANCODE_KP_DIVIDE, SDLK_KP_DIVIDE, kNone, kVkDivide},
      {SDL_SCANCODE_MUTE, SDLK_MUTE, kNone, 0},  // no code
  };
  for (const auto& c : cases)
    EXPECT_EQ(VirtualKeyFromSdl(c.scancode, c.keycode, c.mod), c.vk)
        << SDL_GetScancodeName(c.scancode) << " mod " << c.mod;
}

// Records window messages (display thread; read after a Sync).
struct Recorder : WindowClient {
  std::vector<Message> got;
  void OnMessage(const Message& m) override { got.push_back(m); }
};

class InputLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = std::make_unique<FakeBackend>();
    fake = f.get();
    ASSERT_TRUE(Display::Get().Start(std::move(f)));
    WindowSpec spec;
    spec.width = 64;
    spec.height = 48;
    d().Send([&] { window = d().CreateWindow(spec, &rec); });
    ASSERT_NE(window, 0u);
    handle = fake->lastWindow();
  }
  void TearDown() override {
    joysticks.clear();
    Display::Get().Stop();
  }
  static Display& d() { return Display::Get(); }
  // The controllers attached now, set up as a game's device is.
  void Enumerate(uint32_t bufferSize = 4) {
    joysticks = EnumerateJoysticks();
    for (auto& j : joysticks) {
      ASSERT_EQ(j->SetCooperativeLevel(window, kCoopNonExclusive | kCoopForeground), JoyResult::kOk);
      ASSERT_EQ(j->SetBufferSize(bufferSize), JoyResult::kOk);
      ASSERT_EQ(j->SetRange(-1000, 1000), JoyResult::kOk);
    }
  }
  std::vector<JoyRecord> Read(JoystickDevice& j, JoyResult* result = nullptr, uint32_t room = 64) {
    d().Sync();
    std::vector<JoyRecord> r(room);
    uint32_t n = room;
    const JoyResult got = j.GetDeviceData(r.data(), &n, 0);
    if (result) *result = got;
    r.resize(n);
    return r;
  }
  void Focus(bool on) {
    fake->SetFocus(handle, on);
    fake->Inject(handle, kMsgActivate, on ? kActivateActive : kActivateInactive);
    d().Sync();
  }

  FakeBackend* fake = nullptr;
  Recorder rec;
  WindowId window = 0;
  uint32_t handle = 0;
  std::vector<std::unique_ptr<JoystickDevice>> joysticks;
};

TEST_F(InputLayerTest, AcceleratorKeysStayCommandsUntilReleased) {
  // Alt+F4 pressed, Alt let go, F4 released: the window hears the command
  // and the Alt key, never F4. Alt+Enter repeats stay commands.
  fake->Inject(handle, kMsgSysKeyDown, kVkMenu, kKeyAltDown);
  fake->Inject(handle, kMsgSysKeyDown, kVkF1 + 3, kKeyAltDown);
  fake->Inject(handle, kMsgKeyUp, kVkMenu, kKeyRepeat | kKeyRelease);
  fake->Inject(handle, kMsgKeyUp, kVkF1 + 3, kKeyRepeat | kKeyRelease);
  fake->Inject(handle, kMsgSysKeyDown, kVkReturn, kKeyAltDown);
  fake->Inject(handle, kMsgSysKeyDown, kVkReturn, kKeyAltDown | kKeyRepeat);
  fake->Inject(handle, kMsgSysKeyUp, kVkReturn, kKeyAltDown | kKeyRepeat | kKeyRelease);
  fake->Inject(handle, kMsgKeyDown, kVkF1 + 3, 0);  // F4 alone is a key again
  fake->Inject(handle, kMsgKeyUp, kVkF1 + 3, kKeyRepeat | kKeyRelease);
  ASSERT_TRUE(d().Sync());
  std::vector<std::pair<uint32_t, uint64_t>> got;
  for (auto& m : rec.got) got.emplace_back(m.message, m.wParam);
  const std::vector<std::pair<uint32_t, uint64_t>> want = {
      {kMsgSysKeyDown, kVkMenu},        {kMsgCommand, kCommandClose},       {kMsgKeyUp, kVkMenu},
      {kMsgCommand, kCommandModeToggle}, {kMsgCommand, kCommandModeToggle}, {kMsgKeyDown, kVkF1 + 3},
      {kMsgKeyUp, kVkF1 + 3}};
  EXPECT_EQ(got, want);
}

// A mouse button held while its window goes away (the player releases it
// over another window, or over none): the back end is told to let it go,
// its release goes no further, and its next presses in any window come
// down, then up. A button held over a window that stays keeps its release.
TEST_F(InputLayerTest, AButtonHeldWhileItsWindowGoesIsLetGo) {
  const struct {
    uint32_t down, up;
    uint64_t wParam;
    uint32_t bit;
  } buttons[] = {{kMsgLButtonDown, kMsgLButtonUp, 0, kMouseLeft},
                 {kMsgRButtonDown, kMsgRButtonUp, 0, kMouseRight},
                 {kMsgMButtonDown, kMsgMButtonUp, 0, kMouseMiddle},
                 {kMsgXButtonDown, kMsgXButtonUp, uint64_t(2) << 16, kMouseX2}};
  for (const auto& b : buttons) {
    SCOPED_TRACE(b.down);
    // Another button is held over the window that stays meanwhile.
    const uint32_t otherDown = b.bit == kMouseLeft ? kMsgRButtonDown : kMsgLButtonDown;
    const uint32_t otherUp = b.bit == kMouseLeft ? kMsgRButtonUp : kMsgLButtonUp;
    Recorder menu;
    WindowSpec spec;
    spec.width = 32;
    spec.height = 24;
    WindowId menuId = 0;
    d().Send([&] { menuId = d().CreateWindow(spec, &menu); });
    ASSERT_NE(menuId, 0u);
    const uint32_t menuHandle = fake->lastWindow();
    fake->Inject(handle, otherDown);
    fake->Inject(menuHandle, b.down, b.wParam);
    ASSERT_TRUE(d().Sync());
    ASSERT_EQ(menu.got.size(), 1u);
    fake->ClearLog();
    d().Send([&] { d().DestroyWindow(menuId); });
    std::vector<std::string> calls;
    for (const std::string& line : fake->log())
      if (line.rfind("release", 0) == 0 || line.rfind("destroy", 0) == 0) calls.push_back(line);
    const std::string h = std::to_string(menuHandle);
    EXPECT_EQ(calls, (std::vector<std::string>{"release buttons " + h + " " + std::to_string(b.bit), "destroy " + h}));
    rec.got.clear();
    fake->Inject(handle, b.up, b.wParam);  // the release of the press in the menu
    for (int click = 0; click < 2; ++click) {
      fake->Inject(handle, b.down, b.wParam);
      fake->Inject(handle, b.up, b.wParam);
    }
    fake->Inject(handle, otherUp);
    ASSERT_TRUE(d().Sync());
    std::vector<uint32_t> got;
    for (auto& m : rec.got) got.push_back(m.message);
    EXPECT_EQ(got, (std::vector<uint32_t>{b.down, b.up, b.down, b.up, otherUp}));
  }
}

TEST(JoystickScaling, RangeHatsAndCentre) {
  EXPECT_EQ(ScaleAxisToRange(-32768, -1000, 1000), -1000);
  EXPECT_EQ(ScaleAxisToRange(32767, -1000, 1000), 1000);
  EXPECT_EQ(ScaleAxisToRange(0, -1000, 1000), 0);
  EXPECT_EQ(ScaleAxisToRange(16384, -1000, 1000), 500);
  EXPECT_EQ(ScaleAxisToRange(-32768, 0, 65535), 0);
  EXPECT_EQ(ScaleAxisToRange(32767, 0, 65535), 65535);
  EXPECT_EQ(PovFromHat(0), kJoyPovCentred);
  EXPECT_EQ(PovFromHat(kHatUp), 0u);
  EXPECT_EQ(PovFromHat(kHatRight | kHatDown), 13500u);
  EXPECT_EQ(PovFromHat(kHatLeft), 27000u);
  EXPECT_EQ(PovFromHat(kHatLeft | kHatUp), 31500u);
}

TEST_F(InputLayerTest, RecordsOfAnAcquiredControllerInTheLayout) {
  const uint32_t pad = fake->AddJoystick("Pad");
  Enumerate(16);
  ASSERT_EQ(joysticks.size(), 1u);
  JoystickDevice& j = *joysticks[0];
  std::string name;
  EXPECT_EQ(j.GetDeviceInfo(name), JoyResult::kOk);
  EXPECT_EQ(name, "Pad");
  EXPECT_EQ(j.Poll(), JoyResult::kNotAcquired);
  fake->InjectJoystick(pad, kMsgJoyAxis, 0, 32767);  // not acquired: not kept
  d().Sync();
  Focus(true);
  ASSERT_EQ(j.Acquire(), JoyResult::kOk);
  EXPECT_EQ(j.SetBufferSize(8), JoyResult::kAcquired);
  EXPECT_EQ(j.Poll(), JoyResult::kOk);
  fake->InjectJoystick(pad, kMsgJoyAxis, 0, -32768);
  fake->InjectJoystick(pad, kMsgJoyAxis, 1, 32767);
  fake->InjectJoystick(pad, kMsgJoyAxis, 2, 0);
  fake->InjectJoystick(pad, kMsgJoyAxis, 3, 0);        // Rx
  fake->InjectJoystick(pad, kMsgJoyAxis, 7, 0);        // the second slider
  fake->InjectJoystick(pad, kMsgJoyAxis, 8, 0);        // beyond the layout: none
  fake->InjectJoystick(pad, kMsgJoyButton, 0, 1);
  fake->InjectJoystick(pad, kMsgJoyButton, 31, 0);
  fake->InjectJoystick(pad, kMsgJoyButton, 32, 1);     // beyond the layout: none
  fake->InjectJoystick(pad, kMsgJoyHat, 1, kHatUp | kHatRight);
  fake->InjectJoystick(pad, kMsgJoyHat, 4, kHatUp);    // beyond the layout: none
  const auto r = Read(j);
  const std::vector<std::pair<uint32_t, uint32_t>> want = {
      {0, uint32_t(-1000)}, {4, 1000}, {8, 0}, {12, 0}, {28, 0}, {48, 0x80}, {79, 0}, {36, 4500}};
  ASSERT_EQ(r.size(), want.size());
  for (size_t i = 0; i < r.size(); ++i) {
    EXPECT_EQ(std::make_pair(r[i].offset, r[i].data), want[i]) << i;
    if (i) {
      EXPECT_GT(r[i].sequence, r[i - 1].sequence);
    }
  }
  EXPECT_TRUE(Read(j).empty());  // read records are gone
}

TEST_F(InputLayerTest, TheBufferKeepsTheOldestAndReportsTheLoss) {
  const uint32_t pad = fake->AddJoystick("Pad");
  Enumerate(3);
  JoystickDevice& j = *joysticks[0];
  Focus(true);
  ASSERT_EQ(j.Acquire(), JoyResult::kOk);
  for (int b = 0; b < 5; ++b) fake->InjectJoystick(pad, kMsgJoyButton, uint64_t(b), 1);
  d().Sync();
  JoyRecord one;
  uint32_t n = 1;
  EXPECT_EQ(j.GetDeviceData(&one, &n, kJoyPeek), JoyResult::kBufferOverflow);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(one.offset, kJoyOffsetButton0);
  JoyResult result;
  auto r = Read(j, &result, 2);  // the peek left everything in place
  EXPECT_EQ(result, JoyResult::kBufferOverflow);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].offset, kJoyOffsetButton0 + 1);
  r = Read(j, &result);
  EXPECT_EQ(result, JoyResult::kOk);  // the loss is reported once
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].offset, kJoyOffsetButton0 + 2);
  n = 5;
  EXPECT_EQ(j.GetDeviceData(nullptr, &n, 0), JoyResult::kOk);  // nothing left to drop
  EXPECT_EQ(n, 0u);
  ASSERT_EQ(j.Unacquire(), JoyResult::kOk);
  ASSERT_EQ(j.SetBufferSize(0), JoyResult::kOk);
  ASSERT_EQ(j.Acquire(), JoyResult::kOk);
  n = 1;
  EXPECT_EQ(j.GetDeviceData(&one, &n, 0), JoyResult::kNotBuffered);
}

TEST_F(InputLayerTest, ForegroundAcquisitionFollowsTheFocus) {
  const uint32_t pad = fake->AddJoystick("Pad");
  Enumerate();
  JoystickDevice& j = *joysticks[0];
  EXPECT_EQ(j.Acquire(), JoyResult::kOtherAppHasPriority);  // no focus yet
  Focus(true);
  ASSERT_EQ(j.Acquire(), JoyResult::kOk);
  fake->InjectJoystick(pad, kMsgJoyButton, 0, 1);
  Focus(false);  // acquisition and the buffered records are lost
  EXPECT_EQ(j.Poll(), JoyResult::kInputLost);
  JoyResult result;
  EXPECT_TRUE(Read(j, &result).empty());
  EXPECT_EQ(result, JoyResult::kInputLost);
  EXPECT_EQ(j.Acquire(), JoyResult::kOtherAppHasPriority);
  Focus(true);
  ASSERT_EQ(j.Acquire(), JoyResult::kOk);
  EXPECT_TRUE(Read(j).empty());

  // A level of another window, or without a window, is refused.
  EXPECT_EQ(j.SetCooperativeLevel(window + 100, kCoopNonExclusive | kCoopForeground), JoyResult::kInvalidParam);
  EXPECT_EQ(j.SetCooperativeLevel(window, kCoopNonExclusive | kCoopExclusive | kCoopForeground),
            JoyResult::kInvalidParam);
  EXPECT_EQ(j.SetRange(5, 5), JoyResult::kInvalidParam);
}

TEST_F(InputLayerTest, BackgroundEventsAllowAcquisitionWithoutTheFocus) {
  const uint32_t pad = fake->AddJoystick("Pad");
  fake->SetJoystickBackground(true);
  Enumerate();
  JoystickDevice& j = *joysticks[0];
  ASSERT_EQ(j.Acquire(), JoyResult::kOk);
  Focus(false);  // losing a focus it never needed changes nothing
  fake->InjectJoystick(pad, kMsgJoyAxis, 1, 32767);
  auto r = Read(j);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].offset, kJoyOffsetY);
}

TEST_F(InputLayerTest, RemovedControllersAndOnesAttachedLater) {
  const uint32_t pad = fake->AddJoystick("Pad");
  Enumerate();
  ASSERT_EQ(joysticks.size(), 1u);
  EXPECT_EQ(fake->JoystickOpens(pad), 1);
  const uint32_t late = fake->AddJoystick("Late");
  d().Sync();
  EXPECT_EQ(fake->JoystickOpens(late), 0);  // nobody enumerated it
  JoystickDevice& j = *joysticks[0];
  Focus(true);
  ASSERT_EQ(j.Acquire(), JoyResult::kOk);
  fake->InjectJoystick(pad, kMsgJoyRemoved);
  d().Sync();
  EXPECT_EQ(j.Poll(), JoyResult::kInputLost);
  EXPECT_EQ(j.Acquire(), JoyResult::kUnplugged);
  joysticks.clear();
  d().Sync();
  EXPECT_EQ(fake->JoystickOpens(pad), 0);  // closed with its device
}

TEST_F(InputLayerTest, StoppingTheDisplayReleasesOpenControllers) {
  fake->AddJoystick("Pad");
  Enumerate();
  Focus(true);
  ASSERT_EQ(joysticks[0]->Acquire(), JoyResult::kOk);
  d().Stop();  // the back end goes with the thread: the device hears that its controller went
  EXPECT_EQ(joysticks[0]->Poll(), JoyResult::kInputLost);
  EXPECT_EQ(joysticks[0]->Acquire(), JoyResult::kUnplugged);
  joysticks.clear();  // the device goes without the display thread
  EXPECT_TRUE(EnumerateJoysticks().empty());
}

}  // namespace
