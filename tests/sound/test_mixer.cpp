// The mixer alone over the manual back end: push voices.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "drelaudio/audio.h"
#include "wav.h"

namespace {

using drelaudio::ManualBackend;
using drelaudio::Mixer;

class MixerTest : public ::testing::Test {
 protected:
  MixerTest() : mixer_(drelaudio::CreateBackend("manual")) {}
  void SetUp() override { ASSERT_TRUE(mixer_.Open()); }
  std::vector<int16_t> Pull(uint32_t frames) { return static_cast<ManualBackend*>(mixer_.backend())->Pull(frames); }
  Mixer mixer_;
};

// Stereo frames whose left and right samples differ.
std::vector<int16_t> Frames(size_t n, int16_t base) {
  std::vector<int16_t> v(2 * n);
  for (size_t i = 0; i < n; ++i) {
    v[2 * i] = static_cast<int16_t>(base + static_cast<int>(i));
    v[2 * i + 1] = static_cast<int16_t>(-base - static_cast<int>(i));
  }
  return v;
}

TEST_F(MixerTest, PushVoicePlaysWhatWasPushed) {
  EXPECT_EQ(mixer_.AllocatePushVoice(0), 0u);
  EXPECT_EQ(mixer_.AllocatePushVoice(500), 0u);  // no rate it would play at its pitch
  const uint32_t v = mixer_.AllocatePushVoice(drelaudio::kOutputRate);
  ASSERT_NE(v, 0u);
  const size_t space = mixer_.PushSpace(v);
  EXPECT_GE(space, drelaudio::kOutputRate / 2);
  const auto a = Frames(100, 1000);
  EXPECT_EQ(mixer_.PushFrames(v, a.data(), 100), 100u);
  EXPECT_EQ(mixer_.PushSpace(v), space - 100);
  EXPECT_EQ(Pull(10), std::vector<int16_t>(20, 0));  // ready, not started
  mixer_.SetPan(v, 127);  // right only, at full gain
  mixer_.Start(v);
  auto out = Pull(150);
  for (size_t i = 0; i < 100; ++i) {
    ASSERT_EQ(out[2 * i], 0) << i;
    ASSERT_EQ(out[2 * i + 1], a[2 * i + 1]) << i;
  }
  for (size_t i = 100; i < 150; ++i) ASSERT_EQ(out[2 * i + 1], 0) << i;  // starved: silence
  EXPECT_EQ(mixer_.Status(v), drelaudio::VOICE_PLAYING);                  // but not ended
  EXPECT_TRUE(mixer_.TakeNotices().empty());

  const auto b = Frames(50, 2000);
  mixer_.PushFrames(v, b.data(), 50);
  mixer_.Stop(v);
  EXPECT_EQ(Pull(20), std::vector<int16_t>(40, 0));  // paused: kept
  mixer_.Resume(v);
  out = Pull(50);
  for (size_t i = 0; i < 50; ++i) ASSERT_EQ(out[2 * i + 1], b[2 * i + 1]) << i;

  // A full ring takes what fits.
  const auto many = Frames(space + 10, 0);
  EXPECT_EQ(mixer_.PushFrames(v, many.data(), space + 10), space);
  EXPECT_EQ(mixer_.PushSpace(v), 0u);
  mixer_.ReleaseVoice(v);
  EXPECT_EQ(mixer_.PushFrames(v, a.data(), 1), 0u);
  EXPECT_EQ(mixer_.PushSpace(v), 0u);
}

TEST_F(MixerTest, PushVoiceAtAnotherRate) {
  // 44.1 kHz frames play at the driver's 22.05 kHz: 4000 in, at most 2000
  // out at the same level (the resampler holds back what its filter needs
  // ahead of a frame until more frames come).
  const uint32_t v = mixer_.AllocatePushVoice(44100);
  const std::vector<int16_t> tone(2 * 4000, 3000);
  mixer_.PushFrames(v, tone.data(), 4000);
  mixer_.SetPan(v, 127);
  mixer_.Start(v);
  const auto out = Pull(3000);
  double sum = 0;
  for (size_t i = 0; i < 3000; ++i) sum += out[2 * i + 1];
  EXPECT_GT(sum / 3000.0, 2000.0 - 400.0);
  EXPECT_LT(sum / 3000.0, 2000.0 + 10.0);
  EXPECT_NEAR(out[2 * 1000 + 1], 3000, 2);
}

TEST_F(MixerTest, PushOnAnotherVoiceTakesNothing) {
  const uint32_t v = mixer_.AllocateVoice();
  const auto a = Frames(10, 0);
  EXPECT_EQ(mixer_.PushFrames(v, a.data(), 10), 0u);
  EXPECT_EQ(mixer_.PushSpace(v), 0u);
}

}  // namespace

