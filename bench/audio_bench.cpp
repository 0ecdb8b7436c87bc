// Mixing 16 voices of 44.1 kHz (and of 48 kHz) stereo into the 22.05 kHz
// output: our mixer (libsoxr) against SDL_AudioStream plus
// SDL_MixAudioFormat, in real-time multiples (seconds of output per second
// of CPU). Before the timings, the
// aliasing each resampler leaves (worst component below 11 kHz, dB against
// the tone's full level) for a 15 kHz and a 1 kHz tone.
//   SDL_AUDIODRIVER=dummy build/bin/audio_bench
#include <SDL.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <vector>

#include "drelaudio/audio.h"

namespace {

constexpr int kVoices = 16;
// Each benchmark iteration yields this many output frames; RealTime turns them into seconds of
// output, 1024 / 22050 ≈ 0.0464 s per iteration.
constexpr uint32_t kBlock = 1024;  // output frames per callback
// SdlOutput always builds its stream for this input rate, whatever the tone's own rate, so it must
// only be given 44.1 kHz tones.
constexpr int kInRate = 44100;

// Builds interleaved stereo with the same sample on both channels. The frame count is truncated,
// so 44100 Hz for 1.0 s gives 44100 frames, that is 88200 samples.
std::shared_ptr<drelaudio::Pcm> Tone(double freq, uint32_t rate, double seconds) {
  auto pcm = std::make_shared<drelaudio::Pcm>();
  pcm->rate = rate;
  const size_t n = static_cast<size_t>(rate * seconds);
  pcm->samples.resize(2 * n);
  for (size_t i = 0; i < n; ++i) {
    // An amplitude of 16000 keeps the peak below the int16 limit, and WorstSpur's 0 dB reference
    // uses the same figure.
    const auto s = static_cast<int16_t>(std::lrint(16000 * std::sin(2 * M_PI * freq * static_cast<double>(i) / rate)));
    pcm->samples[2 * i] = pcm->samples[2 * i + 1] = s;
  }
  return pcm;
}

// --- our mixer ---------------------------------------------------------------
std::vector<int16_t> MixerOutput(const std::shared_ptr<drelaudio::Pcm>& pcm, uint32_t frames) {
  drelaudio::Mixer mixer(drelaudio::CreateBackend("manual"));
  mixer.Open();
  const uint32_t v = mixer.AllocateVoice();
  mixer.InitVoice(v);
  mixer.SetVoiceData(v, pcm);
  mixer.SetPan(v, 127);
  mixer.Start(v);
  // The static_cast is valid only because the "manual" backend created above is a ManualBackend.
  // Pull renders the requested number of output frames on demand.
  return static_cast<drelaudio::ManualBackend*>(mixer.backend())->Pull(frames);
}

// --- SDL ---------------------------------------------------------------------
std::vector<int16_t> SdlOutput(const std::shared_ptr<drelaudio::Pcm>& pcm, uint32_t frames) {
  SDL_AudioStream* st = SDL_NewAudioStream(AUDIO_S16SYS, 2, kInRate, AUDIO_S16SYS, 2, 22050);
  // The size argument is in bytes, and each int16 sample is 2 bytes.
  SDL_AudioStreamPut(st, pcm->samples.data(), static_cast<int>(pcm->samples.size() * 2));
  // Flushing makes the stream convert the input it still holds, so the tail of the tone can be
  // read back.
  SDL_AudioStreamFlush(st);
  // The buffer is pre-zeroed, so if Get returns fewer bytes than asked, the remainder stays
  // silent.
  std::vector<int16_t> out(2 * frames, 0);
  SDL_AudioStreamGet(st, out.data(), static_cast<int>(out.size() * 2));
  SDL_FreeAudioStream(st);
  return out;
}

// An in-place iterative radix-2 FFT. The size must be a power of two; WorstSpur uses 8192.
void Fft(std::vector<std::complex<double>>& a) {
  const size_t n = a.size();
  // Bit-reversal permutation: j tracks the bit-reversed index of i, and each pair is swapped only
  // once (when i < j).
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    // wl is the twiddle step exp(-2πi/len), and w advances by it across each butterfly group.
    const std::complex<double> wl(std::cos(-2 * M_PI / len), std::sin(-2 * M_PI / len));
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> w(1);
      for (size_t j = 0; j < len / 2; ++j) {
        const auto u = a[i + j], v = a[i + j + len / 2] * w;
        a[i + j] = u + v;
        a[i + j + len / 2] = u - v;
        w *= wl;
      }
    }
  }
}

