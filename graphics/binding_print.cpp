// The Python face of printing: the print device with its Python-implemented
// form, the print device sequence, and the graphics system's print
// attributes. The print target reaches scripts as an IRenderTarget.
#include "binding_print.h"

namespace drelgraphics {
namespace {

namespace py = drel::py;
using drel::InterfacePtr;

class IPrintDevice_pyserver : public py::PyServer<IPrintDevice> {
 public:
  InterfacePtr<IRenderTarget> CreateRenderTarget() override {
    return Call<InterfacePtr<IRenderTarget>>("CreateRenderTarget");
  }
};

}  // namespace

void AddPrintTypes(py::Module& module) {
  module.Interface<IPrintDevice>("IPrintDevice")
      .Method<&IPrintDevice::CreateRenderTarget>("CreateRenderTarget")
      .Server<IPrintDevice_pyserver>();
  module.Sequence<IPrintDevEnum>("IPrintDevEnum");
}

void AddPrintAttributes(py::InterfaceDef<IGraphicsSystem>& graphicsSystem) {
  graphicsSystem.DREL_ATTR_RO(IGraphicsSystem, printDevices).DREL_ATTR_RO(IGraphicsSystem, primaryPrintDev);
}

}  // namespace drelgraphics
