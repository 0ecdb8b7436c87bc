// Sounds over the manual back end: mixed frames are pulled and compared
// exactly; end-of-sample notices reach the sounds on this thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "drel/module.h"
#include "internal.h"
#include "stream_manager.h"
#include "thread_backend.h"
#include "wav.h"

namespace drelsound {
namespace {

namespace fs = std::filesystem;
using drel::InterfacePtr;
using drelscene::SCENE_STOP;

using drelsound_test::Put16;
using drelsound_test::Put32;
using drelsound_test::Wav;

// An "SBNG" chunk with the given {frame offset, token} entries; `size`
// overrides the stored size.
std::string Sbng(const std::vector<std::pair<uint32_t, uint16_t>>& entries, int64_t size = -1) {
  std::string c = "SBNG";
  Put32(c, size >= 0 ? static_cast<uint32_t>(size) : static_cast<uint32_t>(2 + 14 * entries.size()));
  Put16(c, 0);
  for (auto [off, tok] : entries) {
    Put32(c, off);
    Put32(c, 0);
    Put16(c, tok);
    Put32(c, 0);
  }
  return c;
}

std::vector<int16_t> Ramp(size_t n, int16_t start = 100, int16_t step = 7) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>(start + static_cast<int>(i) * step);
  return v;
}

class Sink : public drelscene::ISceneEventSink {
 public:
  using Interfaces = drel::Interfaces<drelscene::ISceneEventSink>;
  void Event(int32_t code, drelscene::ISceneElement* source) override {
    codes.push_back(code);
    sources.push_back(source ? source->GetIdentity() : nullptr);
  }
  std::vector<int32_t> codes;
  std::vector<const void*> sources;
};

class SoundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DrelRegisterModule("drelres", &drelres::CreateComponent, nullptr);
    DrelRegisterModule("drelsound", &drelsound::CreateComponent, nullptr);
    SetBackendFactory([] { return drelaudio::CreateBackend("manual"); });
    dir_ = fs::temp_directory_path() / ("drelsound_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    system_ = drel::CreateInstance<ISoundSystem>("drelsound.SoundSystem");
    ASSERT_TRUE(system_);
    rm_ = drel::CreateInstance<drelres::IResourceManager>("drelres.ResourceManager");
    ASSERT_TRUE(rm_);
  }
  void TearDown() override {
    rm_.reset();
    if (system_) static_cast<CSoundSystem*>(system_.get())->Shutdown();
    system_.reset();
    fs::remove_all(dir_);
  }
  std::string Write(const std::string& name, const std::string& bytes) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return p.string();
  }
  InterfacePtr<ISound> Load(const std::string& path, bool streamed = false) {
    auto r = streamed ? rm_->LoadStream(path.c_str()) : rm_->Load(path.c_str());
    return drel::Query<ISound>(r);
  }
  std::vector<int16_t> Pull(uint32_t frames) {
    auto* b = static_cast<drelaudio::ManualBackend*>(ActiveMixer()->backend());
    return b->Pull(frames);
  }
  fs::path dir_;
  InterfacePtr<ISoundSystem> system_;
  InterfacePtr<drelres::IResourceManager> rm_;
};

// The expected mix of one mono voice at full volume, centre pan (63).
std::pair<int16_t, int16_t> Centre(int16_t s) {
  return {static_cast<int16_t>(int64_t(s) * 127 * 127 / (127 * 127)), static_cast<int16_t>(int64_t(s) * 127 * 126 / (127 * 127))};
}

TEST(SbngChunk, TokensByChunkSize) {
  struct Case {
    const char* what;
    std::string extra;
    size_t tokens;
  } cases[] = {
      {"three entries", Sbng({{0, 1}, {1000, 2}, {2000, 3}}), 3},
      {"one entry", Sbng({{5, 9}}), 1},
      {"size 8 or less", Sbng({{0, 1}}, 8), 0},
      {"size past the file", Sbng({{0, 1}}, 0x7fffffff), 0},
      {"no chunk", "", 0},
  };
  for (const auto& c : cases) {
    const std::string f = Wav(Ramp(4), 22050, c.extra);
    auto t = ParseLipSyncTokens(reinterpret_cast<const uint8_t*>(f.data()), f.size());
    EXPECT_EQ(t.size(), c.tokens) << c.what;
  }
  const std::string f = Wav(Ramp(4), 22050, Sbng({{0, 1}, {1000, 2}}));
  auto t = ParseLipSyncTokens(reinterpret_cast<const uint8_t*>(f.data()), f.size());
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[1].offset, 1000u);
  EXPECT_EQ(t[1].token, 2);
}

TEST(SbngChunk, OddChunkSkippedWithoutPad) {
  std::string odd = "junk";
  Put32(odd, 3);
  odd += "abc";
  const std::string unpadded = Wav(Ramp(4), 22050, odd + Sbng({{0, 4}}));
  const std::string padded = Wav(Ramp(4), 22050, odd + std::string(1, '\0') + Sbng({{0, 4}}));
  EXPECT_EQ(ParseLipSyncTokens(reinterpret_cast<const uint8_t*>(unpadded.data()), unpadded.size()).size(), 1u);
  EXPECT_EQ(ParseLipSyncTokens(reinterpret_cast<const uint8_t*>(padded.data()), padded.size()).size(), 0u);
}

TEST(SbngChunk, MalformedFilesGiveNothing) {
  // Another format tag, a truncated header, entries cut off by the file end.
  const std::string other = Wav(Ramp(4), 22050, Sbng({{0, 1}}), 3);
  EXPECT_TRUE(ParseLipSyncTokens(reinterpret_cast<const uint8_t*>(other.data()), other.size()).empty());
  std::string cut = Wav(Ramp(4), 22050, Sbng({{0, 1}, {10, 2}, {20, 3}}));
  for (size_t n = 0; n < cut.size(); ++n)
    EXPECT_LE(ParseLipSyncTokens(reinterpret_cast<const uint8_t*>(cut.data()), n).size(), 3u);
  cut.resize(cut.size() - 5);  // the last entry no longer lies whole in the file
  EXPECT_EQ(ParseLipSyncTokens(reinterpret_cast<const uint8_t*>(cut.data()), cut.size()).size(), 2u);
}

TEST_F(SoundTest, SystemBasics) {
  EXPECT_EQ(system_->Type(), eTYPE_MILES);
  EXPECT_NE(system_->soundHandle(), 0);
  system_->flags(2);  // bit 0 unchanged: not stored
  EXPECT_EQ(system_->flags(), 0);
  system_->flags(1);
  EXPECT_EQ(system_->flags(), 1);
  EXPECT_NE(system_->soundHandle(), 0);
  EXPECT_TRUE(ActiveMixer());
}

TEST_F(SoundTest, SampleSoundMixesExactly) {
  const auto samples = Ramp(300);
  auto s = Load(Write("a.wav", Wav(samples)));
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->isPlaying());
  EXPECT_FLOAT_EQ(s->rate(), 1.0f);
  s->Run(nullptr);
  EXPECT_TRUE(s->isPlaying());
  EXPECT_FLOAT_EQ(s->rate(), 22050.0f);
  const auto out = Pull(400);
  for (size_t i = 0; i < 400; ++i) {
    auto [l, r] = i < samples.size() ? Centre(samples[i]) : std::pair<int16_t, int16_t>{0, 0};
    ASSERT_EQ(out[2 * i], l) << i;
    ASSERT_EQ(out[2 * i + 1], r) << i;
  }
  EXPECT_FALSE(s->isPlaying());
}

