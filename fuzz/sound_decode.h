// Drives a stream decoder over fuzz bytes the way a playing voice does:
// blocks read in turn, then seeks inside, to and past the end, each followed
// by a read. Decoding stops after a bounded number of frames. The same
// bytes as a track file of a CD folder: its table entry, then the track
// played from its start and from its middle.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "drelaudio/audio.h"
#include "drelaudio/cd.h"

inline void DriveStreamDecoder(const char* hint, const uint8_t* data, size_t size) {
  auto d = drelaudio::OpenStreamDecoder(hint, drelaudio::MemorySource(data, size));
  if (!d) return;
  constexpr size_t kBlock = 1024;
  std::vector<int16_t> buf(2 * kBlock);
  uint64_t frames = 0;
  while (frames < (uint64_t{1} << 20)) {
    const size_t got = d->ReadFrames(buf.data(), kBlock);
    if (got == 0 || got > kBlock) break;
    frames += got;
  }
  const uint64_t total = d->totalFrames();
  for (uint64_t at : {total / 2, total, total + 1, total + 4608, uint64_t{0}}) {
    if (d->SeekFrame(at)) (void)d->ReadFrames(buf.data(), kBlock);
  }
}

// A folder of this process for CD track files, kept to the end (never
// destroyed) so that the exit hook removing it can still name it.
inline const std::filesystem::path& FuzzCdFolder() {
  static const auto* dir = [] {
    auto* d = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                        ("drel_fuzz_cd_folder_" + std::to_string(::getpid())));
    std::filesystem::create_directories(*d);
    std::atexit([] { std::filesystem::remove_all(FuzzCdFolder()); });
    return d;
  }();
  return *dir;
}

// `hint` names the file in that folder that a CD drive takes as its only
// track; a few blocks of it are mixed from its start and from its middle
// (decoded from the file on demand, as when it plays).
inline void DriveFolderTrack(const char* hint, const uint8_t* data, size_t size) {
  const std::filesystem::path& dir = FuzzCdFolder();
  std::ofstream(dir / (std::string("01") + hint), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  drelaudio::Mixer mixer(drelaudio::CreateBackend("manual"));
  if (!mixer.Open()) return;
  auto drive = drelaudio::CreateDirectoryCdDrive(&mixer, dir.string());
  if (!drive->Open() || drive->Tracks() != 1) return;
  uint32_t start = 0, end = 0;
  drive->TrackInfo(0, &start, &end);
  auto* backend = static_cast<drelaudio::ManualBackend*>(mixer.backend());
  for (uint32_t from : {start, start + (end - start) / 2}) {
    drive->Play(from, end);
    (void)backend->Pull(4096);
  }
}
