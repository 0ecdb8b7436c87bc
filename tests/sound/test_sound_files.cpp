// Sound files as audio tools write them, played as a sample, as a stream and
// as a track of a CD folder, over the manual back end: floating-point WAVs,
// 24-bit WAVs at rates far above the output's, MP3s whose format changes
// part-way, upper-case extensions, files streamed from ZIP archives. What is
// heard is checked against ffmpeg's decode of the same file (samples, or the
// sounded length), against the tone the file holds (pitch, gaps, length) or
// against the same file played from disk.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "drelaudio/cd.h"
#include "sound_system.h"
#include "wav.h"

namespace drelsound {
namespace {

namespace fs = std::filesystem;
using drel::InterfacePtr;
using drelsound_test::Put16;
using drelsound_test::Put32;

constexpr uint32_t kOut = drelaudio::kOutputRate;

// A WAV file of interleaved samples in full-scale units (1.0 is full
// scale): 32- or 64-bit floating point as they are, or 24-bit PCM.
std::string WavFile(const std::vector<double>& samples, uint16_t channels, uint32_t rate, uint16_t bits, bool real) {
  const uint16_t bytes = bits / 8;
  std::string data;
  for (double x : samples) {
    if (real && bits == 32) {
      const float f = static_cast<float>(x);
      uint32_t u;
      std::memcpy(&u, &f, 4);
      Put32(data, u);
    } else if (real) {
      uint64_t u;
      std::memcpy(&u, &x, 8);
      Put32(data, static_cast<uint32_t>(u));
      Put32(data, static_cast<uint32_t>(u >> 32));
    } else {
      const int32_t v = static_cast<int32_t>(std::lround(std::clamp(x, -1.0, 1.0) * 8388607.0));
      for (int i = 0; i < 3; ++i) data.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    }
  }
  std::string body = "WAVEfmt ";
  Put32(body, 16);
  Put16(body, real ? 3 : 1);
  Put16(body, channels);
  Put32(body, rate);
  Put32(body, rate * channels * bytes);
  Put16(body, static_cast<uint16_t>(channels * bytes));
  Put16(body, bits);
  body += "data";
  Put32(body, static_cast<uint32_t>(data.size()));
  body += data;
  std::string out = "RIFF";
  Put32(out, static_cast<uint32_t>(body.size()));
  return out + body;
}

// Half a second of a quiet ramp and a louder sine, every value well inside
// full scale, then values at and past it (clipped), mono at the output's
// rate: every sample is heard as it is decoded.
std::vector<double> FloatSamples() {
  std::vector<double> v;
  for (int i = 0; i < 5512; ++i) v.push_back((i - 2756) / 3000000.0);  // within +-0.001
  for (int i = 0; i < 5513; ++i) v.push_back(0.7 * std::sin(2 * M_PI * 441.0 * i / kOut) + 1e-5 * (i % 7));
  for (double x : {1.0, -1.0, 0.99999, -0.99999, 1.5, -2.0, 0.5 / 32768, 1.5 / 32768, -0.5 / 32768})
    for (int k = 0; k < 4; ++k) v.push_back(x);
  return v;
}

// Two seconds of a 440 Hz sine at half scale.
std::vector<double> Sine(uint32_t rate, double seconds = 2.0) {
  std::vector<double> v(static_cast<size_t>(rate * seconds));
  for (size_t i = 0; i < v.size(); ++i) v[i] = 0.5 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / rate);
  return v;
}

void WriteFile(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// What a command writes on its standard output.
std::string Output(const std::string& command) {
  std::string out;
  if (FILE* f = ::popen(command.c_str(), "r")) {
    char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

// ffmpeg's decode of a file to 16-bit samples (`channels` interleaved).
std::vector<int16_t> FfmpegDecode(const fs::path& file, int channels) {
  const std::string bytes =
      Output("ffmpeg -v error -nostdin -i '" + file.string() + "' -f s16le -ac " + std::to_string(channels) + " - 2>/dev/null");
  std::vector<int16_t> v(bytes.size() / 2);
  std::memcpy(v.data(), bytes.data(), v.size() * 2);
  return v;
}

bool Ffmpeg(const std::string& args) { return std::system(("ffmpeg -v error -nostdin -y " + args).c_str()) == 0; }

// An MP3 of a 440 Hz sine, `seconds` long.
bool Mp3(const fs::path& file, uint32_t rate, int channels, double seconds, int kbits = 128) {
  return Ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(rate) +
                ":duration=" + std::to_string(seconds) + " -ac " + std::to_string(channels) + " -b:a " +
                std::to_string(kbits) + "k '" + file.string() + "'");
}

// One channel of what was heard: where the sound starts and ends, the
// longest silence between, and its pitch from the zero crossings of the
// part between.
struct Heard {
  size_t first = 0, end = 0;  // first and one past the last sample not near 0
  size_t longestGap = 0;      // samples near 0 in a row inside
  double hz = 0;
};
Heard Listen(const std::vector<int16_t>& out, int channel) {
  Heard h;
  std::vector<int16_t> s;
  for (size_t i = static_cast<size_t>(channel); i < out.size(); i += 2) s.push_back(out[i]);
  auto loud = [](int16_t v) { return std::abs(v) > 2; };
  const auto a = std::find_if(s.begin(), s.end(), loud);
  if (a == s.end()) return h;
  h.first = static_cast<size_t>(a - s.begin());
  h.end = s.size() - static_cast<size_t>(std::find_if(s.rbegin(), s.rend(), loud) - s.rbegin());
  size_t run = 0;
  for (size_t i = h.first; i < h.end; ++i) {
    run = loud(s[i]) ? 0 : run + 1;
    h.longestGap = std::max(h.longestGap, run);
  }
  // The middle half: clear of the edges.
  const size_t from = h.first + (h.end - h.first) / 4, to = h.end - (h.end - h.first) / 4;
  size_t crossings = 0;
  for (size_t i = from + 1; i < to; ++i) crossings += (s[i - 1] < 0) != (s[i] < 0);
  h.hz = crossings / 2.0 / (static_cast<double>(to - from) / kOut);
  return h;
}

enum class Path { kSample, kStream, kFolder };
const char* Name(Path p) { return p == Path::kSample ? "sample" : p == Path::kStream ? "stream" : "CD folder track"; }

// The files, each under a lower-case name (for samples and streams: the
// resource manager finds handlers by exact extension) and in the CD folder
// under the name that gives its track number, the last ones in other cases.
struct File {
  const char* name;    // as a sample or stream
  const char* track;   // in the CD folder
};
constexpr File k176{"r176400.wav", "00.wav"}, k192{"r192000.wav", "01.wav"}, k352{"r352800.wav", "02.wav"},
    kFloat64{"float64.wav", "03.wav"}, kLong{"long.mp3", "04.mp3"}, kFloat32{"float32.wav", "05.WAV"},
    kChannels{"channels.mp3", "06.Mp3"}, kRates{"rates.mp3", "07.MP3"};
constexpr File kFiles[] = {k176, k192, k352, kFloat64, kLong, kFloat32, kChannels, kRates};

fs::path g_folder;

class SoundFilesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / ("drel_sound_files_" + std::to_string(::getpid())));
    fs::create_directories(*dir_ / "cd");
    const fs::path& d = *dir_;
    WriteFile(d / kFloat32.name, WavFile(FloatSamples(), 1, kOut, 32, true));
    WriteFile(d / kFloat64.name, WavFile(FloatSamples(), 1, kOut, 64, true));
    for (const File& f : {k176, k192, k352}) {
      const uint32_t rate = static_cast<uint32_t>(std::atoi(f.name + 1));
      WriteFile(d / f.name, WavFile(Sine(rate), 1, rate, 24, false));
    }
    // Concatenated MP3s: one second mono, then stereo; one second at
    // 44.1 kHz, then at 48 kHz.
    ok_ = Mp3(d / "mono.mp3", 44100, 1, 1) && Mp3(d / "stereo.mp3", 44100, 2, 1) && Mp3(d / "a44.mp3", 44100, 2, 1) &&
          Mp3(d / "a48.mp3", 48000, 2, 1) && Mp3(d / kLong.name, 44100, 2, 120, 256);
    auto cat = [&](const char* a, const char* b, const char* to) {
      std::ifstream x(d / a, std::ios::binary), y(d / b, std::ios::binary);
      std::ofstream(d / to, std::ios::binary) << x.rdbuf() << y.rdbuf();
    };
    cat("mono.mp3", "stereo.mp3", kChannels.name);
    cat("a44.mp3", "a48.mp3", kRates.name);
    for (const File& f : kFiles) fs::copy_file(d / f.name, d / "cd" / f.track);
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }
  void SetUp() override {
    ASSERT_TRUE(ok_) << "ffmpeg made no MP3";
    g_folder = *dir_ / "cd";
    sound_.Start([](drelaudio::Mixer* m) { return drelaudio::CreateDirectoryCdDrive(m, g_folder.string()); });
    ASSERT_TRUE(sound_.rm);
  }
  void TearDown() override { sound_.Stop(); }
  InterfacePtr<ISound> Load(const File& f, Path p) {
    const std::string locator = p == Path::kFolder ? std::to_string(std::atoi(f.track)) + ".cd" : (*dir_ / f.name).string();
    auto r = p == Path::kStream ? sound_.rm->LoadStream(locator.c_str()) : sound_.rm->Load(locator.c_str());
    return drel::Query<ISound>(r);
  }
  // Plays the file from its start, pulling the output `step` frames at a
  // time (a device takes 1024) until the sound ends (at most `seconds`),
  // then a little more: what was heard, how long it sounded (to within a
  // step), its duration once started, and the blocks not decoded in time.
  struct Played {
    std::vector<int16_t> out;
    double sounded = 0;
    float duration = 0;
    uint64_t underruns = 0;
  };
  Played Play(const File& f, Path p, double seconds, uint32_t step) {
    Played r;
    auto s = Load(f, p);
    EXPECT_TRUE(s) << f.name;
    if (!s) return r;
    drelaudio::Mixer* m = ActiveMixer();
    auto* device = static_cast<drelaudio::ManualBackend*>(m->backend());
    const uint64_t before = m->Stats().underruns;
    s->Run(nullptr);
    r.duration = s->duration();
    uint32_t frames = 0;
    for (; s->isPlaying() && frames < seconds * kOut; frames += step) {
      const auto part = device->Pull(step);
      r.out.insert(r.out.end(), part.begin(), part.end());
    }
    r.sounded = static_cast<double>(frames) / kOut;
    r.underruns = m->Stats().underruns - before;
    const auto after = device->Pull(256);
    r.out.insert(r.out.end(), after.begin(), after.end());
    s->Stop(nullptr);
    return r;
  }
  // The channel at full gain: a sample's pan is 63, left full; a stream's
  // and a CD track's 64, right full.
  static int Full(Path p) { return p == Path::kSample ? 0 : 1; }

