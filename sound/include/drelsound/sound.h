// Sounds, sound series, the sound manager and the sound system.
#pragma once

#include <cstdint>

#include "drel/core.h"
#include "drelscene/scene.h"

namespace drelsound {

enum SoundSystemType : int32_t {
  eTYPE_INVALID = 0,
  eTYPE_MILES = 1,
  eTYPE_MULTISTREAM = 2,
};

enum SoundSystemFlags : int32_t {
  SF_FORCEWAVOUT = 1,
};

// A playable sound; x of `position` is the stereo pan (0 left, 1 right).
struct ISound : drelscene::ISceneElement {
  DREL_INTERFACE("drelsound.ISound");
  virtual bool isPlaying() = 0;
  virtual void volume(float v) = 0;
  virtual float volume() = 0;
  // The cue token in force at the play position (mouth shapes), 0 when none.
  virtual int32_t curToken() = 0;
  virtual void position(const drelscene::Point* p) = 0;
  virtual const drelscene::Point* position() = 0;
};

struct ISoundSeq : drel::IInterfaceSeq<ISoundSeq, ISound> {
  DREL_INTERFACE("drelsound.ISoundSeq");
};

// A playlist played one sound at a time.
struct ISoundSeries : ISound {
  DREL_INTERFACE("drelsound.ISoundSeries");
  virtual drel::InterfacePtr<ISoundSeq> sounds() = 0;
  virtual void curSound(int32_t i) = 0;
  virtual int32_t curSound() = 0;
  virtual void queue(bool q) = 0;
  virtual bool queue() = 0;
  virtual void continuous(bool c) = 0;
  virtual bool continuous() = 0;
  virtual void Clear() = 0;
  virtual void ClearItem(int32_t index) = 0;
};

// "drelsound.SoundManager".
struct ISoundManager : drelscene::ISceneElement {
  DREL_INTERFACE("drelsound.ISoundManager");
  virtual drel::InterfacePtr<ISound> LoadSound(const char* name, bool streamed) = 0;
  virtual drel::InterfacePtr<ISound> PlaySound(const char* name, bool streamed, int32_t id) = 0;
  // -1: every record.
  virtual void StopAllSounds(int32_t id) = 0;
};

// "drelsound.SoundSystem".
struct ISoundSystem : drel::IObject {
  DREL_INTERFACE("drelsound.ISoundSystem");
  virtual SoundSystemType Type() = 0;
  virtual int32_t soundHandle() = 0;
  virtual void flags(int32_t f) = 0;
  virtual int32_t flags() = 0;
  virtual drel::InterfacePtr<ISoundSeries> CreateSoundSeries() = 0;
};

}  // namespace drelsound
