// The graphics system component and the module's component factory.
#include "display/camera.h"
#include "display/video_device.h"
#include "dreldisplay/display.h"
#include "objects.h"

namespace drelgraphics {

// The display is present when the display thread runs over a back end with
// at least one adapter; every call probes again and reports a failure again.
bool CGraphicsSystem::Check3DAPIVersion(int32_t) {
  // The version argument is not looked at; a failed probe shows the fixed message box and gives
  // false.
  if (display::EnsureDisplay()) return true;
  dreldisplay::ShowMessageBox("Talvern",
                              "Error - DirectX 8.0 must be installed. Please re-run the setup program\n"
                              "or see the manual for more information.");
  return false;
}

// An empty list is returned when the display is absent; the adapter count is read through
// Display::Send, and adapters whose device fails Init are skipped, so list positions need not
// match adapter numbers.
InterfacePtr<IVideoDevEnum> CGraphicsSystem::videoDevices() {
  auto seq = drel::DrelObject<display::CVideoDevEnum>::Create();
  if (!seq) return {};
  if (display::EnsureDisplay()) {
    int count = 0;
    dreldisplay::Display& d = dreldisplay::Display::Get();
    d.Send([&] { count = d.AdapterCount(); });
    for (int i = 0; i < count; ++i) {
      auto device = drel::DrelObject<display::CDirectDrawVideoDevice>::Create();
      if (device && device->Init(i)) seq->Insert(static_cast<int32_t>(seq->Size()), device.get());
    }
  }
  return InterfacePtr<IVideoDevEnum>(seq.get());
}

// Adapter 0 without probing the display first; a failed Init shows a box and gives null.
InterfacePtr<IVideoDevice> CGraphicsSystem::primaryVideoDev() {
  auto device = drel::DrelObject<display::CDirectDrawVideoDevice>::Create();
  if (device && device->Init(0)) return InterfacePtr<IVideoDevice>(device.get());
  dreldisplay::ShowMessageBox("ERROR", "Unable to create primary video device!");
  return {};
}

InterfacePtr<ICamera> CGraphicsSystem::CreateCamera() { return display::NewCamera(); }
// No print devices exist: both queries give null.
InterfacePtr<IPrintDevEnum> CGraphicsSystem::printDevices() { return {}; }
InterfacePtr<IPrintDevice> CGraphicsSystem::primaryPrintDev() { return {}; }

// The geometry is announced on creation; flags are applied through AllocateGeometry, and its
// failure gives null.
InterfacePtr<IGeometry> CGraphicsSystem::CreateGeometry(int32_t geomFlags) {
  auto g = CreateAnnounced<CGeometry>();
  if (!g || !g->AllocateGeometry(geomFlags)) return {};
  return InterfacePtr<IGeometry>(g.get());
}

// Width, height and format are applied by Init; its failure gives null.
InterfacePtr<IImage> CGraphicsSystem::CreateImage(int32_t width, int32_t height, PixelFormat format) {
  auto image = CreateAnnounced<CImage>();
  if (!image || !image->Init(width, height, format)) return {};
  return InterfacePtr<IImage>(image.get());
}

}  // namespace drelgraphics