  static fs::path* dir_;
  static bool ok_;
  drelsound_test::RunningSoundSystem sound_;
};
fs::path* SoundFilesTest::dir_ = nullptr;
bool SoundFilesTest::ok_ = false;

constexpr Path kPaths[] = {Path::kSample, Path::kStream, Path::kFolder};

// Floating-point WAVs (32 and 64 bits) play as ffmpeg decodes them: scaled
// by 32768 to the nearest value and clipped at full scale, sample for
// sample, on every path; nothing of them plays as silence.
TEST_F(SoundFilesTest, FloatingPointWavsPlayTheirSamples) {
  for (const File& f : {kFloat32, kFloat64}) {
    const std::vector<int16_t> want = FfmpegDecode(*dir_ / f.name, 1);
    ASSERT_EQ(want.size(), FloatSamples().size()) << f.name;
    for (Path p : kPaths) {
      SCOPED_TRACE(std::string(f.name) + " as a " + Name(p));
      const Played r = Play(f, p, 1.0, 64);
      const double length = static_cast<double>(want.size()) / kOut;
      if (p != Path::kStream) {  // a stream's duration is 0
        EXPECT_NEAR(r.duration, length, 0.001);
      }
      EXPECT_NEAR(r.sounded, length, 64.0 / kOut);
      if (r.out.size() < 2 * want.size()) {
        ADD_FAILURE() << "played " << r.out.size() / 2 << " frames";
        continue;
      }
      std::vector<int16_t> heard;
      for (size_t i = 0; i < want.size(); ++i) heard.push_back(r.out[2 * i + static_cast<size_t>(Full(p))]);
      EXPECT_EQ(heard, want);
      EXPECT_EQ(std::count(r.out.begin() + static_cast<ptrdiff_t>(2 * want.size()), r.out.end(), 0),
                static_cast<ptrdiff_t>(r.out.size() - 2 * want.size()));
    }
  }
}

