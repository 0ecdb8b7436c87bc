// Video bytes through the video layer's opener: the container whitelist,
// the size, rate and frame-count checks, then a few frames decoded, copied
// in every layout, into a second pass of a short video, and jumps, with
// sound decoded into a voice.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "drelvideo/video.h"

namespace {

class StillClock final : public drelvideo::Clock {
 public:
  double Now() override { return 0.0; }
};

class NullAudio final : public drelvideo::AudioOut {
 public:
  bool Open(uint32_t) override { return true; }
  size_t Push(const int16_t*, size_t count) override { return count; }
  size_t Space() override { return 4096; }
  void SetVolume(int32_t) override {}
  void Pause(bool) override {}
  void Flush() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static StillClock clock;
  auto video = drelvideo::Video::OpenMemory(data, size, &clock, std::make_unique<NullAudio>());
  if (!video) return 0;
  const drelvideo::Summary& s = video->summary();
  if (s.width == 0 || s.height == 0 || s.width > drelvideo::kMaxSide || s.height > drelvideo::kMaxSide) __builtin_trap();
  std::vector<uint8_t> pixels(size_t(s.width) * s.height * 4);
  const uint32_t layouts[] = {drelvideo::COPY_BGRA32, drelvideo::COPY_BGR24, drelvideo::COPY_RGB565,
                              drelvideo::COPY_RGB555};
  // Into a second pass when the video is short (the sound of the next pass
  // is read ahead), a jump into the middle and one back.
  for (uint32_t i = 0; i < 12 && i < 2 * s.frames; ++i) {
    video->Wait();
    video->DoFrame();
    const uint32_t flags = layouts[i % 4];
    video->CopyToBuffer(pixels.data(), s.width * drelvideo::CopyBytesPerPixel(flags), s.height, 0, 0, flags);
    video->NextFrame();
  }
  video->Goto(s.frames / 2);
  video->DoFrame();
  video->Goto(0);
  video->DoFrame();
  return 0;
}
