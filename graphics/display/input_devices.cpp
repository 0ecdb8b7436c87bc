// No keyboard, mouse or game-controller devices yet: a render target works
// without them and reports only its own events.
#include "display/input_devices.h"

namespace drelgraphics::display {

std::unique_ptr<CInputDevices> CreateInputDevices(dreldisplay::WindowId) { return nullptr; }

}  // namespace drelgraphics::display
