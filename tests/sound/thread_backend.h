// Sound devices beside which the mixer's service threads run.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "drelaudio/audio.h"

// A device with a thread of its own, as SDL's: it mixes 256 frames every
// 200 microseconds until closed.
class ThreadBackend : public drelaudio::Backend {
 public:
  ~ThreadBackend() override { Close(); }
  const char* name() const override { return "thread"; }
  bool Open(drelaudio::Mixer* mixer) override {
    stop_ = false;
    thread_ = std::thread([this, mixer] {
      std::vector<int16_t> out(2 * 256);
      while (!stop_.load()) {
        mixer->Mix(out.data(), 256);
        ++mixes;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    return true;
  }
  void Close() override {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::atomic<uint64_t> mixes{0};

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A sound device whose frames the test pulls, as the manual back end's,
// while the mixer's service threads decode as they do for a real device
// (each stream on a reader of its own): every voice is decoded ahead on the
// pulling thread too before each step, so nothing underruns, whatever the
// readers do meanwhile.
class PulledThreadedBackend : public drelaudio::Backend {
 public:
  const char* name() const override { return "pulled, threaded"; }
  bool Open(drelaudio::Mixer* mixer) override {
    mixer_ = mixer;
    return true;
  }
  void Close() override { mixer_ = nullptr; }
  std::vector<int16_t> Pull(uint32_t frames) {
    std::vector<int16_t> out(2 * static_cast<size_t>(frames), 0);
    for (uint32_t at = 0; mixer_ && at < frames;) {
      const uint32_t n = std::min<uint32_t>(frames - at, 256);
      mixer_->Pump();
      mixer_->Mix(out.data() + 2 * static_cast<size_t>(at), n);
      at += n;
    }
    return out;
  }

 private:
  drelaudio::Mixer* mixer_ = nullptr;
};
