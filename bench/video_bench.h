// What the video benchmarks share: a clock on which every frame is due, a
// render target that draws nothing, and seconds of a steady-clock span.
#pragma once

#include <chrono>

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

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace videobench
