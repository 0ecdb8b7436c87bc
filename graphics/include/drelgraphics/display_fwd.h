// The display side of the graphics module (video devices, print devices) as
// the image side sees it: only their names, so that the graphics system's
// operations that hand them out can be declared in their places. The display
// layer declares the whole interfaces.
#pragma once

#include "drel/object.h"

namespace drelgraphics {

#ifndef DRELGRAPHICS_DISPLAY_DECLARED
struct IVideoDevice : drel::IObject {
  DREL_INTERFACE("drelgraphics.IVideoDevice");
};
struct IVideoDevEnum : drel::IObject {
  DREL_INTERFACE("drelgraphics.IVideoDevEnum");
};
struct IPrintDevice : drel::IObject {
  DREL_INTERFACE("drelgraphics.IPrintDevice");
};
struct IPrintDevEnum : drel::IObject {
  DREL_INTERFACE("drelgraphics.IPrintDevEnum");
};
#endif

}  // namespace drelgraphics
