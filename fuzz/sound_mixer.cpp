// Fuzz target: sequences of calls on the audio layer's mixer over its manual
// back end: sample voices of any rate and length (full-scale samples
// included), stream voices over a decoder of any rate whose length may be
// unknown or wrong, push voices, starts, pauses, resumes, ends, releases and
// re-initialisations, volumes and pans of any value, loop counts, rate
// glides while playing, position reads and jumps, mixes of any length and
// the end notices. Handles are kept after their release, so stale ones are
// used too.
//
// Input: operations, each an opcode byte and its arguments (see below).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "drelaudio/audio.h"
#include "fuzz_reader.h"

namespace {

using fuzzinput::Reader;

// A decoder of a tone: `rate` Hz, `frames` long, reporting `declared` as its
// length (0: unknown); seeks past the end fail.
class ToneDecoder final : public drelaudio::StreamDecoder {
 public:
  ToneDecoder(uint32_t rate, uint64_t frames, uint64_t declared, int16_t peak)
      : rate_(rate), frames_(frames), declared_(declared), peak_(peak) {}
  uint32_t rate() const override { return rate_; }
  uint64_t totalFrames() const override { return declared_; }
  size_t ReadFrames(int16_t* out, size_t n) override {
    const size_t k = static_cast<size_t>(std::min<uint64_t>(n, frames_ - pos_));
    for (size_t i = 0; i < k; ++i, ++pos_) {
      const int16_t v = (pos_ / 16) & 1 ? peak_ : int16_t(-peak_);
      out[2 * i] = v;
      out[2 * i + 1] = int16_t(v / 2);
    }
    return k;
  }
  bool SeekFrame(uint64_t frame) override {
    if (frame > frames_) return false;
    pos_ = frame;
    return true;
  }

 private:
  uint32_t rate_;
  uint64_t frames_, declared_, pos_ = 0;
  int16_t peak_;
};

uint32_t Rate(Reader& in) {
  static constexpr uint32_t kRates[] = {22050, 44100, 11025, 8000, 48000, 384000, 384001, 999, 1000, 0, 96000, 7};
  const uint8_t b = in.Byte();
  return b < 240 ? kRates[b % std::size(kRates)] : in.Word();
}

int32_t Value(Reader& in) {
  static constexpr int32_t kValues[] = {0, 64, 127, 128, -1, 1000000, INT32_MAX, INT32_MIN, 32768, 66000, 1, 100};
  const uint8_t b = in.Byte();
  if (b < 200) return b < 128 ? int32_t(b) : kValues[b % std::size(kValues)];
  return int32_t(in.Word());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  drelaudio::Mixer mixer(std::make_unique<drelaudio::ManualBackend>());
  if (!mixer.Open()) std::abort();
  auto* backend = static_cast<drelaudio::ManualBackend*>(mixer.backend());
  std::vector<uint32_t> voices;
  uint64_t budget = 400000;  // frames mixed per input, to keep runs fast
  auto pick = [&](uint8_t b) -> uint32_t {
    if (voices.empty() || b == 255) return b == 255 ? 12345u : 0u;
    return voices[b % voices.size()];
  };
  for (int op = 0; op < 400 && !in.empty(); ++op) {
    const uint8_t code = in.Byte();
    switch (code % 22) {
      case 0:
        if (voices.size() < 16) voices.push_back(mixer.AllocateVoice());
        break;
      case 1:
        if (voices.size() < 16) voices.push_back(mixer.AllocatePushVoice(Rate(in)));
        break;
      case 2: {
        // A sample: rate, length up to two seconds, full scale or quiet.
        auto pcm = std::make_shared<drelaudio::Pcm>();
        pcm->rate = Rate(in);
        const size_t frames = size_t(in.Byte()) * 173;
        const int16_t peak = in.Byte() & 1 ? INT16_MAX : 1000;
        pcm->samples.resize(2 * frames);
        for (size_t i = 0; i < pcm->samples.size(); ++i) pcm->samples[i] = (i / 20) & 1 ? peak : int16_t(-peak - 1);
        mixer.SetVoiceData(pick(in.Byte()), pcm);
        break;
      }
      case 3: {
        const uint32_t rate = Rate(in);
        const uint64_t frames = uint64_t(in.Byte()) * 211;
        const uint8_t d = in.Byte();
        const uint64_t declared = d == 0 ? 0 : d == 1 ? frames : d == 2 ? UINT64_MAX : frames * d / 4;
        const int16_t peak = in.Byte() & 1 ? INT16_MAX : 3000;
        mixer.SetVoiceStream(pick(in.Byte()), std::make_unique<ToneDecoder>(rate, frames, declared, peak),
                             code & 0x80);
        break;
      }
      case 4: {
        // Frames pushed into a push voice.
        const uint32_t v = pick(in.Byte());
        std::vector<int16_t> frames(2 * size_t(in.Byte()) * 37, int16_t(in.Byte() << 8));
        mixer.PushFrames(v, frames.data(), frames.size() / 2);
        mixer.PushSpace(v);
        break;
      }
      case 5: mixer.Start(pick(in.Byte())); break;
      case 6: mixer.Stop(pick(in.Byte())); break;
      case 7: mixer.Resume(pick(in.Byte())); break;
      case 8: mixer.End(pick(in.Byte())); break;
      case 9: mixer.ReleaseVoice(pick(in.Byte())); break;
      case 10: mixer.InitVoice(pick(in.Byte())); break;
      case 11: {
        const uint32_t v = pick(in.Byte());
        mixer.SetVolume(v, Value(in));
        mixer.Volume(v);
        break;
      }
      case 12: {
        const uint32_t v = pick(in.Byte());
        mixer.SetPan(v, Value(in));
        mixer.Pan(v);
        break;
      }
      case 13: {
        const uint32_t v = pick(in.Byte());
        mixer.SetLoopCount(v, Value(in) % 5);
        mixer.LoopCount(v);
        break;
      }
      case 14: {
        // A rate glide, often in the middle of a mix.
        const uint32_t v = pick(in.Byte());
        mixer.SetPlaybackRate(v, int32_t(Rate(in)));
        mixer.PlaybackRate(v);
        break;
      }
      case 15: {
        int32_t total = 0, current = 0;
        const uint32_t v = pick(in.Byte());
        mixer.MsPosition(v, &total, &current);
        if (total < 0 || current < 0) __builtin_trap();
        break;
      }
      case 16: mixer.SetMsPosition(pick(in.Byte()), Value(in)); break;
      case 17:
      case 18: {
        uint32_t frames = code & 0x80 ? uint32_t(in.Byte()) * 97 : uint32_t(in.Byte()) % 16;
        frames = uint32_t(std::min<uint64_t>(frames, budget));
        budget -= frames;
        const std::vector<int16_t> out = backend->Pull(frames);
        if (out.size() != 2 * size_t(frames)) __builtin_trap();
        break;
      }
      case 19:
        for (const drelaudio::EndNotice& n : mixer.TakeNotices())
          if (n.voice == 0) __builtin_trap();
        break;
      case 20: {
        const uint32_t v = pick(in.Byte());
        mixer.Status(v);
        mixer.Generation(v);
        mixer.Stats();
        break;
      }
      case 21: mixer.Pump(); break;
    }
  }
  backend->Pull(300);
  mixer.TakeNotices();
  mixer.Close();
  return 0;
}
