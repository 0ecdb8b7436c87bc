// The disc behind the CD back end: its track table and its audio sectors,
// whichever reader serves them (libcdio for drives, CUE/BIN and NRG images;
// our own reader for cdrdao TOC images).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "drelaudio/cd.h"

namespace drelaudio {

constexpr uint32_t kCdFramesPerSector = 588;  // 2352 bytes of 16-bit stereo
constexpr uint32_t kCdSectorBytes = kCdFramesPerSector * 4;
constexpr uint32_t kCdSectorsPerSecond = 75;
// Longer than any disc: a table beyond it is not believed.
constexpr int64_t kCdMaxSectors = int64_t{24} * 3600 * kCdSectorsPerSecond;

inline uint32_t CdSectorMs(int64_t sector) { return static_cast<uint32_t>(sector * 1000 / kCdSectorsPerSecond); }

class CdDisc {
 public:
  virtual ~CdDisc() = default;
  // `count` sectors from `sector` into buf (count * 2352 bytes) as
  // little-endian samples; false when they cannot be read.
  virtual bool ReadSectors(uint8_t* buf, uint32_t sector, uint32_t count) = 0;
  const std::vector<CdTrackInfo>& tracks() const { return tracks_; }

 protected:
  std::vector<CdTrackInfo> tracks_;
};

// Opens `path` for reading without blocking (a FIFO would hold the open
// until a writer came): a regular file, or a block device where
// `blockDevice` allows it. Otherwise -1, with `why` saying what it is or
// why it did not open. `size`: a regular file's size.
int OpenCdFile(const std::string& path, bool blockDevice, std::string* why, uint64_t* size = nullptr);

// A cdrdao TOC sheet and the files it names; null with `error` saying why
// when it does not open. `warnings`: what of it does not play as the sheet
// says (tracks cut short by the end of their files).
std::shared_ptr<CdDisc> OpenTocDisc(const std::string& sheet, std::string* error, std::vector<std::string>* warnings);

// "3.cd" for the track 3: how messages name a track.
std::string CdTrackName(size_t track);
// Seconds for messages: "0.2 s".
std::string CdSeconds(uint64_t ms);

}  // namespace drelaudio