// A cdrdao TOC image may name floating-point WAVs (stereo at 44.1 kHz):
// their tracks hold the samples ffmpeg decodes, padded to whole sectors.
TEST_F(SoundFilesTest, FloatingPointWavsOfATocImage) {
  const fs::path d = *dir_ / "toc";
  fs::create_directories(d);
  std::vector<double> stereo;
  for (double x : FloatSamples()) {
    stereo.push_back(x);
    stereo.push_back(-x / 3);
  }
  WriteFile(d / "f32.wav", WavFile(stereo, 2, 44100, 32, true));
  WriteFile(d / "f64.WAV", WavFile(stereo, 2, 44100, 64, true));
  WriteFile(d / "disc.toc", "CD_DA\nTRACK AUDIO\nFILE \"f32.wav\" 0\nTRACK AUDIO\nFILE \"f64.WAV\" 0\n");
  std::string error;
  auto disc = drelaudio::OpenCdDisc((d / "disc.toc").string(), &error);
  ASSERT_TRUE(disc) << error;
  ASSERT_EQ(drelaudio::CdDiscTracks(*disc).size(), 2u);
  for (uint32_t t = 0; t < 2; ++t) {
    std::vector<int16_t> want = FfmpegDecode(d / (t ? "f64.WAV" : "f32.wav"), 2);
    ASSERT_EQ(want.size(), stereo.size()) << t;
    want.resize((want.size() / 2 + 587) / 588 * 588 * 2, 0);
    auto dec = drelaudio::OpenCdTrackDecoder(disc, t, 0, UINT64_MAX);
    ASSERT_TRUE(dec) << t;
    std::vector<int16_t> got(want.size() + 2);
    size_t at = 0;
    for (size_t n; (n = dec->ReadFrames(got.data() + at, (got.size() - at) / 2)) > 0;) at += 2 * n;
    got.resize(at);
    EXPECT_EQ(got, want) << t;
  }
}

