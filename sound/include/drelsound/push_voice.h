// Voices fed by a producer (a video's sound), for native code only: the
// sound system "drelsound.SoundSystem" answers this interface through
// QueryInterface; it has no Python type.
//
// The voices play on the sound system's mixer, the one output of the
// process: other modules never open a device of their own. A handle stays
// good while the sound system stays up: once it shuts down or restarts (a
// change of `flags`), every handle it gave is dead and refused by every
// operation (IsLive tells), and a producer that wants to go on asks for a
// new voice. Holding a reference to the source keeps the object alive, not
// its mixer.
//
// All operations come from one thread at a time (the script thread, which
// also shuts the sound system down).
#pragma once

#include <cstddef>
#include <cstdint>

#include "drel/core.h"

namespace drelsound {

struct IPushVoiceSource : drel::IObject {
  DREL_INTERFACE("drelsound.IPushVoiceSource");
  // A voice for interleaved stereo 16-bit frames at `rate` Hz, pushed into
  // a ring of half a second; it is ready and silent until Start, then plays
  // what was pushed and silence while nothing is there, never ending by
  // itself. 0 when none can be had: no output open, a rate of 0 or above
  // 384000 Hz.
  virtual uint32_t AllocatePushVoice(uint32_t rate) = 0;
  // Copies up to count frames in; the number taken (fewer when the ring is
  // full, 0 for a dead handle).
  virtual size_t PushFrames(uint32_t voice, const int16_t* frames, size_t count) = 0;
  // Frames the ring can take now.
  virtual size_t PushSpace(uint32_t voice) = 0;
  virtual void SetVolume(uint32_t voice, int32_t volume) = 0;  // 0..127
  virtual void SetPan(uint32_t voice, int32_t pan) = 0;        // 0 left .. 127 right
  virtual void Start(uint32_t voice) = 0;
  virtual void Stop(uint32_t voice) = 0;    // pauses, keeping what was pushed
  virtual void Resume(uint32_t voice) = 0;
  virtual void ReleaseVoice(uint32_t voice) = 0;
  // False once the voice was released or the sound system shut down or
  // restarted since it was given.
  virtual bool IsLive(uint32_t voice) = 0;
};

}  // namespace drelsound
