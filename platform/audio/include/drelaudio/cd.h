// CD-audio drives: positions and lengths in ms on the disc; tracks numbered
// from 0. Back ends: none (no drive) and a directory of track files played
// through the mixer (tests).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "drelaudio/audio.h"

namespace drelaudio {

class CdDrive {
 public:
  virtual ~CdDrive() = default;
  virtual bool Open() = 0;       // false: no usable drive
  virtual int32_t Status() = 0;  // 0 no disc, 1 playing, 2 stopped
  virtual uint32_t Tracks() = 0;
  // Start and end of a track on the disc; both 0 for a track not on it.
  virtual void TrackInfo(uint32_t track, uint32_t* startMs, uint32_t* endMs) = 0;
  virtual void Play(uint32_t startMs, uint32_t endMs) = 0;
  virtual void Stop() = 0;
  virtual uint32_t Position() = 0;
  virtual void SetVolume(int32_t v) = 0;  // 0..127
  virtual int32_t Volume() = 0;
};

std::unique_ptr<CdDrive> CreateNoCdDrive();
// The regular files of `dir` ending ".wav" or ".mp3", in name order, are
// the tracks; played on a voice of `mixer`, which must outlive the drive.
std::unique_ptr<CdDrive> CreateDirectoryCdDrive(Mixer* mixer, const std::string& dir);

}  // namespace drelaudio