TEST_F(SoundTest, VolumeAndPanReachTheVoice) {
  auto s = Load(Write("a.wav", Wav(std::vector<int16_t>(100, 1000))));
  ASSERT_TRUE(s);
  s->volume(0.5f);
  s->volume(1.5f);  // ignored
  EXPECT_FLOAT_EQ(s->volume(), 0.5f);
  drelscene::Point left{0.0f, 0, 0}, bad{1.2f, 0, 0};
  s->position(&left);
  s->position(&bad);
  EXPECT_FLOAT_EQ(s->position()->x, 0.0f);
  s->Run(nullptr);
  EXPECT_FLOAT_EQ(s->volume(), 63.0f / 127.0f);
  const auto out = Pull(1);
  EXPECT_EQ(out[0], static_cast<int16_t>(1000LL * 63 * 127 / (127 * 127)));
  EXPECT_EQ(out[1], 0);
}

TEST_F(SoundTest, EndOfSampleSendsOneStop) {
  auto s = Load(Write("a.wav", Wav(Ramp(50))));
  ASSERT_TRUE(s);
  auto sink = drel::DrelObject<Sink>::Create();
  s->RegisterEventSink(sink.get());
  s->Run(nullptr);
  Pull(100);
  EXPECT_TRUE(sink->codes.empty());  // not yet handed over
  EXPECT_FALSE(s->isPlaying());
  ASSERT_EQ(sink->codes.size(), 1u);
  EXPECT_EQ(sink->codes[0], SCENE_STOP);
  EXPECT_EQ(sink->sources[0], s->GetIdentity());
  // The sample is free again for a sound of any priority.
  s->Run(nullptr);
  EXPECT_TRUE(s->isPlaying());
  s->UnregisterEventSink(sink.get());
}

TEST_F(SoundTest, StaleEndNoticeIsDropped) {
  auto s = Load(Write("a.wav", Wav(Ramp(50))));
  auto sink = drel::DrelObject<Sink>::Create();
  s->RegisterEventSink(sink.get());
  s->Run(nullptr);
  Pull(100);     // the end is noted by the mixer
  s->Stop(nullptr);  // before it was handed over
  EXPECT_FALSE(s->isPlaying());
  ASSERT_EQ(sink->codes.size(), 1u);  // Stop's own, not the end's
  s->Run(nullptr);
  EXPECT_TRUE(s->isPlaying());  // a restart is not ended by the old notice
  s->UnregisterEventSink(sink.get());
}

TEST_F(SoundTest, SoundDyingWithPendingNotice) {
  {
    auto s = Load(Write("a.wav", Wav(Ramp(50))));
    s->Run(nullptr);
    Pull(100);
  }  // released with the notice pending
  auto other = Load(Write("b.wav", Wav(Ramp(50))));
  EXPECT_FALSE(other->isPlaying());  // hands the notices over: nothing to reach
  other->Run(nullptr);
  EXPECT_TRUE(other->isPlaying());
}

// A sink that throws the first time it hears something.
class ThrowingSink : public Sink {
 public:
  void Event(int32_t code, drelscene::ISceneElement* source) override {
    Sink::Event(code, source);
    if (!thrown) {
      thrown = true;
      throw std::runtime_error("sink");
    }
  }
  bool thrown = false;
};

TEST_F(SoundTest, EndNoticesAfterASinkThrowsStayDue) {
  // Three sounds end in one mix; the first one's sink throws: the error
  // comes out of that dispatch, the sample is free, and the other two ends
  // are handed over by the next dispatch, in order.
  const std::string path = Write("a.wav", Wav(Ramp(10)));
  std::vector<InterfacePtr<ISound>> s = {Load(path), Load(path), Load(path)};
  auto first = drel::DrelObject<ThrowingSink>::Create();
  auto rest = drel::DrelObject<Sink>::Create();
  s[0]->RegisterEventSink(first.get());
  s[1]->RegisterEventSink(rest.get());
  s[2]->RegisterEventSink(rest.get());
  for (auto& x : s) x->Run(nullptr);
  Pull(64);
  EXPECT_THROW(DispatchEndNotices(), std::runtime_error);
  EXPECT_EQ(first->codes.size(), 1u);
  EXPECT_TRUE(rest->codes.empty());
  DispatchEndNotices();
  EXPECT_EQ(first->codes.size(), 1u);
  EXPECT_EQ(rest->sources, (std::vector<const void*>{s[1]->GetIdentity(), s[2]->GetIdentity()}));
  for (const SampleEntry& e : ActivePool()->table()) EXPECT_EQ(e.owner, nullptr);
  for (auto& x : s) x->UnregisterEventSink(x.get() == s[0].get() ? first.get() : rest.get());
}

TEST_F(SoundTest, PoolStealsByPriority) {
  const std::string path = Write("a.wav", Wav(Ramp(2000)));
  std::vector<InterfacePtr<ISound>> sounds;
  std::vector<InterfacePtr<Sink>> sinks;
  for (int i = 0; i < 16; ++i) {
    sounds.push_back(Load(path));
    sinks.push_back(drel::DrelObject<Sink>::Create());
    sounds.back()->RegisterEventSink(sinks.back().get());
    sounds.back()->Run(nullptr);
    ASSERT_TRUE(sounds.back()->isPlaying()) << i;
  }
  auto equal = Load(path);
  equal->Run(nullptr);
  EXPECT_FALSE(equal->isPlaying());
  auto high = Load(path);
  drel::Query<drelres::IResource>(high)->priority(drelres::PRIORITY_HIGH);
  high->Run(nullptr);
  EXPECT_TRUE(high->isPlaying());
  EXPECT_FALSE(sounds[0]->isPlaying());
  EXPECT_EQ(sinks[0]->codes, std::vector<int32_t>{SCENE_STOP});
  for (int i = 1; i < 16; ++i) EXPECT_TRUE(sounds[i]->isPlaying());
  for (int i = 0; i < 16; ++i) sounds[i]->UnregisterEventSink(sinks[i].get());
}

// A sink that calls `then` the first time it hears something.
class CallingSink : public Sink {
 public:
  void Event(int32_t code, drelscene::ISceneElement* source) override {
    Sink::Event(code, source);
    if (auto f = std::move(then)) {
      then = nullptr;
      f();
    }
  }
  std::function<void()> then;
};

// The stolen sound's sink throws, or runs the sound that steals: the stolen
// sound stops, the new one plays on its sample, the other fifteen play on,
// and the throw comes out of the new sound's Run once it started.
TEST_F(SoundTest, StealFinishesPastTheStoppedSoundsSink) {
  const std::string path = Write("a.wav", Wav(Ramp(2000)));
  struct Case {
    const char* what;
    bool runs, throws;
  } cases[] = {{"throws", false, true}, {"runs the new sound", true, false}, {"runs it and throws", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<InterfacePtr<ISound>> sounds;
    for (int i = 0; i < 16; ++i) {
      sounds.push_back(Load(path));
      sounds.back()->Run(nullptr);
    }
    auto high = Load(path);
    drel::Query<drelres::IResource>(high)->priority(drelres::PRIORITY_HIGH);
    auto sink = drel::DrelObject<CallingSink>::Create();
    sink->then = [&] {
      if (c.runs) high->Run(nullptr);
      if (c.throws) throw std::runtime_error("sink");
    };
    sounds[0]->RegisterEventSink(sink.get());
    const uint32_t stolen = static_cast<CSampleSound*>(sounds[0].get())->sampleHandle();
    if (c.throws) {
      EXPECT_THROW(high->Run(nullptr), std::runtime_error);
    } else {
      high->Run(nullptr);
    }
    EXPECT_EQ(sink->codes, std::vector<int32_t>{SCENE_STOP});
    EXPECT_TRUE(high->isPlaying());
    EXPECT_EQ(static_cast<CSampleSound*>(high.get())->sampleHandle(), stolen);
    EXPECT_FALSE(sounds[0]->isPlaying());
    for (int i = 1; i < 16; ++i) EXPECT_TRUE(sounds[i]->isPlaying()) << i;
    sounds[0]->UnregisterEventSink(sink.get());
  }
}

TEST_F(SoundTest, SeekWrapsAndCueTokensFollowThePosition) {
  // 1200 ms at 22050 Hz.
  auto s = Load(Write("a.wav", Wav(std::vector<int16_t>(26460, 1), 22050, Sbng({{0, 1}, {1000, 2}, {2000, 3}}))));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->curToken(), 0);  // silent
  s->Run(nullptr);
  EXPECT_EQ(s->curToken(), 1);
  s->Seek(1.0f);
  EXPECT_FLOAT_EQ(s->time(), 1.0f);
  s->Seek(0.5f);
  EXPECT_FLOAT_EQ(s->time(), 0.3f);
  EXPECT_EQ(s->curToken(), 3);  // frame 6615
  s->Seek(-2.0f);
  EXPECT_FLOAT_EQ(s->time(), 0.0f);
  EXPECT_EQ(s->curToken(), 3);  // the cursor only moves forward
  // Far seeks land where the wrap puts them, computed at once.
  s->Seek(3600.3f);  // 3,600,300 ms: 3000 lengths and 300 ms
  EXPECT_NEAR(s->time(), 0.3f, 0.002f);
  s->Seek(3.0e38f);  // saturates at 2^31-1 ms
  EXPECT_NEAR(s->time(), ((2147483647LL + 300 - 1) % 1200 + 1) * 0.001f, 0.002f);
  EXPECT_FLOAT_EQ(s->duration(), 1.2f);
}

