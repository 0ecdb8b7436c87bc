// A sound device with a thread of its own, as SDL's: it mixes 256 frames
// every 200 microseconds until closed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "drelaudio/audio.h"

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
