// A video's sound through a push voice of the audio layer's mixer: stereo
// 16-bit frames pushed into the voice's ring buffer as they are decoded.
//
// Written over any mixer type with the push-voice operations
// (AllocatePushVoice, PushFrames, PushSpace, IsLive) and the voice
// operations (SetVolume 0..127, Start, Stop, Resume, ReleaseVoice), so that
// the adapter is tested over a stand-in mixer. `Ptr` is how the adapter
// holds the mixer: a plain pointer, or a counted reference that keeps it
// alive.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "drelvideo/video.h"

namespace drelvideo {

// 32768 (the video's full volume) to the mixer's 0..127, to the nearest step.
constexpr int32_t MixerVolume(int32_t volume) {
  const int64_t v = (int64_t(std::clamp<int32_t>(volume, 0, 32768)) * 127 + 16384) / 32768;
  return static_cast<int32_t>(v);
}

template <class Mixer, class Ptr = Mixer*>
class MixerAudioOut final : public AudioOut {
 public:
  explicit MixerAudioOut(Ptr mixer) : mixer_(std::move(mixer)) {}
  ~MixerAudioOut() override { Close(); }

  bool Open(uint32_t rate) override {
    Close();
    rate_ = rate;
    if (!mixer_) return false;
    voice_ = mixer_->AllocatePushVoice(rate);
    if (voice_ == 0) return false;
    mixer_->SetVolume(voice_, MixerVolume(volume_));
    mixer_->Start(voice_);
    if (paused_) mixer_->Stop(voice_);
    return true;
  }
  size_t Push(const int16_t* frames, size_t count) override {
    return voice_ ? mixer_->PushFrames(voice_, frames, count) : 0;
  }
  size_t Space() override { return voice_ ? mixer_->PushSpace(voice_) : 0; }
  void SetVolume(int32_t volume) override {
    volume_ = volume;
    if (voice_) mixer_->SetVolume(voice_, MixerVolume(volume));
  }
  void Pause(bool paused) override {
    paused_ = paused;
    if (!voice_) return;
    if (paused) mixer_->Stop(voice_);
    else mixer_->Resume(voice_);
  }
  // The ring buffer cannot be emptied in place: a new voice takes over.
  void Flush() override {
    if (voice_) Open(rate_);
  }
  bool Lost() override { return voice_ && !mixer_->IsLive(voice_); }

 private:
  void Close() {
    if (voice_ && mixer_) mixer_->ReleaseVoice(voice_);
    voice_ = 0;
  }

  Ptr mixer_;
  uint32_t voice_ = 0;
  uint32_t rate_ = 0;
  int32_t volume_ = 32768;
  bool paused_ = false;
};

}  // namespace drelvideo
