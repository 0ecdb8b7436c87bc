// The mixer's threads together: a device thread mixes, the service threads
// decode samples from memory and streams from slow or blocking sources (each
// stream on a reader of its own), a producer pushes frames, and this thread
// (the script's) starts, stops, seeks, changes loop counts, sets up voices
// again and takes the end notices; threads that restart the output take
// turns while closing a mixer lets go of their interpreter lock; a close
// waits for the read in progress only; a seek waiting for a sample's
// decoder holds up no mix. Run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "drelaudio/audio.h"
#include "wav.h"
#include "thread_backend.h"

namespace {

using namespace std::chrono_literals;


// A mono 16-bit WAV file of n frames at `rate`.
std::string Wav(size_t n, uint32_t rate) {
  std::vector<int16_t> samples(n);
  for (size_t i = 0; i < n; ++i) samples[i] = static_cast<int16_t>(i * 37);
  return drelsound_test::Wav(samples, rate);
}

// Memory with a hook run before every read, given where the read starts;
// a hook that answers false makes the read deliver nothing.
class HookedSource : public drelaudio::Source {
 public:
  HookedSource(const std::string& bytes, std::function<bool(int64_t at)> before)
      : inner_(drelaudio::MemorySource(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())),
        before_(std::move(before)) {}
  size_t Read(void* buf, size_t n) override { return before_(inner_->Tell()) ? inner_->Read(buf, n) : 0; }
  bool Seek(int64_t off, int whence) override { return inner_->Seek(off, whence); }
  int64_t Tell() override { return inner_->Tell(); }
  int64_t Size() override { return inner_->Size(); }

