// The back ends: SDL2 audio (its own thread pulls from the mixer) and the
// manual one (tests pull frames), in one bootstrap table.
#include <SDL.h>

#include <algorithm>
#include <cstring>

#include "drelaudio/audio.h"

namespace drelaudio {
namespace {

class SdlBackend : public Backend {
 public:
  ~SdlBackend() override { Close(); }
  const char* name() const override { return "sdl"; }
  bool Open(Mixer* mixer) override {
    if (device_) return true;
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return false;
    SDL_AudioSpec want;
    std::memset(&want, 0, sizeof want);
    want.freq = static_cast<int>(kOutputRate);
    want.format = AUDIO_S16SYS;
    want.channels = static_cast<Uint8>(kOutputChannels);
    want.samples = 1024;
    want.callback = &Callback;
    want.userdata = mixer;
    SDL_AudioSpec have;
    device_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);  // no format changes allowed
    if (device_ == 0) {
      SDL_QuitSubSystem(SDL_INIT_AUDIO);
      return false;
    }
    SDL_PauseAudioDevice(device_, 0);
    return true;
  }
  void Close() override {
    if (!device_) return;
    SDL_CloseAudioDevice(device_);  // waits for the callback to return
    device_ = 0;
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
  }

 private:
  static void SDLCALL Callback(void* ud, Uint8* stream, int len) {
    auto* mixer = static_cast<Mixer*>(ud);
    const uint32_t frames = static_cast<uint32_t>(len) / (2 * kOutputChannels);
    mixer->Mix(reinterpret_cast<int16_t*>(stream), frames);
  }
  SDL_AudioDeviceID device_ = 0;
};

std::unique_ptr<Backend> MakeSdl() { return std::make_unique<SdlBackend>(); }
std::unique_ptr<Backend> MakeManual() { return std::make_unique<ManualBackend>(); }

const BackendEntry kBackends[] = {
    {"sdl", "SDL2 audio device (SDL_AUDIODRIVER picks SDL's driver)", &MakeSdl},
    {"manual", "frames pulled by hand", &MakeManual},
};

}  // namespace

bool ManualBackend::Open(Mixer* mixer) {
  mixer_ = mixer;
  return mixer_ != nullptr;
}
void ManualBackend::Close() { mixer_ = nullptr; }
std::vector<int16_t> ManualBackend::Pull(uint32_t frames) {
  std::vector<int16_t> out(2 * static_cast<size_t>(frames), 0);
  if (!mixer_) return out;
  // In steps no longer than what a voice decodes ahead.
  for (uint32_t at = 0; at < frames;) {
    const uint32_t n = std::min<uint32_t>(frames - at, 1024);
    mixer_->Pump();
    mixer_->Mix(out.data() + 2 * static_cast<size_t>(at), n);
    at += n;
  }
  return out;
}

const BackendEntry* BackendTable(size_t* count) {
  if (count) *count = sizeof kBackends / sizeof kBackends[0];
  return kBackends;
}

std::unique_ptr<Backend> CreateBackend(const char* name) {
  if (!name) return kBackends[0].create();
  for (const BackendEntry& e : kBackends)
    if (std::strcmp(e.name, name) == 0) return e.create();
  return nullptr;
}

}  // namespace drelaudio
