// Video bytes through the video layer, on the path a game's video element
// takes: the container whitelist, the size, rate and frame-count checks, then
// frames decoded on a clock that moves, copied in every layout, paused and
// resumed, jumps, volume changes, and sound pushed into a push voice of a
// mixer whose output is pulled, so that picture and sound keep each other's
// pace.
//
// Input: a flags byte (bit 0: the video is opened from a file, with
// FFmpeg's own choice of decoding threads, else from memory on one thread;
// bit 1: sound through the mixer, else into a voice that takes everything),
// the clock's step per frame wait in milliseconds, the length of an
// operation list and the list, then the video bytes. A file input is
// written once per run to a temporary file.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "drelaudio/audio.h"
#include "drelvideo/mixer_out.h"
#include "drelvideo/video.h"
#include "fuzz_reader.h"

namespace {

class StepClock final : public drelvideo::Clock {
 public:
  double Now() override { return now; }
  double now = 0.0;
};

// Takes everything, as a voice whose ring never fills.
class NullAudio final : public drelvideo::AudioOut {
 public:
  bool Open(uint32_t) override { return true; }
  size_t Push(const int16_t*, size_t count) override { return count; }
  size_t Space() override { return 4096; }
  void SetVolume(int32_t) override {}
  void Pause(bool) override {}
  void Flush() override {}
};

// The audio layer's mixer with the liveness query of the sound system's
// push-voice source (a voice lives while its handle is known).
struct LiveMixer {
  drelaudio::Mixer& m;
  uint32_t AllocatePushVoice(uint32_t rate) { return m.AllocatePushVoice(rate); }
  size_t PushFrames(uint32_t v, const int16_t* f, size_t n) { return m.PushFrames(v, f, n); }
  size_t PushSpace(uint32_t v) { return m.PushSpace(v); }
  bool IsLive(uint32_t v) { return m.Status(v) != 0; }
  void SetVolume(uint32_t v, int32_t vol) { m.SetVolume(v, vol); }
  void Start(uint32_t v) { m.Start(v); }
  void Stop(uint32_t v) { m.Stop(v); }
  void Resume(uint32_t v) { m.Resume(v); }
  void ReleaseVoice(uint32_t v) { m.ReleaseVoice(v); }
};

drelaudio::Mixer* g_mixer = nullptr;
LiveMixer* g_live = nullptr;
drelaudio::ManualBackend* g_backend = nullptr;
std::string* g_path = nullptr;

void SetUp() {
  if (g_mixer) return;
  auto backend = std::make_unique<drelaudio::ManualBackend>();
  g_backend = backend.get();
  g_mixer = new drelaudio::Mixer(std::move(backend));
  if (!g_mixer->Open()) std::abort();
  g_live = new LiveMixer{*g_mixer};
  char path[] = "/tmp/fuzz_sprite_videoXXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) std::abort();
  close(fd);
  g_path = new std::string(path);
  std::atexit([] { std::remove(g_path->c_str()); });
}

bool WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetUp();
  fuzzinput::Reader head{data, size};
  const uint8_t flags = head.Byte();
  const double step = head.Byte() / 1000.0;
  const size_t opCount = head.Byte() % 64;
  fuzzinput::Reader ops{head.p, std::min(opCount, head.n)};
  head.p += ops.n;
  head.n -= ops.n;

  StepClock clock;
  std::unique_ptr<drelvideo::AudioOut> audio;
  if (flags & 2) audio = std::make_unique<drelvideo::MixerAudioOut<LiveMixer>>(g_live);
  else audio = std::make_unique<NullAudio>();
  std::unique_ptr<drelvideo::Video> video;
  if (flags & 1) {
    if (!WriteFile(*g_path, head.p, head.n)) return 0;
    video = drelvideo::Video::OpenFile(g_path->c_str(), &clock, std::move(audio));
  } else {
    video = drelvideo::Video::OpenMemory(head.p, head.n, &clock, std::move(audio));
  }
  if (!video) return 0;
  const drelvideo::Summary& s = video->summary();
  if (s.width == 0 || s.height == 0 || s.width > drelvideo::kMaxSide || s.height > drelvideo::kMaxSide) __builtin_trap();
  std::vector<uint8_t> pixels(size_t(s.width) * s.height * 4);
  const uint32_t layouts[] = {drelvideo::COPY_BGRA32, drelvideo::COPY_BGR24, drelvideo::COPY_RGB565,
                              drelvideo::COPY_RGB555};
  // One frame as a video element renders it: a few waits on the clock for
  // the frame to fall due, then decode, copy and move on.
  uint32_t shown = 0;
  auto frame = [&] {
    bool due = false;
    for (int i = 0; i < 5 && !due; ++i) {
      due = !video->Wait();
      clock.now += step;
    }
    if (!due) return;
    video->DoFrame();
    const uint32_t layout = layouts[shown++ % 4];
    video->CopyToBuffer(pixels.data(), s.width * drelvideo::CopyBytesPerPixel(layout), s.height, 0, 0, layout);
    video->NextFrame();
    if (video->CurrentFrame() > s.frames) __builtin_trap();
  };
  // Into a second pass when the video is short (the sound of the next pass
  // is read ahead), then the operations, then a jump into the middle and
  // one back.
  for (uint32_t i = 0; i < 12 && i < 2 * s.frames; ++i) frame();
  while (!ops.empty()) {
    const uint8_t op = ops.Byte();
    switch (op % 8) {
      case 0:
      case 1: frame(); break;
      case 2: video->Pause(op & 8); break;
      case 3: video->SetVolume(int32_t(op >> 3) * 2048 - 4096); break;
      case 4: video->Goto(s.frames ? (op >> 3) % (s.frames + 2) : 0); break;
      case 5: g_backend->Pull(uint32_t(op >> 3) * 256 + 1); break;
      case 6: clock.now += (op >> 3) * 0.5; break;
      case 7:
        if (video->paused()) video->Pause(false);
        break;
    }
  }
  video->Goto(s.frames / 2);
  video->DoFrame();
  video->Goto(0);
  video->DoFrame();
  video.reset();
  // The voice went with the video; nothing of it plays on.
  g_backend->Pull(64);
  g_mixer->TakeNotices();
  return 0;
}