// Worst component below `limit` Hz away from the tone, dB against a full
// tone of amplitude 16000 (right channel, 8192 frames from the middle).
double WorstSpur(const std::vector<int16_t>& out, double tone, double limit) {
  // Takes 8192 frames centred in the output. For 22050 frames, at = 11025 - 4096 = 6929, so the
  // window ends at frame 15120. Outputs shorter than 8192 frames would make `at` underflow.
  const size_t n = 8192, frames = out.size() / 2, at = frames / 2 - n / 2;
  std::vector<std::complex<double>> a(n);
  double wsum = 0;
  for (size_t i = 0; i < n; ++i) {
    // These are the four-term Blackman-Harris coefficients, which keep leakage from the tone far
    // below the spurs being measured.
    const double w = 0.35875 - 0.48829 * std::cos(2 * M_PI * i / (n - 1)) + 0.14128 * std::cos(4 * M_PI * i / (n - 1)) -
                     0.01168 * std::cos(6 * M_PI * i / (n - 1));
    wsum += w;
    a[i] = out[2 * (at + i) + 1] * w;
  }
  Fft(a);
  // A windowed sinusoid of amplitude A peaks at about A·Σw/2 in its bin, so a full tone of 16000
  // reads as 0 dB.
  const double ref = 16000 * wsum / 2;
  // This floor is returned if no bin passes the filters below.
  double worst = -300;
  // Bin 0 (DC) is skipped. Bins are 22050 / 8192 ≈ 2.69 Hz apart.
  for (size_t k = 1; k < n / 2; ++k) {
    const double f = k * 22050.0 / n;
    // The ±60 Hz exclusion (about 22 bins) keeps the tone's own main lobe out of the result. For
    // the 15 kHz tone, everything below 11 kHz counts, including its fold-down at 22050 - 15000 =
    // 7050 Hz.
    if (f > limit || std::abs(f - tone) < 60) continue;
    // The 1e-12 floor keeps log10 away from zero.
    worst = std::max(worst, 20 * std::log10(std::max(std::abs(a[k]), 1e-12) / ref));
  }
  return worst;
}

void PrintQuality() {
  std::printf("Aliasing, 44.1 kHz tone to 22.05 kHz (worst component below 11 kHz, dB):\n");
  std::printf("  %-34s %12s %12s\n", "", "15 kHz tone", "1 kHz tone");
  const auto hi = Tone(15000, kInRate, 1.0), lo = Tone(1000, kInRate, 1.0);
  // 22050 output frames are one second, matching the one-second tones.
  std::printf("  %-34s %12.1f %12.1f\n", "mixer (libsoxr, high quality)", WorstSpur(MixerOutput(hi, 22050), 15000, 11000),
              WorstSpur(MixerOutput(lo, 22050), 1000, 11025));
  std::printf("  %-34s %12.1f %12.1f\n\n", "SDL_AudioStream", WorstSpur(SdlOutput(hi, 22050), 15000, 11000),
              WorstSpur(SdlOutput(lo, 22050), 1000, 11025));
}

void RealTime(benchmark::State& state) {
  // kIsRate divides the seconds of output by the measured time. For example, 1000 iterations give
  // 1000·1024/22050 ≈ 46.4 s of output.
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBlock / 22050.0,
                                                    benchmark::Counter::kIsRate);
}