TEST_F(SoundTest, BadFilesLoadNothing) {
  EXPECT_FALSE(Load((dir_ / "missing.wav").string()));
  EXPECT_FALSE(Load(Write("empty.wav", "")));
  auto junk = Load(Write("junk.wav", "RIFF\xff\xff\xff\xffWAVEjunk"));
  if (junk) {  // loaded whole, but cannot be decoded: stays silent
    junk->Run(nullptr);
    EXPECT_FALSE(junk->isPlaying());
  }
}

TEST_F(SoundTest, StreamSoundPlaysProgressively) {
  const auto samples = Ramp(9000, -3000, 1);
  auto s = Load(Write("s.wav", Wav(samples)), true);
  ASSERT_TRUE(s);
  auto sink = drel::DrelObject<Sink>::Create();
  s->RegisterEventSink(sink.get());
  drel::Query<drelres::IResource>(s)->priority(drelres::PRIORITY_HIGHEST);
  EXPECT_EQ(drel::Query<drelres::IResource>(s)->priority(), drelres::PRIORITY_DEFAULT);
  s->Run(nullptr);
  EXPECT_TRUE(s->isPlaying());
  auto out = Pull(5000);
  s->Stop(nullptr);  // pauses where it is, sends nothing
  EXPECT_FALSE(s->isPlaying());
  EXPECT_TRUE(sink->codes.empty());
  auto silent = Pull(10);
  EXPECT_EQ(silent, std::vector<int16_t>(20, 0));
  s->Run(nullptr);
  auto rest = Pull(5000);
  out.insert(out.end(), rest.begin(), rest.end());
  // A stream keeps the voice's own centre pan (64) until its position is set.
  for (size_t i = 0; i < samples.size(); ++i) {
    ASSERT_EQ(out[2 * i], static_cast<int16_t>(int64_t(samples[i]) * 127 * 126 / (127 * 127))) << i;
    ASSERT_EQ(out[2 * i + 1], samples[i]) << i;
  }
  EXPECT_EQ(out[2 * samples.size()], 0);
  s->volume(2.0f);
  EXPECT_FLOAT_EQ(s->volume(), 2.0f);
  s->UnregisterEventSink(sink.get());
}

// Samples that count up from 1 and never reach 0 (nor full scale).
std::vector<int16_t> CountUp(size_t n) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>(1 + i % 16000);
  return v;
}

// A loop count set while a sound plays counts for the pass in progress,
// however far its voice decoded ahead (a whole short sound, or the last
// 0.37 s of a long one): the sound ends at that pass's end, or goes round,
// as the new count says, every frame heard as the file holds it; a sample
// and a stream alike.
TEST_F(SoundTest, LoopCountSetWhilePlayingHoldsForThePassInProgress) {
  struct Case {
    const char* what;
    double seconds;   // the file's length
    int32_t before;   // the count it runs with
    double at;        // when the count changes
    int32_t after;
    double ends;      // when it stops; 0: it still plays where the case looks
    double looks;     // how long the case listens
  } cases[] = {
      {"3 s endless, once at 2.9 s", 3.0, 0, 2.9, 1, 3.0, 3.5},
      {"3 s endless, 3 passes at 5.9 s", 3.0, 0, 5.9, 3, 9.0, 9.5},
      {"3 s once, twice at 2.9 s", 3.0, 1, 2.9, 2, 6.0, 6.5},
      {"0.3 s once, endless 50 ms in", 0.3, 1, 0.05, 0, 0, 2.0},
      {"0.3 s twice, once in the second pass", 0.3, 2, 0.35, 1, 0.6, 1.0},
  };
  for (bool streamed : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(streamed ? "stream, " : "sample, ") + c.what);
      const auto samples = CountUp(static_cast<size_t>(c.seconds * 22050));
      auto s = Load(Write(streamed ? "loop-s.wav" : "loop-a.wav", Wav(samples)), streamed);
      ASSERT_TRUE(s);
      s->loopCount(c.before);
      s->Run(nullptr);
      const auto first = static_cast<uint32_t>(c.at * 22050);
      auto out = Pull(first);
      s->loopCount(c.after);
      EXPECT_EQ(s->loopCount(), c.after);
      const auto rest = Pull(static_cast<uint32_t>(c.looks * 22050) - first);
      out.insert(out.end(), rest.begin(), rest.end());
      EXPECT_EQ(s->isPlaying(), c.ends == 0);
      // At full gain: a sample's left channel (pan 63), a stream's right (64).
      const size_t channel = streamed ? 1 : 0;
      const size_t end = c.ends > 0 ? static_cast<size_t>(std::lround(c.ends * 22050)) : SIZE_MAX;
      size_t wrong = 0, firstWrong = 0;
      for (size_t i = 0; 2 * i < out.size(); ++i) {
        const int16_t want = i < end ? samples[i % samples.size()] : 0;
        if (out[2 * i + channel] != want && wrong++ == 0) firstWrong = i;
      }
      EXPECT_EQ(wrong, 0u) << "first at frame " << firstWrong;
      s->Stop(nullptr);
    }
  }
}

TEST_F(SoundTest, ShutdownClosesStreamsAndForgetsSamples) {
  auto st = Load(Write("s.wav", Wav(Ramp(100))), true);
  auto sa = Load(Write("a.wav", Wav(Ramp(100))));
  ASSERT_TRUE(st && sa);
  st->loopCount(3);
  EXPECT_EQ(st->loopCount(), 3);
  sa->Run(nullptr);
  static_cast<CSoundSystem*>(system_.get())->Shutdown();
  EXPECT_EQ(system_->soundHandle(), 0);
  EXPECT_EQ(st->loopCount(), 0);
  EXPECT_FALSE(sa->isPlaying());
  sa->Run(nullptr);  // no pool: stays silent
  EXPECT_FALSE(sa->isPlaying());
}

