// The Python face of drelgraphics: the image side (images, palettes,
// geometries, layers, frames, animations, handlers and the graphics system).
// The display types (render targets, windows, devices, cameras, input,
// printing) join this table when the display layer is built.
#include "drel/pykit.h"
#include "objects.h"

namespace drelgraphics {
namespace {

namespace py = drel::py;

py::Module& M() {
  static py::Module* m = [] {
    auto* mod = new py::Module("drelgraphics");
    return mod;
  }();
  return *m;
}

}  // namespace
}  // namespace drelgraphics

DREL_PY_MODULE(drelgraphics, drelgraphics::M(), drelgraphics::CreateComponent)