 private:
  std::unique_ptr<drelaudio::Source> inner_;
  std::function<bool(int64_t)> before_;
};

// Memory that takes its time: every read past the start sleeps a little.
std::unique_ptr<drelaudio::Source> SlowSource(const std::string& bytes) {
  return std::make_unique<HookedSource>(bytes, [](int64_t at) {
    if (at > 64) std::this_thread::sleep_for(2ms);
    return true;
  });
}

TEST(MixerThreads, DecodeMixAndScriptCallsTogether) {
  auto backend = std::make_unique<ThreadBackend>();
  ThreadBackend* device = backend.get();
  drelaudio::Mixer mixer(std::move(backend));
  ASSERT_TRUE(mixer.Open());
  const std::string shortWav = Wav(600, 22050), longWav = Wav(30000, 44100);
  auto sample = [&](const std::string& bytes) {
    return drelaudio::OpenStreamDecoder(".wav", drelaudio::MemorySource(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  };
  std::vector<uint32_t> voices;
  for (int i = 0; i < 4; ++i) {
    voices.push_back(mixer.AllocateVoice());
    mixer.InitVoice(voices.back());
    ASSERT_TRUE(mixer.SetVoiceStream(voices.back(), sample(i % 2 ? longWav : shortWav), true));
  }
  const uint32_t stream = mixer.AllocateVoice();
  mixer.InitVoice(stream);
  ASSERT_TRUE(mixer.SetVoiceStream(stream, drelaudio::OpenStreamDecoder(".wav", SlowSource(longWav))));
  mixer.SetLoopCount(stream, 0);
  mixer.Start(stream);

  const uint32_t push = mixer.AllocatePushVoice(32000);
  mixer.Start(push);
  std::atomic<bool> stop{false};
  std::thread producer([&] {
    const std::vector<int16_t> frames(2 * 300, 500);
    while (!stop.load()) {
      mixer.PushFrames(push, frames.data(), frames.size() / 2);
      std::this_thread::sleep_for(1ms);
    }
  });

  size_t notices = 0;
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  for (int round = 0; std::chrono::steady_clock::now() < until || notices == 0; ++round) {
    const uint32_t v = voices[static_cast<size_t>(round) % voices.size()];
    if (mixer.Status(v) != drelaudio::VOICE_PLAYING) mixer.Start(v);
    switch (round % 12) {
      case 1: mixer.SetVolume(v, round % 128); break;
      case 2: mixer.SetPan(v, round % 128); break;
      case 3: mixer.SetPlaybackRate(v, 11025 + round % 40000); break;
      case 4: mixer.SetMsPosition(v, round % 500); break;
      case 5: mixer.Stop(stream); break;
      case 6: mixer.Start(stream); break;
      case 7: mixer.SetMsPosition(stream, round % 900); break;
      case 8: mixer.End(v); break;
      case 9:  // set up again while the threads may hold its feed
        mixer.InitVoice(v);
        mixer.SetVoiceStream(v, sample(round % 2 ? longWav : shortWav), true);
        break;
      case 10:  // the output and the decoders go round, or end, by it
        mixer.SetLoopCount(round % 4 < 2 ? v : stream, round % 3);
        break;
      default: {
        int32_t total = 0, cur = 0;
        mixer.MsPosition(v, &total, &cur);
        EXPECT_LE(cur, std::max(total, 2000));
      }
    }
    for (const auto& n : mixer.TakeNotices()) {
      EXPECT_NE(n.voice, 0u);
      EXPECT_LE(n.generation, mixer.Generation(n.voice));
      ++notices;
    }
    (void)mixer.Stats();
    std::this_thread::sleep_for(100us);
  }
  stop = true;
  producer.join();
  EXPECT_GT(device->mixes.load(), 0u);
  EXPECT_GT(notices, 0u);
  mixer.Close();  // joins the service threads, one of them inside the slow source
}

// An interpreter lock as the Python binding has: the blocking-call hook
// lets go of it while the call waits, when the calling thread holds it.
std::mutex g_fakeGil;
thread_local bool t_holdsGil = false;
void WithoutFakeGil(void (*fn)(void*), void* arg) {
  if (!t_holdsGil) return fn(arg);
  t_holdsGil = false;
  g_fakeGil.unlock();
  fn(arg);
  g_fakeGil.lock();
  t_holdsGil = true;
}
struct FakeGil {
  FakeGil() {
    g_fakeGil.lock();
    t_holdsGil = true;
  }
  ~FakeGil() {
    t_holdsGil = false;
    g_fakeGil.unlock();
  }
};

// Three threads (two restarting in a loop, one shutting down as an exit
// hook would) share one output, each holding the interpreter lock except
// while closing the mixer waits for its threads, one of them inside a slow
// stream. They take turns at the gate, every one of them gets its turns,
// and no mixer is closed twice or used after it was freed.
TEST(MixerThreads, RestartsTakeTurns) {
  drelaudio::SetBlockingCallHook(&WithoutFakeGil);
  const std::string wav = Wav(30000, 44100);
  drelaudio::OneAtATime gate;
  std::unique_ptr<drelaudio::Mixer> mixer;
  auto restart = [&] {
    drelaudio::OneAtATime::Hold hold(gate);
    gate.Enter();  // the thread inside may enter again
    if (mixer) mixer->Close();  // lets go of the lock meanwhile
    mixer = std::make_unique<drelaudio::Mixer>(std::make_unique<ThreadBackend>());
    gate.Leave();
    ASSERT_TRUE(mixer->Open());
    const uint32_t v = mixer->AllocateVoice();
    mixer->InitVoice(v);
    ASSERT_TRUE(mixer->SetVoiceStream(v, drelaudio::OpenStreamDecoder(".wav", SlowSource(wav))));
    mixer->Start(v);
  };
  std::atomic<bool> stop{false};
  std::atomic<int> turns[2] = {0, 0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      while (!stop.load()) {
        {
          FakeGil gil;
          restart();
        }
        ++turns[t];
      }
    });
  }
  while (turns[0].load() < 5 || turns[1].load() < 5) std::this_thread::sleep_for(1ms);
  {
    FakeGil gil;  // the exit hook: its turn comes while both still restart
    drelaudio::OneAtATime::Hold hold(gate);
    stop = true;
    if (mixer) mixer->Close();
    mixer.reset();
  }
  for (auto& t : threads) t.join();
  {
    FakeGil gil;
    if (mixer) mixer->Close();
    mixer.reset();
  }
  drelaudio::SetBlockingCallHook(nullptr);
}

// Opened by the test to let blocked reads go; counts the reads that waited.
struct Latch {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
};

// A source whose reads past the header wait until the test lets them go,
// as a script's stream that blocks for seconds.
std::unique_ptr<drelaudio::Source> BlockingSource(const std::string& bytes, Latch* latch) {
  return std::make_unique<HookedSource>(bytes, [latch](int64_t at) {
    if (drelaudio::ReadCancelled()) return false;  // as a script's stream does
    if (at > 64) {
      std::unique_lock<std::mutex> lock(latch->m);
      ++latch->waiting;
      latch->cv.notify_all();
      latch->cv.wait(lock, [&] { return latch->open; });
    }
    return true;
  });
}

// While one stream's read blocks, the other streams are read on and play,
// far past what a voice decodes ahead, and so do samples; the script
// thread lets go of the blocked stream and sets up new ones without
// waiting for it; once the read returns, its reader ends.
TEST(MixerThreads, ABlockedStreamHoldsUpOnlyItself) {
  drelaudio::Mixer mixer(std::make_unique<ThreadBackend>());
  ASSERT_TRUE(mixer.Open());
  const std::string wav = Wav(200000, 22050), shortWav = Wav(600, 22050);
  auto stream = [&](std::unique_ptr<drelaudio::Source> src, bool memory = false) {
    const uint32_t v = mixer.AllocateVoice();
    mixer.InitVoice(v);
    EXPECT_TRUE(mixer.SetVoiceStream(v, drelaudio::OpenStreamDecoder(".wav", std::move(src)), memory));
    mixer.SetLoopCount(v, 0);
    mixer.Start(v);
    return v;
  };
  auto bytes = [](const std::string& b) {
    return drelaudio::MemorySource(reinterpret_cast<const uint8_t*>(b.data()), b.size());
  };
  Latch latch;
  const uint32_t blocked = stream(BlockingSource(wav, &latch));
  {
    std::unique_lock<std::mutex> lock(latch.m);
    ASSERT_TRUE(latch.cv.wait_for(lock, 10s, [&] { return latch.waiting > 0; }));
  }
  const uint32_t other = stream(bytes(wav));
  const uint32_t sample = stream(bytes(shortWav), true);
  // Played on for more than a second (a voice decodes 186 ms ahead).
  auto heardMs = [&](uint32_t v) {
    int32_t total = 0, cur = 0;
    mixer.MsPosition(v, &total, &cur);
    return cur;
  };
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (heardMs(other) < 1500 && std::chrono::steady_clock::now() < until) {
    mixer.SetPlaybackRate(sample, mixer.PlaybackRate(sample) == 22050 ? 30000 : 22050);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GE(heardMs(other), 1500);
  EXPECT_EQ(mixer.Status(sample), drelaudio::VOICE_PLAYING);
  // Let go of the blocked stream and set up others meanwhile.
  mixer.ReleaseVoice(blocked);
  mixer.InitVoice(other);
  ASSERT_TRUE(mixer.SetVoiceStream(other, drelaudio::OpenStreamDecoder(".wav", bytes(wav))));
  mixer.Start(other);
  const uint32_t third = stream(bytes(wav));
  while (heardMs(third) < 500 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_GE(heardMs(third), 500);
  {
    std::lock_guard<std::mutex> lock(latch.m);
    EXPECT_EQ(latch.waiting, 1);  // the blocked read, still in progress
    latch.open = true;
  }
  latch.cv.notify_all();
  mixer.Close();
  EXPECT_EQ(latch.waiting, 1);  // no read after it: its voice had let go
}

// A seek on a sample waits for its decoder, which the service thread holds
// in a read that blocks, without holding up the output meanwhile; once the
// read returns, the seek ends and the sample plays on from the new place.
TEST(MixerThreads, ASeekWaitingForASamplesDecoderHoldsUpNoMix) {
  auto backend = std::make_unique<ThreadBackend>();
  ThreadBackend* device = backend.get();
  drelaudio::Mixer mixer(std::move(backend));
  ASSERT_TRUE(mixer.Open());
  const std::string wav = Wav(200000, 22050);
  Latch latch;
  std::atomic<bool> armed{false};
  const uint32_t v = mixer.AllocateVoice();
  mixer.InitVoice(v);
  ASSERT_TRUE(mixer.SetVoiceStream(v,
                                   drelaudio::OpenStreamDecoder(".wav", std::make_unique<HookedSource>(wav, [&](int64_t) {
                                     if (!armed.exchange(false)) return true;  // the next read alone blocks
                                     std::unique_lock<std::mutex> lock(latch.m);
                                     ++latch.waiting;
                                     latch.cv.notify_all();
                                     latch.cv.wait(lock, [&] { return latch.open; });
                                     return true;
                                   })),
                                   true));
  mixer.SetLoopCount(v, 0);
  mixer.Start(v);
  armed = true;  // the service thread's next read, as the output takes blocks
  {
    std::unique_lock<std::mutex> lock(latch.m);
    ASSERT_TRUE(latch.cv.wait_for(lock, 10s, [&] { return latch.waiting > 0; }));
  }
  std::atomic<bool> seeked{false};
  std::thread seek([&] {
    mixer.SetMsPosition(v, 5000);
    seeked = true;
  });
  // The seek is under way (or waiting); the device mixes on all the while.
  const uint64_t from = device->mixes.load();
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (device->mixes.load() < from + 100 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  EXPECT_GE(device->mixes.load(), from + 100);
  EXPECT_FALSE(seeked.load());
  {
    std::lock_guard<std::mutex> lock(latch.m);
    latch.open = true;
  }
  latch.cv.notify_all();
  seek.join();
  int32_t total = 0, cur = 0;
  mixer.MsPosition(v, &total, &cur);
  EXPECT_GE(cur, 5000);
  EXPECT_EQ(mixer.Status(v), drelaudio::VOICE_PLAYING);
  mixer.Close();
}

// Reads that take a while; those begun after `closing` was set are counted.
std::unique_ptr<drelaudio::Source> CountingSource(const std::string& bytes, std::atomic<bool>* closing,
                                                  std::atomic<int>* reads, std::atomic<int>* late) {
  return std::make_unique<HookedSource>(bytes, [=](int64_t at) {
    if (at > 64) {
      if (closing->load()) ++*late;
      ++*reads;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  });
}

// Closing the mixer while the stream thread reads a slow source: no read
// begins after the close was asked for (beyond the one that may just be
// starting), although the voice's blocks are far from decoded.
TEST(MixerThreads, CloseWaitsForTheReadInProgressOnly) {
  drelaudio::Mixer mixer(std::make_unique<ThreadBackend>());
  ASSERT_TRUE(mixer.Open());
  std::atomic<bool> closing{false};
  std::atomic<int> reads{0}, late{0};
  const std::string wav = Wav(200000, 22050);
  const uint32_t v = mixer.AllocateVoice();
  mixer.InitVoice(v);
  ASSERT_TRUE(mixer.SetVoiceStream(v, drelaudio::OpenStreamDecoder(".wav", CountingSource(wav, &closing, &reads, &late))));
  mixer.Start(v);
  while (reads.load() < 3) std::this_thread::sleep_for(1ms);
  closing = true;
  mixer.Close();
  EXPECT_LE(late.load(), 1);
}

}  // namespace
