// The graphics module's camera as the scene module sees it: only its name,
// so that ISceneElement::Render can take one and the binding can find its
// Python type by name. The graphics module declares the whole interface.
#pragma once

#include "drel/object.h"

namespace drelgraphics {

#ifndef DRELGRAPHICS_ICAMERA_DECLARED
struct ICamera : drel::IObject {
  DREL_INTERFACE("drelgraphics.ICamera");
};
#endif

}  // namespace drelgraphics