// 24-bit WAVs at 176.4, 192 and 352.8 kHz play whole, without gaps, at
// their pitch and for their length, on every path, taken by a device 1024
// frames at a time.
TEST_F(SoundFilesTest, HighRateWavsPlayWholeAndAtPitch) {
  for (const File& f : {k176, k192, k352}) {
    for (Path p : kPaths) {
      SCOPED_TRACE(std::string(f.name) + " as a " + Name(p));
      const Played r = Play(f, p, 3.0, 1024);
      EXPECT_EQ(r.underruns, 0u);
      if (p != Path::kStream) {
        EXPECT_NEAR(r.duration, 2.0, 0.001);
      }
      const Heard h = Listen(r.out, Full(p));
      EXPECT_LT(h.first, 20u);
      EXPECT_NEAR(static_cast<double>(h.end - h.first) / kOut, 2.0, 0.005);
      EXPECT_LT(h.longestGap, 3u);
      EXPECT_NEAR(h.hz, 440.0, 1.0);
    }
  }
}

// An MP3 that changes from mono to stereo plays through the change; one
// that changes its rate ends there. Either way its duration is what it
// plays, the same as a sample, a stream and a CD folder track, and about
// what ffmpeg decodes (of the part before a change of rate; ffmpeg and
// libmpg123 differ by a few milliseconds where two files were joined).
TEST_F(SoundFilesTest, Mp3sChangingFormatLastAsLongAsTheyPlay) {
  struct Case {
    File file;
    fs::path reference;  // what ffmpeg decodes of it
  } cases[] = {{kChannels, kChannels.name}, {kRates, "a44.mp3"}};
  for (const Case& c : cases) {
    const double want = static_cast<double>(FfmpegDecode(*dir_ / c.reference, 2).size() / 2) / 44100;
    ASSERT_GT(want, 0.9) << c.reference;
    std::vector<int16_t> sample;  // its channel at full gain
    for (Path p : kPaths) {
      SCOPED_TRACE(std::string(c.file.name) + " as a " + Name(p));
      const Played r = Play(c.file, p, want + 1.0, 64);
      EXPECT_EQ(r.underruns, 0u);
      EXPECT_NEAR(r.sounded, want, 0.01);
      if (p != Path::kStream) {
        EXPECT_NEAR(r.duration, r.sounded, 0.004);
      }
      std::vector<int16_t> full;
      for (size_t i = static_cast<size_t>(Full(p)); i < r.out.size(); i += 2) full.push_back(r.out[i]);
      if (p == Path::kSample) sample = full;
      EXPECT_EQ(full, sample);
    }
  }
}

// Bytes this process has read from files so far.
uint64_t BytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