TEST_F(SoundTest, SeriesQueueAndContinuousLoops) {
  const std::string path = Write("a.wav", Wav(Ramp(10)));
  auto series = system_->CreateSoundSeries();
  ASSERT_TRUE(series);
  std::vector<InterfacePtr<ISound>> s = {Load(path), Load(path), Load(path)};
  for (auto& x : s) series->sounds()->Insert(static_cast<int32_t>(series->sounds()->Size()), x.get());
  // Defaults: queue on, continuous off.
  series->Run(nullptr);
  EXPECT_TRUE(s[0]->isPlaying());
  Pull(20);
  EXPECT_FALSE(series->isPlaying());
  EXPECT_EQ(series->sounds()->Size(), 2u);
  series->Run(nullptr);
  EXPECT_TRUE(s[1]->isPlaying());
  series->Stop(nullptr);
  EXPECT_EQ(series->curSound(), 0);

  // Queue off, continuous, two passes.
  series->queue(false);
  series->continuous(true);
  series->loopCount(2);
  series->sounds()->Insert(0, s[0].get());
  series->Run(nullptr);
  int starts = 1;
  for (int i = 0; i < 10 && series->isPlaying(); ++i) {
    Pull(20);
    if (series->isPlaying()) ++starts;  // handing the end over started the next
  }
  EXPECT_EQ(starts, 6);
  EXPECT_EQ(series->curSound(), 3);
  EXPECT_EQ(series->loopCount(), 1);
  series->Clear();
}

// A series run on a sound that never ends (here an empty series) does not
// stay registered with it once the sound leaves its list: two series that
// held each other in turn (never at once) die with their last outside
// reference.
TEST_F(SoundTest, SeriesLetsGoOfASoundTakenOffItsList) {
  // Two series that held each other in turn, each run on the other (which
  // never ends: it holds nothing), die once dropped, whichever edit took the
  // sound off the list: ClearItem, or the list itself (Erase, SetItem,
  // ReplaceRange, Resize).
  const std::function<void(ISoundSeries*)> takeOff[] = {
      [](ISoundSeries* s) { s->ClearItem(0); },
      [](ISoundSeries* s) { s->sounds()->Erase(0); },
      [](ISoundSeries* s) { s->sounds()->SetItem(0, nullptr); },
      [](ISoundSeries* s) { s->sounds()->ReplaceRange(0, 1, nullptr); },
      [](ISoundSeries* s) { s->sounds()->Resize(0); },
  };
  for (size_t k = 0; k < std::size(takeOff); ++k) {
    SCOPED_TRACE(k);
    uint32_t tokens[2];
    {
      auto a = system_->CreateSoundSeries();
      auto b = system_->CreateSoundSeries();
      tokens[0] = drel::IdentityToken(a.get());
      tokens[1] = drel::IdentityToken(b.get());
      ASSERT_TRUE(a->sounds()->Insert(0, b.get()));
      a->Run(nullptr);  // b holds nothing: nothing starts
      EXPECT_FALSE(a->isPlaying());
      takeOff[k](a.get());
      ASSERT_TRUE(b->sounds()->Insert(0, a.get()));
      b->Run(nullptr);
      takeOff[k](b.get());
    }
    EXPECT_EQ(DrelIdentityFromToken(tokens[0]), nullptr);
    EXPECT_EQ(DrelIdentityFromToken(tokens[1]), nullptr);
  }
}

TEST_F(SoundTest, ManagerKeepsAndDropsRecords) {
  const std::string path = Write("a.wav", Wav(Ramp(10)));
  auto mgr = drel::CreateInstance<ISoundManager>("drelsound.SoundManager");
  ASSERT_TRUE(mgr);
  auto* impl = static_cast<CSoundManager*>(mgr.get());
  auto a = mgr->PlaySound(path.c_str(), false, 1);
  auto b = mgr->PlaySound(path.c_str(), false, 1);
  auto c = mgr->PlaySound(path.c_str(), false, 2);
  ASSERT_TRUE(a && b && c);
  EXPECT_NE(a->GetIdentity(), b->GetIdentity());
  EXPECT_FALSE(mgr->PlaySound((dir_ / "none.wav").string().c_str(), false, 1));
  EXPECT_EQ(impl->recordCount(), 3u);
  mgr->StopAllSounds(7);
  EXPECT_EQ(impl->recordCount(), 3u);
  mgr->StopAllSounds(1);
  EXPECT_EQ(impl->recordCount(), 1u);
  EXPECT_TRUE(a->isPlaying());  // the script's own reference keeps it
  Pull(20);
  mgr->Seek(0.1f);
  EXPECT_EQ(impl->recordCount(), 0u);
  mgr->StopAllSounds(-1);
}

// Hundreds of records, silent ones among them: one pass drops exactly the
// silent ones, and the rest keep their ids.
TEST_F(SoundTest, ManagerPassDropsTheSilentAmongManyRecords) {
  const std::string path = Write("long.wav", Wav(Ramp(20000)));
  auto mgr = drel::CreateInstance<ISoundManager>("drelsound.SoundManager");
  ASSERT_TRUE(mgr);
  auto* impl = static_cast<CSoundManager*>(mgr.get());
  std::vector<InterfacePtr<ISound>> sounds;
  for (int i = 0; i < 300; ++i) {
    sounds.push_back(mgr->PlaySound(path.c_str(), false, 1 + i % 2));
    ASSERT_TRUE(sounds.back());
  }
  for (size_t i = 0; i < sounds.size(); i += 3) sounds[i]->Stop(nullptr);
  mgr->Seek(0.1f);
  size_t playing[3] = {0, 0, 0};
  for (size_t i = 0; i < sounds.size(); ++i)
    if (sounds[i]->isPlaying()) ++playing[1 + i % 2];
  EXPECT_GT(playing[1] + playing[2], 0u);
  EXPECT_EQ(impl->recordCount(), playing[1] + playing[2]);
  mgr->StopAllSounds(2);
  EXPECT_EQ(impl->recordCount(), playing[1]);
  mgr->StopAllSounds(-1);
}

// A sink of an end the manager's walk hands over throws: the walk still
// drops every silent sound's record, and the throw comes out once it is done.
TEST_F(SoundTest, ManagerSeekDropsRecordsPastAThrowingEndSink) {
  const std::string path = Write("a.wav", Wav(Ramp(10)));
  auto mgr = drel::CreateInstance<ISoundManager>("drelsound.SoundManager");
  ASSERT_TRUE(mgr);
  auto a = mgr->PlaySound(path.c_str(), false, 1);
  auto b = mgr->PlaySound(path.c_str(), false, 1);
  ASSERT_TRUE(a && b);
  auto sink = drel::DrelObject<ThrowingSink>::Create();
  a->RegisterEventSink(sink.get());
  Pull(20);
  EXPECT_THROW(mgr->Seek(0.1f), std::runtime_error);
  EXPECT_EQ(sink->codes, std::vector<int32_t>{SCENE_STOP});
  EXPECT_EQ(static_cast<CSoundManager*>(mgr.get())->recordCount(), 0u);
  a->UnregisterEventSink(sink.get());
}

// A sound (from the handler of ".more" files) that has the manager play
// twenty more sounds whenever it is asked whether it plays.
class PlayingMore : public drelscene::CSceneElementImpl<ISound>, public drelres::IResource {
 public:
  using Interfaces = drel::Interfaces<ISound, drelscene::ISceneElement, drelres::IResource>;
  bool isPlaying() override {
    for (int i = 0; i < 20; ++i) manager->PlaySound(path.c_str(), false, 2);
    return false;
  }
  void volume(float) override {}
  float volume() override { return 0.0f; }
  int32_t curToken() override { return 0; }
  void position(const drelscene::Point*) override {}
  const drelscene::Point* position() override { return &at_; }
  const char* locator() override { return nullptr; }
  int32_t size() override { return 0; }
  void priority(drelres::ResourcePriority) override {}
  drelres::ResourcePriority priority() override { return drelres::PRIORITY_DEFAULT; }
  InterfacePtr<drelres::IResource> Clone(drelres::CloneType) override { return {}; }
  ISoundManager* manager = nullptr;
  std::string path;

