// Video devices (display adapters), their mode lists, and the display
// thread's start for the graphics system.
#pragma once

#include <string>

#include "drel/object.h"
#include "drel/seq.h"
#include "drelgraphics/display.h"

namespace drelgraphics::display {

// Starts the process-wide display thread over the default back end unless it
// runs already (a test may have started it over another); stopped by an exit
// hook. False when no display can be had.
bool EnsureDisplay();

class CVideoModeEnum : public drel::CValueSeqImpl<CVideoModeEnum, IVideoModeEnum, VideoMode> {};
class CVideoDevEnum : public drel::CInterfaceSeqImpl<CVideoDevEnum, IVideoDevEnum, IVideoDevice> {};

class CDirectDrawVideoDevice : public IVideoDevice {
 public:
  using Interfaces = drel::Interfaces<IVideoDevice>;

  // Binds the device to an adapter of the running display; false when there
  // is no such adapter.
  bool Init(int adapter);

  // The adapter's name, asked once and kept for the device's life.
  const char* description() override;
  drel::InterfacePtr<IVideoModeEnum> modes() override;
  const VideoMode* currentMode() override;
  drel::InterfacePtr<IRenderTarget> CreateRenderTarget(const VideoMode* mode, int32_t unused,
                                                       TargetType type) override;

 private:
  int adapter_ = -1;
  bool described_ = false;
  std::string description_;
};

}  // namespace drelgraphics::display
