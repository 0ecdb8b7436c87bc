// CD audio from a disc image made here (CUE/BIN: a data track, then three
// audio tracks of known tones): the track table, the samples read, and the
// CD sound playing them through the mixer over the manual back end.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "drel/module.h"
#include "drelaudio/cd.h"
#include "internal.h"
#include "stream_manager.h"
#include "cd_image.h"

namespace drelsound {
namespace {

namespace fs = std::filesystem;
using drel::InterfacePtr;
using drelsound_test::kSectors;
using drelsound_test::kSector;
using drelsound_test::MakeImage;
using drelsound_test::TrackFrames;

class TempDir {
 public:
  TempDir() : path_(fs::temp_directory_path() / ("drel_cd_disc_" + std::to_string(::getpid()))) {
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::vector<int16_t> ReadAll(drelaudio::StreamDecoder& d) {
  std::vector<int16_t> out;
  int16_t buf[2 * 1000];
  for (size_t n; (n = d.ReadFrames(buf, 1000)) > 0;) out.insert(out.end(), buf, buf + 2 * n);
  return out;
}

TEST(CdDisc, TableAndSamplesOfAnImage) {
  TempDir dir;
  std::string error;
  auto disc = drelaudio::OpenCdDisc(MakeImage(dir.path()), &error);
  ASSERT_TRUE(disc) << error;
  const auto& t = drelaudio::CdDiscTracks(*disc);
  ASSERT_EQ(t.size(), 4u);
  EXPECT_FALSE(t[0].audio);  // the data track keeps its number, without audio
  EXPECT_EQ(t[0].startMs, 0u);
  EXPECT_EQ(t[0].endMs, 0u);
  const uint32_t startMs[] = {0, 133, 333, 733}, endMs[] = {0, 333, 733, 1000};
  for (uint32_t i = 1; i < 4; ++i) {
    EXPECT_TRUE(t[i].audio) << i;
    EXPECT_EQ(t[i].sectors, kSectors[i]) << i;
    EXPECT_EQ(t[i].startMs, startMs[i]) << i;
    EXPECT_EQ(t[i].endMs, endMs[i]) << i;
  }
  EXPECT_FALSE(drelaudio::OpenCdTrackDecoder(disc, 0, 0, UINT64_MAX));  // data
  EXPECT_FALSE(drelaudio::OpenCdTrackDecoder(disc, 4, 0, UINT64_MAX));  // no such track

  // Whole tracks and ranges starting and ending inside sectors.
  struct Case {
    uint32_t track;
    uint64_t from, to;
  } cases[] = {
      {1, 0, UINT64_MAX}, {2, 0, UINT64_MAX}, {3, 0, UINT64_MAX},
      {2, 1000, 5000},    {2, 587, 600},      {3, 11000, UINT64_MAX},
  };
  for (const Case& c : cases) {
    auto d = drelaudio::OpenCdTrackDecoder(disc, c.track, c.from, c.to);
    ASSERT_TRUE(d) << c.track << " " << c.from;
    EXPECT_EQ(d->rate(), 44100u);
    const auto want = TrackFrames(c.track, c.from, c.to);
    EXPECT_EQ(d->totalFrames(), want.size() / 2);
    EXPECT_EQ(ReadAll(*d), want) << c.track << " " << c.from;
    // Back, and past the end (taken as the end).
    ASSERT_TRUE(d->SeekFrame(1));
    int16_t two[4];
    ASSERT_EQ(d->ReadFrames(two, 2), 2u);
    EXPECT_EQ(std::vector<int16_t>(two, two + 4), std::vector<int16_t>(want.begin() + 2, want.begin() + 6));
    ASSERT_TRUE(d->SeekFrame(want.size()));
    EXPECT_EQ(d->ReadFrames(two, 2), 0u);
  }
  EXPECT_FALSE(drelaudio::OpenCdTrackDecoder(disc, 1, 8820, UINT64_MAX));  // empty range

  // Big-endian samples, as a sheet's MOTOROLA file type says.
  // Named by its sheet or its BIN.
  MakeImage(dir.path(), "motorola", true);
  for (const char* source : {"motorola.cue", "motorola.bin"}) {
    auto be = drelaudio::OpenCdDisc((dir.path() / source).string(), &error);
    ASSERT_TRUE(be) << error;
    auto d = drelaudio::OpenCdTrackDecoder(be, 2, 0, UINT64_MAX);
    ASSERT_TRUE(d);
    EXPECT_EQ(ReadAll(*d), TrackFrames(2)) << source;
  }
}

// Missing and damaged images fail plainly; a BIN shorter than its sheet
// plays what is there.
TEST(CdDisc, MissingAndDamagedImages) {
  TempDir dir;
  const std::string cue = MakeImage(dir.path());
  auto write = [&](const char* name, const std::string& text) {
    std::ofstream(dir.path() / name, std::ios::binary) << text;
    return (dir.path() / name).string();
  };
  struct Case {
    const char* what;
    std::string source;
    bool fails;  // else libcdio makes something of it
  } cases[] = {
      {"no such file", (dir.path() / "none.cue").string(), true},
      {"a directory", dir.path().string(), true},
      {"an empty sheet", write("empty.cue", ""), true},
      {"no tracks", write("notracks.cue", "FILE \"disc.bin\" BINARY\n"), true},
      {"text, not a sheet", write("text.cue", "hello\n\x01\x02 FILE\n"), false},
      {"a sheet naming no file", write("nofile.cue", "FILE \"gone.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"), false},
      {"tracks out of order", write("order.cue", "FILE \"disc.bin\" BINARY\n  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n"
                                                 "  TRACK 01 AUDIO\n    INDEX 01 00:00:10\n"), false},
  };
  for (const Case& c : cases) {
    std::string error;
    auto disc = drelaudio::OpenCdDisc(c.source, &error);
    if (!disc) {
      EXPECT_FALSE(error.empty()) << c.what;
      continue;
    }
    EXPECT_FALSE(c.fails) << c.what;
    // Opened after all: whatever it holds reads without harm.
    for (uint32_t t = 0; t < drelaudio::CdDiscTracks(*disc).size(); ++t)
      if (auto d = drelaudio::OpenCdTrackDecoder(disc, t, 0, 44100)) ReadAll(*d);
  }

  // The last track cut short by the end of its BIN.
  fs::resize_file(dir.path() / "disc.bin", (kSectors[0] + kSectors[1] + kSectors[2] + 5) * kSector + 100);
  auto disc = drelaudio::OpenCdDisc(cue, nullptr);
  ASSERT_TRUE(disc);
  ASSERT_EQ(drelaudio::CdDiscTracks(*disc).size(), 4u);
  auto d = drelaudio::OpenCdTrackDecoder(disc, 3, 0, UINT64_MAX);
  ASSERT_TRUE(d);
  const auto got = ReadAll(*d);
  EXPECT_LE(got.size(), TrackFrames(3).size());
  EXPECT_EQ(got, TrackFrames(3, 0, got.size() / 2));
}

std::string g_cue;

// The sound system with its CD drive on the image.
class CdImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DrelRegisterModule("drelres", &drelres::CreateComponent, nullptr);
    DrelRegisterModule("drelsound", &drelsound::CreateComponent, nullptr);
    SetBackendFactory([] { return drelaudio::CreateBackend("manual"); });
    g_cue = MakeImage(dir_.path());
    SetCdDriveFactory([](drelaudio::Mixer* m) { return drelaudio::CreateDiscCdDrive(m, g_cue); });
    system_ = drel::CreateInstance<ISoundSystem>("drelsound.SoundSystem");
    ASSERT_TRUE(system_);
    rm_ = drel::CreateInstance<drelres::IResourceManager>("drelres.ResourceManager");
    ASSERT_TRUE(rm_);
  }
  void TearDown() override {
    rm_.reset();
    if (system_) static_cast<CSoundSystem*>(system_.get())->Shutdown();
    system_.reset();
    SetCdDriveFactory(nullptr);
    SetBackendFactory(nullptr);
  }
  InterfacePtr<ISound> Load(const char* locator) { return drel::Query<ISound>(rm_->Load(locator)); }
  std::vector<int16_t> Pull(uint32_t frames) {
    return static_cast<drelaudio::ManualBackend*>(ActiveMixer()->backend())->Pull(frames);
  }
  // What the mixer makes of a track's frames from `from` on, at `volume`:
  // the same frames pushed at 44.1 kHz on a mixer of its own.
  static std::vector<int16_t> Reference(uint32_t track, uint32_t frames, int32_t volume = 127, uint64_t from = 0) {
    drelaudio::Mixer mixer(drelaudio::CreateBackend("manual"));
    EXPECT_TRUE(mixer.Open());
    const uint32_t v = mixer.AllocatePushVoice(44100);
    const auto f = TrackFrames(track, from);
    EXPECT_EQ(mixer.PushFrames(v, f.data(), f.size() / 2), f.size() / 2);
    mixer.SetVolume(v, volume);
    mixer.Start(v);
    return static_cast<drelaudio::ManualBackend*>(mixer.backend())->Pull(frames);
  }