// Starting an MP3 folder track, at its start or inside it, reads about
// what opening the file takes: the walk over its frames that gave the
// table its length is not done again, and its seek points are kept, while
// the file is the one walked. A file replaced since (another inode), or
// written to (a later modification time), is walked again, even at the
// same size.
TEST_F(SoundFilesTest, StartingAnMp3TrackDoesNotWalkItsFileAgain) {
  const uint64_t size = fs::file_size(*dir_ / kLong.name);
  auto s = Load(kLong, Path::kFolder);
  ASSERT_TRUE(s);
  EXPECT_NEAR(s->duration(), 120.0, 0.002);
  drelaudio::Mixer* m = ActiveMixer();
  uint64_t before = BytesRead();
  s->Run(nullptr);
  Heard h = Listen(static_cast<drelaudio::ManualBackend*>(m->backend())->Pull(8192), 1);
  EXPECT_LT(BytesRead() - before, size / 8);
  EXPECT_NEAR(h.hz, 440.0, 5.0);

  const fs::path folder = *dir_ / "walked";
  const fs::path track = folder / "01.mp3";
  fs::create_directories(folder);
  fs::copy_file(*dir_ / kLong.name, track, fs::copy_options::overwrite_existing);
  const struct Case {
    const char* change;
    void (*apply)(const fs::path&);
    bool walked;
  } cases[] = {
      {"none", [](const fs::path&) {}, false},
      {"replaced by a copy of the same size and time",
       [](const fs::path& f) {
         const fs::path copy = f.string() + ".new";
         fs::copy_file(f, copy, fs::copy_options::overwrite_existing);
         fs::last_write_time(copy, fs::last_write_time(f));
         fs::rename(copy, f);
       },
       true},
      {"written over with the same bytes",
       [](const fs::path& f) {
         std::ifstream in(f, std::ios::binary);
         const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
         in.close();
         const auto time = fs::last_write_time(f);
         std::ofstream(f, std::ios::binary | std::ios::in).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
         fs::last_write_time(f, time + std::chrono::seconds(2));
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    drelaudio::Mixer mixer(drelaudio::CreateBackend("manual"));
    ASSERT_TRUE(mixer.Open());
    auto drive = drelaudio::CreateDirectoryCdDrive(&mixer, folder.string());
    ASSERT_TRUE(drive->Open());
    c.apply(track);
    uint32_t start = 0, end = 0;
    drive->TrackInfo(0, &start, &end);
    before = BytesRead();
    drive->Play(start + (end - start) * 2 / 3, end);
    h = Listen(static_cast<drelaudio::ManualBackend*>(mixer.backend())->Pull(8192), 1);
    if (c.walked) {
      EXPECT_GT(BytesRead() - before, size / 2);
    } else {
      EXPECT_LT(BytesRead() - before, size / 8);
    }
    EXPECT_NEAR(h.hz, 440.0, 5.0);
    EXPECT_NEAR(drive->Position(), start + (end - start) * 2 / 3 + 8192 * 1000 / kOut, 2);
  }
}

// Extensions in any case are tracks: every file of the folder keeps the
// number its name gives it.
TEST_F(SoundFilesTest, FolderTracksInAnyCase) {
  const float durations[] = {2.0f, 2.0f, 2.0f, 0.5f, 120.0f, 0.5f, 0.0f, 0.0f};
  for (size_t t = 0; t < std::size(kFiles); ++t) {
    auto s = Load(kFiles[t], Path::kFolder);
    ASSERT_TRUE(s) << kFiles[t].track;
    if (durations[t] > 0) {
      EXPECT_NEAR(s->duration(), durations[t], 0.002) << kFiles[t].track;
    }
  }
  EXPECT_FALSE(sound_.rm->Load((std::to_string(std::size(kFiles)) + ".cd").c_str()));
}

// A session with a streamed sound: it plays half a second, jumps forward
// to 1.5 s, back by 1.2 s, pauses and runs on, and plays its two passes
// (loop count 2) to the end. What was heard, and how long it sounded.
struct Session {
  std::vector<int16_t> out;
  double sounded = 0;
};
Session StreamSession(drelres::IResourceManager* rm, const std::string& locator) {
  Session r;
  auto s = drel::Query<ISound>(rm->LoadStream(locator.c_str()));
  EXPECT_TRUE(s) << locator;
  if (!s) return r;
  auto* device = static_cast<drelaudio::ManualBackend*>(ActiveMixer()->backend());
  auto pull = [&](uint32_t frames) {
    const auto part = device->Pull(frames);
    r.out.insert(r.out.end(), part.begin(), part.end());
    r.sounded += static_cast<double>(frames) / kOut;
  };
  s->loopCount(2);
  s->Run(nullptr);
  pull(kOut / 2);
  s->time(1.5f);
  pull(kOut / 4);
  s->Seek(-1.2f);
  s->Pause();
  pull(64);
  s->Run(nullptr);
  pull(kOut / 4);
  for (uint32_t i = 0; s->isPlaying() && i < 6 * kOut / 64; ++i) pull(64);
  return r;
}

// An MP3 or a WAV in a ZIP archive standing in for its folder, stored or
// deflated, streams as the same file on disk does, sample for sample: its
// start, its jumps back and forward, a pause, its second pass. Played
// through, it sounds at its pitch for as long as ffmpeg decodes. The
// archive's file is read a few times over for all that (a jump back starts
// a deflated entry again), never once per frame. A stream that cannot open
// says why on stderr, naming its locator.
TEST_F(SoundFilesTest, StreamsFromArchivesAsFromDisk) {
  const fs::path d = *dir_ / "zipped";
  fs::create_directories(d);
  ASSERT_TRUE(Mp3(d / "tone.mp3", 44100, 2, 2.0));
  WriteFile(d / "tone.wav", WavFile(Sine(kOut), 1, kOut, 24, false));
  WriteFile(d / "bad.mp3", std::string(4096, 'x'));
  // An archive for each file and method: stored.mp3/tone.mp3 is read from
  // stored.mp3.zip.
  const std::string zip = "import sys, zipfile\n"
                          "for name, method in (('stored', zipfile.ZIP_STORED), ('deflated', zipfile.ZIP_DEFLATED)):\n"
                          "    for f in ('tone.mp3', 'tone.wav'):\n"
                          "        with zipfile.ZipFile(sys.argv[1] + '/' + name + f[4:] + '.zip', 'w', method) as z:\n"
                          "            z.write(sys.argv[1] + '/' + f, f)\n"
                          "            z.write(sys.argv[1] + '/bad.mp3', 'bad.mp3')\n";
  ASSERT_EQ(std::system(("/usr/bin/python3 -c \"" + zip + "\" '" + d.string() + "'").c_str()), 0);
  for (const char* file : {"tone.mp3", "tone.wav"}) {
    const double length = static_cast<double>(FfmpegDecode(d / file, 1).size()) / (file[5] == 'm' ? 44100 : kOut);
    ASSERT_GT(length, 1.9) << file;
    const Session disk = StreamSession(sound_.rm.get(), (d / file).string());
    // Positions are reported a few ms behind what was heard, so the jump
    // back lands a little early.
    EXPECT_NEAR(disk.sounded, 0.5 + 0.25 + 64.0 / kOut + (length - 0.55) + length, 0.1) << file;
    const std::string fromDisk = (d / file).string();
    const File played[] = {{fromDisk.c_str(), ""}};
    const Heard h = Listen(Play(played[0], Path::kStream, 3.0, 64).out, 1);
    EXPECT_NEAR(static_cast<double>(h.end - h.first) / kOut, length, 0.01) << file;
    EXPECT_NEAR(h.hz, 440.0, 1.0) << file;
    for (const std::string folder : {"stored", "deflated"}) {
      const std::string locator = (d / (folder + (file + 4)) / file).string();
      const uint64_t size = fs::file_size(d / (folder + (file + 4) + ".zip"));
      SCOPED_TRACE(locator);
      const uint64_t before = BytesRead();
      const Session zipped = StreamSession(sound_.rm.get(), locator);
      const uint64_t read = BytesRead() - before;
      EXPECT_EQ(zipped.out, disk.out);
      EXPECT_LT(read, 8 * size);
      const File inZip[] = {{locator.c_str(), ""}};
      const Heard z = Listen(Play(inZip[0], Path::kStream, 3.0, 64).out, 1);
      EXPECT_EQ(z.end - z.first, h.end - h.first);
      EXPECT_NEAR(z.hz, 440.0, 1.0);
    }
  }
  for (const char* folder : {"stored.mp3", "deflated.wav"}) {
    for (const char* file : {"none.mp3", "bad.mp3"}) {
      const std::string locator = (d / folder / file).string();
      ::testing::internal::CaptureStderr();
      EXPECT_FALSE(sound_.rm->LoadStream(locator.c_str())) << locator;
      const std::string said = ::testing::internal::GetCapturedStderr();
      EXPECT_NE(said.find("\"" + locator + "\""), std::string::npos) << said;
      EXPECT_NE(said.find(file[0] == 'n' ? "not found" : "cannot read it"), std::string::npos) << said;
    }
  }
}

}  // namespace
}  // namespace drelsound
