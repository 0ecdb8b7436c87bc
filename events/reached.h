// Where a time summed from the main loop's steps meets a limit set for it.
#pragma once

#include <cfloat>
#include <cmath>

namespace drelevents {

// Whether a time summed in double has reached a limit (an event-stream
// entry's stamp, a timer's period or duration): they meet at float
// precision, the time rounded up to a float being at or past the limit
// rounded to the nearest float (no float lies between them). The loop's
// steps are floats, so steps made on the grid of the limit (six of 0.1 s for
// an entry at 0.6 s, one of 0.02 s for a 50 Hz timer's period) may sum to a
// hair below the float the limit rounds to; compared as doubles, the limit
// would be met a step late. A limit beyond the floats or not a number is
// compared as it stands, and a positive limit too small for a float is not
// met by no time at all.
inline bool Reached(double limit, double t) {
  if (limit <= t) return true;
  if (!(std::fabs(limit) <= FLT_MAX) || !(t > 0.0 || limit <= 0.0)) return false;
  return static_cast<double>(std::nextafter(static_cast<float>(limit), -INFINITY)) < t;
}

}  // namespace drelevents
