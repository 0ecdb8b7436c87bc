// Floating-point samples (full scale at +-1.0, as audio tools write them
// into WAV files) as 16-bit ones.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace drelaudio {

// Scaled by 32768 to the nearest value (ties to even) and clipped at full
// scale; NaN is silence.
inline int16_t FloatSample(double x) {
  if (std::isnan(x)) return 0;
  return static_cast<int16_t>(std::lrint(std::clamp(x * 32768.0, -32768.0, 32767.0)));
}

}  // namespace drelaudio
