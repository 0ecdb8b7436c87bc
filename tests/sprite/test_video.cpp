// Videos: fixtures made with the ffmpeg command in other containers and
// renamed ".da2"; the summary, frames equal to ffmpeg's own decode with the
// same scaler settings, the frame clock, loops, sound, the handler, and the
// files that are refused at open.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <utility>

#include "drelvideo/mixer_out.h"
#include "helpers.h"

namespace spritetest {
namespace {

namespace fs = std::filesystem;
using drelsprite::IVideoElement;

class FakeClock final : public drelvideo::Clock {
 public:
  double now = 100.0;
  double Now() override { return now; }
};

// Records what reaches the voice.
struct AudioLog {
  uint32_t rate = 0;
  std::vector<int32_t> volumes;
  size_t frames = 0;
  int flushes = 0;
  std::vector<bool> pauses;
};

class FakeAudio final : public drelvideo::AudioOut {
 public:
  explicit FakeAudio(AudioLog* log) : log_(log) {}
  bool Open(uint32_t rate) override {
    log_->rate = rate;
    return true;
  }
  size_t Push(const int16_t*, size_t count) override {
    log_->frames += count;
    return count;
  }
  size_t Space() override { return 1 << 20; }
  void SetVolume(int32_t v) override { log_->volumes.push_back(v); }
  void Pause(bool p) override { log_->pauses.push_back(p); }
  void Flush() override { ++log_->flushes; }

 private:
  AudioLog* log_;
};

// Keeps every frame pushed to the voice, a new take after each flush (a
// jump).
class TakeAudio final : public drelvideo::AudioOut {
 public:
  explicit TakeAudio(std::vector<std::vector<int16_t>>* takes) : takes_(takes) { takes_->emplace_back(); }
  bool Open(uint32_t) override { return true; }
  size_t Push(const int16_t* frames, size_t count) override {
    takes_->back().insert(takes_->back().end(), frames, frames + 2 * count);
    return count;
  }
  size_t Space() override { return 1 << 20; }
  void SetVolume(int32_t) override {}
  void Pause(bool) override {}
  void Flush() override { takes_->emplace_back(); }