void BM_Mixer16Voices(benchmark::State& state) {
  const auto rate = static_cast<uint32_t>(state.range(0));
  drelaudio::Mixer mixer(drelaudio::CreateBackend("manual"));
  mixer.Open();
  for (int i = 0; i < kVoices; ++i) {
    const uint32_t v = mixer.AllocateVoice();
    mixer.InitVoice(v);
    // Voice i plays 200 + 50·i Hz, so the tones run from 200 Hz to 950 Hz. Each source lasts 2 s.
    mixer.SetVoiceData(v, Tone(200.0 + 50 * i, rate, 2.0));
    mixer.SetLoopCount(v, 0);
    // Volume 40 matches the volume the SDL peer passes to SDL_MixAudioFormat.
    mixer.SetVolume(v, 40);
    mixer.Start(v);
  }
  auto* manual = static_cast<drelaudio::ManualBackend*>(mixer.backend());
  for (auto _ : state) benchmark::DoNotOptimize(manual->Pull(kBlock));
  RealTime(state);
}
BENCHMARK(BM_Mixer16Voices)->Arg(kInRate)->Arg(48000)->Unit(benchmark::kMicrosecond);

void BM_SdlAudioStreamMix16Voices(benchmark::State& state) {
  const auto rate = static_cast<int>(state.range(0));
  std::vector<std::shared_ptr<drelaudio::Pcm>> tones;
  std::vector<SDL_AudioStream*> streams;
  // at[i] is voice i's read position, counted in int16 samples within its tone.
  std::vector<size_t> at(kVoices, 0);
  for (int i = 0; i < kVoices; ++i) {
    tones.push_back(Tone(200.0 + 50 * i, static_cast<uint32_t>(rate), 2.0));
    streams.push_back(SDL_NewAudioStream(AUDIO_S16SYS, 2, rate, AUDIO_S16SYS, 2, 22050));
  }
  std::vector<int16_t> out(2 * kBlock), part(2 * kBlock);
  const int bytes = static_cast<int>(part.size() * 2);
  for (auto _ : state) {
    // SDL_MixAudioFormat adds into its destination, so the block must start from silence.
    std::fill(out.begin(), out.end(), 0);
    for (int i = 0; i < kVoices; ++i) {
      // Feed what one block needs (the source looping), take one block out.
      while (SDL_AudioStreamAvailable(streams[i]) < bytes) {
        const auto& s = tones[i]->samples;
        // Feeds at most 4096 samples (2048 frames), cut short at the end of the tone. For a 2 s
        // tone at 44.1 kHz (176400 samples), the last chunk is 272 samples; the modulo then wraps
        // back to 0.
        const size_t n = std::min<size_t>(2 * 2048, s.size() - at[i]);
        SDL_AudioStreamPut(streams[i], &s[at[i]], static_cast<int>(n * 2));
        at[i] = (at[i] + n) % s.size();
      }
      // The loop above guarantees at least `bytes` are available, so a whole block comes out.
      SDL_AudioStreamGet(streams[i], part.data(), bytes);
      // The volume is out of SDL_MIX_MAXVOLUME (128), and the summed samples are clipped to the
      // int16 range.
      SDL_MixAudioFormat(reinterpret_cast<Uint8*>(out.data()), reinterpret_cast<const Uint8*>(part.data()), AUDIO_S16SYS,
                         static_cast<Uint32>(bytes), 40);
    }
    benchmark::DoNotOptimize(out.data());
  }
  for (auto* s : streams) SDL_FreeAudioStream(s);
  RealTime(state);
}
BENCHMARK(BM_SdlAudioStreamMix16Voices)->Arg(kInRate)->Arg(48000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // SDL is initialised before PrintQuality, so its conversions and the benchmarks' streams run
  // after initialisation.
  SDL_Init(SDL_INIT_AUDIO);
  PrintQuality();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  SDL_Quit();
  return 0;
}
