// Video devices: adapters, their display modes, the current mode and render
// target creation; the display thread's start and stop.
#include "display/video_device.h"

#include <cstdio>
#include <mutex>
#include <vector>

#include "display/pixel_formats.h"
#include "display/render_target.h"
#include "drel/core.h"
#include "dreldisplay/display.h"

namespace drelgraphics::display {

using dreldisplay::Display;

namespace {
// Exit hook registered by EnsureDisplay; it stops the process-wide display whether this file
// started it or not, and ignores its argument.
void StopDisplay(void*) { Display::Get().Stop(); }
}  // namespace

bool EnsureDisplay() {
  Display& d = Display::Get();
  static std::once_flag hook;
  // call_once registers the exit hook a single time per process, however many devices or threads
  // call EnsureDisplay, so Stop is not queued more than once.
  std::call_once(hook, [] { DrelAtExit(&StopDisplay, nullptr); });
  // A display that is already running is reused as it is; Start is tried only when it is not, and
  // its result decides the return.
  return d.running() || d.Start();
}

bool CDirectDrawVideoDevice::Init(int adapter) {
  if (!EnsureDisplay()) return false;
  Display& d = Display::Get();
  bool ok = false;
  // The range check runs inside Send, on the display thread; when it fails adapter_ keeps its
  // previous value (-1 for a fresh device).
  d.Send([&] { ok = adapter >= 0 && adapter < d.AdapterCount(); });
  if (ok) adapter_ = adapter;
  return ok;
}

const char* CDirectDrawVideoDevice::description() {
  if (!described_) {
    Display& d = Display::Get();
    std::string name;
    bool ok = false;
    d.Send([&] {
      // The adapter is checked again because Init may have failed; on failure null is returned and
      // described_ stays false, so the next call asks again.
      ok = adapter_ >= 0 && adapter_ < d.AdapterCount();
      if (ok) name = d.AdapterName(adapter_);
    });
    if (!ok) return nullptr;
    description_ = name;
    described_ = true;
  }
  return description_.c_str();
}

drel::InterfacePtr<IVideoModeEnum> CDirectDrawVideoDevice::modes() {
  std::vector<dreldisplay::DisplayMode> list;
  Display& d = Display::Get();
  d.Send([&] { d.Modes(adapter_, list); });
  auto seq = drel::DrelObject<CVideoModeEnum>::Create();
  if (!seq) return {};
  for (const dreldisplay::DisplayMode& m : list) {
    VideoMode v;
    VideoModeFromDisplayMode(&v, m);
    // Modes whose format maps to PXL_UNKNOWN are dropped; each kept mode is appended at index
    // Size(), keeping the display's order.
    if (v.format != PXL_UNKNOWN) seq->Insert(static_cast<int32_t>(seq->Size()), &v);
  }
  return drel::InterfacePtr<IVideoModeEnum>(seq.get());
}

const VideoMode* CDirectDrawVideoDevice::currentMode() {
  static VideoMode shared{0, 0, PXL_UNKNOWN};  // one for every device, overwritten by each call
  dreldisplay::DisplayMode m;
  bool ok = false;
  Display& d = Display::Get();
  d.Send([&] { ok = d.CurrentMode(adapter_, m); });
  // Null when the display cannot report a mode; otherwise the pointer stays valid but is
  // overwritten by the next currentMode call on any device.
  if (!ok) return nullptr;
  VideoModeFromDisplayMode(&shared, m);
  return &shared;
}

drel::InterfacePtr<IRenderTarget> CDirectDrawVideoDevice::CreateRenderTarget(const VideoMode* mode, int32_t,
                                                                             TargetType type) {
  // A null mode gives null with no message box; every other failure shows one.
  if (!mode) return {};
  auto target = drel::DrelObject<CDirectDrawRenderTarget>::Create();
  if (target && target->Create(adapter_, mode, type)) return drel::InterfacePtr<IRenderTarget>(target.get());
  char text[128];
  // snprintf truncates to the 128-byte buffer, so a long message is cut rather than overflowing.
  std::snprintf(text, sizeof text, "Unable to create render target (%u, %u, %d)!", unsigned(mode->width),
                unsigned(mode->height), static_cast<int>(mode->format));
  dreldisplay::ShowMessageBox("ERROR", text);
  return {};
}

}  // namespace drelgraphics::display
