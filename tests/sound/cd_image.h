// A small CD image written at test time: "disc.cue" and "disc.bin" with a
// data track, then three audio tracks of known tones.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace drelsound_test {

constexpr uint32_t kSector = 2352;
constexpr uint32_t kFramesPerSector = 588;
// Sectors of the tracks: a data track, then the audio tracks 1, 2, 3.
constexpr uint32_t kSectors[] = {10, 15, 30, 20};

// The left and right samples of audio track t (1..3) at frame i: tones at
// 441 t Hz and 882 t Hz.
inline int16_t Tone(uint32_t t, uint64_t i, int channel) {
  const double hz = (channel ? 882.0 : 441.0) * t;
  const double amp = channel ? 6000.0 : 8000.0;
  return static_cast<int16_t>(std::lround(amp * std::sin(2 * M_PI * hz * static_cast<double>(i) / 44100.0)));
}
inline std::vector<int16_t> TrackFrames(uint32_t t, uint64_t from = 0, uint64_t to = UINT64_MAX) {
  to = std::min<uint64_t>(to, uint64_t{kSectors[t]} * kFramesPerSector);
  std::vector<int16_t> v;
  for (uint64_t i = from; i < to; ++i) {
    v.push_back(Tone(t, i, 0));
    v.push_back(Tone(t, i, 1));
  }
  return v;
}

inline std::string Msf(uint32_t sector) {
  char b[16];
  std::snprintf(b, sizeof b, "%02u:%02u:%02u", sector / 75 / 60, sector / 75 % 60, sector % 75);
  return b;
}

// Writes <name>.bin and <name>.cue into dir; the path of the sheet.
// `motorola`: the samples big-endian, as the sheet says.
inline std::string MakeImage(const std::filesystem::path& dir, const std::string& name = "disc", bool motorola = false) {
  std::string bin(size_t{kSectors[0]} * kSector, '\x5a');  // data: never played
  std::string cue = "FILE \"" + name + ".bin\" " + (motorola ? "MOTOROLA" : "BINARY") +
                    "\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n";
  uint32_t at = kSectors[0];
  for (uint32_t t = 1; t < 4; ++t) {
    cue += "  TRACK 0" + std::to_string(t + 1) + " AUDIO\n    INDEX 01 " + Msf(at) + "\n";
    for (int16_t s : TrackFrames(t)) {
      const char lo = static_cast<char>(s & 0xff), hi = static_cast<char>((s >> 8) & 0xff);
      bin.push_back(motorola ? hi : lo);
      bin.push_back(motorola ? lo : hi);
    }
    at += kSectors[t];
  }
  std::ofstream(dir / (name + ".bin"), std::ios::binary).write(bin.data(), static_cast<std::streamsize>(bin.size()));
  std::ofstream(dir / (name + ".cue")) << cue;
  return (dir / (name + ".cue")).string();
}

}  // namespace drelsound_test
