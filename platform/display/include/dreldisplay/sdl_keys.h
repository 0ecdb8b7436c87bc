// How the SDL back end names keys in key messages.
#pragma once

#include <cstdint>

namespace dreldisplay {

// The virtual-key code of an SDL key (its scancode, keycode and modifier
// state), 0 for keys without one.
uint32_t VirtualKeyFromSdl(int32_t scancode, int32_t keycode, uint16_t mod);

}  // namespace dreldisplay
