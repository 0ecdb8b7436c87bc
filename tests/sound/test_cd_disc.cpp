// CD audio from disc images made here (CUE/BIN: a data track, then three
// audio tracks of known tones; cdrdao TOC images), the directory stand-in,
// the track tables, the samples read, what is reported of sources that are
// no images or damaged ones, and the CD sound playing tracks through the
// mixer over the manual back end.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "drel/module.h"
#include "drelaudio/cd.h"
#include "internal.h"
#include "stream_manager.h"
#include "cd_image.h"
#include "sound_system.h"

namespace drelsound {
namespace {

namespace fs = std::filesystem;
using drel::InterfacePtr;
using drelsound_test::kSectors;
using drelsound_test::kSector;
using drelsound_test::MakeImage;
using drelsound_test::SampleBytes;
using drelsound_test::StereoWav;
using drelsound_test::TrackFrames;
using drelsound_test::WriteFile;
using namespace std::chrono_literals;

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
  const std::string cue = MakeImage(dir.path());
  // As libcdio reads the image, and as our own reader reads the same as a
  // cdrdao sheet.
  for (const std::string& image : {cue, drelsound_test::MakeTocSheet(dir.path())}) {
    SCOPED_TRACE(image);
    auto disc = drelaudio::OpenCdDisc(image, &error);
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
  }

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

std::vector<int16_t> Cat(std::vector<int16_t> a, const std::vector<int16_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
std::vector<int16_t> Zeros(uint64_t frames) { return std::vector<int16_t>(2 * frames, 0); }

// cdrdao TOC images, opened by the sheet's full path from another working
// directory: the files a sheet names are found beside it; raw audio is
// big-endian unless the sheet says SWAP, a WAV file's samples little-endian
// after its header; pregaps (START, PREGAP) belong to the track before, as
// on a disc; a track whose pieces end inside a sector is padded with
// silence.
TEST(CdDisc, TocImagesPlayFromTheirOwnFolder) {
  TempDir dir;
  ASSERT_NE(fs::current_path(), dir.path());
  const std::string data(size_t{kSectors[0]} * kSector, '\x5a');
  // As "cdrdao read-cd" writes a disc: one file, a data track, audio after.
  WriteFile(dir.path() / "rip.bin",
            data + SampleBytes(Cat(Cat(TrackFrames(1), TrackFrames(2)), TrackFrames(3)), true));
  WriteFile(dir.path() / "rip.toc",
            "CD_ROM\n\n// Track 1\nTRACK MODE1_RAW\nNO COPY\nDATAFILE \"rip.bin\" 00:00:10 // length in bytes: 23520\n\n"
            "// Track 2\nTRACK AUDIO\nNO COPY\nNO PRE_EMPHASIS\nTWO_CHANNEL_AUDIO\nISRC \"ABCDE1234567\"\n"
            "FILE \"rip.bin\" #23520 0 00:00:15\n\n"
            "// Track 3\nTRACK AUDIO\nFILE \"rip.bin\" 00:00:25 00:00:30\nSTART 00:00:02\n\n"
            "// Track 4\nTRACK AUDIO\nCD_TEXT { LANGUAGE 0 { TITLE \"x } // y\" } }\n"
            "FILE \"rip.bin\" #23520 00:00:45 00:00:20\n");
  // As written by hand for burning: a file or more per track.
  fs::create_directories(dir.path() / "sub dir");
  WriteFile(dir.path() / "a.raw", SampleBytes(TrackFrames(1), true));
  WriteFile(dir.path() / "sub dir" / "b.wav", StereoWav(TrackFrames(2)));
  WriteFile(dir.path() / "c.raw", "HEADER!!" + SampleBytes(TrackFrames(3), false));
  WriteFile(dir.path() / "burn.toc",
            "CD_DA\nTRACK AUDIO\nFILE \"a.raw\" 0 0\n"
            "TRACK AUDIO\nPREGAP 00:00:02\nAUDIOFILE \"sub dir/b.wav\" 0\n"
            "TRACK AUDIO\nFILE \"c.raw\" SWAP #8 0 00:00:20\nSILENCE 00:00:01\nFILE \"" +
                (dir.path() / "a.raw").string() + "\" 100 1000\n");
  const uint64_t third = 20 * 588 + 588 + 1000;  // padded to 23 sectors
  struct Case {
    const char* sheet;
    std::vector<std::vector<int16_t>> tracks;  // empty: a data track
  } cases[] = {
      {"rip.toc",
       {{}, Cat(TrackFrames(1), TrackFrames(2, 0, 1176)), TrackFrames(2, 1176), TrackFrames(3)}},
      {"burn.toc",
       {Cat(TrackFrames(1), Zeros(1176)), TrackFrames(2),
        Cat(Cat(Cat(TrackFrames(3), Zeros(588)), TrackFrames(1, 100, 1100)), Zeros(23 * 588 - third))}},
  };
  for (const Case& c : cases) {
    std::string error;
    auto disc = drelaudio::OpenCdDisc((dir.path() / c.sheet).string(), &error);
    ASSERT_TRUE(disc) << c.sheet << ": " << error;
    const auto& t = drelaudio::CdDiscTracks(*disc);
    ASSERT_EQ(t.size(), c.tracks.size()) << c.sheet;
    uint32_t at = 0;
    for (size_t i = 0; i < t.size(); ++i) {
      const auto& want = c.tracks[i];
      EXPECT_EQ(t[i].audio, !want.empty()) << c.sheet << " " << i;
      auto d = drelaudio::OpenCdTrackDecoder(disc, static_cast<uint32_t>(i), 0, UINT64_MAX);
      if (want.empty()) {
        EXPECT_FALSE(d) << c.sheet << " " << i;
        continue;
      }
      ASSERT_TRUE(d) << c.sheet << " " << i;
      EXPECT_EQ(t[i].sectors * 588 * 2, want.size()) << c.sheet << " " << i;
      EXPECT_NEAR(t[i].endMs - t[i].startMs, t[i].sectors * 1000 / 75, 1) << c.sheet << " " << i;
      EXPECT_GE(t[i].startMs, at) << c.sheet << " " << i;  // in disc order
      at = t[i].endMs;
      EXPECT_EQ(ReadAll(*d), want) << c.sheet << " " << i;
    }
  }
}

// Opens a drive on a thread of its own, stderr captured. A source that
// blocks the open is let go by writers opening its FIFOs, and counts as a
// hang.
struct Opened {
  bool hung = false, opened = false;
  std::string err;
};
Opened OpenDrive(drelaudio::CdDrive& drive, const std::vector<fs::path>& fifos) {
  Opened r;
  testing::internal::CaptureStderr();
  auto done = std::async(std::launch::async, [&] { return drive.Open(); });
  if (done.wait_for(30s) != std::future_status::ready) {
    r.hung = true;
    while (done.wait_for(10ms) != std::future_status::ready)
      for (const auto& f : fifos)
        if (int fd = ::open(f.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
  }
  r.opened = done.get();
  r.err = testing::internal::GetCapturedStderr();
  return r;
}

// Whether any track of an opened drive has audio.
bool AnyAudio(drelaudio::CdDrive& drive) {
  for (uint32_t t = 0; t < drive.Tracks(); ++t) {
    uint32_t s = 0, e = 0;
    drive.TrackInfo(t, &s, &e);
    if (e > s) return true;
  }
  return false;
}

// Sources that are no disc images, or images whose files are not there or
// are FIFOs and the like: the open never blocks, nothing plays, and a line
// on stderr names the source and what is wrong with it.
TEST(CdSources, WhatIsNoImageIsReportedWithoutBlocking) {
  TempDir dir;
  const fs::path d = dir.path();
  for (const char* f : {"fifo.cue", "fifo.toc", "fifobin.bin", "text.fifo", "data.fifo"})
    ASSERT_EQ(::mkfifo((d / f).c_str(), 0600), 0) << f;
  const std::string track = "  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n";
  WriteFile(d / "fifobin.cue", "FILE \"fifobin.bin\" BINARY\n" + track);
  WriteFile(d / "cdtext.cue", "CDTEXTFILE \"text.fifo\"\nFILE \"cdtext.bin\" BINARY\n" + track);
  WriteFile(d / "cdtext.bin", SampleBytes(TrackFrames(1), false));
  WriteFile(d / "fifodata.toc", "CD_DA\nTRACK AUDIO\nFILE \"data.fifo\" 0\n");
  WriteFile(d / "gone.toc", "CD_DA\nTRACK AUDIO\nFILE \"a.raw\" 0\nTRACK AUDIO\nFILE \"gone.bin\" 0\n");
  WriteFile(d / "a.raw", SampleBytes(TrackFrames(1), true));
  WriteFile(d / "empty.bin", "");
  WriteFile(d / "empty.cue", "FILE \"empty.bin\" BINARY\n" + track);
  struct Case {
    fs::path source;
    std::string says;  // in the line on stderr, besides the source's name
  } cases[] = {
      {d / "fifo.cue", "FIFO"},
      {d / "fifo.toc", "FIFO"},
      {d / "fifobin.cue", (d / "fifobin.bin").string()},
      {d / "cdtext.cue", (d / "text.fifo").string()},
      {d / "fifodata.toc", (d / "data.fifo").string()},
      {d / "gone.toc", (d / "gone.bin").string()},
      {"/dev/zero", "character device"},
      {d, "directory"},
      {d / "empty.cue", "0.cd"},
  };
  std::vector<fs::path> fifos;
  for (const auto& e : fs::directory_iterator(d))
    if (e.is_fifo()) fifos.push_back(e.path());
  drelaudio::Mixer mixer(drelaudio::CreateBackend("manual"));
  ASSERT_TRUE(mixer.Open());
  for (const Case& c : cases) {
    auto drive = drelaudio::CreateDiscCdDrive(&mixer, c.source.string());
    const Opened r = OpenDrive(*drive, fifos);
    EXPECT_FALSE(r.hung) << c.source;
    EXPECT_FALSE(r.opened && AnyAudio(*drive)) << c.source;
    EXPECT_NE(r.err.find("\"" + c.source.string() + "\""), std::string::npos) << c.source << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.source << ": " << r.err;
  }
}

// A BIN far shorter than its sheet: each track plays what the BIN holds of
// it, its duration is that, and the shortfall is reported.
TEST(CdSources, ImageShorterThanItsSheet) {
  TempDir dir;
  WriteFile(dir.path() / "short.bin", SampleBytes(TrackFrames(1), false));  // 15 sectors: 0.2 s
  const std::string sheet = (dir.path() / "short.cue").string();
  WriteFile(sheet, "FILE \"short.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
                   "  TRACK 02 AUDIO\n    INDEX 01 10:00:00\n");
  drelaudio::Mixer mixer(drelaudio::CreateBackend("manual"));
  ASSERT_TRUE(mixer.Open());
  auto drive = drelaudio::CreateDiscCdDrive(&mixer, sheet);
  const Opened r = OpenDrive(*drive, {});
  ASSERT_TRUE(r.opened);
  ASSERT_EQ(drive->Tracks(), 2u);
  uint32_t s = 0, e = 0;
  drive->TrackInfo(0, &s, &e);
  EXPECT_EQ(e - s, 200u);
  drive->TrackInfo(1, &s, &e);
  EXPECT_EQ(e - s, 0u);  // nothing of it in the BIN
  for (const char* says : {"0.cd", "1.cd"})
    EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\"" + sheet + "\""), std::string::npos) << r.err;

  auto disc = drelaudio::OpenCdDisc(sheet, nullptr);
  ASSERT_TRUE(disc);
  auto d = drelaudio::OpenCdTrackDecoder(disc, 0, 0, UINT64_MAX);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->totalFrames(), 15u * 588);
  EXPECT_EQ(ReadAll(*d), TrackFrames(1));
  EXPECT_FALSE(drelaudio::OpenCdTrackDecoder(disc, 1, 0, UINT64_MAX));
}

// A track file decoded whole, as the drive did at start.
std::shared_ptr<const drelaudio::Pcm> DecodeWhole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  return drelaudio::Decode(file.string(), reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// What the mixer made of a track file when the drive decoded it whole at
// start: its samples on a voice of a mixer of its own, from `ms` on.
std::vector<int16_t> WholeFileReference(const fs::path& file, uint32_t ms, uint32_t frames) {
  auto pcm = DecodeWhole(file);
  EXPECT_TRUE(pcm) << file;
  if (!pcm) return {};
  drelaudio::Mixer mixer(drelaudio::CreateBackend("manual"));
  EXPECT_TRUE(mixer.Open());
  const uint32_t v = mixer.AllocateVoice();
  mixer.InitVoice(v);
  mixer.SetVoiceData(v, pcm);
  mixer.Start(v);
  mixer.SetMsPosition(v, static_cast<int32_t>(ms));
  return static_cast<drelaudio::ManualBackend*>(mixer.backend())->Pull(frames);
}

// The directory stand-in says what is wrong with the directory; a file in
// it that does not play keeps its track number as an empty track.
TEST(CdDirectory, ProblemsAreReportedAndTrackNumbersKept) {
  TempDir dir;
  const fs::path d = dir.path();
  fs::create_directories(d / "none");
  WriteFile(d / "file", "x");
  fs::create_directories(d / "tracks");
  WriteFile(d / "tracks" / "01.wav", StereoWav(TrackFrames(1)));
  WriteFile(d / "tracks" / "02.wav", "RIFF, but not a sound");
  WriteFile(d / "tracks" / "03.wav", StereoWav(TrackFrames(3)));
  ::mkfifo((d / "tracks" / "04.wav").c_str(), 0600);
  WriteFile(d / "tracks" / "05.wav", StereoWav(TrackFrames(2)));
  fs::create_symlink(d / "nowhere", d / "tracks" / "06.mp3");
  // Holes of 1 TiB (where the file system makes them): nothing of them is
  // read beyond what shows they are no sound.
  std::vector<std::string> holes;
  for (const char* hole : {"07.wav", "08.mp3"}) {
    std::error_code ec;
    WriteFile(d / "tracks" / hole, "");
    fs::resize_file(d / "tracks" / hole, uint64_t{1} << 40, ec);
    if (ec) fs::remove(d / "tracks" / hole);
    else holes.push_back(hole);
  }
  drelaudio::Mixer mixer(drelaudio::CreateBackend("manual"));
  ASSERT_TRUE(mixer.Open());
  struct Case {
    fs::path dir;
    std::string says;
  } problems[] = {{d / "missing", "No such file"}, {d / "file", "directory"}, {d / "none", "no .wav"}};
  for (const Case& c : problems) {
    auto drive = drelaudio::CreateDirectoryCdDrive(&mixer, c.dir.string());
    const Opened r = OpenDrive(*drive, {});
    EXPECT_FALSE(r.opened && drive->Tracks() > 0) << c.dir;
    EXPECT_NE(r.err.find("\"" + c.dir.string() + "\""), std::string::npos) << c.dir << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.dir << ": " << r.err;
  }

  auto drive = drelaudio::CreateDirectoryCdDrive(&mixer, (d / "tracks").string());
  const Opened r = OpenDrive(*drive, {d / "tracks" / "04.wav"});
  EXPECT_FALSE(r.hung);
  ASSERT_TRUE(r.opened);
  ASSERT_EQ(drive->Tracks(), 6u + holes.size());
  const uint32_t ms[] = {200, 0, 266, 0, 400, 0, 0, 0};
  for (uint32_t t = 0; t < drive->Tracks(); ++t) {
    uint32_t s = 0, e = 0;
    drive->TrackInfo(t, &s, &e);
    EXPECT_EQ(e - s, ms[t]) << t;
  }
  for (const char* says : {"02.wav", "04.wav", "06.mp3", "1.cd", "3.cd", "5.cd"})
    EXPECT_NE(r.err.find(says), std::string::npos) << says << ": " << r.err;
  for (const std::string& hole : holes) EXPECT_NE(r.err.find(hole), std::string::npos) << hole << ": " << r.err;
  // An empty track plays nothing, as a data track.
  uint32_t s = 0, e = 0;
  drive->TrackInfo(1, &s, &e);
  drive->Play(s, e);
  EXPECT_EQ(drive->Status(), 2);

  // A file cut short after the table was read ends its track where it
  // stops, said once; the drive plays on.
  auto pull = [&](uint32_t n) { return static_cast<drelaudio::ManualBackend*>(mixer.backend())->Pull(n); };
  fs::resize_file(d / "tracks" / "05.wav", fs::file_size(d / "tracks" / "05.wav") - 30 * kSector / 2);
  drive->TrackInfo(4, &s, &e);
  testing::internal::CaptureStderr();
  for (int round = 0; round < 2; ++round) {
    drive->Play(s, e);
    EXPECT_EQ(drive->Status(), 1);
    pull(5000);  // about half of it
    EXPECT_EQ(drive->Status(), 2) << round;
    EXPECT_EQ(pull(300), std::vector<int16_t>(600, 0));
  }
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("05.wav"), std::string::npos) << said;
  EXPECT_NE(said.find("\"4.cd\" ends at 0.2 s of 0.4 s"), std::string::npos) << said;
  EXPECT_EQ(said.find('\n'), said.size() - 1) << said;
  drive->TrackInfo(0, &s, &e);
  drive->Play(s, e);
  EXPECT_EQ(pull(4000), WholeFileReference(d / "tracks" / "01.wav", 0, 4000));
}

// The directory's tracks are decoded while they play, and sound, last and
// seek as they did when every file was decoded whole at start.
TEST(CdDirectory, TracksDecodedWhilePlayingMatchWholeFileDecoding) {
  TempDir dir;
  const fs::path d = dir.path();
  WriteFile(d / "01.wav", StereoWav(TrackFrames(3)));
  const std::string mp3 = (d / "02.mp3").string();
  ASSERT_EQ(std::system(("ffmpeg -v error -nostdin -y -f lavfi -i sine=frequency=523:sample_rate=44100:duration=2.5 "
                         "-ac 2 -b:a 128k '" + mp3 + "'").c_str()),
            0);
  drelaudio::Mixer mixer(drelaudio::CreateBackend("manual"));
  ASSERT_TRUE(mixer.Open());
  auto drive = drelaudio::CreateDirectoryCdDrive(&mixer, d.string());
  const Opened r = OpenDrive(*drive, {});
  ASSERT_TRUE(r.opened);
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(drive->Tracks(), 2u);
  uint32_t at = 0;
  for (uint32_t t = 0; t < 2; ++t) {
    const fs::path file = d / (t == 0 ? "01.wav" : "02.mp3");
    SCOPED_TRACE(file);
    auto whole = DecodeWhole(file);
    ASSERT_TRUE(whole);
    uint32_t s = 0, e = 0;
    drive->TrackInfo(t, &s, &e);
    EXPECT_EQ(s, at);
    EXPECT_EQ(e - s, whole->frames() * 1000 / whole->rate);
    at = e;
    // From the start, and from inside the track (a frame that starts no
    // block of the decoder's).
    for (uint32_t ms : {0u, (e - s) / 2 + 7}) {
      SCOPED_TRACE(ms);
      const uint32_t frames = std::min<uint32_t>(4000, (e - s - ms) * 22 - 200);
      drive->Play(s + ms, e);
      EXPECT_EQ(drive->Status(), 1);
      EXPECT_EQ(static_cast<drelaudio::ManualBackend*>(mixer.backend())->Pull(frames),
                WholeFileReference(file, ms, frames));
      EXPECT_NEAR(drive->Position(), s + ms + frames * 1000 / 22050, 1);
    }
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
    g_cue = MakeImage(dir_.path());
    sound_.Start([](drelaudio::Mixer* m) { return drelaudio::CreateDiscCdDrive(m, g_cue); });
    ASSERT_TRUE(sound_.rm);
  }
  void TearDown() override { sound_.Stop(); }
  InterfacePtr<ISound> Load(const char* locator) { return drel::Query<ISound>(sound_.rm->Load(locator)); }
  std::vector<int16_t> Pull(uint32_t frames) { return sound_.Pull(frames); }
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
  drelsound_test::RunningSoundSystem sound_;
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

// The time of a track that is not playing stays within 0..its duration,
// wherever the drive stands (here at the end of the last track).
TEST_F(CdImageTest, TimeOfATrackNotPlaying) {
  auto s = Load("3.cd");
  ASSERT_TRUE(s);
  s->Run(nullptr);
  Pull(8000);
  ASSERT_FALSE(s->isPlaying());
  for (const char* track : {"0.cd", "1.cd", "2.cd", "3.cd"}) {
    auto t = Load(track);
    ASSERT_TRUE(t) << track;
    EXPECT_GE(t->time(), 0.0f) << track;
    EXPECT_LE(t->time(), t->duration()) << track;
  }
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
