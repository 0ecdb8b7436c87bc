// CD-audio drives: positions and lengths in ms on the disc; tracks numbered
// from 0. Back ends: none (no drive), a disc read through libcdio (a drive
// or a disc image) and a directory of track files, both played through the
// mixer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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
// The files of `dir` ending ".wav" or ".mp3" (in any case), in name order,
// are the tracks; played on a voice of `mixer`, which must outlive the
// drive. The table comes from each file's header or a scan of its frames at
// Open, which a track's decoder does not repeat while the file is the one
// scanned (the same inode, size and modification time); a track is decoded
// from its file while it plays, on a reader thread of the mixer. One that
// does not play (no regular file, not decoded, or at a rate outside 1 kHz
// to 384 kHz) keeps its number as an empty track; one that stops decoding
// while it plays ends there. Problems with
// the directory and its files are said on stderr, naming them.
std::unique_ptr<CdDrive> CreateDirectoryCdDrive(Mixer* mixer, const std::string& dir);

// A disc: `source` names a CD drive's device or a disc image (CUE/BIN or
// NRG, read through libcdio; a cdrdao TOC sheet ending ".toc", read by our
// own code); empty, the first drive libcdio finds. The disc's tracks in
// disc order are the tracks 0, 1, 2...; a data track keeps its number and
// has no audio (start and end 0), as does an audio track its image does not
// hold. The audio is 44.1 kHz 16-bit stereo, read on the mixer's service
// thread. Open fails when the source cannot be opened; what is wrong with a
// named source (why it does not open, tracks its image holds only part of,
// no track that plays) is said on stderr, a line each, naming it.
std::unique_ptr<CdDrive> CreateDiscCdDrive(Mixer* mixer, const std::string& source);

// The table of a disc and its audio, for the drive above and for tests.
struct CdTrackInfo {
  bool audio = false;
  uint32_t firstSector = 0;  // from the disc's start (2352-byte sectors)
  uint32_t sectors = 0;      // 0 for a track without audio
  uint32_t startMs = 0, endMs = 0;
};
class CdDisc;
// Null, with `error` saying why, when the source cannot be opened or has
// no readable table. `warnings`: what of an opened image does not play as
// its sheet says.
std::shared_ptr<CdDisc> OpenCdDisc(const std::string& source, std::string* error,
                                   std::vector<std::string>* warnings = nullptr);
const std::vector<CdTrackInfo>& CdDiscTracks(const CdDisc& disc);
// Frames firstFrame.. of `track` up to lastFrame (exclusive, clipped to the
// track's end); null for a track without audio or an empty range. Decoders
// of one disc may run on any threads.
std::unique_ptr<StreamDecoder> OpenCdTrackDecoder(std::shared_ptr<CdDisc> disc, uint32_t track, uint64_t firstFrame,
                                                  uint64_t lastFrame);

}  // namespace drelaudio