namespace {

// The largest step between neighbouring frames of the right channel.
int MaxStep(const std::vector<int16_t>& out) {
  int worst = 0;
  for (size_t i = 3; i < out.size(); i += 2) worst = std::max(worst, std::abs(out[i] - out[i - 2]));
  return worst;
}

TEST_F(MixerTest, ChangesWhilePlayingDoNotClick) {
  // A steady level: every change to volume, pan or rate while it plays
  // moves the output smoothly, never by a jump.
  auto pcm = std::make_shared<drelaudio::Pcm>();
  pcm->rate = drelaudio::kOutputRate;
  pcm->samples.assign(2 * 40000, 10000);
  const uint32_t v = mixer_.AllocateVoice();
  mixer_.InitVoice(v);
  ASSERT_TRUE(mixer_.SetVoiceData(v, pcm));
  mixer_.SetPan(v, 127);
  mixer_.Start(v);
  std::vector<int16_t> out = Pull(1000);
  EXPECT_EQ(out[2 * 999 + 1], 10000);
  mixer_.SetVolume(v, 0);  // full to silent: over 110 frames
  auto more = Pull(1000);
  EXPECT_LE(MaxStep(more), 10000 / 100);
  EXPECT_EQ(more[2 * 999 + 1], 0);
  out.insert(out.end(), more.begin(), more.end());
  mixer_.SetVolume(v, 127);
  mixer_.SetPan(v, 0);  // right to left
  more = Pull(1000);
  EXPECT_LE(MaxStep(more), 10000 / 100);
  mixer_.SetPan(v, 127);
  Pull(1000);
  mixer_.SetPlaybackRate(v, 30000);  // from the device's rate to another
  more = Pull(2000);
  EXPECT_LE(MaxStep(more), 10000 / 100);
  EXPECT_NEAR(more[2 * 1999 + 1], 10000, 20);
  mixer_.SetPlaybackRate(v, 12000);  // and between two others
  more = Pull(2000);
  EXPECT_LE(MaxStep(more), 10000 / 100);
  EXPECT_NEAR(more[2 * 1999 + 1], 10000, 20);
}

}  // namespace

namespace {

// Peak level of the right channel in windows of `w` frames.
std::vector<int> Envelope(const std::vector<int16_t>& out, size_t w) {
  std::vector<int> env;
  for (size_t at = 0; at + w <= out.size() / 2; at += w) {
    int peak = 0;
    for (size_t i = at; i < at + w; ++i) peak = std::max(peak, std::abs(int{out[2 * i + 1]}));
    env.push_back(peak);
  }
  return env;
}

TEST_F(MixerTest, RateChangesOfAToneKeepItsLevel) {
  // A 500 Hz tone at 44.1 kHz moved to other rates while it plays, down to
  // the device's own (no conversion) and back: the crossfade between the
  // conversions keeps the level (each is aligned on the other's position)
  // and no step is larger than the tone's own slope allows.
  auto pcm = std::make_shared<drelaudio::Pcm>();
  pcm->rate = 44100;
  for (size_t i = 0; i < 44100 * 2; ++i) {
    const auto s = static_cast<int16_t>(std::lrint(10000 * std::sin(2 * M_PI * 500 * static_cast<double>(i) / 44100)));
    pcm->samples.push_back(s);
    pcm->samples.push_back(s);
  }
  const uint32_t v = mixer_.AllocateVoice();
  mixer_.InitVoice(v);
  ASSERT_TRUE(mixer_.SetVoiceData(v, pcm));
  mixer_.SetPan(v, 127);
  mixer_.Start(v);
  Pull(3000);
  for (int32_t rate : {48000, 22050, 30000, 44100}) {
    SCOPED_TRACE(rate);
    mixer_.SetPlaybackRate(v, rate);
    const auto out = Pull(2000);
    // The fastest the tone moves: 10000 * 2 pi f / 22050, at most 500 * 48000 / 44100 Hz.
    EXPECT_LE(MaxStep(out), 10000 * 2 * M_PI * 545 / 22050 * 1.1);
    for (int peak : Envelope(out, 100)) {
      EXPECT_GT(peak, 9600);
      EXPECT_LT(peak, 10400);
    }
    // At the new pitch by the end: rising zero crossings of the last 1000 frames.
    int rises = 0;
    for (size_t i = 1001; i < 2000; ++i) rises += out[2 * (i - 1) + 1] < 0 && out[2 * i + 1] >= 0;
    EXPECT_NEAR(rises, 500.0 * rate / 44100 * 1000 / 22050, 1.0);
  }
}

}  // namespace

namespace {

TEST_F(MixerTest, EverySampleValueMixesToTheIntegerGain) {
  // out = s * volume * pan gain / (127 * 127), truncated toward zero, for
  // every 16-bit value on both channels and gains at the edges.
  auto pcm = std::make_shared<drelaudio::Pcm>();
  pcm->rate = drelaudio::kOutputRate;
  for (int32_t s = -32768; s <= 32767; ++s) {
    pcm->samples.push_back(static_cast<int16_t>(s));
    pcm->samples.push_back(static_cast<int16_t>(-1 - s));
  }
  for (auto [volume, pan] : {std::pair{127, 64}, {127, 0}, {1, 127}, {100, 31}, {63, 64}, {126, 1}, {127, 127}}) {
    SCOPED_TRACE(testing::Message() << volume << " " << pan);
    const uint32_t v = mixer_.AllocateVoice();
    mixer_.InitVoice(v);
    ASSERT_TRUE(mixer_.SetVoiceData(v, pcm));
    mixer_.SetVolume(v, volume);
    mixer_.SetPan(v, pan);
    mixer_.Start(v);
    const auto out = Pull(65536);
    const int64_t gl = int64_t{volume} * std::min(127, 2 * (127 - pan)), gr = int64_t{volume} * std::min(127, 2 * pan);
    for (size_t i = 0; i < 65536; ++i) {
      ASSERT_EQ(out[2 * i], pcm->samples[2 * i] * gl / (127 * 127)) << i;
      ASSERT_EQ(out[2 * i + 1], pcm->samples[2 * i + 1] * gr / (127 * 127)) << i;
    }
    mixer_.ReleaseVoice(v);
  }
}

}  // namespace

