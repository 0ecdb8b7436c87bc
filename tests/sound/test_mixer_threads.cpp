// A device thread mixes while this thread drives the voices and takes the
// end notices; every notice names a voice and a generation that existed.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "drelaudio/audio.h"

namespace {

TEST(MixerThreads, MixWhileVoicesChange) {
  drelaudio::Mixer mixer(drelaudio::CreateBackend("manual"));
  ASSERT_TRUE(mixer.Open());
  auto pcm = std::make_shared<drelaudio::Pcm>();
  pcm->rate = 22050;
  pcm->samples.assign(2 * 64, 100);
  std::vector<uint32_t> voices;
  for (int i = 0; i < 4; ++i) {
    voices.push_back(mixer.AllocateVoice());
    mixer.InitVoice(voices.back());
    ASSERT_TRUE(mixer.SetVoiceData(voices.back(), pcm));
  }
  std::atomic<bool> stop{false};
  std::thread device([&] {
    std::vector<int16_t> out(2 * 32);
    while (!stop.load()) mixer.Mix(out.data(), 32);
  });
  size_t notices = 0;
  // At least 2000 rounds, and on until the device thread has ended a voice
  // (a loaded machine may starve it during the first rounds).
  for (int round = 0; round < 2000 || (notices == 0 && round < 20000000); ++round) {
    if (round >= 2000) std::this_thread::yield();
    const uint32_t v = voices[static_cast<size_t>(round) % voices.size()];
    if (mixer.Status(v) != drelaudio::VOICE_PLAYING) mixer.Start(v);
    if (round % 7 == 0) mixer.End(v);
    for (const auto& n : mixer.TakeNotices()) {
      EXPECT_NE(n.voice, 0u);
      EXPECT_LE(n.generation, mixer.Generation(n.voice));
      ++notices;
    }
  }
  stop.store(true);
  device.join();
  EXPECT_GT(notices, 0u);
}

}  // namespace
