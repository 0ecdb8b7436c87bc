// Small CD images written at test time: "disc.cue" and "disc.bin" with a
// data track, then three audio tracks of known tones; and the pieces of
// cdrdao TOC images (raw samples of either byte order, WAV files).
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

// "<name>.toc" beside the image MakeImage wrote: the same tracks as a
// cdrdao sheet reads them (its samples little-endian, so SWAP); its path.
inline std::string MakeTocSheet(const std::filesystem::path& dir, const std::string& name = "disc") {
  std::string toc = "CD_ROM\nTRACK MODE1_RAW\nDATAFILE \"" + name + ".bin\" " + Msf(kSectors[0]) + "\n";
  uint32_t at = 0;
  for (uint32_t t = 1; t < 4; ++t) {
    toc += "TRACK AUDIO\nFILE \"" + name + ".bin\" SWAP #" + std::to_string(kSectors[0] * kSector) + " " + Msf(at) +
           " " + Msf(kSectors[t]) + "\n";
    at += kSectors[t];
  }
  std::ofstream(dir / (name + ".toc")) << toc;
  return (dir / (name + ".toc")).string();
}

// The bytes of interleaved samples: big-endian (as cdrdao writes raw
// audio) or little-endian.
inline std::string SampleBytes(const std::vector<int16_t>& s, bool bigEndian) {
  std::string b;
  for (int16_t v : s) {
    const char lo = static_cast<char>(v & 0xff), hi = static_cast<char>((v >> 8) & 0xff);
    b.push_back(bigEndian ? hi : lo);
    b.push_back(bigEndian ? lo : hi);
  }
  return b;
}

// A 44.1 kHz 16-bit stereo WAV file of interleaved samples, with a chunk
// before the data as editors write them.
inline std::string StereoWav(const std::vector<int16_t>& s) {
  auto put = [](std::string& b, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
  };
  std::string body = "WAVEfmt ";
  put(body, 16, 4);
  put(body, 1, 2);
  put(body, 2, 2);
  put(body, 44100, 4);
  put(body, 44100 * 4, 4);
  put(body, 4, 2);
  put(body, 16, 2);
  body += "LIST";
  put(body, 5, 4);
  body += std::string("INFOx\0", 6);  // odd size, padded
  body += "data";
  put(body, static_cast<uint32_t>(s.size() * 2), 4);
  body += SampleBytes(s, false);
  std::string out = "RIFF";
  put(out, static_cast<uint32_t>(body.size()), 4);
  return out + body;
}

inline void WriteFile(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace drelsound_test
