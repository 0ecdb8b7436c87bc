// Drives a stream decoder over fuzz bytes the way a playing voice does:
// blocks read in turn, then seeks inside, to and past the end, each followed
// by a read. Decoding stops after a bounded number of frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "drelaudio/audio.h"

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
