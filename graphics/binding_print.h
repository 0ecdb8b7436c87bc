// The Python face of printing, kept beside the module's main table.
#pragma once

#include "drel/pykit.h"
#include "drelgraphics/graphics.h"

namespace drelgraphics {

// IPrintDevice (derivable by scripts) and IPrintDevEnum, in this order.
void AddPrintTypes(drel::py::Module& module);
// The graphics system's printDevices and primaryPrintDev attributes.
void AddPrintAttributes(drel::py::InterfaceDef<IGraphicsSystem>& graphicsSystem);

}  // namespace drelgraphics
