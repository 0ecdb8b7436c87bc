// The graphics system component and the module's component factory.
#include "display/print.h"
#include "objects.h"

namespace drelgraphics {

// The screen side (video devices, render targets, cameras) is not built
// yet: its operations answer null or false.
bool CGraphicsSystem::Check3DAPIVersion(int32_t) { return false; }
InterfacePtr<ICamera> CGraphicsSystem::CreateCamera() { return {}; }
InterfacePtr<IVideoDevEnum> CGraphicsSystem::videoDevices() { return {}; }
InterfacePtr<IVideoDevice> CGraphicsSystem::primaryVideoDev() { return {}; }
// No list of printers exists: only the default destination prints.
InterfacePtr<IPrintDevEnum> CGraphicsSystem::printDevices() { return {}; }
// A new device on every call.
InterfacePtr<IPrintDevice> CGraphicsSystem::primaryPrintDev() { return NewPrintDevice(); }

InterfacePtr<IGeometry> CGraphicsSystem::CreateGeometry(int32_t geomFlags) {
  auto g = CreateAnnounced<CGeometry>();
  if (!g || !g->AllocateGeometry(geomFlags)) return {};
  return InterfacePtr<IGeometry>(g.get());
}

InterfacePtr<IImage> CGraphicsSystem::CreateImage(int32_t width, int32_t height, PixelFormat format) {
  auto image = CreateAnnounced<CImage>();
  if (!image || !image->Init(width, height, format)) return {};
  return InterfacePtr<IImage>(image.get());
}

}  // namespace drelgraphics