 private:
  drelscene::Point at_{};
};

class MoreHandler : public drelres::IResourceFormatHandler {
 public:
  using Interfaces = drel::Interfaces<drelres::IResourceFormatHandler>;
  InterfacePtr<drelres::IResource> Load(const char*) override {
    auto s = drel::DrelObject<PlayingMore>::Create();
    s->manager = manager;
    s->path = path;
    return InterfacePtr<drelres::IResource>(static_cast<drelres::IResource*>(s.get()));
  }
  InterfacePtr<drelres::IResource> LoadStream(const char* l) override { return Load(l); }
  bool Save(drelres::IResource*, const char*) override { return false; }
  const char* format() override { return "more"; }
  ISoundManager* manager = nullptr;
  std::string path;
};

TEST_F(SoundTest, ManagerWalkOutlivesSoundsPlayedMeanwhile) {
  auto mgr = drel::CreateInstance<ISoundManager>("drelsound.SoundManager");
  auto handler = drel::DrelObject<MoreHandler>::Create();
  handler->manager = mgr.get();
  handler->path = Write("a.wav", Wav(Ramp(4000)));
  rm_->RegisterFormatHandler(handler.get());
  ASSERT_TRUE(mgr->PlaySound("x.more", false, 1));
  ASSERT_TRUE(mgr->PlaySound(handler->path.c_str(), false, 1));
  mgr->Seek(0.1f);  // the first record's sound asks for 20 more on the way
  EXPECT_EQ(static_cast<CSoundManager*>(mgr.get())->recordCount(), 21u);
  mgr->StopAllSounds(-1);
  rm_->UnregisterFormatHandler("more");
}

// A stream over another one that holds a sound while it lives.
class HoldingStream : public drelres::IStream {
 public:
  using Interfaces = drel::Interfaces<drelres::IStream>;
  bool Read(drel::IByteSeq* buf, uint32_t len) override { return inner->Read(buf, len); }
  bool ReadLine(drel::IByteSeq* buf) override { return inner->ReadLine(buf); }
  bool Write(drel::IByteSeq*) override { return false; }
  bool Seek(int64_t offset, drelres::SeekDir dir) override { return inner->Seek(offset, dir); }
  uint64_t size() override { return inner->size(); }
  void pos(uint64_t p) override { inner->pos(p); }
  uint64_t pos() override { return inner->pos(); }
  InterfacePtr<drelres::IStream> inner;
  InterfacePtr<ISound> held;
};

TEST_F(SoundTest, ShutdownClosesStreamsThatLetGoOfOthers) {
  // The first stream sound's stream holds the only reference to a second
  // one, opened after it: closing the first lets the second die while
  // the streams close.
  const std::string path = Write("s.wav", Wav(Ramp(4000)));
  auto sm = drel::CreateInstance<drelres::IStreamManager>("drelres.StreamManager");
  auto holding = drel::DrelObject<HoldingStream>::Create();
  holding->inner = sm->OpenStream(path.c_str(), drelres::OPEN_READ);
  sm->CacheStream(holding.get(), "holding.wav");
  auto first = Load("holding.wav", true);
  ASSERT_TRUE(first);
  holding->held = Load(path, true);
  ASSERT_TRUE(holding->held);
  sm->UncacheStream(holding.get());
  holding.reset();
  static_cast<CSoundSystem*>(system_.get())->Shutdown();
  EXPECT_FALSE(first->isPlaying());
}

TEST(SbngChunk, ChunkWalkNearTheLimits) {
  // Sizes near 2^32 and an odd last chunk end the walk inside the bytes.
  auto chunk = [](uint32_t size, const std::string& body) {
    std::string c = "junk";
    Put32(c, size);
    return c + body;
  };
  struct Case {
    const char* what;
    std::string extra;
    int64_t found;  // -1: none
  } cases[] = {
      {"size 2^32-1 before the chunk", chunk(0xffffffffu, "ab") + Sbng({{0, 1}}), -1},
      {"size 2^32-8 wraps to the chunk with 32 bits", chunk(0xfffffff8u, "") + Sbng({{0, 1}}), -1},
      {"odd last chunk", chunk(3, "abc"), -1},
      {"odd chunk, then the cue chunk", chunk(1, "a") + Sbng({{0, 1}}), 0},
  };
  for (const auto& c : cases) {
    const std::string f = Wav(Ramp(4), 22050, c.extra);
    const int64_t at = FindRiffChunk(reinterpret_cast<const uint8_t*>(f.data()), f.size());
    if (c.found < 0) {
      EXPECT_EQ(at, -1) << c.what;
    } else {
      ASSERT_GE(at, 0) << c.what;
      EXPECT_EQ(f.compare(static_cast<size_t>(at), 4, "SBNG"), 0) << c.what;
    }
  }
}