 private:
  std::vector<std::vector<int16_t>>* takes_;
};

std::string Quote(const std::string& s) { return "'" + s + "'"; }

class VideoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("drelsprite_video_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }
  void SetUp() override {
    RegisterModules();
    drelsprite::SetVideoClock(&clock_);
    drelsprite::SetVideoAudioOut([this](drelsound::ISoundSystem*) { return std::make_unique<FakeAudio>(&audio_); });
  }
  void TearDown() override {
    drelsprite::SetVideoClock(nullptr);
    drelsprite::SetVideoAudioOut(nullptr);
  }

  // Runs the ffmpeg command with `args` writing a file of extension `ext`,
  // and gives it the name `name`.da2. Made once per test run.
  static std::string Fixture(const std::string& name, const std::string& ext, const std::string& args) {
    const fs::path out = dir_ / (name + ".da2");
    if (fs::exists(out)) return out.string();
    const fs::path made = dir_ / (name + "." + ext);
    const std::string cmd = std::string(DREL_FFMPEG) + " -v error -nostdin -y " + args + " " + Quote(made.string());
    if (std::system(cmd.c_str()) != 0) return "";
    fs::rename(made, out);
    return out.string();
  }
  // 10 frames of 64x48 at 10 per second, MPEG-4 Visual in AVI (the
  // container stores the frame count).
  static std::string Avi() {
    return Fixture("avi", "avi", "-f lavfi -i testsrc=size=64x48:rate=10 -frames:v 10 -c:v mpeg4 -q:v 3");
  }
  // 7 frames of 40x30 at 12.5 per second, FFV1 in Matroska (which does not
  // store the count: it is counted at open).
  static std::string Mkv() {
    return Fixture("mkv", "mkv",
                   "-f lavfi -i testsrc=size=40x30:rate=25/2 -frames:v 7 -c:v ffv1 -pix_fmt yuv420p");
  }
  // One second of 32x24 video at 10 per second with a 22050 Hz tone.
  static std::string WithSound() {
    return Fixture("sound", "avi",
                   "-f lavfi -i testsrc=size=32x24:rate=10 -f lavfi -i sine=frequency=440:sample_rate=22050 "
                   "-t 1 -c:v mpeg4 -c:a pcm_s16le");
  }
  // 100 pictures of 64x16 at 25 a second, MJPEG in AVI, the pictures after
  // the first two periods late: the muxer fills slots 1 and 2 with empty
  // chunks (102 slots), and an empty slot holds the picture before. Each
  // picture shows its number in binary: eight columns 8 pixels wide, white
  // for a set bit, the lowest bit on the left.
  static std::string DroppedSlots() {
    return Fixture("dropped_slots", "avi",
                   "-f lavfi -i nullsrc=size=64x16:rate=25 -frames:v 100 "
                   "-vf \"geq=lum='255*mod(floor(N/pow(2\\,floor(X/8)))\\,2)':cb=128:cr=128,"
                   "setpts='(N+2*gte(N\\,1))/(25*TB)'\" -fps_mode passthrough -c:v mjpeg -q:v 3");
  }
  // 54 frames of 64x48 at 10 a second, H.264 in MP4 with key frames 12
  // apart, cut at 1.35 s without decoding (an edit list): the 40 frames
  // from 1.4 s on are shown, the two before them decoded and left out.
  static std::string CutMp4() {
    const std::string whole = Fixture("whole_mp4", "mp4", "-f lavfi -i testsrc=size=64x48:rate=10 -frames:v 54 "
                                      "-c:v libx264 -g 12 -pix_fmt yuv420p");
    return whole.empty() ? "" : Fixture("cut_mp4", "mp4", "-ss 1.35 -i " + Quote(whole) + " -c copy");
  }
  // 20 pictures of 64x48 at 5 a second, MPEG-4 Visual with a key frame
  // every 6, remuxed into an AVI of 10 slots a second: each picture's slot
  // is followed by an empty one, the last slot too.
  static std::string RemuxedAvi() {
    const std::string src = Fixture("remux_src", "mkv", "-f lavfi -i testsrc=size=64x48:rate=5 -frames:v 20 "
                                    "-c:v mpeg4 -g 6 -q:v 3");
    return src.empty() ? "" : Fixture("remux_avi", "avi", "-i " + Quote(src) + " -c copy -r 10");
  }
  // The number a BGRA copy of a DroppedSlots() picture shows (rows
  // `pitch` bytes apart).
  static int PictureNumber(const uint8_t* px, size_t pitch) {
    int n = 0;
    for (int bit = 0; bit < 8; ++bit) n |= (px[8 * pitch + size_t(8 * bit + 4) * 4 + 1] > 128) << bit;
    return n;
  }
  // A copy of the fixture `path` named `name`.da2 with `patch` applied to
  // its bytes; empty when the patch found nothing to change.
  static std::string Patched(const std::string& path, const std::string& name,
                             const std::function<bool(std::string&)>& patch) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    if (path.empty() || !patch(bytes)) return "";
    const fs::path out = dir_ / (name + ".da2");
    std::ofstream(out, std::ios::binary) << bytes;
    return out.string();
  }
  // ffmpeg's own decode of `path` to raw frames of `pixfmt` (every frame
  // the decoder gives, in its order), with our scaler settings.
  static std::vector<uint8_t> Reference(const std::string& path, const char* pixfmt) {
    const fs::path raw = dir_ / "reference.raw";
    const std::string cmd = std::string(DREL_FFMPEG) + " -v error -nostdin -y -i " + Quote(path) +
                            " -fps_mode passthrough -f rawvideo -pix_fmt " + pixfmt +
                            " -sws_flags bilinear+accurate_rnd -sws_dither none " + Quote(raw.string());
    if (std::system(cmd.c_str()) != 0) return {};
    std::ifstream in(raw, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }

  // ffmpeg's own decode of the sound of `path`: 16-bit stereo frames at
  // its rate, from its first frame.
  static std::vector<int16_t> SoundReference(const std::string& path) {
    const fs::path raw = dir_ / "sound.raw";
    const std::string cmd = std::string(DREL_FFMPEG) + " -v error -nostdin -y -i " + Quote(path) +
                            " -map 0:a -f s16le -ac 2 " + Quote(raw.string());
    if (std::system(cmd.c_str()) != 0) return {};
    std::ifstream in(raw, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<int16_t> frames(bytes.size() / 2);
    std::memcpy(frames.data(), bytes.data(), frames.size() * 2);
    return frames;
  }

  InterfacePtr<drelres::IResourceFormatHandler> Handler() {
    return drel::CreateInstance<drelres::IResourceFormatHandler>("drelsprite.BinkHandler");
  }
  InterfacePtr<IVideoElement> Load(const std::string& path) {
    auto h = Handler();
    return h ? drel::Query<IVideoElement>(h->Load(path.c_str())) : nullptr;
  }
  drelsprite::CVideoElement* Impl(IVideoElement* v) { return static_cast<drelsprite::CVideoElement*>(v); }

  static inline fs::path dir_;
  FakeClock clock_;
  AudioLog audio_;
};

TEST_F(VideoTest, FixturesReportSizeRateAndFrames) {
  struct Case {
    std::string path;
    uint32_t w, h, rate, div, frames;
  };
  // The clip cut without decoding has the frames its edit list shows.
  for (const Case& c :
       {Case{Avi(), 64, 48, 10, 1, 10}, Case{Mkv(), 40, 30, 25, 2, 7}, Case{CutMp4(), 64, 48, 10, 1, 40}}) {
    SCOPED_TRACE(c.path);
    ASSERT_FALSE(c.path.empty());
    auto v = Load(c.path);
    ASSERT_TRUE(v);
    const auto& s = Impl(v.get())->video()->summary();
    EXPECT_EQ(std::vector<uint32_t>({s.width, s.height, s.frameRate, s.frameRateDiv, s.frames}),
              std::vector<uint32_t>({c.w, c.h, c.rate, c.div, c.frames}));
    EXPECT_FLOAT_EQ(v->rate(), float(c.rate) / float(c.div));
    EXPECT_FLOAT_EQ(v->duration(), float(c.frames) / (float(c.rate) / float(c.div)));
    EXPECT_EQ(v->time(), 0.0f);
  }
}

// Every frame of a pass, in every copy layout, equals ffmpeg's decode; the
// second pass repeats the first.
TEST_F(VideoTest, FramesEqualFfmpegDecode) {
  struct Layout {
    uint32_t flags;
    const char* pixfmt;
  };
  for (const std::string& path : {Mkv(), Avi()}) {
    for (Layout l : {Layout{drelvideo::COPY_BGRA32, "bgra"}, Layout{drelvideo::COPY_BGR24, "bgr24"},
                     Layout{drelvideo::COPY_RGB565, "rgb565le"}, Layout{drelvideo::COPY_RGB555, "rgb555le"}}) {
      SCOPED_TRACE(path + " " + l.pixfmt);
      std::vector<uint8_t> ref = Reference(path, l.pixfmt);
      auto video = drelvideo::Video::OpenFile(path.c_str(), &clock_, nullptr);
      ASSERT_TRUE(video);
      const auto& s = video->summary();
      const uint32_t bpp = drelvideo::CopyBytesPerPixel(l.flags);
      const size_t size = size_t(s.width) * s.height * bpp;
      ASSERT_EQ(ref.size(), size * s.frames);
      if (l.flags == drelvideo::COPY_RGB555)
        for (size_t i = 1; i < ref.size(); i += 2) ref[i] |= 0x80;  // our 555 copy sets the top bit
      std::vector<uint8_t> got(size);
      for (uint32_t pass = 0; pass < 2; ++pass) {
        for (uint32_t f = 0; f < s.frames; ++f) {
          ASSERT_TRUE(video->DoFrame());
          ASSERT_TRUE(video->CopyToBuffer(got.data(), s.width * bpp, s.height, 0, 0, l.flags));
          ASSERT_TRUE(std::equal(got.begin(), got.end(), ref.begin() + ptrdiff_t(f * size)))
              << "pass " << pass << " frame " << f;
          video->NextFrame();
        }
        EXPECT_EQ(video->CurrentFrame(), s.frames);
      }
      // A buffer that cannot hold the frame, or an unknown layout, is refused.
      EXPECT_FALSE(video->CopyToBuffer(got.data(), s.width * bpp - 1, s.height, 0, 0, l.flags));
      EXPECT_FALSE(video->CopyToBuffer(got.data(), s.width * bpp, s.height - 1, 0, 0, l.flags));
      EXPECT_FALSE(video->CopyToBuffer(got.data(), s.width * bpp, s.height, 0, 0, 2));
    }
  }
}

TEST_F(VideoTest, TheClockDecidesWhetherAFrameIsDue) {
  auto video = drelvideo::Video::OpenFile(Avi().c_str(), &clock_, nullptr);
  ASSERT_TRUE(video);
  EXPECT_FALSE(video->Wait());  // the first frame is due at once
  video->DoFrame();
  video->NextFrame();
  EXPECT_TRUE(video->Wait());
  clock_.now += 0.09;
  EXPECT_TRUE(video->Wait());
  clock_.now += 0.011;
  EXPECT_FALSE(video->Wait());
  video->Pause(true);
  clock_.now += 5.0;
  EXPECT_TRUE(video->Wait());
  video->Pause(false);  // the pause does not count
  EXPECT_FALSE(video->Wait());
  video->DoFrame();
  video->NextFrame();
  EXPECT_TRUE(video->Wait());
  // Far behind: one frame is due, not a burst of them.
  clock_.now += 10.0;
  EXPECT_FALSE(video->Wait());
  video->DoFrame();
  video->NextFrame();
  EXPECT_TRUE(video->Wait());
}

// Each Render with a due frame decodes one; loopCount 2 plays the pass
// twice, the end check firing right after each pass's last frame.
TEST_F(VideoTest, LoopCountTwoPlaysTwoPassesThenStops) {
  Screen screen;
  screen.target->fmt = PXL_R5G6B5;
  auto v = Load(Avi());
  ASSERT_TRUE(v);
  auto log = drel::DrelObject<FrameLog>::Create();
  v->RegisterEventSink(log.get());
  v->loopCount(2);
  v->Render(screen.cam());
  EXPECT_TRUE(screen.images().empty());  // never run: nothing
  v->Run(nullptr);
  int renders = 0;
  while (v->isPlaying() && renders < 100) {
    v->Render(screen.cam());
    ++renders;
    if (renders == 9) {
      EXPECT_EQ(v->loopCount(), 2);
    }
    if (renders == 10) {
      EXPECT_EQ(v->loopCount(), 1);
    }
    clock_.now += 0.1;
  }
  EXPECT_EQ(renders, 20);
  EXPECT_EQ(v->time(), 0.0f);  // stopped: back at the start
  EXPECT_EQ(screen.images().size(), 20u);
  auto image = Impl(v.get())->frameImage();
  ASSERT_TRUE(image);
  EXPECT_EQ(image->pixelFmt(), PXL_R5G6B5);
  EXPECT_EQ(screen.images()[0].image->GetIdentity(), image->GetIdentity());
  EXPECT_FALSE(screen.images()[0].hasDst);
  EXPECT_FALSE(screen.images()[0].hasSrc);
  EXPECT_EQ(screen.images()[0].alpha, 1.0f);
  // Not yet due: the last frame is queued again, nothing decoded.
  v->Run(nullptr);
  v->Render(screen.cam());
  v->Render(screen.cam());
  EXPECT_EQ(v->time(), 0.1f);
  // A video element sends no scene events.
  EXPECT_TRUE(log->log.empty());
}

TEST_F(VideoTest, LoopCountZeroPlaysOn) {
  Screen screen;
  auto v = Load(Mkv());
  v->loopCount(0);
  v->Run(nullptr);
  for (int i = 0; i < 30; ++i) {
    v->Render(screen.cam());
    clock_.now += 0.08;
  }
  EXPECT_TRUE(v->isPlaying());
  EXPECT_EQ(screen.images().size(), 30u);
}

TEST_F(VideoTest, RenderedFrameIsTheDecodedFrame) {
  Screen screen;
  screen.target->fmt = PXL_X8R8G8B8;
  const std::string path = Mkv();
  auto v = Load(path);
  v->Run(nullptr);
  v->Render(screen.cam());
  auto image = Impl(v.get())->frameImage();
  ASSERT_TRUE(image);
  const std::vector<uint8_t> ref = Reference(path, "bgra");
  auto data = image->imgData();
  const uint8_t* p = data->Lock();
  bool same = true;
  for (int32_t y = 0; y < 30; ++y)
    same = same && std::equal(p + y * image->stride(), p + y * image->stride() + 40 * 4, ref.begin() + y * 40 * 4);
  data->Unlock();
  EXPECT_TRUE(same);
}

// Replaces every `from` in `bytes` by `to` (of the same length); false when
// there was none.
bool ReplaceAll(std::string& bytes, const std::string& from, const std::string& to) {
  bool any = false;
  for (size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + to.size())) {
    bytes.replace(at, from.size(), to);
    any = true;
  }
  return any;
}

// Marks every frame of an AVI index as a key frame: a seek by that index
// lands on frames that need the ones before.
bool EveryAviFrameKey(std::string& bytes) {
  const size_t at = bytes.rfind("idx1");
  if (at == std::string::npos || at + 8 > bytes.size()) return false;
  uint32_t size = 0;
  std::memcpy(&size, bytes.data() + at + 4, 4);
  for (size_t e = at + 8; e + 16 <= std::min<size_t>(bytes.size(), at + 8 + size); e += 16)
    if (bytes.compare(e, 4, "00dc") == 0) bytes[e + 4] = static_cast<char>(bytes[e + 4] | 0x10);
  return true;
}

// Leaves the 20th video chunk out of an AVI's index, the chunk itself in
// place: the demuxer numbers the chunks listed after it one too low.
bool LoseAviIndexEntry(std::string& bytes) {
  const size_t at = bytes.rfind("idx1");
  if (at == std::string::npos || at + 8 > bytes.size()) return false;
  uint32_t size = 0;
  std::memcpy(&size, bytes.data() + at + 4, 4);
  int video = 0;
  for (size_t e = at + 8; e + 16 <= std::min<size_t>(bytes.size(), at + 8 + size); e += 16) {
    if (bytes.compare(e, 4, "00dc") != 0 || ++video != 20) continue;
    bytes.erase(e, 16);
    size -= 16;
    std::memcpy(bytes.data() + at + 4, &size, 4);
    return true;
  }
  return false;
}

// After any jump (forward and back, to a key frame and between key frames,
// short and long, into a loop), the frame shown and those after it are the
// ones a decode from the start gives, in every container and codec, also
// when the index is missing, lies about key frames, or the time stamps do
// not count the frames: AVI stamps its chunks in decode order, so reordered
// pictures (B-frames, packed or not) carry the stamps of later chunks; an
// open GOP's leading pictures, just before a key frame, are decoded after
// it; a clip cut without decoding starts within a GOP (an edit list). With
// an intact index a jump decodes about the frames from a key frame at or
// before it (a first jump in an AVI with B-frames also the first picture,
// and one into leading pictures the key frame after them), whatever jumps
// came before.
TEST_F(VideoTest, JumpsShowTheFramesADecodeFromTheStartShows) {
  const std::string in = "-f lavfi -i testsrc=size=64x48:rate=10 -frames:v 40 ";
  const std::string gap = in + "-vf \"setpts='(N+5*gte(N,20))/(10*TB)'\" -fps_mode passthrough ";
  const std::string avi = Fixture("j_avi", "avi", in + "-c:v mpeg4 -g 12 -q:v 3");
  const std::string mp4 = Fixture("j_mp4", "mp4", in + "-c:v libx264 -g 12 -pix_fmt yuv420p");
  const std::string vp8 = Fixture("j_vp8", "mkv", in + "-c:v libvpx -g 12 -b:v 200k");
  struct Case {
    const char* what;
    std::string path;
    uint32_t most;  // the most frames a jump decodes; 0: any number
    bool optional = false;  // skipped when this ffmpeg cannot make it
    // The slots each picture lasts in a decode from the start, where the
    // file's index times them so (0: not checked).
    uint32_t each = 0;
  };
  const std::vector<Case> cases = {
      {"AVI, MPEG-4", avi, 12},
      {"AVI, MPEG-4 with B-frames", Fixture("j_avi_bf", "avi", in + "-c:v mpeg4 -bf 2 -g 12 -q:v 3"), 13},
      // The muxer leaves the two slots after the first picture empty (the
      // encoder's delay): that picture holds them.
      {"AVI, Xvid with packed B-frames", Fixture("j_xvid", "avi", in + "-c:v libxvid -bf 2 -g 12"), 13, true},
      {"AVI, H.264 with B-frames", Fixture("j_avi_h264", "avi", in + "-c:v libx264 -bf 2 -g 12 -pix_fmt yuv420p"),
       13},
      {"Matroska, FFV1", Fixture("j_ffv1", "mkv", in + "-c:v ffv1 -g 12 -pix_fmt yuv420p"), 12},
      {"Matroska, VP8", vp8, 12},
      // Its cues list the key frames only, the last frame among them.
      {"Matroska, VP8, the last frame a key frame",
       Fixture("j_vp8_lastkey", "mkv", in + "-c:v libvpx -g 12 -force_key_frames 'expr:eq(n,39)' -b:v 200k"), 12},
      {"MP4, H.264 with B-frames", mp4, 12},
      // Matroska stores no decode stamps: a decode in order guesses them,
      // a seek gives none, for the same packet.
      {"Matroska, H.264 with B-frames", Fixture("j_mkv_h264", "mkv", in + "-c:v libx264 -bf 2 -g 12 -pix_fmt yuv420p"),
       12},
      // A seek to its last key frame loses the last pictures: a jump there
      // also decodes what that seek gave before decoding from the key frame
      // before.
      {"MP4, H.264 with open GOPs",
       Fixture("j_mp4_opengop", "mp4", in + "-c:v libx264 -g 12 -bf 3 -x264-params open-gop=1 -pix_fmt yuv420p"), 24},
      {"MP4 cut without decoding (an edit list)", CutMp4(), 12},
      {"MOV, MJPEG", Fixture("j_mjpeg", "mov", in + "-c:v mjpeg -q:v 3"), 12},
      // 20 pictures at 5 a second remuxed into 10 slots a second: the muxer
      // writes an empty chunk after every picture, the last one included.
      {"AVI remuxed into a finer time base, every second slot empty", RemuxedAvi(), 6, false, 2},
      {"NUT, raw", Fixture("j_raw", "nut", in + "-c:v rawvideo -pix_fmt yuv420p"), 12},
      {"AVI without its index", Patched(avi, "j_avi_noidx", [](std::string& b) { return ReplaceAll(b, "idx1", "JUNK"); }),
       0},
      {"AVI whose index makes every frame a key frame", Patched(avi, "j_avi_allkey", EveryAviFrameKey), 0},
      {"MP4 whose index makes every frame a key frame",
       Patched(mp4, "j_mp4_allkey", [](std::string& b) { return ReplaceAll(b, "stss", "free"); }), 0},
      {"Matroska without cues",
       Patched(vp8, "j_vp8_nocues", [](std::string& b) { return ReplaceAll(b, "\x1c\x53\xbb\x6b", "\x1c\x53\xbb\x6c"); }),
       0},
      {"Matroska with a gap in the time stamps", Fixture("j_gap_mkv", "mkv", gap + "-c:v mpeg4 -g 12"), 0},
      {"MP4 with a gap in the time stamps", Fixture("j_gap_mp4", "mp4", gap + "-c:v libx264 -g 12"), 0},
  };
  // Each jump, then the frames played after it; 23, 35 and 11 are the
  // frames before key frames. The play from 20 reads the key frame 24,
  // which the jumps to 30 and 24 landed on, in order.
  struct Jump {
    uint32_t to, play;
  };
  const std::vector<Jump> jumps = {{30, 2}, {24, 2}, {29, 2}, {17, 2}, {20, 6}, {12, 1}, {38, 4}, {5, 1},
                                   {30, 2}, {1, 1},  {23, 2}, {35, 1}, {11, 1}, {39, 2}, {0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.path.empty() && c.optional) {
      std::printf("ffmpeg cannot make %s: left out\n", c.what);
      continue;
    }
    ASSERT_FALSE(c.path.empty());
    const std::vector<uint8_t> ref = Reference(c.path, "bgra");
    auto video = drelvideo::Video::OpenFile(c.path.c_str(), &clock_, nullptr);
    ASSERT_TRUE(video);
    const drelvideo::Summary s = video->summary();
    const size_t size = size_t(s.width) * s.height * 4;
    ASSERT_EQ(s.frames, 40u);
    // A decode from the start, slot by slot: ffmpeg's pictures in their
    // order, each held through the slots it lasts.
    std::vector<std::vector<uint8_t>> start(s.frames, std::vector<uint8_t>(size));
    std::vector<uint8_t> shown;
    for (uint32_t t = 0; t < s.frames; ++t) {
      ASSERT_TRUE(video->DoFrame()) << "slot " << t;
      ASSERT_TRUE(video->CopyToBuffer(start[t].data(), s.width * 4, s.height, 0, 0, drelvideo::COPY_BGRA32));
      if (t == 0 || start[t] != start[t - 1]) shown.insert(shown.end(), start[t].begin(), start[t].end());
      video->NextFrame();
    }
    ASSERT_TRUE(shown == ref) << shown.size() / size << " pictures shown, ffmpeg's decode gives " << ref.size() / size;
    for (uint32_t t = 0; c.each > 0 && t < s.frames; ++t)
      ASSERT_TRUE(std::equal(start[t].begin(), start[t].end(), ref.begin() + ptrdiff_t(t / c.each * size)))
          << "slot " << t;
    video = drelvideo::Video::OpenFile(c.path.c_str(), &clock_, nullptr);
    ASSERT_TRUE(video);
    std::vector<uint8_t> got(size);
    for (const Jump& j : jumps) {
      SCOPED_TRACE(testing::Message() << "jump to " << j.to);
      video->Goto(j.to);
      for (uint32_t k = 0; k < j.play; ++k) {
        const uint64_t before = video->FramesDecoded();
        ASSERT_TRUE(video->DoFrame());
        if (c.most > 0) {
          EXPECT_LE(video->FramesDecoded() - before, c.most);
        }
        ASSERT_TRUE(video->CopyToBuffer(got.data(), s.width * 4, s.height, 0, 0, drelvideo::COPY_BGRA32));
        const uint32_t f = (j.to + k) % s.frames;
        ASSERT_TRUE(got == start[f]) << "frame " << f;
        video->NextFrame();
      }
    }
  }
}

// An index that lost an entry puts a seek past the gap a frame late, with
// stamps that agree with it. Once a decode reads a packet a seek landed on
// with another stamp (here a pass from the start), jumps decode from the
// start and show the frames a decode from the start shows.
TEST_F(VideoTest, JumpsAfterADecodeFindsTheIndexMisnumberedAPacketDecodeFromTheStart) {
  const std::string avi = Fixture("j_avi", "avi", "-f lavfi -i testsrc=size=64x48:rate=10 -frames:v 40 -c:v mpeg4 -g 12 -q:v 3");
  const std::string path = Patched(avi, "j_avi_lost_entry", LoseAviIndexEntry);
  ASSERT_FALSE(path.empty());
  auto video = drelvideo::Video::OpenFile(path.c_str(), &clock_, nullptr);
  ASSERT_TRUE(video);
  const drelvideo::Summary s = video->summary();
  ASSERT_EQ(s.frames, 40u);
  const size_t size = size_t(s.width) * s.height * 4;
  std::vector<std::vector<uint8_t>> start(s.frames, std::vector<uint8_t>(size));
  for (uint32_t t = 0; t < s.frames; ++t) {
    ASSERT_TRUE(video->DoFrame());
    ASSERT_TRUE(video->CopyToBuffer(start[t].data(), s.width * 4, s.height, 0, 0, drelvideo::COPY_BGRA32));
    video->NextFrame();
  }
  video = drelvideo::Video::OpenFile(path.c_str(), &clock_, nullptr);
  ASSERT_TRUE(video);
  video->Goto(30);  // lands by the index, on the key frame of picture 24 taken for 23
  ASSERT_TRUE(video->DoFrame());
  video->Goto(0);
  for (uint32_t t = 0; t < s.frames; ++t) {
    ASSERT_TRUE(video->DoFrame());
    video->NextFrame();
  }
  std::vector<uint8_t> got(size);
  for (uint32_t to : {30u, 24u, 38u, 25u, 39u, 5u}) {
    video->Goto(to);
    ASSERT_TRUE(video->DoFrame());
    ASSERT_TRUE(video->CopyToBuffer(got.data(), s.width * 4, s.height, 0, 0, drelvideo::COPY_BGRA32));
    EXPECT_TRUE(got == start[to]) << "jump to " << to;
  }
}

// Through the element: time, Seek and Stop show the frame a decode from the
// start shows there.
TEST_F(VideoTest, ElementJumpsRenderTheFrameThere) {
  Screen screen;
  screen.target->fmt = PXL_X8R8G8B8;
  const std::string path = Fixture("j_mp4", "mp4",
                                   "-f lavfi -i testsrc=size=64x48:rate=10 -frames:v 40 -c:v libx264 -g 12 -pix_fmt yuv420p");
  const std::vector<uint8_t> ref = Reference(path, "bgra");
  ASSERT_EQ(ref.size(), 64u * 48 * 4 * 40);
  auto v = Load(path);
  ASSERT_TRUE(v);
  v->Run(nullptr);
  auto shows = [&](uint32_t f) {
    v->Render(screen.cam());
    clock_.now += 0.1;
    auto image = Impl(v.get())->frameImage();
    if (!image) return false;
    auto data = image->imgData();
    const uint8_t* p = data->Lock();
    bool same = true;
    for (int32_t y = 0; y < 48; ++y)
      same = same && std::equal(p + y * image->stride(), p + y * image->stride() + 64 * 4,
                                ref.begin() + ptrdiff_t((f * 48 + uint32_t(y)) * 64 * 4));
    data->Unlock();
    return same;
  };
  EXPECT_TRUE(shows(0));
  v->time(2.95f);
  EXPECT_TRUE(shows(29));
  v->Seek(-1.5f);  // from 3.0 s (frame 29 shown) to 1.5 s
  EXPECT_TRUE(shows(15));
  v->Stop(nullptr);
  v->Run(nullptr);
  EXPECT_TRUE(shows(0));
}

// An AVI whose index leaves slots empty (dropped frames) is timed by its
// index from the start: an empty slot holds the picture before, in plain
// playback and after every jump alike, so the picture at a time is the same
// however that time was reached. Every MJPEG frame is a key frame: a jump
// decodes the one picture it shows, and a held slot decodes nothing.
TEST_F(VideoTest, DroppedFrameSlotsHoldThePictureBefore) {
  const std::string path = DroppedSlots();
  ASSERT_FALSE(path.empty());
  // The picture slot t shows: picture 0 in slots 0 to 2, picture k > 0
  // in slot k + 2.
  auto picture = [](uint32_t t) { return t < 3 ? 0 : int(t) - 2; };
  std::vector<uint8_t> px(64 * 16 * 4);
  auto open = [&] { return drelvideo::Video::OpenFile(path.c_str(), &clock_, nullptr); };
  // Shows the next slot: the picture's number, -1 when nothing could be
  // copied; `cost` gets the frames decoded for it.
  auto show = [&](drelvideo::Video& v, uint64_t* cost = nullptr) {
    const uint64_t before = v.FramesDecoded();
    const bool ok = v.DoFrame() && v.CopyToBuffer(px.data(), 64 * 4, 16, 0, 0, drelvideo::COPY_BGRA32);
    if (cost) *cost = v.FramesDecoded() - before;
    v.NextFrame();
    return ok ? PictureNumber(px.data(), 64 * 4) : -1;
  };

  // Plain playback, two passes.
  auto video = open();
  ASSERT_TRUE(video);
  EXPECT_EQ(video->summary().frames, 102u);
  for (uint32_t pass = 0; pass < 2; ++pass) {
    std::vector<int> shown, expected;
    for (uint32_t t = 0; t < 102; ++t) {
      shown.push_back(show(*video));
      expected.push_back(picture(t));
    }
    EXPECT_EQ(shown, expected) << "pass " << pass;
    EXPECT_EQ(video->CurrentFrame(), 102u);
  }
  EXPECT_EQ(video->FramesDecoded(), 200u);  // a held slot decodes nothing

  // The first jump of a video just opened, and one after slots 0 to 4 were
  // shown, show the same.
  for (uint32_t played : {0u, 5u}) {
    for (uint32_t to : {50u, 75u, 25u, 1u, 2u, 3u, 101u}) {
      SCOPED_TRACE(testing::Message() << "jump to " << to << " after " << played << " slots");
      video = open();
      ASSERT_TRUE(video);
      for (uint32_t t = 0; t < played; ++t) show(*video);
      video->Goto(to);
      EXPECT_EQ(show(*video), picture(to));
      EXPECT_EQ(show(*video), picture((to + 1) % 102));
    }
  }

  // Jumps forward and back, into held slots, over the end into the next
  // pass, and to the slot already shown, each followed by a few slots.
  struct Jump {
    uint32_t to, play;
  };
  video = open();
  ASSERT_TRUE(video);
  for (uint32_t t = 0; t < 5; ++t) show(*video);
  for (const Jump& j : {Jump{50, 3}, Jump{75, 1}, Jump{75, 1}, Jump{25, 2}, Jump{1, 3}, Jump{100, 4}, Jump{48, 1},
                        Jump{2, 2}, Jump{60, 1}, Jump{0, 4}, Jump{3, 1}}) {
    SCOPED_TRACE(testing::Message() << "jump to " << j.to);
    video->Goto(j.to);
    for (uint32_t k = 0; k < j.play; ++k) {
      uint64_t cost = 0;
      const uint32_t t = (j.to + k) % 102;
      EXPECT_EQ(show(*video, &cost), picture(t)) << "slot " << t;
      EXPECT_LE(cost, 1u) << "slot " << t;
    }
  }

  // Through the element: `time` shows the picture stamped there, also after
  // playing.
  Screen screen;
  screen.target->fmt = PXL_X8R8G8B8;
  for (uint32_t played : {0u, 5u}) {
    auto v = Load(path);
    ASSERT_TRUE(v);
    v->Run(nullptr);
    for (uint32_t t = 0; t < played; ++t) {
      v->Render(screen.cam());
      clock_.now += 0.04;
    }
    for (float time : {2.0f, 3.0f, 1.0f}) {
      SCOPED_TRACE(testing::Message() << "time " << time << " after " << played << " slots");
      v->time(time);
      v->Render(screen.cam());
      clock_.now += 0.04;
      auto image = Impl(v.get())->frameImage();
      ASSERT_TRUE(image);
      auto data = image->imgData();
      EXPECT_EQ(PictureNumber(data->Lock(), size_t(image->stride())), picture(uint32_t(std::lround(time * 25))));
      data->Unlock();
    }
  }
}

// Jumps near the end of a video land on what a decode from the start shows
// there: into the short last GOP of an open-GOP H.264 file (a seek to its
// key frame drops the leading pictures before it, and the decoder then
// loses the last ones), and into the missing part of an AVI cut short
// (plain or with empty slots), where the last picture there is holds.
TEST_F(VideoTest, JumpsNearTheEndShowWhatADecodeFromTheStartShows) {
  const std::string in = "-f lavfi -i testsrc=size=64x48:rate=10 -frames:v 30 ";
  const std::string openGop = in + "-c:v libx264 -g 12 -bf 3 -x264-params open-gop=1 -pix_fmt yuv420p";
  // The first 60% of a file: its index and last pictures are gone.
  const auto cut = [](std::string& b) {
    b.resize(b.size() * 6 / 10);
    return true;
  };
  struct Case {
    const char* what;
    std::string path;
    bool whole;  // every slot has a picture of its own
  };
  const std::vector<Case> cases = {
      {"Matroska, open GOP", Fixture("og_mkv", "mkv", openGop), true},
      {"MP4, open GOP", Fixture("og_mp4", "mp4", openGop), true},
      {"AVI cut short", Patched(Fixture("cut_avi", "avi", in + "-c:v mpeg4 -g 12 -q:v 3"), "cut_avi_short", cut),
       false},
      {"AVI with empty slots cut short", Patched(DroppedSlots(), "dropped_slots_short", cut), false},
  };
  for (const Case& c : cases)
    if (c.path.empty()) GTEST_SKIP() << "ffmpeg cannot make " << c.what;
  // From a video just opened: a jump (`to` < 0: none), then the slots
  // played after it.
  struct Step {
    int32_t to;
    uint32_t play;
  };
  const std::vector<std::vector<Step>> runs = {
      {{24, 1}, {28, 1}, {29, 1}},
      {{24, 6}},
      {{-1, 2}, {20, 1}},
      {{-1, 6}, {25, 1}},
      {{-1, 13}, {29, 1}},
      {{-1, 2}, {20, 2}, {25, 1}, {29, 1}, {5, 1}, {28, 1}, {12, 1}, {0, 1}, {27, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A decode from the start, slot by slot.
    auto video = drelvideo::Video::OpenFile(c.path.c_str(), &clock_, nullptr);
    ASSERT_TRUE(video);
    const drelvideo::Summary s = video->summary();
    const size_t size = size_t(s.width) * s.height * 4;
    std::vector<std::vector<uint8_t>> start(s.frames, std::vector<uint8_t>(size));
    for (uint32_t t = 0; t < s.frames; ++t) {
      ASSERT_TRUE(video->DoFrame()) << "slot " << t;
      ASSERT_TRUE(video->CopyToBuffer(start[t].data(), s.width * 4, s.height, 0, 0, drelvideo::COPY_BGRA32));
      video->NextFrame();
    }
    if (c.whole) {
      ASSERT_EQ(s.frames, 30u);
      const std::vector<uint8_t> ref = Reference(c.path, "bgra");
      ASSERT_EQ(ref.size(), size * 30);
      for (uint32_t t = 0; t < 30; ++t)
        ASSERT_TRUE(std::equal(start[t].begin(), start[t].end(), ref.begin() + ptrdiff_t(t * size))) << "slot " << t;
    } else {
      ASSERT_TRUE(start[s.frames - 1] == start[s.frames - 2]);  // the last picture holds
    }
    std::vector<uint8_t> got(size);
    for (const std::vector<Step>& run : runs) {
      video = drelvideo::Video::OpenFile(c.path.c_str(), &clock_, nullptr);
      ASSERT_TRUE(video);
      uint32_t t = 0;
      for (const Step& step : run) {
        if (step.to >= 0) video->Goto(t = std::min(uint32_t(step.to), s.frames - 1));
        for (uint32_t k = 0; k < step.play; ++k, t = (t + 1) % s.frames) {
          SCOPED_TRACE(testing::Message() << "slot " << t << " after a jump to " << step.to);
          ASSERT_TRUE(video->DoFrame());
          ASSERT_TRUE(video->CopyToBuffer(got.data(), s.width * 4, s.height, 0, 0, drelvideo::COPY_BGRA32));
          ASSERT_TRUE(got == start[t]);
          video->NextFrame();
        }
      }
    }
  }
}

// A video's decoder threads follow its frame size, and all videos together
// stay within the budget: 40 small videos start no thread at all, and many
// large ones no more than the budget.
TEST_F(VideoTest, DecoderThreadsStayWithinTheBudget) {
  const uint32_t cores = static_cast<uint32_t>(std::clamp<long>(::sysconf(_SC_NPROCESSORS_ONLN), 1, 16));
  struct Want {
    uint32_t w, h, threads;
  };
  for (Want c : {Want{32, 24, 1}, Want{320, 240, 1}, Want{640, 480, std::min(4u, cores)},
                 Want{1920, 1080, cores}, Want{8192, 2048, cores}})
    EXPECT_EQ(drelvideo::DecoderThreadsWanted(c.w, c.h), c.threads) << c.w << "x" << c.h;
  EXPECT_EQ(drelvideo::DecoderThreadBudget(), 2 * cores);

  auto tasks = [] {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
    return n;
  };
  const std::string small = Fixture("t_small", "mkv", "-f lavfi -i testsrc=size=32x24:rate=10 -frames:v 2 -c:v libx264");
  const std::string large = Fixture("t_large", "mkv", "-f lavfi -i testsrc=size=640x480:rate=10 -frames:v 2 -c:v libx264");
  ASSERT_FALSE(small.empty());
  ASSERT_FALSE(large.empty());
  const size_t before = tasks();
  std::vector<std::unique_ptr<drelvideo::Video>> open;
  for (int i = 0; i < 40; ++i) {
    open.push_back(drelvideo::Video::OpenFile(small.c_str(), &clock_, nullptr));
    ASSERT_TRUE(open.back());
    EXPECT_TRUE(open.back()->DoFrame());
  }
  EXPECT_EQ(tasks(), before);
  EXPECT_EQ(drelvideo::DecoderThreadsInUse(), 0u);
  for (int i = 0; i < 20; ++i) {
    open.push_back(drelvideo::Video::OpenFile(large.c_str(), &clock_, nullptr));
    ASSERT_TRUE(open.back());
    EXPECT_TRUE(open.back()->DoFrame());
  }
  EXPECT_LE(drelvideo::DecoderThreadsInUse(), drelvideo::DecoderThreadBudget());
  EXPECT_LE(tasks(), before + drelvideo::DecoderThreadBudget());
  open.clear();
  EXPECT_EQ(drelvideo::DecoderThreadsInUse(), 0u);
}

TEST_F(VideoTest, TimeAndSeekJump) {
  auto v = Load(Avi());
  v->time(0.55f);
  EXPECT_FLOAT_EQ(v->time(), 0.5f);
  v->Seek(0.2f);
  EXPECT_FLOAT_EQ(v->time(), 0.7f);
  v->Seek(-5.0f);
  EXPECT_EQ(v->time(), 0.0f);
  v->time(100.0f);
  EXPECT_FLOAT_EQ(v->time(), 0.9f);  // the last frame
}

// For every frame k of a 6000-frame video at 25, 29.97 and 60 frames a
// second, the time setter lands on the frame a time names as the time reads
// back: `time = k / rate` (worked out in double precision, as a script
// does) shows frame k, setting the time it reads changes nothing, and a
// Seek by one frame's time moves on one frame.
TEST_F(VideoTest, TheTimeSetterLandsOnTheFrameOfEveryTime) {
  struct Rate {
    const char* name;
    const char* rate;
  };
  for (const Rate r : {Rate{"time_25", "25"}, Rate{"time_2997", "30000/1001"}, Rate{"time_60", "60"}}) {
    SCOPED_TRACE(r.rate);
    const std::string in = std::string("-f lavfi -i color=size=16x16:rate=") + r.rate;
    auto v = Load(Fixture(r.name, "avi", in + " -frames:v 6000 -c:v mpeg4 -g 600"));
    ASSERT_TRUE(v);
    drelvideo::Video* video = Impl(v.get())->video();
    const uint32_t frames = video->summary().frames;
    ASSERT_EQ(frames, 6000u);
    std::vector<uint32_t> wrong;
    for (uint32_t k = 0; k < frames; ++k) {
      v->time(static_cast<float>(k / static_cast<double>(v->rate())));
      const uint32_t set = video->CurrentFrame();
      v->time(v->time());
      const uint32_t again = video->CurrentFrame();
      v->Seek(static_cast<float>(1.0 / static_cast<double>(v->rate())));
      if (set != k || again != k || video->CurrentFrame() != std::min(k + 1, frames - 1)) wrong.push_back(k);
    }
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " frames missed, the first " << wrong.front();
  }
}

// The sound pushed with a picture is the sound stamped at that picture's
// time, to the frame, against ffmpeg's decode of the sound: from the start,
// on through a loop into the next pass, and from the picture each jump
// shows. Sound stamped before the first picture (a head start of 0.52 s,
// more than one packet of sound holds, or of 6 s) is not played; a seek that lands on
// a key frame after the start of the sound packet holding its time (the
// demuxer drops that packet) still plays from the picture's time.
TEST_F(VideoTest, SoundIsTheSoundStampedAtThePicturesTime) {
  const std::string picture = "-f lavfi -i testsrc=size=32x24:rate=25 ";
  const std::string tone = "-f lavfi -i 'aevalsrc=0.5*sin(2*PI*(300+10*floor(50*t))*t)|"
                           "0.4*sin(2*PI*(500+10*floor(50*t))*t):s=48000:d=";
  const std::string video = Fixture("s_video", "mp4", picture + "-t 2 -c:v libx264 -bf 2 -g 12 -pix_fmt yuv420p");
  ASSERT_FALSE(video.empty());
  const std::string first = "-itsoffset 0.52 -i " + Quote(video) + " " + tone + "2.52' -c:v copy ";
  // A head start of 6 s: more than the streams are read for at open by
  // default, so the picture's first packet is not met there. MPEG-4 Visual
  // in MOV keeps its frame size in the stream, not the container.
  const std::string mpeg4 = Fixture("s_video_mpeg4", "mkv", picture + "-t 2 -c:v mpeg4 -g 12");
  ASSERT_FALSE(mpeg4.empty());
  const std::string longFirst = tone + "8' -c:v copy -c:a pcm_s16le";
  const std::string keys = picture + tone + "2' -t 2 -c:v mpeg4 -g 3 -c:a pcm_s16le";
  struct Case {
    const char* what;
    std::string path;
    uint32_t head;  // sound frames before the first picture
    // Frames the sound after a seek may be off by: Matroska stamps it in
    // whole milliseconds.
    uint32_t slack = 0;
  };
  const std::vector<Case> cases = {
      {"MOV, sound first", Fixture("s_first_mov", "mov", first + "-c:a pcm_s16le"), 24960},
      {"MP4, sound first", Fixture("s_first_mp4", "mp4", first + "-c:a alac"), 24960},
      {"Matroska with B-frames, sound first", Fixture("s_first_mkv", "mkv", first + "-c:a pcm_s16le"), 24960, 24},
      {"Matroska with B-frames, sound 6 s first",
       Fixture("s_long_first_mkv", "mkv", "-itsoffset 6 -i " + Quote(video) + " " + longFirst), 288000, 24},
      {"MOV, MPEG-4 Visual, sound 6 s first",
       Fixture("s_long_first_mov", "mov", "-itsoffset 6 -i " + Quote(mpeg4) + " " + longFirst), 288000},
      {"Matroska, a key frame every 3", Fixture("s_keys_mkv", "mkv", keys), 0, 24},
      {"NUT, a key frame every 3", Fixture("s_keys_nut", "nut", keys), 0},
  };
  constexpr uint64_t kFrame = 1920;  // sound frames of a picture
  constexpr uint64_t kPass = 50 * kFrame;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.path.empty());
    const std::vector<int16_t> ref = SoundReference(c.path);
    ASSERT_GE(ref.size() / 2, c.head + kPass);
    std::vector<std::vector<int16_t>> takes;
    auto video = drelvideo::Video::OpenFile(c.path.c_str(), &clock_, std::make_unique<TakeAudio>(&takes));
    ASSERT_TRUE(video);
    ASSERT_EQ(video->summary().frames, 50u);
    ASSERT_EQ(video->summary().audioRate, 48000u);
    // The first of `n` frames of the last take that is not the sound from
    // place `from` of the pass on (-1 when all are), at the shift within
    // the slack that matches longest.
    auto firstWrong = [&](uint64_t from, uint64_t n) -> int64_t {
      const std::vector<int16_t>& take = takes.back();
      if (take.size() / 2 < n) return int64_t(take.size() / 2);
      int64_t best = 0;
      for (int64_t shift = -int64_t(c.slack); shift <= int64_t(c.slack); ++shift) {
        uint64_t k = 0;
        for (; k < n; ++k) {
          const int64_t at = 2 * (int64_t(c.head) + int64_t((from + k) % kPass) + shift);
          if (at < 0 || size_t(at) + 1 >= ref.size() || take[2 * k] != ref[size_t(at)] ||
              take[2 * k + 1] != ref[size_t(at) + 1])
            break;
        }
        if (k == n) return -1;
        best = std::max(best, int64_t(k));
      }
      return best;
    };
    auto play = [&](uint32_t frames) {
      for (uint32_t f = 0; f < frames; ++f) {
        video->Wait();
        ASSERT_TRUE(video->DoFrame());
        video->NextFrame();
        clock_.now += 0.04;
      }
    };
    play(55);
    EXPECT_EQ(firstWrong(0, kPass + 5 * kFrame), -1) << "from the start, through the loop";
    for (uint32_t to : {30u, 7u, 13u, 0u, 49u, 24u, 25u, 2u}) {
      video->Goto(to);
      play(2);
      EXPECT_EQ(firstWrong(to * kFrame, 2 * kFrame), -1) << "after a jump to " << to;
    }
  }
}

TEST_F(VideoTest, SoundReachesTheVoiceAtItsVolume) {
  Screen screen;
  auto v = Load(WithSound());
  ASSERT_TRUE(v);
  EXPECT_EQ(audio_.rate, 22050u);
  EXPECT_EQ(audio_.volumes.back(), 32768);
  v->volume(0.5f);
  EXPECT_EQ(audio_.volumes.back(), 16384);
  EXPECT_EQ(v->volume(), 0.5f);
  v->volume(1.0f);
  EXPECT_EQ(audio_.volumes.back(), 32768);
  v->loopCount(0);  // plays on after the pass
  v->Run(nullptr);
  for (int i = 0; i < 10; ++i) {
    v->Render(screen.cam());
    clock_.now += 0.1;
  }
  // The pass's second (22050 frames), and the next pass read ahead for a
  // voice that takes everything.
  EXPECT_GT(audio_.frames, 20000u);
  EXPECT_LE(audio_.frames, 2 * 22050u);
  v->Stop(nullptr);
  EXPECT_EQ(audio_.pauses.back(), true);
  EXPECT_GE(audio_.flushes, 1);
}

// A stand-in for the audio layer's mixer with push voices.
struct PushMixer {
  struct Voice {
    uint32_t rate;
    int32_t volume = 127;
    bool playing = false;
    size_t frames = 0;
  };
  std::vector<Voice> voices;  // handle = index + 1
  std::vector<uint32_t> released;
  uint32_t AllocatePushVoice(uint32_t rate) {
    voices.push_back({rate});
    return static_cast<uint32_t>(voices.size());
  }
  size_t PushFrames(uint32_t v, const int16_t*, size_t count) {
    voices[v - 1].frames += count;
    return count;
  }
  size_t PushSpace(uint32_t) { return 4096; }
  void SetVolume(uint32_t v, int32_t vol) { voices[v - 1].volume = vol; }
  void Start(uint32_t v) { voices[v - 1].playing = true; }
  void Stop(uint32_t v) { voices[v - 1].playing = false; }
  void Resume(uint32_t v) { voices[v - 1].playing = true; }
  void ReleaseVoice(uint32_t v) { released.push_back(v); }
  bool IsLive(uint32_t v) { return std::find(released.begin(), released.end(), v) == released.end(); }
};

TEST_F(VideoTest, SoundThroughAMixerPushVoice) {
  PushMixer mixer;
  drelsprite::SetVideoAudioOut(
      [&](drelsound::ISoundSystem*) { return std::make_unique<drelvideo::MixerAudioOut<PushMixer>>(&mixer); });
  Screen screen;
  auto v = Load(WithSound());
  ASSERT_TRUE(v);
  ASSERT_EQ(mixer.voices.size(), 1u);
  EXPECT_EQ(mixer.voices[0].rate, 22050u);
  EXPECT_EQ(mixer.voices[0].volume, 127);
  v->volume(0.5f);
  EXPECT_EQ(mixer.voices[0].volume, 64);  // half of 127, to the nearest step
  v->Run(nullptr);
  for (int i = 0; i < 5; ++i) {
    v->Render(screen.cam());
    clock_.now += 0.1;
  }
  EXPECT_TRUE(mixer.voices[0].playing);
  EXPECT_GT(mixer.voices[0].frames, 0u);
  v->Pause();
  EXPECT_FALSE(mixer.voices[0].playing);
  // A jump drops what the voice holds: a new voice at the same volume.
  v->Seek(-1.0f);
  ASSERT_EQ(mixer.voices.size(), 2u);
  EXPECT_EQ(mixer.released, std::vector<uint32_t>({1}));
  EXPECT_EQ(mixer.voices[1].volume, 64);
  EXPECT_FALSE(mixer.voices[1].playing);
  v.reset();
  EXPECT_EQ(mixer.released, std::vector<uint32_t>({1, 2}));
  EXPECT_EQ(drelvideo::MixerVolume(32768), 127);
  EXPECT_EQ(drelvideo::MixerVolume(0), 0);
  EXPECT_EQ(drelvideo::MixerVolume(-5), 0);
  EXPECT_EQ(drelvideo::MixerVolume(1 << 20), 127);
}

TEST_F(VideoTest, Handler) {
  auto h = Handler();
  ASSERT_TRUE(h);
  EXPECT_STREQ(h->format(), "da2");
  auto loaded = h->LoadStream(Avi().c_str());
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(drel::Query<IVideoElement>(loaded));
  EXPECT_EQ(loaded->locator(), nullptr);
  EXPECT_FALSE(loaded->Clone(drelres::CLONE_STATE));
  EXPECT_FALSE(h->Save(loaded.get(), (dir_ / "out.da2").c_str()));
  EXPECT_FALSE(h->Load((dir_ / "missing.da2").c_str()));
  EXPECT_FALSE(h->Load(dir_.c_str()));
  EXPECT_FALSE(h->Load("file:/etc/hostname"));
  const fs::path text = dir_ / "text.da2";
  std::ofstream(text) << "not a video at all";
  EXPECT_FALSE(h->Load(text.c_str()));
  // A backslash counts as a directory separator.
  std::string back = Avi();
  back[back.rfind('/')] = '\\';
  EXPECT_TRUE(h->Load(back.c_str()));
  // No sound system: no handler.
  DrelUnregisterModule("drelsound");
  EXPECT_FALSE(Handler());
  EXPECT_FALSE(h->Load(Avi().c_str()));
  RegisterModules();
}

// A Bink header: frame count, size and frame rate, then `frames` garbage
// frames of 16 bytes.
std::string BinkFile(uint32_t frames, uint32_t w, uint32_t h, uint32_t num, uint32_t den) {
  std::string b = "BIKi";
  auto put = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
  };
  const uint32_t header = 44 + 4 * frames;
  const uint32_t total = header + 16 * frames;
  put(total - 8);
  put(frames);
  put(16);  // largest frame
  put(0);
  put(w);
  put(h);
  put(num);
  put(den);
  put(0);  // video flags
  put(0);  // audio tracks
  for (uint32_t i = 0; i < frames; ++i) put(header + 16 * i);
  b.append(16 * frames, '\x5a');
  return b;
}

TEST_F(VideoTest, UnplayableVideosAreRefusedAtOpen) {
  struct Case {
    const char* what;
    std::string bytes;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"a Bink header", BinkFile(2, 64, 48, 15, 1), true},
      {"rate 0", BinkFile(2, 64, 48, 0, 1), false},
      {"divisor 0", BinkFile(2, 64, 48, 15, 0), false},
      {"width 0", BinkFile(2, 0, 48, 15, 1), false},
      {"height 0", BinkFile(2, 64, 0, 15, 1), false},
      {"huge", BinkFile(2, 100000, 100000, 15, 1), false},
      {"no frames", BinkFile(0, 64, 48, 15, 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path p = dir_ / "crafted.da2";
    std::ofstream(p, std::ios::binary) << c.bytes;
    std::string why;
    auto video = drelvideo::Video::OpenFile(p.c_str(), &clock_, nullptr, &why);
    EXPECT_EQ(static_cast<bool>(video), c.opens) << why;
    if (video) {
      EXPECT_EQ(video->summary().frames, 2u);
      EXPECT_EQ(video->summary().frameRate, 15u);
      video->DoFrame();  // garbage frames decode to nothing
      std::vector<uint8_t> px(64 * 48 * 4);
      video->CopyToBuffer(px.data(), 64 * 4, 48, 0, 0, drelvideo::COPY_BGRA32);
    }
  }
  // Larger than our limit in a container FFmpeg accepts.
  const std::string wide = Fixture("wide", "nut", "-f lavfi -i color=size=8200x2:rate=1 -frames:v 1 -c:v rawvideo -pix_fmt gray");
  ASSERT_FALSE(wide.empty());
  std::string why;
  EXPECT_FALSE(drelvideo::Video::OpenFile(wide.c_str(), &clock_, nullptr, &why));
  EXPECT_EQ(why, "the frame size is too large");
}

// An AVI file of `frames` 2x2 BGR frames (declaring `declared` of them) at
// rate / scale frames a second, with 16 bytes of 8-bit sound at `soundRate`
// Hz after the first frame.
std::string AviFile(uint32_t frames, uint32_t declared, uint32_t scale, uint32_t rate, uint32_t soundRate) {
  auto u32 = [](uint32_t v) {
    std::string b;
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
    return b;
  };
  auto u16 = [](uint32_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; };
  auto chunk = [&](const char* tag, const std::string& body) { return tag + u32(uint32_t(body.size())) + body; };
  auto list = [&](const char* kind, const std::string& body) { return chunk("LIST", kind + body); };
  const std::string frame = std::string("\0\0\xff\0\0\xff\0\0", 8) + std::string("\0\0\xff\0\0\xff\0\0", 8);
  const std::string sound(16, '\x80');
  std::string avih = u32(1000000) + u32(0) + u32(0) + u32(0x10) + u32(declared) + u32(0) + u32(2) + u32(0) + u32(2) +
                     u32(2) + std::string(16, '\0');
  std::string strhV = "vidsDIB " + u32(0) + u32(0) + u32(0) + u32(scale) + u32(rate) + u32(0) + u32(declared) +
                      u32(uint32_t(frame.size())) + u32(~0u) + u32(0) + std::string(8, '\0');
  std::string strfV = u32(40) + u32(2) + u32(2) + u16(1) + u16(24) + u32(0) + u32(uint32_t(frame.size())) +
                      std::string(16, '\0');
  std::string strhA = std::string("auds\0\0\0\0", 8) + u32(0) + u32(0) + u32(0) + u32(1) + u32(soundRate) + u32(0) +
                      u32(uint32_t(sound.size())) + u32(uint32_t(sound.size())) + u32(~0u) + u32(1) +
                      std::string(8, '\0');
  std::string strfA = u16(1) + u16(1) + u32(soundRate) + u32(soundRate) + u16(1) + u16(8);
  const std::string hdrl = list("hdrl", chunk("avih", avih) + list("strl", chunk("strh", strhV) + chunk("strf", strfV)) +
                                            list("strl", chunk("strh", strhA) + chunk("strf", strfA)));
  std::string movi;
  for (uint32_t i = 0; i < frames; ++i) {
    movi += chunk("00db", frame);
    if (i == 0) movi += chunk("01wb", sound);
  }
  return chunk("RIFF", "AVI " + hdrl + list("movi", movi));
}

// Counts and rates the file declares are held to what can be played: a
// frame count larger than the file holds is counted instead, sound at a
// rate no voice takes is left out, and a pass of many hours ends without
// making up its silence.
TEST_F(VideoTest, DeclaredCountsAndRatesAreChecked) {
  struct Case {
    const char* what;
    std::string bytes;
    uint32_t frames, audioRate;
  };
  const std::vector<Case> cases = {
      {"as declared", AviFile(2, 2, 1, 1, 8000), 2, 8000},
      {"a count the file cannot hold", AviFile(2, 0x7FFFFFFF, 1, 1, 48000), 2, 48000},
      {"sound at 2 GHz", AviFile(2, 2, 1, 1, 2000000000), 2, 0},
      {"sound at 500 Hz", AviFile(2, 2, 1, 1, 500), 2, 0},
      {"18 hours a frame", AviFile(2, 2, 65535, 1, 384000), 2, 384000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path p = dir_ / "crafted.da2";
    std::ofstream(p, std::ios::binary) << c.bytes;
    std::string why;
    auto video = drelvideo::Video::OpenFile(p.c_str(), &clock_, std::make_unique<FakeAudio>(&audio_), &why);
    ASSERT_TRUE(video) << why;
    EXPECT_EQ(video->summary().frames, c.frames);
    EXPECT_EQ(video->summary().audioRate, c.audioRate);
    // Through the end of the pass and into the next.
    for (int i = 0; i < 4; ++i) {
      video->Wait();
      EXPECT_TRUE(video->DoFrame());
      video->NextFrame();
    }
  }
}

// Render with no frame image to be had, or a display format no copy
// writes: nothing is queued.
TEST_F(VideoTest, RenderWithoutAFrameImage) {
  for (PixelFormat f : {PXL_UNKNOWN, PXL_LUM8}) {
    SCOPED_TRACE(int(f));
    Screen screen;
    screen.target->fmt = f;
    auto v = Load(Avi());
    v->Run(nullptr);
    for (int i = 0; i < 3; ++i) {
      v->Render(screen.cam());
      clock_.now += 0.1;
    }
    EXPECT_TRUE(screen.images().empty());
  }
  // No graphics system.
  DrelUnregisterModule("drelgraphics");
  Screen screen;
  auto v = Load(Avi());
  v->Run(nullptr);
  v->Render(screen.cam());
  EXPECT_TRUE(screen.images().empty());
  RegisterModules();
}

// A resource listener that runs its action, once, when told of a change.
class OnceListener : public drelres::IResourceNotificationSink {
 public:
  using Interfaces = drel::Interfaces<drelres::IResourceNotificationSink>;
  std::function<void()> action;
  void Notify(drelres::IResource*, drelres::ResourceNotification code) override {
    if (code == drelres::RES_MODIFIED && action) std::exchange(action, nullptr)();
  }
};

// A listener told of the new frame that stops or jumps the video has the
// last word: a stopped video stays at its start and shows nothing more, a
// jump is not moved on from, and the video plays on from there.
TEST_F(VideoTest, ListenersOfTheNewFrameStopOrJumpIt) {
  auto rm = drel::CreateInstance<drelres::IResourceManager>("drelres.ResourceManager");
  ASSERT_TRUE(rm);
  auto listener = drel::DrelObject<OnceListener>::Create();
  rm->Advise(listener.get());
  Screen screen;
  auto v = Load(Avi());
  ASSERT_TRUE(v);
  v->Run(nullptr);
  v->Render(screen.cam());
  clock_.now += 0.1;
  listener->action = [&] { v->Stop(nullptr); };
  v->Render(screen.cam());
  EXPECT_FALSE(v->isPlaying());
  EXPECT_EQ(v->time(), 0.0f);
  EXPECT_EQ(screen.images().size(), 1u);

  v->Run(nullptr);
  clock_.now += 0.1;
  listener->action = [&] { v->time(0.5f); };
  v->Render(screen.cam());
  EXPECT_EQ(v->time(), 0.5f);
  EXPECT_EQ(screen.images().size(), 2u);
  clock_.now += 0.1;
  v->Render(screen.cam());
  EXPECT_EQ(v->time(), 0.6f);
  rm->Unadvise(listener.get());
}

}  // namespace
}  // namespace spritetest

namespace spritetest {
namespace {

// Video sound through the sound system's own push voices, pulled from its
// manual back end: one frame period of the picture's clock, one Render,
// then the device takes that period's sound.
class VideoSoundTest : public VideoTest {
 protected:
  static constexpr uint32_t kPeriod = 2205;  // sound frames of one video frame
  void SetUp() override {
    VideoTest::SetUp();
    drelsprite::SetVideoAudioOut(nullptr);  // the default: the sound system
    system_ = drel::CreateInstance<drelsound::ISoundSystem>("drelsound.SoundSystem");
    ASSERT_TRUE(system_);
  }
  // One second of 32x24 video at 10 frames a second whose sound is a tone
  // that changes with every frame: 300 Hz during frame 0, 450 Hz during
  // frame 1, ... 1650 Hz during frame 9, at half the full level.
  static std::string Steps() {
    return Fixture("steps", "avi",
                   "-f lavfi -i testsrc=size=32x24:rate=10 "
                   "-f lavfi -i 'aevalsrc=0.5*sin(2*PI*(300+150*floor(10*t))*t)|0.5*sin(2*PI*(300+150*floor(10*t))*t):s=22050:d=1' "
                   "-t 1 -c:v mpeg4 -c:a pcm_s16le");
  }
  // The same in AVI with B-frames and a key frame every 3 frames: the
  // first jump learns how far the stamps lag the pictures.
  static std::string BSteps() {
    return Fixture("b_steps", "avi",
                   "-f lavfi -i testsrc=size=32x24:rate=10 "
                   "-f lavfi -i 'aevalsrc=0.5*sin(2*PI*(300+150*floor(10*t))*t)|0.5*sin(2*PI*(300+150*floor(10*t))*t):s=22050:d=1' "
                   "-t 1 -c:v mpeg4 -bf 2 -g 3 -c:a pcm_s16le");
  }
  // The same in Matroska with a key frame every 3 frames: jumps seek.
  static std::string KeySteps() {
    return Fixture("key_steps", "mkv",
                   "-f lavfi -i testsrc=size=32x24:rate=10 "
                   "-f lavfi -i 'aevalsrc=0.5*sin(2*PI*(300+150*floor(10*t))*t)|0.5*sin(2*PI*(300+150*floor(10*t))*t):s=22050:d=1' "
                   "-t 1 -c:v mpeg4 -g 3 -c:a pcm_s16le");
  }
  // The same, in Matroska, with the sound starting 0.3 s after the picture.
  static std::string LateSteps() {
    return Fixture("late_steps", "mkv",
                   "-f lavfi -i testsrc=size=32x24:rate=10 -itsoffset 0.3 "
                   "-f lavfi -i 'aevalsrc=0.5*sin(2*PI*(300+150*floor(10*t))*t)|0.5*sin(2*PI*(300+150*floor(10*t))*t):s=22050:d=0.7' "
                   "-t 1 -c:v mpeg4 -c:a pcm_s16le");
  }
  std::vector<int16_t> Pull(uint32_t frames) {
    return static_cast<drelaudio::ManualBackend*>(drelsound::ActiveMixer()->backend())->Pull(frames);
  }
  // Render, then the period's sound.
  std::vector<int16_t> Step(IVideoElement* v, Screen& screen) {
    v->Render(screen.cam());
    auto out = Pull(kPeriod);
    clock_.now += 0.1;
    return out;
  }
  // The frame whose tone a period of sound holds (rising zero crossings of
  // the right channel, away from the edges), -1 when it is silent.
  static int ToneFrame(const std::vector<int16_t>& out) {
    if (Level(out) < 1000.0) return -1;
    int rises = 0;
    for (size_t i = 201; i + 200 < out.size() / 2; ++i) rises += out[2 * (i - 1) + 1] < 0 && out[2 * i + 1] >= 0;
    const double hz = rises / ((out.size() / 2 - 400) / 22050.0);
    return static_cast<int>(std::lround((hz - 300.0) / 150.0));
  }
  // RMS of the right channel.
  static double Level(const std::vector<int16_t>& out) {
    double sum = 0;
    for (size_t i = 1; i < out.size(); i += 2) sum += double(out[i]) * out[i];
    return std::sqrt(sum / double(out.size() / 2));
  }
  void StopSeekAndLoop(const std::string& path);
  InterfacePtr<drelsound::ISoundSystem> system_;
};

TEST_F(VideoSoundTest, PlaysInStepAtTheVideosVolume) {
  Screen screen;
  auto v = Load(Steps());
  ASSERT_TRUE(v);
  EXPECT_EQ(ToneFrame(Pull(kPeriod)), -1);  // not run yet
  v->loopCount(0);
  v->Run(nullptr);
  std::vector<double> levels;
  for (int f = 0; f < 10; ++f) {
    SCOPED_TRACE(f);
    if (f == 5) v->volume(0.5f);
    const auto out = Step(v.get(), screen);
    EXPECT_EQ(ToneFrame(out), f);
    levels.push_back(Level(out));
  }
  // A sine at half the full level, the right channel at full pan gain.
  EXPECT_NEAR(levels[2], 16383 * std::sqrt(0.5), 300);
  // 0.5 reaches the voice as half (64 of 127), after its 5 ms ramp.
  EXPECT_NEAR(levels[7] / levels[2], 64.0 / 127.0, 0.01);
  EXPECT_NEAR(levels[9] / levels[2], 64.0 / 127.0, 0.01);
}

TEST_F(VideoSoundTest, SoundStartingLaterPlaysAtItsTime) {
  Screen screen;
  auto v = Load(LateSteps());
  ASSERT_TRUE(v);
  v->loopCount(0);
  v->Run(nullptr);
  for (int pass = 0; pass < 2; ++pass) {
    for (int f = 0; f < 10; ++f) {
      SCOPED_TRACE(testing::Message() << "pass " << pass << " frame " << f);
      EXPECT_EQ(ToneFrame(Step(v.get(), screen)), f < 3 ? -1 : f - 3);
    }
  }
}

TEST_F(VideoSoundTest, StopSeekAndLoopKeepTheSoundInStep) {
  for (const std::string& path : {Steps(), KeySteps(), BSteps()}) {
    SCOPED_TRACE(path);
    StopSeekAndLoop(path);
  }
  // A first jump, before any frame was shown, in an AVI with B-frames.
  Screen screen;
  auto v = Load(BSteps());
  ASSERT_TRUE(v);
  v->Run(nullptr);
  v->Seek(0.55f);
  EXPECT_EQ(ToneFrame(Step(v.get(), screen)), 5);
  EXPECT_EQ(ToneFrame(Step(v.get(), screen)), 6);
}

void VideoSoundTest::StopSeekAndLoop(const std::string& path) {
  Screen screen;
  auto v = Load(path);
  ASSERT_TRUE(v);
  v->Run(nullptr);
  for (int f = 0; f < 3; ++f) EXPECT_EQ(ToneFrame(Step(v.get(), screen)), f);
  // Pause: silence, then on from where it was.
  v->Pause();
  EXPECT_EQ(ToneFrame(Step(v.get(), screen)), -1);
  v->Run(nullptr);
  EXPECT_EQ(ToneFrame(Step(v.get(), screen)), 3);
  // A jump forward, into sound already given to the voice, and back.
  v->Seek(0.45f);
  EXPECT_EQ(ToneFrame(Step(v.get(), screen)), 8);
  v->Seek(-0.65f);
  EXPECT_EQ(ToneFrame(Step(v.get(), screen)), 2);
  // Stop: silent, and back at the start.
  v->Stop(nullptr);
  EXPECT_EQ(ToneFrame(Step(v.get(), screen)), -1);
  v->loopCount(2);
  v->Run(nullptr);
  for (int pass = 0; pass < 2; ++pass) {
    for (int f = 0; f < 10; ++f) {
      SCOPED_TRACE(testing::Message() << "pass " << pass << " frame " << f);
      // The end of the last pass stops the video in the Render that shows
      // its last frame, sound and picture together.
      EXPECT_EQ(ToneFrame(Step(v.get(), screen)), pass == 1 && f == 9 ? -1 : f);
    }
  }
  EXPECT_FALSE(v->isPlaying());
}

// Renders at 60 a second while the device takes blocks of 1024 frames two
// blocks ahead of the clock: over three passes the sound never runs dry
// (the demuxer reads the next pass ahead), and at the end of the third
// pass the tone is still the one of the frame on the screen.
TEST_F(VideoSoundTest, LoopsWithoutAGap) {
  Screen screen;
  auto v = Load(Steps());
  ASSERT_TRUE(v);
  v->loopCount(0);
  v->Run(nullptr);
  std::vector<int16_t> out;
  const double start = clock_.now;
  for (int tick = 0; tick < 178; ++tick) {  // 2.97 s
    v->Render(screen.cam());
    const double t = clock_.now - start;
    while (out.size() / 2 + 1024 <= t * 22050 + 2048) {
      const auto block = Pull(1024);
      out.insert(out.end(), block.begin(), block.end());
    }
    clock_.now += 1.0 / 60;
  }
  for (size_t at = 0; at + 256 <= out.size() / 2; at += 256) {
    double sum = 0;
    for (size_t i = at; i < at + 256; ++i) sum += double(out[2 * i + 1]) * out[2 * i + 1];
    ASSERT_GT(std::sqrt(sum / 256), 1000.0) << "silent at " << at;
  }
  // The last period of the third pass: frame 9's tone.
  const size_t end = 3 * 22050;
  ASSERT_GE(out.size() / 2, end);
  EXPECT_EQ(ToneFrame(std::vector<int16_t>(out.begin() + 2 * (end - kPeriod), out.begin() + 2 * end)), 9);
  EXPECT_EQ(ToneFrame(std::vector<int16_t>(out.begin() + 2 * (end - 2 * kPeriod), out.begin() + 2 * (end - kPeriod))), 8);
}

// The sound system restarted (a change of flags) while a video plays: the
// old voice is dead, the video takes a new one and plays on in step; with
// the sound system down, the video plays on silent and later dies without
// touching the mixer that is gone.
TEST_F(VideoSoundTest, SoundSystemRestartedDuringPlayback) {
  Screen screen;
  auto v = Load(Steps());
  ASSERT_TRUE(v);
  v->volume(0.5f);
  v->loopCount(0);
  v->Run(nullptr);
  for (int f = 0; f < 4; ++f) EXPECT_EQ(ToneFrame(Step(v.get(), screen)), f);
  const double level = Level(Step(v.get(), screen));
  system_->flags(system_->flags() ^ 1);
  ASSERT_TRUE(drelsound::ActiveMixer());
  for (int f = 5; f < 10; ++f) {
    SCOPED_TRACE(f);
    const auto out = Step(v.get(), screen);
    EXPECT_EQ(ToneFrame(out), f);
    EXPECT_NEAR(Level(out) / level, 1.0, 0.02);  // at the video's volume still
  }
  // Shut down, and no device to open again: silent, and nothing breaks.
  drelsound::SetBackendFactory([]() -> std::unique_ptr<drelaudio::Backend> { return nullptr; });
  system_->flags(system_->flags() ^ 1);
  EXPECT_FALSE(drelsound::ActiveMixer());
  for (int f = 0; f < 3; ++f) {
    v->Render(screen.cam());
    clock_.now += 0.1;
  }
  EXPECT_TRUE(v->isPlaying());
  RegisterModules();  // the manual back end again
  system_->flags(system_->flags() ^ 1);
  ASSERT_TRUE(drelsound::ActiveMixer());
  v.reset();
}

}  // namespace
}  // namespace spritetest
