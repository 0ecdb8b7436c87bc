// SDL keys as virtual-key codes.
#include <SDL.h>

#include "dreldisplay/display.h"
#include "dreldisplay/sdl_keys.h"

namespace dreldisplay {

namespace {

uint32_t OemKeyOf(SDL_Keycode c) {
  switch (c) {
    case SDLK_SEMICOLON: return kVkOem1;
    case SDLK_EQUALS: return kVkOemPlus;
    case SDLK_COMMA: return kVkOemComma;
    case SDLK_MINUS: return kVkOemMinus;
    case SDLK_PERIOD: return kVkOemPeriod;
    case SDLK_SLASH: return kVkOem2;
    case SDLK_BACKQUOTE: return kVkOem3;
    case SDLK_LEFTBRACKET: return kVkOem4;
    case SDLK_BACKSLASH: return kVkOem5;
    case SDLK_RIGHTBRACKET: return kVkOem6;
    case SDLK_QUOTE: return kVkOem7;
    default: return 0;
  }
}

}  // namespace

// Virtual-key code of an SDL key: letters by their character on the
// keyboard's layout, every other key by its position (so the digit row and
// the named keys report the same codes on every layout); left and right
// modifiers give one code; with NumLock off the keypad is the navigation
// block, as on the system the key codes come from.
uint32_t VirtualKeyFromSdl(int32_t scancode, int32_t keycode, uint16_t mod) {
  const SDL_Keycode sym = keycode;
  const SDL_Scancode s = SDL_Scancode(scancode);
  if (sym >= SDLK_a && sym <= SDLK_z) return 0x41 + uint32_t(sym - SDLK_a);
  if (s >= SDL_SCANCODE_A && s <= SDL_SCANCODE_Z) {
    // A letter position with punctuation on it (AZERTY's comma) is that
    // punctuation key; on layouts of other scripts it is the Latin letter.
    if (sym >= 0 && sym < 0x80) return OemKeyOf(sym);
    return 0x41 + uint32_t(s - SDL_SCANCODE_A);
  }
  if (s >= SDL_SCANCODE_1 && s <= SDL_SCANCODE_9) return 0x31 + uint32_t(s - SDL_SCANCODE_1);
  if (s == SDL_SCANCODE_0) return 0x30;
  if (s >= SDL_SCANCODE_F1 && s <= SDL_SCANCODE_F12) return kVkF1 + uint32_t(s - SDL_SCANCODE_F1);
  if (s >= SDL_SCANCODE_F13 && s <= SDL_SCANCODE_F24) return kVkF1 + 12 + uint32_t(s - SDL_SCANCODE_F13);
  const bool numLock = (mod & KMOD_NUM) != 0;
  switch (s) {
    case SDL_SCANCODE_KP_0: return numLock ? kVkNumpad0 : kVkInsert;
    case SDL_SCANCODE_KP_1: return numLock ? kVkNumpad0 + 1 : kVkEnd;
    case SDL_SCANCODE_KP_2: return numLock ? kVkNumpad0 + 2 : kVkDown;
    case SDL_SCANCODE_KP_3: return numLock ? kVkNumpad0 + 3 : kVkNext;
    case SDL_SCANCODE_KP_4: return numLock ? kVkNumpad0 + 4 : kVkLeft;
    case SDL_SCANCODE_KP_5: return numLock ? kVkNumpad0 + 5 : kVkClear;
    case SDL_SCANCODE_KP_6: return numLock ? kVkNumpad0 + 6 : kVkRight;
    case SDL_SCANCODE_KP_7: return numLock ? kVkNumpad0 + 7 : kVkHome;
    case SDL_SCANCODE_KP_8: return numLock ? kVkNumpad0 + 8 : kVkUp;
    case SDL_SCANCODE_KP_9: return numLock ? kVkNumpad0 + 9 : kVkPrior;
    case SDL_SCANCODE_KP_PERIOD: return numLock ? kVkDecimal : kVkDelete;
    case SDL_SCANCODE_KP_MULTIPLY: return kVkMultiply;
    case SDL_SCANCODE_KP_PLUS: return kVkAdd;
    case SDL_SCANCODE_KP_MINUS: return kVkSubtract;
    case SDL_SCANCODE_KP_DIVIDE: return kVkDivide;
    case SDL_SCANCODE_KP_ENTER: return kVkReturn;
    case SDL_SCANCODE_BACKSPACE: return kVkBack;
    case SDL_SCANCODE_TAB: return kVkTab;
    case SDL_SCANCODE_RETURN: return kVkReturn;
    case SDL_SCANCODE_LSHIFT: case SDL_SCANCODE_RSHIFT: return kVkShift;
    case SDL_SCANCODE_LCTRL: case SDL_SCANCODE_RCTRL: return kVkControl;
    case SDL_SCANCODE_LALT: case SDL_SCANCODE_RALT: return kVkMenu;
    case SDL_SCANCODE_PAUSE: return kVkPause;
    case SDL_SCANCODE_CAPSLOCK: return kVkCapital;
    case SDL_SCANCODE_ESCAPE: return kVkEscape;
    case SDL_SCANCODE_SPACE: return kVkSpace;
    case SDL_SCANCODE_PAGEUP: return kVkPrior;
    case SDL_SCANCODE_PAGEDOWN: return kVkNext;
    case SDL_SCANCODE_END: return kVkEnd;
    case SDL_SCANCODE_HOME: return kVkHome;
    case SDL_SCANCODE_LEFT: return kVkLeft;
    case SDL_SCANCODE_UP: return kVkUp;
    case SDL_SCANCODE_RIGHT: return kVkRight;
    case SDL_SCANCODE_DOWN: return kVkDown;
    case SDL_SCANCODE_INSERT: return kVkInsert;
    case SDL_SCANCODE_DELETE: return kVkDelete;
    case SDL_SCANCODE_LGUI: return kVkLWin;
    case SDL_SCANCODE_RGUI: return kVkRWin;
    case SDL_SCANCODE_APPLICATION: return kVkApps;
    case SDL_SCANCODE_NUMLOCKCLEAR: return kVkNumLock;
    case SDL_SCANCODE_SCROLLLOCK: return kVkScroll;
    case SDL_SCANCODE_SEMICOLON: return kVkOem1;
    case SDL_SCANCODE_EQUALS: return kVkOemPlus;
    case SDL_SCANCODE_COMMA: return kVkOemComma;
    case SDL_SCANCODE_MINUS: return kVkOemMinus;
    case SDL_SCANCODE_PERIOD: return kVkOemPeriod;
    case SDL_SCANCODE_SLASH: return kVkOem2;
    case SDL_SCANCODE_GRAVE: return kVkOem3;
    case SDL_SCANCODE_LEFTBRACKET: return kVkOem4;
    case SDL_SCANCODE_BACKSLASH: return kVkOem5;
    case SDL_SCANCODE_RIGHTBRACKET: return kVkOem6;
    case SDL_SCANCODE_APOSTROPHE: return kVkOem7;
    default: return 0;
  }
}

}  // namespace dreldisplay