// A sound holds one sample at most, however often it pauses, seeks, stops,
// ends or fails to start and runs again: the other fifteen samples stay
// free for sounds of its priority, and a higher one steals the one it holds.
TEST_F(SoundTest, SoundRunAgainHoldsOneSample) {
  const std::string path = Write("a.wav", Wav(Ramp(4000)));
  const std::string shortPath = Write("short.wav", Wav(Ramp(50)));
  const std::string bad = Write("bad.wav", "RIFF\x10\0\0\0WAVEjunkjunkjunk");
  struct Case {
    const char* what;
    const std::string& file;
    std::function<void(ISound*)> between;  // after each Run
  } cases[] = {
      {"pause", path, [](ISound* p) { p->Pause(); }},
      {"pause and seek", path, [](ISound* p) { p->Pause(); p->Seek(0.05f); }},
      {"stop", path, [](ISound* p) { p->Stop(nullptr); }},
      {"end", shortPath, [this](ISound*) { Pull(100); }},
      {"failed start", bad, [](ISound*) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = Load(c.file);
    ASSERT_TRUE(p);
    for (int i = 0; i < 20; ++i) {
      p->Run(nullptr);
      c.between(p.get());
    }
    p->Run(nullptr);
    const bool plays = &c.file != &bad;
    EXPECT_EQ(p->isPlaying(), plays);
    EXPECT_EQ(std::count_if(ActivePool()->table().begin(), ActivePool()->table().end(),
                            [&](const SampleEntry& e) { return e.owner == static_cast<CSampleSound*>(p.get()); }),
              plays ? 1 : 0);
    std::vector<InterfacePtr<ISound>> others;
    for (int i = plays ? 1 : 0; i < 16; ++i) {
      others.push_back(Load(path));
      others.back()->Run(nullptr);
      EXPECT_TRUE(others.back()->isPlaying()) << i;
    }
    if (plays) {
      auto high = Load(path);
      drel::Query<drelres::IResource>(high)->priority(drelres::PRIORITY_HIGH);
      high->Run(nullptr);
      EXPECT_TRUE(high->isPlaying());  // at the first Run
      EXPECT_FALSE(p->isPlaying());
      for (auto& o : others) EXPECT_TRUE(o->isPlaying());
    }
  }
}

// Runs another sound at once and pauses it.
class RunAndPause : public drelscene::ISceneEventSink {
 public:
  using Interfaces = drel::Interfaces<drelscene::ISceneEventSink>;
  void Event(int32_t, drelscene::ISceneElement*) override {
    next->Run(nullptr);
    next->Pause();
  }
  ISound* next = nullptr;
};

TEST_F(SoundTest, SinkReusingTheEndedSampleKeepsIt) {
  // The sink of a's end runs a again, on the sample it just ended, and
  // pauses it: the sample was set up anew, so its entry stays a's.
  auto a = Load(Write("a.wav", Wav(Ramp(50))));
  auto sink = drel::DrelObject<RunAndPause>::Create();
  sink->next = a.get();
  a->RegisterEventSink(sink.get());
  a->Run(nullptr);
  const uint32_t sample = static_cast<CSampleSound*>(a.get())->sampleHandle();
  Pull(100);
  EXPECT_FALSE(a->isPlaying());  // the end is handed over here; a is paused
  a->UnregisterEventSink(sink.get());
  ASSERT_EQ(static_cast<CSampleSound*>(a.get())->sampleHandle(), sample);
  for (const SampleEntry& e : ActivePool()->table()) {
    if (e.sample == sample) {
      EXPECT_EQ(e.owner, static_cast<CSampleSound*>(a.get()));
    }
  }
}

TEST_F(SoundTest, CueTokenPositionInSixtyFourBits) {
  // 6 s; at 1 MHz, 5000 ms is frame 5,000,000,000, which 32 bits wrap to
  // 705,032,704 and then divide to frame 705,032, before the second token.
  auto s = Load(Write("a.wav", Wav(std::vector<int16_t>(132300, 1), 22050, Sbng({{0, 1}, {2000000, 2}}))));
  ASSERT_TRUE(s);
  s->Run(nullptr);
  s->Seek(5.0f);
  s->rate(1000000.0f);
  EXPECT_EQ(s->curToken(), 2);
}

// A stream over bytes that gives no reader of its own, as a script's; its
// reads deliver at most `piece` bytes, and report false when that is fewer
// than asked for.
class ShortReadStream : public drelres::IStream {
 public:
  using Interfaces = drel::Interfaces<drelres::IStream>;
  explicit ShortReadStream(std::string bytes, uint64_t piece = 100) : bytes_(std::move(bytes)), piece_(piece) {}
  bool Read(drel::IByteSeq* buf, uint32_t len) override {
    const uint64_t n = std::min<uint64_t>({len, piece_, bytes_.size() - pos_});
    buf->Resize(static_cast<uint32_t>(n));
    std::memcpy(buf->Lock(), bytes_.data() + pos_, n);
    buf->Unlock();
    pos_ += n;
    return n == len;
  }
  bool ReadLine(drel::IByteSeq*) override { return false; }
  bool Write(drel::IByteSeq*) override { return false; }
  bool Seek(int64_t off, drelres::SeekDir d) override {
    const int64_t base = d == drelres::FROM_CUR ? static_cast<int64_t>(pos_) : d == drelres::FROM_END ? static_cast<int64_t>(bytes_.size()) : 0;
    if (base + off < 0 || base + off > static_cast<int64_t>(bytes_.size())) return false;
    pos_ = static_cast<uint64_t>(base + off);
    return true;
  }
  uint64_t size() override { return bytes_.size(); }
  void pos(uint64_t p) override { pos_ = std::min<uint64_t>(p, bytes_.size()); }
  uint64_t pos() override { return pos_; }

 private:
  std::string bytes_;
  const uint64_t piece_;
  uint64_t pos_ = 0;
};

TEST_F(SoundTest, StreamTakesTheBytesOfShortReads) {
  const auto samples = Ramp(3000, -1000, 1);
  auto sm = drel::CreateInstance<drelres::IStreamManager>("drelres.StreamManager");
  auto stream = drel::DrelObject<ShortReadStream>::Create(Wav(samples));
  sm->CacheStream(stream.get(), "short.wav");
  auto s = Load("short.wav", true);
  sm->UncacheStream(stream.get());
  ASSERT_TRUE(s);
  s->Run(nullptr);
  const auto out = Pull(3000);
  for (size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(out[2 * i + 1], samples[i]) << i;
}

// Two and four stream sounds over one cached stream, while their readers
// decode on threads of their own: each plays what it would over a stream of
// its own (those panned left sum on the left, those panned right on the
// right, each started 1500 frames after the one before), and a Load of the
// same name on this thread meanwhile reads the file's bytes. The stream: a
// disk file, an entry of a ZIP archive (stored, deflated), a finished
// preload in memory, and one that gives no reader of its own (as a
// script's), which they share.
TEST_F(SoundTest, StreamSoundsOverOneCachedStreamEachPlayTheirOwn) {
  const auto samples = CountUp(2 * 22050);
  const std::string wav = Wav(samples);
  const std::string path = Write("theme.wav", wav);
  const std::string zip = "import sys, zipfile\n"
                          "for name, method in (('stored', zipfile.ZIP_STORED), ('deflated', zipfile.ZIP_DEFLATED)):\n"
                          "    with zipfile.ZipFile(sys.argv[1] + '/' + name + '.zip', 'w', method) as z:\n"
                          "        z.write(sys.argv[1] + '/theme.wav', 'theme.wav')\n";
  ASSERT_EQ(std::system(("/usr/bin/python3 -c \"" + zip + "\" '" + dir_.string() + "'").c_str()), 0);
  auto sm = drel::CreateInstance<drelres::IStreamManager>("drelres.StreamManager");
  auto preload = [&] {
    auto buffer = drel::DrelObject<drelres::CPreloadBuffer>::Create();
    auto memory = drel::DrelObject<drelres::CMemoryStream>::Create();
    EXPECT_TRUE(buffer->Allocate(static_cast<uint32_t>(wav.size())));
    buffer->Resize(static_cast<uint32_t>(wav.size()));
    std::memcpy(buffer->Lock(), wav.data(), wav.size());
    buffer->Unlock();
    EXPECT_EQ(buffer->CommittedSize(), wav.size());
    memory->Attach(buffer.get());
    return InterfacePtr<drelres::IStream>(memory);
  };
  struct Case {
    const char* what;
    std::function<InterfacePtr<drelres::IStream>()> open;
  } cases[] = {
      {"disk file", [&] { return sm->OpenStream(path.c_str(), drelres::OPEN_READ); }},
      {"stored entry", [&] { return sm->OpenStream((dir_ / "stored" / "theme.wav").c_str(), drelres::OPEN_READ); }},
      {"deflated entry", [&] { return sm->OpenStream((dir_ / "deflated" / "theme.wav").c_str(), drelres::OPEN_READ); }},
      {"preload in memory", preload},
      {"shared", [&] { return InterfacePtr<drelres::IStream>(drel::DrelObject<ShortReadStream>::Create(wav, UINT64_MAX)); }},
  };
  SetBackendFactory([] { return std::unique_ptr<drelaudio::Backend>(new PulledThreadedBackend); });
  system_->flags(system_->flags() ^ 1);  // a mixer whose streams have readers of their own
  ASSERT_TRUE(ActiveMixer());
  auto* device = static_cast<PulledThreadedBackend*>(ActiveMixer()->backend());
  constexpr size_t kApart = 1500;
  const drelscene::Point left{0.0f, 0, 0}, right{1.0f, 0, 0};
  for (const Case& c : cases) {
    for (size_t count : {2u, 4u}) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(count) + " sounds");
      auto stream = c.open();
      ASSERT_TRUE(stream);
      sm->CacheStream(stream.get(), "cached.wav");
      std::vector<InterfacePtr<ISound>> sounds;
      std::vector<int16_t> out;
      for (size_t k = 0; k < count; ++k) {
        sounds.push_back(Load("cached.wav", true));
        ASSERT_TRUE(sounds.back());
        sounds.back()->position(k % 2 ? &right : &left);
        sounds.back()->Run(nullptr);
        const auto part = device->Pull(kApart);
        out.insert(out.end(), part.begin(), part.end());
      }
      auto loaded = Load("cached.wav");
      EXPECT_TRUE(loaded);
      if (drel::IByteSeq* bytes = loaded ? static_cast<CSampleSound*>(loaded.get())->data() : nullptr) {
        EXPECT_TRUE(bytes->Size() == wav.size() && std::memcmp(bytes->Lock(), wav.data(), wav.size()) == 0);
        bytes->Unlock();
      }
      const auto rest = device->Pull(static_cast<uint32_t>(samples.size() + 500));
      out.insert(out.end(), rest.begin(), rest.end());
      for (auto& s : sounds) EXPECT_FALSE(s->isPlaying());
      size_t wrong = 0, first = 0;
      for (size_t i = 0; 2 * i < out.size(); ++i) {
        int32_t want[2] = {0, 0};
        for (size_t k = 0; k < count; ++k)
          if (i >= k * kApart && i - k * kApart < samples.size()) want[k % 2] += samples[i - k * kApart];
        for (int ch = 0; ch < 2; ++ch)
          if (out[2 * i + ch] != want[ch] && wrong++ == 0) first = i;
      }
      EXPECT_EQ(wrong, 0u) << "first at frame " << first;
      sounds.clear();
      sm->UncacheStream(stream.get());
    }
  }
  EXPECT_EQ(ActiveMixer()->Stats().underruns, 0u);
}