  TempDir dir_;
  InterfacePtr<ISoundSystem> system_;
  InterfacePtr<drelres::IResourceManager> rm_;
};

TEST_F(CdImageTest, TracksPlayTheImageSamples) {
  auto a = Load("3.cd");
  ASSERT_TRUE(a);
  EXPECT_FLOAT_EQ(a->duration(), 0.267f);
  EXPECT_FALSE(a->isPlaying());
  a->Run(nullptr);
  EXPECT_TRUE(a->isPlaying());
  // 20 sectors at 44.1 kHz make 5880 frames out; the reference, never
  // ending, holds back its resampler's last ones.
  EXPECT_EQ(Pull(4500), Reference(3, 4500));
  // The drive's position stands where the mixer has read the track to.
  EXPECT_GE(a->time(), 4500 / 22050.0 - 0.001);
  EXPECT_LE(a->time(), a->duration());

  // The same sound, now track 1, switched while playing.
  auto b = Load("1.cd");
  ASSERT_TRUE(b);
  EXPECT_EQ(a->GetIdentity(), b->GetIdentity());
  EXPECT_FLOAT_EQ(a->duration(), 0.2f);
  a->Run(nullptr);
  const auto out = Pull(3800);
  const auto ref = Reference(1, 3800);
  // A restart may ramp in over a few milliseconds; past that, track 1.
  EXPECT_EQ(std::vector<int16_t>(out.begin() + 512, out.end()), std::vector<int16_t>(ref.begin() + 512, ref.end()));
  EXPECT_GE(a->time(), 3800 / 22050.0 - 0.001);
  EXPECT_LE(a->time(), a->duration());
  // To its end, then silence; the sound has stopped by itself.
  Pull(1000);
  EXPECT_EQ(Pull(500), std::vector<int16_t>(1000, 0));
  EXPECT_FALSE(a->isPlaying());
  EXPECT_NEAR(a->time(), 0.2, 0.001);
}

TEST_F(CdImageTest, VolumeAndStop) {
  auto s = Load("2.cd");
  ASSERT_TRUE(s);
  s->volume(0.5f);  // 63 of 127
  s->volume(1.5f);  // ignored
  EXPECT_FLOAT_EQ(s->volume(), 63.0f / 127.0f);
  s->Run(nullptr);
  EXPECT_EQ(Pull(3000), Reference(2, 3000, 63));
  s->Stop(nullptr);
  EXPECT_FALSE(s->isPlaying());
  EXPECT_EQ(Pull(300), std::vector<int16_t>(600, 0));
  // Played again: from the start, at the volume set.
  s->Run(nullptr);
  EXPECT_EQ(Pull(3000), Reference(2, 3000, 63));
}

TEST_F(CdImageTest, DataTracksAndTrackNumbers) {
  auto data = Load("0.cd");  // the data track: a sound that plays nothing
  ASSERT_TRUE(data);
  EXPECT_FLOAT_EQ(data->duration(), 0.0f);
  data->Run(nullptr);
  EXPECT_FALSE(data->isPlaying());
  EXPECT_EQ(Pull(500), std::vector<int16_t>(1000, 0));
  EXPECT_TRUE(Load("x.cd"));    // no digit: track 0
  EXPECT_FALSE(Load("4.cd"));   // four tracks: 0 to 3
  EXPECT_FALSE(Load("99.cd"));
}

// A named image that does not open leaves the sound system working
// without "cd".
TEST(CdImageMissing, SoundSystemStartsWithoutCd) {
  DrelRegisterModule("drelres", &drelres::CreateComponent, nullptr);
  DrelRegisterModule("drelsound", &drelsound::CreateComponent, nullptr);
  SetBackendFactory([] { return drelaudio::CreateBackend("manual"); });
  SetCdDriveFactory([](drelaudio::Mixer* m) { return drelaudio::CreateDiscCdDrive(m, "/nonexistent/disc.cue"); });
  auto system = drel::CreateInstance<ISoundSystem>("drelsound.SoundSystem");
  ASSERT_TRUE(system);
  auto rm = drel::CreateInstance<drelres::IResourceManager>("drelres.ResourceManager");
  ASSERT_TRUE(rm);
  EXPECT_FALSE(rm->Load("1.cd"));
  rm.reset();
  static_cast<CSoundSystem*>(system.get())->Shutdown();
  SetCdDriveFactory(nullptr);
  SetBackendFactory(nullptr);
}

}  // namespace
}  // namespace drelsound