namespace {

// A loop count set after the voice was given its decoder holds, although
// a service thread may have decoded ahead to the end of one pass by then
// (a sound run again at once played one pass only), for a sample's decoder
// over memory and for a stream's.
TEST_F(MixerTest, LoopCountSetAfterDecodingAheadHolds) {
  std::vector<int16_t> samples(100);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(300 + 11 * i);
  const std::string wav = drelsound_test::Wav(samples);
  for (bool memory : {true, false}) {
    const uint32_t v = mixer_.AllocateVoice();
    mixer_.InitVoice(v);
    ASSERT_TRUE(mixer_.SetVoiceStream(
        v, drelaudio::OpenStreamDecoder(".wav", drelaudio::MemorySource(reinterpret_cast<const uint8_t*>(wav.data()), wav.size())),
        memory));
    mixer_.Pump();  // what a service thread does as soon as it may
    mixer_.SetLoopCount(v, 3);
    mixer_.Start(v);
    const auto out = Pull(400);
    for (size_t i = 0; i < 400; ++i)
      ASSERT_EQ(out[2 * i + 1], i < 300 ? samples[i % 100] : 0) << (memory ? "sample" : "stream") << " frame " << i;
    mixer_.ReleaseVoice(v);
  }
}

}  // namespace

namespace {

TEST_F(MixerTest, PositionIsWhatHasBeenHeard) {
  // A voice's position is the source time of the last frame mixed, at the
  // device's rate and converted from others alike; it runs neither ahead
  // with what the voice has read nor behind, and a loop wraps it.
  for (uint32_t rate : {drelaudio::kOutputRate, 44100u, 11025u}) {
    SCOPED_TRACE(rate);
    auto pcm = std::make_shared<drelaudio::Pcm>();
    pcm->rate = rate;
    pcm->samples.assign(2 * size_t(rate), 100);  // one second
    const uint32_t v = mixer_.AllocateVoice();
    mixer_.InitVoice(v);
    ASSERT_TRUE(mixer_.SetVoiceData(v, pcm));
    mixer_.SetLoopCount(v, 0);
    mixer_.Start(v);
    int32_t pulledMs = 0;
    for (int32_t heardMs : {100, 250, 900, 1300}) {
      Pull(static_cast<uint32_t>(drelaudio::kOutputRate / 1000 * (heardMs - pulledMs)));
      pulledMs = heardMs;
      int32_t total = 0, cur = 0;
      mixer_.MsPosition(v, &total, &cur);
      EXPECT_EQ(total, 1000);
      EXPECT_NEAR(cur, heardMs % 1000, 3) << heardMs;
    }
    mixer_.ReleaseVoice(v);
  }
}

}  // namespace

namespace {

// An endless source of unknown length that can only go back to its start.
class EndlessDecoder : public drelaudio::StreamDecoder {
 public:
  uint32_t rate() const override { return drelaudio::kOutputRate; }
  uint64_t totalFrames() const override { return 0; }
  size_t ReadFrames(int16_t* out, size_t n) override {
    std::fill(out, out + 2 * n, int16_t{100});
    return n;
  }
  bool SeekFrame(uint64_t frame) override { return frame == 0; }
};

TEST_F(MixerTest, AJumpTheSourceCannotMakeEndsTheVoice) {
  // The jump is asked while the voice's ring is full of what it decoded
  // before: the end still reaches the voice once the output takes a block.
  const uint32_t v = mixer_.AllocateVoice();
  mixer_.InitVoice(v);
  ASSERT_TRUE(mixer_.SetVoiceStream(v, std::make_unique<EndlessDecoder>()));
  mixer_.Start(v);
  ASSERT_EQ(Pull(100)[1], 100);
  mixer_.SetMsPosition(v, 500);
  const auto out = Pull(drelaudio::kOutputRate);
  EXPECT_EQ(out[2 * (drelaudio::kOutputRate - 1)], 0);
  EXPECT_NE(mixer_.Status(v), drelaudio::VOICE_PLAYING);
  const auto notices = mixer_.TakeNotices();
  EXPECT_TRUE(std::any_of(notices.begin(), notices.end(), [&](const drelaudio::EndNotice& n) { return n.voice == v; }));
  mixer_.ReleaseVoice(v);
}

}  // namespace