TEST(Mp3Decoder, SeeksStayInsideTheStream) {
  // Frames at 44.1 and 48 kHz in one stream.
  std::ifstream in(std::string(DREL_SOUND_DATA) + "/mixed_rates.mp3", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(bytes.empty());
  auto open = [&] {
    return drelaudio::OpenStreamDecoder(
        ".mp3", drelaudio::MemorySource(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  };
  auto fresh = open();
  ASSERT_TRUE(fresh);
  const uint64_t total = fresh->totalFrames();
  ASSERT_GT(total, 0u);
  std::vector<int16_t> first(2 * 64);
  ASSERT_EQ(fresh->ReadFrames(first.data(), 64), 64u);
  for (uint64_t f : {total + 1, uint64_t{4608}, uint64_t{8000}, total * 4}) {
    auto d = open();
    EXPECT_TRUE(d->SeekFrame(f)) << f;  // taken as the end
    std::vector<int16_t> buf(2 * 4096 + 16, 0x5555);
    EXPECT_EQ(d->ReadFrames(buf.data(), 4096), 0u) << f;
    for (size_t i = 2 * 4096; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0x5555) << f;
    ASSERT_TRUE(d->SeekFrame(0));
    std::vector<int16_t> again(2 * 64);
    ASSERT_EQ(d->ReadFrames(again.data(), 64), 64u);
    EXPECT_EQ(again, first) << f;
  }
}

std::string g_cdDir;

class CdTest : public SoundTest {
 protected:
  void SetUp() override {
    cd_ = fs::temp_directory_path() / ("drelsound_cd_" + std::to_string(::getpid()));
    fs::create_directories(cd_);
    auto w = [&](const char* n, const std::string& b) {
      std::ofstream(cd_ / n, std::ios::binary).write(b.data(), static_cast<std::streamsize>(b.size()));
    };
    w("01.wav", Wav(std::vector<int16_t>(2205, 5)));   // 100 ms
    w("02.wav", Wav(Ramp(4410)));                      // 200 ms
    w("03.wav", Wav(std::vector<int16_t>(2205, 9)));
    w("notes.txt", "not a track");
    g_cdDir = cd_.string();
    SetCdDriveFactory([](drelaudio::Mixer* m) { return drelaudio::CreateDirectoryCdDrive(m, g_cdDir); });
    SoundTest::SetUp();
  }
  void TearDown() override {
    SoundTest::TearDown();
    SetCdDriveFactory(nullptr);
    fs::remove_all(cd_);
  }
  fs::path cd_;
};

TEST_F(CdTest, TracksShareOneSound) {
  auto a = Load("1.cd");
  auto b = Load("2.cd");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->GetIdentity(), b->GetIdentity());
  EXPECT_FALSE(Load("3.cd"));
  EXPECT_FALSE(Load("x.cd") == nullptr);  // no digit: track 0
  b = Load("1.cd");
  EXPECT_FLOAT_EQ(a->time(), 0.0f);  // not playing: before the track, not wrapped
  EXPECT_FLOAT_EQ(a->duration(), 0.2f);
  EXPECT_EQ(drel::Query<drelres::IResource>(a)->locator(), nullptr);
  a->volume(0.5f);
  a->volume(1.5f);
  EXPECT_FLOAT_EQ(a->volume(), 63.0f / 127.0f);
  a->volume(1.0f);
  a->Run(nullptr);
  EXPECT_TRUE(a->isPlaying());
  const auto out = Pull(2205);
  const auto ramp = Ramp(4410);
  for (size_t i = 0; i < 2205; ++i) ASSERT_EQ(out[2 * i + 1], ramp[i]) << i;  // pan 64: right full
  EXPECT_FLOAT_EQ(a->time(), 0.1f);
  a->Stop(nullptr);
  EXPECT_FALSE(a->isPlaying());
}

TEST_F(CdTest, StopAllSoundsLeavesCdAudioPlaying) {
  auto mgr = drel::CreateInstance<ISoundManager>("drelsound.SoundManager");
  auto s = mgr->PlaySound("2.cd", false, 4);
  ASSERT_TRUE(s);
  s.reset();
  mgr->StopAllSounds(-1);
  EXPECT_TRUE(Load("2.cd")->isPlaying());
}

TEST_F(SoundTest, NoCdDriveNoCdFormat) { EXPECT_FALSE(Load("1.cd")); }

// Runs another sound.
class RunSound : public drelscene::ISceneEventSink {
 public:
  using Interfaces = drel::Interfaces<drelscene::ISceneEventSink>;
  void Event(int32_t, drelscene::ISceneElement*) override { next->Run(nullptr); }
  ISound* next = nullptr;
};

// What the output carries where a sound's start, its replay, a jump or its
// volume was mishandled: a volume or pan set at once after the start holds
// from the first frame (sample, stream, a video's push voice); a sound run
// again just after its end, before that end was handed over, keeps playing;
// a sound moved while it plays (a seek, a stream's time set, a stream run
// again) goes on at its new place in the next frame, decoded ahead as it
// was; a stream at a huge volume clips instead of wrapping.
TEST_F(SoundTest, OutputAfterStartReplayAndHugeVolume) {
  struct Outcome {
    std::vector<int16_t> got, want;
    bool playing = true;  // the sound still plays where the case looks
  };
  const std::vector<int16_t> level(400, 10000);
  const std::vector<int16_t> silence(2 * 300, 0);
  std::vector<int16_t> loud(2 * 300);
  for (size_t i = 0; i < 300; ++i) loud[2 * i] = 10000;
  std::vector<int16_t> tone(2000);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<int16_t>(std::lrint(8000 * std::sin(2 * M_PI * 440 * i / 22050.0)));
  auto clipped = [](const std::vector<int16_t>& mono) {
    std::vector<int16_t> out;
    for (int16_t v : mono)
      for (int c = 0; c < 2; ++c) out.push_back(v > 0 ? 32767 : v < 0 ? -32768 : 0);
    return out;
  };
  const drelscene::Point left{0.0f, 0, 0};
  // A ramp, each frame its own value, heard at a sound's pan (a sample's 63,
  // a stream's 64) from frame `from` on, for `frames` frames.
  const std::vector<int16_t> ramp = Ramp(12000, -6000, 1);
  auto rampFrom = [&](size_t from, size_t frames, bool stream) {
    std::vector<int16_t> out;
    for (size_t i = from; i < from + frames; ++i) {
      const int16_t v = ramp[i];
      const auto [l, r] = stream ? std::pair<int16_t, int16_t>(static_cast<int16_t>(v * 126 / 127), v) : Centre(v);
      out.push_back(l);
      out.push_back(r);
    }
    return out;
  };
  // Played 4000 frames (181 ms, in whole ms), then moved 100 ms on.
  const size_t landing = (4000 * 1000 / 22050 + 100) * 22050 / 1000;
  struct Case {
    const char* what;
    std::function<Outcome()> play;
  } cases[] = {
      {"sample, volume 0 right after the start",
       [&] {
         auto s = Load(Write("a.wav", Wav(level)));
         s->Run(nullptr);
         s->volume(0.0f);
         return Outcome{Pull(300), silence, s->isPlaying()};
       }},
      {"sample, panned left right after the start",
       [&] {
         auto s = Load(Write("a.wav", Wav(level)));
         s->Run(nullptr);
         s->position(&left);
         return Outcome{Pull(300), loud, s->isPlaying()};
       }},
      {"stream, volume 0 right after the start",
       [&] {
         auto s = Load(Write("s.wav", Wav(level)), true);
         s->Run(nullptr);
         s->volume(0.0f);
         return Outcome{Pull(300), silence, s->isPlaying()};
       }},
      {"push voice, volume 0 right after the start",
       [&] {
         InterfacePtr<IPushVoiceSource> source = drel::Query<IPushVoiceSource>(system_);
         const uint32_t v = source->AllocatePushVoice(22050);
         const std::vector<int16_t> frames(2 * 300, 10000);
         source->PushFrames(v, frames.data(), 300);
         source->Start(v);
         source->SetVolume(v, 0);
         Outcome o{Pull(300), silence, source->IsLive(v)};
         source->ReleaseVoice(v);
         return o;
       }},
      {"sample run again by another's end sink, just after its own end",
       [&] {
         auto w = Load(Write("w.wav", Wav(level)));
         auto x = Load(Write("x.wav", Wav(Ramp(50))));
         const auto samples = Ramp(50, -900, 3);
         auto s = Load(Write("s.wav", Wav(samples)));
         w->Run(nullptr);  // the first three samples
         x->Run(nullptr);
         s->Run(nullptr);
         w->Stop(nullptr);  // the first is free again
         auto sink = drel::DrelObject<RunSound>::Create();
         sink->next = s.get();
         x->RegisterEventSink(sink.get());
         Pull(100);  // x and s end in the same pull
         s->loopCount(3);
         (void)x->isPlaying();  // both ends handed over: x's sink runs s again first
         x->UnregisterEventSink(sink.get());
         Outcome o;
         o.playing = s->isPlaying();
         o.got = Pull(150);
         for (int pass = 0; pass < 3; ++pass)
           for (int16_t v : samples) {
             auto [l, r] = Centre(v);
             o.want.push_back(l);
             o.want.push_back(r);
           }
         return o;
       }},
      {"sample seeked while it plays",
       [&] {
         auto s = Load(Write("r.wav", Wav(ramp)));
         s->Run(nullptr);
         Pull(4000);
         s->Seek(0.1f);
         return Outcome{Pull(3000), rampFrom(landing, 3000, false), s->isPlaying()};
       }},
      {"stream seeked while it plays",
       [&] {
         auto s = Load(Write("r.wav", Wav(ramp)), true);
         s->Run(nullptr);
         Pull(4000);
         s->Seek(0.1f);
         return Outcome{Pull(3000), rampFrom(landing, 3000, true), s->isPlaying()};
       }},
      {"stream's time set while it plays",
       [&] {
         auto s = Load(Write("r.wav", Wav(ramp)), true);
         s->Run(nullptr);
         Pull(4000);
         s->time(0.3f);
         return Outcome{Pull(3000), rampFrom(300 * 22050 / 1000, 3000, true), s->isPlaying()};
       }},
      {"stream run again while it plays",
       [&] {
         auto s = Load(Write("r.wav", Wav(ramp)), true);
         s->Run(nullptr);
         Pull(4000);
         s->Run(nullptr);
         return Outcome{Pull(3000), rampFrom(0, 3000, true), s->isPlaying()};
       }},
      {"stream at volume 1e7 clips",
       [&] {
         auto s = Load(Write("t.wav", Wav(tone)), true);
         s->volume(1e7f);
         s->Run(nullptr);
         return Outcome{Pull(2000), clipped(tone), s->isPlaying()};
       }},
  };
  for (const Case& c : cases) {
    system_->flags(system_->flags() ^ 1);  // a fresh mixer and pool for each
    ASSERT_TRUE(ActiveMixer()) << c.what;
    const Outcome o = c.play();
    EXPECT_TRUE(o.playing) << c.what;
    ASSERT_EQ(o.got.size(), o.want.size()) << c.what;
    size_t wrong = 0, first = o.got.size();
    for (size_t i = 0; i < o.got.size(); ++i)
      if (o.got[i] != o.want[i] && wrong++ == 0) first = i;
    EXPECT_EQ(wrong, 0u) << c.what << ": first at sample " << first << " (" << (first < o.got.size() ? o.got[first] : 0)
                         << " for " << (first < o.want.size() ? o.want[first] : 0) << ")";
  }
}

}  // namespace
}  // namespace drelsound

