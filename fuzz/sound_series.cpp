// Fuzz target: sequences of calls on sound series over the sound module and
// its manual audio back end: samples (one with cue tokens) and streams read
// from files, and series nested in series, inserted and erased at any index
// (the same sound in several places included), played, stopped, paused,
// queued or not, continuous or not, looped, moved to any current sound,
// cleared while playing, their volume, position and priority set, their
// sounds stopped from outside, with mixes in between that end sounds and
// hand the series on.
//
// A series never comes to hold itself, directly or through another series.
//
// Input: operations, each an opcode byte and its arguments (see below).
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "drel/module.h"
#include "fuzz_reader.h"
#include "internal.h"
#include "stream_manager.h"
#include "wav.h"

namespace {

namespace fs = std::filesystem;
using drel::InterfacePtr;
using namespace drelsound;

struct World {
  InterfacePtr<ISoundSystem> system;
  InterfacePtr<drelres::IResourceManager> rm;
  std::vector<std::string> files;
  fs::path dir;
};
World* g = nullptr;

std::vector<int16_t> Tone(size_t n, int16_t peak) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = (i / 11) & 1 ? peak : int16_t(-peak);
  return v;
}

void SetUp() {
  if (g) return;
  g = new World;
  DrelRegisterModule("drelres", &drelres::CreateComponent, nullptr);
  DrelRegisterModule("drelsound", &drelsound::CreateComponent, nullptr);
  SetBackendFactory([] { return drelaudio::CreateBackend("manual"); });
  g->dir = fs::temp_directory_path() / ("fuzz_sound_series_" + std::to_string(::getpid()));
  fs::create_directories(g->dir);
  std::atexit([] { fs::remove_all(g->dir); });
  // A cue-token chunk: entries of frame offset and token.
  std::string cues = "SBNG";
  drelsound_test::Put32(cues, 2 + 14 * 2);
  drelsound_test::Put16(cues, 0);
  for (auto [at, token] : {std::pair<uint32_t, uint16_t>{0, 3}, {300, 5}}) {
    drelsound_test::Put32(cues, at);
    drelsound_test::Put32(cues, 0);
    drelsound_test::Put16(cues, token);
    drelsound_test::Put32(cues, 0);
  }
  const std::pair<const char*, std::string> files[] = {
      {"short.wav", drelsound_test::Wav(Tone(40, 9000))},
      {"cues.wav", drelsound_test::Wav(Tone(900, 20000), 11025, cues)},
      {"long.wav", drelsound_test::Wav(Tone(6000, 30000), 44100)},
  };
  for (const auto& [name, bytes] : files) {
    const fs::path p = g->dir / name;
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    g->files.push_back(p.string());
  }
  g->system = drel::CreateInstance<ISoundSystem>("drelsound.SoundSystem");
  g->rm = drel::CreateInstance<drelres::IResourceManager>("drelres.ResourceManager");
  if (!g->system || !g->rm) std::abort();
}

// True when `inner` is `outer` or holds it, through any depth of series.
bool Holds(ISound* inner, ISoundSeries* outer, int depth = 0) {
  if (!inner || depth > 64) return depth > 64;
  if (inner->GetIdentity() == outer->GetIdentity()) return true;
  auto series = drel::Query<ISoundSeries>(InterfacePtr<ISound>(inner));
  if (!series) return false;
  auto seq = series->sounds();
  for (uint32_t i = 0; i < seq->Size(); ++i)
    if (Holds(seq->GetItem(static_cast<int32_t>(i)).get(), outer, depth + 1)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetUp();
  fuzzinput::Reader in{data, size};
  auto* backend = static_cast<drelaudio::ManualBackend*>(ActiveMixer()->backend());
  std::vector<InterfacePtr<ISound>> sounds;  // loaded sounds, then series
  std::vector<InterfacePtr<ISoundSeries>> series;
  for (int i = 0; i < 3; ++i) series.push_back(g->system->CreateSoundSeries());
  auto anySound = [&](uint8_t b) -> InterfacePtr<ISound> {
    const size_t n = sounds.size() + series.size();
    const size_t k = b % (n + 1);
    if (k == n) return {};
    return k < sounds.size() ? sounds[k] : InterfacePtr<ISound>(series[k - sounds.size()].get());
  };
  uint64_t budget = 300000;  // frames mixed per input
  for (int op = 0; op < 300 && !in.empty(); ++op) {
    const uint8_t code = in.Byte();
    ISoundSeries* s = series[in.Byte() % series.size()].get();
    const int32_t index = int32_t(int8_t(in.Byte()));
    switch (code % 20) {
      case 0:
        if (sounds.size() < 8) {
          const std::string& f = g->files[uint32_t(index) % g->files.size()];
          auto r = code & 0x80 ? g->rm->LoadStream(f.c_str()) : g->rm->Load(f.c_str());
          if (auto snd = drel::Query<ISound>(r)) sounds.push_back(snd);
        }
        break;
      case 1:
      case 2: {
        auto snd = anySound(in.Byte());
        if (snd && Holds(snd.get(), s)) break;
        s->sounds()->Insert(index, snd.get());
        break;
      }
      case 3: s->sounds()->Erase(index); break;
      case 4: s->Run(nullptr); break;
      case 5: s->Stop(nullptr); break;
      case 6: s->Pause(); break;
      case 7: s->isPlaying(); s->curToken(); break;
      case 8: s->duration(); break;
      case 9: s->curSound(index); break;
      case 10: s->queue(index & 1); s->continuous(index & 2); break;
      case 11: s->loopCount(index % 4); break;
      case 12: s->Clear(); break;
      case 13: s->ClearItem(index); break;
      case 14: s->volume(float(index) / 64.0f); break;
      case 15: {
        const drelscene::Point p{float(index) / 100.0f, 0.0f, 0.0f};
        s->position(&p);
        break;
      }
      case 16:
        if (auto r = drel::Query<drelres::IResource>(InterfacePtr<ISoundSeries>(s)))
          r->priority(drelres::ResourcePriority(index % 4));
        break;
      case 17:
        // A sound of the lists run, stopped or paused from outside.
        if (auto snd = anySound(uint8_t(index))) {
          if (code & 0x40) snd->Stop(nullptr);
          else if (code & 0x80) snd->Pause();
          else snd->Run(nullptr);
        }
        break;
      case 18:
      case 19: {
        const uint32_t frames = uint32_t(std::min<uint64_t>(uint32_t(uint8_t(index)) * 61, budget));
        budget -= frames;
        backend->Pull(frames);
        break;
      }
    }
  }
  for (auto& s : series) s->Clear();
  for (auto& s : sounds) s->Stop(nullptr);
  backend->Pull(64);
  return 0;
}
