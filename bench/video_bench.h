// What the video benchmarks share: a clock on which every frame is due, a
// render target that draws nothing, and seconds of a steady-clock span.
#pragma once

#include <chrono>

#include "modules.h"
#include "recording_target.h"
#include "sprite_objects.h"

namespace videobench {

using Clock = std::chrono::steady_clock;

// Every frame is due: the clock moves one frame period per Render.
class FrameClock final : public drelvideo::Clock {
 public:
  double now = 0.0;
  double Now() override { return now; }
};

// Draws nothing and keeps nothing; counts what it was given.
class NullTarget : public drelsupport::CRecordingTarget {
 public:
  void RenderImage(drelgraphics::IImageBase*, float, const drelgraphics::Rect*, const drelgraphics::Rect*) override {
    ++queued;
  }
  long queued = 0;
};

// The modules a video element needs, registered (sound over the manual back
// end), the frame clock installed, the video handler, and a camera over a
// null target.
struct Rig {
  Rig() {
    drelsprite::SetVideoClock(&clock);
    camera->target(target.get());
  }
  struct Modules {
    Modules() {
      drelsound::SetBackendFactory([] { return drelaudio::CreateBackend("manual"); });
      DrelRegisterModule("drelres", &drelres::CreateComponent, nullptr);
      DrelRegisterModule("drelgraphics", &drelgraphics::CreateComponent, nullptr);
      DrelRegisterModule("drelsound", &drelsound::CreateComponent, nullptr);
      DrelRegisterModule("drelsprite", &drelsprite::CreateComponent, nullptr);
    }
  } modules;  // first: the members below are made from them
  FrameClock clock;
  drel::InterfacePtr<drelres::IResourceFormatHandler> handler =
      drel::CreateInstance<drelres::IResourceFormatHandler>("drelsprite.BinkHandler");
  drel::InterfacePtr<NullTarget> target = drel::DrelObject<NullTarget>::Create();
  drel::InterfacePtr<drelsupport::CTargetCamera> camera = drel::DrelObject<drelsupport::CTargetCamera>::Create();
};

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace videobench