namespace drelsound {
namespace {

// Push voices of the sound system (a video's sound): frames pushed through
// the native interface reach the output; a restart or a shutdown of the
// sound system kills every handle it gave, which every operation refuses.
TEST_F(SoundTest, PushVoicesDieWithTheirMixer) {
  InterfacePtr<IPushVoiceSource> source = drel::Query<IPushVoiceSource>(system_);
  ASSERT_TRUE(source);
  EXPECT_EQ(drel::IdentityOf(source.get()), drel::IdentityOf(system_.get()));
  EXPECT_EQ(source->AllocatePushVoice(0), 0u);
  const uint32_t v = source->AllocatePushVoice(22050);
  ASSERT_NE(v, 0u);
  EXPECT_TRUE(source->IsLive(v));
  const std::vector<int16_t> frames(2 * 100, 1000);
  EXPECT_EQ(source->PushFrames(v, frames.data(), 100), 100u);
  source->SetPan(v, 127);
  source->SetVolume(v, 200);  // taken as 127
  source->Start(v);
  auto out = Pull(100);
  EXPECT_EQ(out[2 * 50], 0);
  EXPECT_EQ(out[2 * 50 + 1], 1000);
  source->Stop(v);
  source->PushFrames(v, frames.data(), 100);
  EXPECT_EQ(Pull(10)[1], 0);
  source->Resume(v);
  EXPECT_EQ(Pull(10)[1], 1000);

  // A restart (a change of flags): the handle is dead, a new one plays.
  system_->flags(system_->flags() ^ 1);
  ASSERT_TRUE(ActiveMixer());
  EXPECT_FALSE(source->IsLive(v));
  EXPECT_EQ(source->PushFrames(v, frames.data(), 100), 0u);
  EXPECT_EQ(source->PushSpace(v), 0u);
  source->SetVolume(v, 0);
  source->Start(v);
  source->ReleaseVoice(v);
  // Sounds of the new mixer do not notice.
  auto s = Load(Write("a.wav", Wav(std::vector<int16_t>(100, 500))));
  ASSERT_TRUE(s);
  s->Run(nullptr);
  EXPECT_EQ(Pull(1)[0], 500);
  const uint32_t w = source->AllocatePushVoice(44100);
  ASSERT_NE(w, 0u);
  EXPECT_NE(w, v);
  EXPECT_TRUE(source->IsLive(w));
  EXPECT_GT(source->PushSpace(w), 0u);
  source->ReleaseVoice(w);
  EXPECT_FALSE(source->IsLive(w));

  // Shut down: nothing is given or taken.
  const uint32_t x = source->AllocatePushVoice(22050);
  static_cast<CSoundSystem*>(system_.get())->Shutdown();
  EXPECT_FALSE(source->IsLive(x));
  EXPECT_EQ(source->PushFrames(x, frames.data(), 100), 0u);
  EXPECT_EQ(source->AllocatePushVoice(22050), 0u);
  source->ReleaseVoice(x);
}

}  // namespace
}  // namespace drelsound
