// The video layer over FFmpeg: custom input, demuxing, video and sound
// decoding, the frame clock and the copy into the caller's pixels.
#include "drelvideo/video.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace drelvideo {

const int kScalerFlags = SWS_BILINEAR | SWS_ACCURATE_RND;

namespace {

// The containers a video may come in: Bink files, and the common containers
// test fixtures and converted videos use.
constexpr const char* kFormatWhitelist = "bink,avi,matroska,mov,nut";
constexpr int kIoBufferSize = 64 * 1024;
// How far into the file the streams are read at open (the bytes read are
// held to libavformat's own limit too): a picture that starts this long
// after its sound still has its start time, size and frame rate read from
// its own packets, instead of the file's start (the sound's) standing in.
constexpr int64_t kAnalyzeSeconds = 60;
// Sound decoded ahead of the voice is kept up to this many seconds; older
// frames are dropped first.
constexpr uint32_t kPendingSeconds = 4;
// Sound already pushed is kept this long (more than the voice's ring holds),
// so that a jump forward pushes it again from the new position.
constexpr uint32_t kHistorySeconds = 1;
// QueueSound's offset for sound that follows the frames before.
constexpr int64_t kAfterLast = INT64_MIN;
// Video packets read ahead while sound is wanted.
constexpr size_t kMaxQueuedPackets = 64;
// A jump forward by at most this many frames decodes on when the file's
// index cannot tell whether a key frame lies between.
constexpr uint32_t kShortJump = 24;
// A jump whose key frame cannot give its frame seeks to the key frame
// before: at most this many seeks in all before it decodes from the start.
constexpr int kKeyFramesBack = 3;
// The largest lag of an AVI's time stamps behind its pictures: the reorder
// delay of H.264 at most.
constexpr int64_t kMaxLag = 16;
// A count not known yet.
constexpr uint32_t kUnknown = UINT32_MAX;
// The most pixels a decoder may allocate a frame for: the largest frame
// with its size rounded up to the decoder's blocks.
constexpr uint64_t kMaxCodedArea = kMaxArea + 2ull * kBlockSlack * (kMaxSide + kBlockSlack);

// Whether a frame of w x h (0 for a side not known) is within the limits;
// the coded size cw x ch is the frame's rounded up to the decoder's blocks.
bool WithinLimits(int64_t w, int64_t h, int64_t cw, int64_t ch) {
  if (w < 0 || h < 0 || cw < 0 || ch < 0) return false;
  constexpr int64_t side = kMaxSide, codedSide = kMaxSide + kBlockSlack;
  return w <= side && h <= side && uint64_t(w) * uint64_t(h) <= kMaxArea && cw <= codedSide && ch <= codedSide &&
         uint64_t(cw) * uint64_t(ch) <= kMaxCodedArea;
}

// An enumeration field of a decoded frame as the integer the decoder
// stored: values copied from the file need not be any of the enumeration's.
template <class E>
int StoredValue(const E& field) {
  static_assert(sizeof(E) == sizeof(int));
  int v = 0;
  std::memcpy(&v, &field, sizeof v);
  return v;
}

class SteadyClockImpl final : public Clock {
 public:
  double Now() override {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
  }
};

// Bytes FFmpeg reads through our own I/O context.
class Input {
 public:
  virtual ~Input() = default;
  virtual int Read(uint8_t* buf, int n) = 0;
  virtual int64_t Seek(int64_t offset, int whence) = 0;
  virtual int64_t Size() = 0;
};

class FileInput final : public Input {
 public:
  explicit FileInput(int fd, int64_t size) : fd_(fd), size_(size) {}
  ~FileInput() override { ::close(fd_); }
  int Read(uint8_t* buf, int n) override {
    for (;;) {
      ssize_t r = ::read(fd_, buf, static_cast<size_t>(n));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return AVERROR(EIO);
      if (r == 0) return AVERROR_EOF;
      return static_cast<int>(r);
    }
  }
  int64_t Seek(int64_t offset, int whence) override {
    off_t r = ::lseek(fd_, static_cast<off_t>(offset), whence);
    return r < 0 ? AVERROR(EIO) : static_cast<int64_t>(r);
  }
  int64_t Size() override { return size_; }

 private:
  int fd_;
  int64_t size_;
};

class MemoryInput final : public Input {
 public:
  MemoryInput(const uint8_t* data, size_t size) : data_(data), size_(static_cast<int64_t>(size)) {}
  int Read(uint8_t* buf, int n) override {
    if (pos_ >= size_) return AVERROR_EOF;
    const int64_t k = std::min<int64_t>(n, size_ - pos_);
    std::memcpy(buf, data_ + pos_, static_cast<size_t>(k));
    pos_ += k;
    return static_cast<int>(k);
  }
  int64_t Seek(int64_t offset, int whence) override {
    int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? pos_ : size_;
    if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return AVERROR(EINVAL);
    if (offset > INT64_MAX - base || base + offset < 0) return AVERROR(EINVAL);
    pos_ = base + offset;
    return pos_;
  }
  int64_t Size() override { return size_; }

 private:
  const uint8_t* data_;
  int64_t size_;
  int64_t pos_ = 0;
};

int ReadInput(void* opaque, uint8_t* buf, int n) { return static_cast<Input*>(opaque)->Read(buf, n); }

int64_t SeekInput(void* opaque, int64_t offset, int whence) {
  auto* in = static_cast<Input*>(opaque);
  if (whence & AVSEEK_SIZE) return in->Size();
  return in->Seek(offset, whence & ~AVSEEK_FORCE);
}

// Nested opens (play lists, references to other files) are never allowed.
int RefuseOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

// The largest block FFmpeg may allocate at once: twice a largest frame at
// 8 bytes a pixel. Some demuxers allocate a packet of the size a file
// declares before reading it; past this the read fails instead.
constexpr size_t kMaxLibraryBlock = 2 * kMaxArea * 8;

void SetUpLibraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_level(AV_LOG_FATAL);
    av_max_alloc(kMaxLibraryBlock);
  });
}

// Decoder threads the open videos hold (those decoding on their caller's
// thread hold none).
std::atomic<uint32_t> g_threadsInUse{0};

// The cores decoder threads are sized by (at most 16).
uint32_t Cores() { return static_cast<uint32_t>(std::clamp<long>(::sysconf(_SC_NPROCESSORS_ONLN), 1, 16)); }

void SetWhy(std::string* why, const char* text) {
  if (why) *why = text;
}

struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

}  // namespace

Clock* SteadyClock() {
  static SteadyClockImpl clock;
  return &clock;
}

uint32_t CopyBytesPerPixel(uint32_t flags) {
  switch (flags) {
    case COPY_BGR24: return 3;
    case COPY_BGRA32: return 4;
    case COPY_RGB555:
    case COPY_RGB565: return 2;
    default: return 0;
  }
}

uint32_t DecoderThreadsWanted(uint32_t width, uint32_t height) {
  const uint64_t area = uint64_t(width) * height;
  return static_cast<uint32_t>(std::clamp<uint64_t>(area / kPixelsPerDecoderThread, 1, Cores()));
}

uint32_t DecoderThreadBudget() { return 2 * Cores(); }

uint32_t DecoderThreadsInUse() { return g_threadsInUse.load(); }

struct Video::Impl {
  ~Impl() {
    sws_freeContext(sws);
    swr_free(&swr);
    av_frame_free(&frame);
    av_frame_free(&scratch);
    av_frame_free(&audioFrame);
    av_parser_close(parser);
    avcodec_free_context(&parserCtx);
    // Freeing a decoder joins its threads, which a forked child does not
    // have: it waits for them for good. The child leaves it as it is.
    if (DecoderThreadsElsewhere()) vdec = nullptr;
    avcodec_free_context(&vdec);
    avcodec_free_context(&adec);
    if (fmt) avformat_close_input(&fmt);
    if (io) {
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
    if (threads > 1) g_threadsInUse -= static_cast<uint32_t>(threads);
  }

  std::unique_ptr<Input> input;
  Clock* clock = nullptr;
  std::unique_ptr<AudioOut> audio;
  // Threads of the video decoder: 1 decodes on the caller's thread; more
  // run that many threads, counted in g_threadsInUse while the video lives.
  int threads = 0;
  bool oneThread = false;  // memory inputs decode on the caller's thread
  const pid_t opener = getpid();  // the process whose threads the decoder's are
  // In a child forked while the video was open, the decoder's threads are
  // the parent's, and the decoder waits for them (their locks and condition
  // variables) in every call.
  bool DecoderThreadsElsewhere() const { return threads > 1 && opener != getpid(); }

  AVIOContext* io = nullptr;
  AVFormatContext* fmt = nullptr;
  AVCodecContext* vdec = nullptr;
  AVCodecContext* adec = nullptr;
  int vstream = -1;
  int astream = -1;
  AVFrame* frame = nullptr;    // the last decoded frame
  AVFrame* scratch = nullptr;  // frames decoded only to be skipped
  AVFrame* audioFrame = nullptr;
  SwsContext* sws = nullptr;
  int swsSrcW = 0, swsSrcH = 0, swsSrcFmt = -1, swsDstFmt = -1;
  SwrContext* swr = nullptr;
  // Reads each video packet's headers for the frame size before the
  // decoder sees it (null for codecs without a parser), on a context of its
  // own.
  AVCodecParserContext* parser = nullptr;
  AVCodecContext* parserCtx = nullptr;
  // A frame beyond the size limits met since DoFrame began: by the parser,
  // by the decoder's format and buffer callbacks (which run on decoder
  // threads too), or as a decoded frame. Its size, width << 32 | height,
  // is 0 when the decoder refused it by its own limit without telling.
  std::atomic<bool> refused{false};
  std::atomic<uint64_t> refusedSize{0};
  bool audioOpen = false;
  int64_t videoStart = 0;  // the video stream's first time stamp
  // Jumps seek to a key frame before their frame while the time stamps
  // seen so far number the frames as a decode from the start counts them;
  // after a mismatch (or a seek that found something else than a key
  // frame) every jump decodes from the start.
  bool seekable = true;
  // The pictures' time stamps name the place `lag` pictures after their
  // own. An AVI stamps its chunks in decode order: a decoder that reorders
  // pictures (B-frames) hands each one out with the stamp of the chunk it
  // was given last, its reorder delay later. Learnt from the first picture
  // of a decode from the start (kUnknown until then); 0 in the containers
  // that stamp each picture with its own time.
  uint32_t lag = 0;
  uint64_t decoded = 0;  // frames out of the video decoder since opening
  // The pictures a decode from the start of a pass gives before it runs dry
  // (a file cut short): the slots after show the last one.
  uint32_t pictures = kUnknown;
  // The decoder's pass was decoded from its start (not from a seek).
  bool fromStart = true;
  // Where the decode in progress began after a seek: the first video
  // packet the demuxer read (its earliest time stamp, and whether an edit
  // list leaves its picture out). A key frame before it has a smaller
  // stamp.
  bool landingDue = false;
  int64_t landingStamp = AV_NOPTS_VALUE;
  int64_t landingPos = -1;  // its place in the file, -1 when not known
  bool landingCut = false;
  // The stamps each packet a seek landed on had then, by its place in the
  // file. A decode that reads one of them with another stamp (from the
  // start, or from a key frame before it) shows that the index placed the
  // seek wrongly (an AVI index that lost an entry numbers the chunks after
  // the gap one too low): jumps decode from the start from then on. The
  // reads are compared in the terms both give: a container that stores no
  // decode stamps (Matroska) has them guessed in a decode in order but not
  // after a seek.
  struct Stamps {
    int64_t pts, dts;
  };
  std::map<int64_t, Stamps> landings;
  // Pictures (the frames the decoder gives, in their order) and slots (the
  // frame periods of the time line, summary.frames in a pass): the slot
  // each picture starts in, for an AVI whose index leaves slots empty
  // (dropped frames); a slot without a picture of its own shows the one
  // before. Empty: picture k is slot k.
  std::vector<uint32_t> pictureSlots;

  Summary summary;
  // Video packets read ahead; a null entry ends a pass (the demuxer went on
  // into the next one, reading ahead for the sound).
  std::deque<PacketPtr> videoPackets;
  bool demuxEnded = false;
  bool drained = false;
  bool haveFrame = false;
  uint32_t decodePos = 0;     // pictures decoded in the decoder's pass
  bool frameCurrent = false;  // `frame` holds picture decodePos - 1 of that pass
  uint32_t next = 0;          // the slot DoFrame shows
  uint32_t shown = 0;         // CurrentFrame
  // Passes through the video: the picture's (NextFrame wraps it), the video
  // decoder's and the demuxer's (which reads the next pass ahead while
  // sound is wanted, so that the sound of a loop follows without a gap).
  uint32_t picturePass = 0;
  uint32_t decodePass = 0;
  uint32_t demuxPass = 0;
  uint64_t passPackets = 0;     // packets the demuxer read in its pass
  bool passSoundDone = false;   // the demuxer's pass has all its sound

  bool started = false;
  bool paused = false;
  double due = 0.0;
  double pausedAt = 0.0;
  int32_t volume = 32768;

  // Sound on the picture's time line: positions in sound frames from the
  // start of pass 0, pass k starting at k * passFrames. Each pass's sound
  // is cut or padded to the pass's length, so that the sound of every pass
  // starts with its first frame.
  uint64_t passFrames = 0;
  std::vector<int16_t> pending;  // decoded frames from PendingStart() to soundEnd
  size_t pendingHead = 0;        // frames at the front of `pending` no longer kept
  uint64_t soundEnd = 0;         // position after the last frame decoded
  uint64_t pushedEnd = 0;        // position of the next frame to push
  uint64_t soundFrom = 0;        // frames before this are dropped (a jump)
  bool soundPlaced = false;      // the pass's first frame was placed by its time stamp
  uint64_t soundSkip = 0;        // frames still to drop: stamped before the pass's start
  bool soundRewind = false;      // a jump back to sound no longer kept: decode again

  double period() const {
    return static_cast<double>(summary.frameRateDiv) / static_cast<double>(summary.frameRate);
  }
  // Sound position of frame f of the picture's pass.
  uint64_t FrameSound(uint32_t f) const {
    const unsigned __int128 n = static_cast<unsigned __int128>(f) * summary.frameRateDiv * summary.audioRate;
    return static_cast<uint64_t>(n / summary.frameRate);
  }
  uint64_t PassStart(uint32_t pass) const { return static_cast<uint64_t>(pass) * passFrames; }
  size_t PendingFrames() const { return pending.size() / 2 - pendingHead; }
  uint64_t PendingStart() const { return soundEnd - PendingFrames(); }

  bool OpenInput(std::string* why);
  bool OpenDecoder(int stream, AVCodecContext** out, int threadCount);
  bool Admit(int64_t w, int64_t h, int64_t cw, int64_t ch);
  static AVPixelFormat PickFormat(AVCodecContext* c, const AVPixelFormat* formats);
  static int GetBuffer(AVCodecContext* c, AVFrame* f, int flags);
  bool PacketFits(const AVPacket* pkt);
  bool DecoderFailed();
  uint32_t Want(uint32_t slot) const;
  bool Holds(uint32_t picture) const;
  bool DecodeOn(uint32_t want, bool* rewound);
  enum class Place { kRight, kLater, kWrong };
  enum class Landed { kThere, kEarlier, kNowhere };
  int TakeThreads(uint32_t width, uint32_t height);
  int64_t FrameStamp(uint32_t f) const;
  int64_t FrameNumber(int64_t stamp) const;
  uint32_t PictureAt(uint32_t slot) const;
  int64_t PictureStamp(uint32_t picture) const;
  int64_t PictureOfStamp(int64_t stamp) const;
  void MapEmptySlots();
  bool KeyFrameBetween(uint32_t from, uint32_t to) const;
  bool SeekTo(uint32_t target, int64_t below = INT64_MAX);
  Landed SeekOnce(uint32_t target, int64_t stamp);
  bool LearnLag();
  int64_t PlaceOf(const AVFrame* f, int64_t expect) const;
  Place CheckPlace(const AVFrame* f);
  uint32_t FramesCut() const;
  void ReadAhead();
  bool CountFrames();
  bool IndexEven() const;
  bool Rewind();
  void DecodeAfresh();
  bool SeekStart();
  bool ReadPacket();
  bool NextPass();
  void AdvancePass();
  bool DecodeNext(AVFrame* out);
  void DecodeAudio(const AVPacket* pkt);
  void ConvertAudio(const AVFrame* in);
  void FinishPassSound();
  void QueueSound(const int16_t* frames, size_t count, int64_t passOffset = kAfterLast);
  void MoveSoundEnd(uint64_t to);
  void FeedSound();
  void JumpSound(uint64_t to);
  bool FillSoundGap(int64_t stamp);
  bool SeekAgain(int64_t stamp);
  uint64_t PictureSound();
};

bool Video::Impl::OpenDecoder(int stream, AVCodecContext** out, int threadCount) {
  const AVCodecParameters* par = fmt->streams[stream]->codecpar;
  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  if (!codec) return false;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  if (!ctx) return false;
  if (avcodec_parameters_to_context(ctx, par) < 0) {
    avcodec_free_context(&ctx);
    return false;
  }
  ctx->thread_count = threadCount;
  if (stream == vstream) {
    // Frames beyond the limits are refused before the decoder allocates
    // for them: by the decoder's own check of the size it is given, when it
    // asks for a pixel format (before its tables of the new size), and when
    // it asks for a frame's memory.
    ctx->max_pixels = static_cast<int64_t>(kMaxCodedArea);
    ctx->opaque = this;
    ctx->get_format = &Impl::PickFormat;
    ctx->get_buffer2 = &Impl::GetBuffer;
  }
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    avcodec_free_context(&ctx);
    return false;
  }
  *out = ctx;
  return true;
}

// Whether a frame of w x h, coded as cw x ch, is within the limits; one
// beyond them is noted as refused.
bool Video::Impl::Admit(int64_t w, int64_t h, int64_t cw, int64_t ch) {
  if (WithinLimits(w, h, cw, ch)) return true;
  const bool frameFits = WithinLimits(w, h, 0, 0);
  const int64_t rw = frameFits ? cw : w, rh = frameFits ? ch : h;
  const auto part = [](int64_t v) { return static_cast<uint64_t>(std::clamp<int64_t>(v, 0, UINT32_MAX)); };
  uint64_t expected = 0;
  refusedSize.compare_exchange_strong(expected, part(rw) << 32 | part(rh));
  refused = true;
  return false;
}

// The decoder's format callback: called with the new size set, before the
// decoder allocates its tables for it.
AVPixelFormat Video::Impl::PickFormat(AVCodecContext* c, const AVPixelFormat* formats) {
  auto* v = static_cast<Impl*>(c->opaque);
  if (!v->Admit(c->width, c->height, c->coded_width, c->coded_height)) return AV_PIX_FMT_NONE;
  return avcodec_default_get_format(c, formats);
}

// The decoder's buffer callback (on its threads too): the frame's memory
// is asked for at its coded size.
int Video::Impl::GetBuffer(AVCodecContext* c, AVFrame* f, int flags) {
  auto* v = static_cast<Impl*>(c->opaque);
  if (!v->Admit(c->width, c->height, f->width, f->height)) return AVERROR(EINVAL);
  return avcodec_default_get_buffer2(c, f, flags);
}

// The frame size a packet's headers give (the parser keeps the parameter
// sets it met), checked before the decoder sees the packet.
bool Video::Impl::PacketFits(const AVPacket* pkt) {
  if (!parser) return true;
  uint8_t* out = nullptr;
  int outSize = 0;
  av_parser_parse2(parser, parserCtx, &out, &outSize, pkt->data, pkt->size, pkt->pts, pkt->dts, pkt->pos);
  return Admit(parser->width, parser->height, parser->coded_width, parser->coded_height);
}

// The decoder gave no picture: when that is because it refused a frame by
// its own limit (max_pixels, which it checks before asking us), its size
// is beyond the limits, or dropped to nothing where it was refused before
// being taken.
bool Video::Impl::DecoderFailed() {
  if (vdec->width <= 0 || vdec->height <= 0) refused = true;
  else Admit(vdec->width, vdec->height, vdec->coded_width, vdec->coded_height);
  return false;
}

// The video decoder's thread count by the frame size, within what the
// budget has left; more than one are counted as in use until the video
// closes (frame threading runs that many threads beside the caller's).
int Video::Impl::TakeThreads(uint32_t width, uint32_t height) {
  threads = 1;
  if (oneThread) return threads;
  const uint32_t want = DecoderThreadsWanted(width, height), budget = DecoderThreadBudget();
  if (want < 2) return threads;
  uint32_t used = g_threadsInUse.load();
  uint32_t take = 0;
  do {
    take = std::min(want, used < budget ? budget - used : 0u);
    if (take < 2) return threads;
  } while (!g_threadsInUse.compare_exchange_weak(used, used + take));
  threads = static_cast<int>(take);
  return threads;
}

// The time stamp of frame f of a pass, in the video stream's time base
// (INT64_MAX when it cannot be written in it).
int64_t Video::Impl::FrameStamp(uint32_t f) const {
  const AVRational period{static_cast<int>(summary.frameRateDiv), static_cast<int>(summary.frameRate)};
  const int64_t offset = av_rescale_q(f, period, fmt->streams[vstream]->time_base);
  int64_t stamp = 0;
  if (offset == INT64_MIN || __builtin_add_overflow(videoStart, offset, &stamp)) return INT64_MAX;
  return stamp;
}

// The frame a time stamp belongs to (to the nearest frame), -1 for none.
int64_t Video::Impl::FrameNumber(int64_t stamp) const {
  int64_t offset = 0;
  if (stamp == AV_NOPTS_VALUE || stamp < videoStart || __builtin_sub_overflow(stamp, videoStart, &offset)) return -1;
  const AVRational period{static_cast<int>(summary.frameRateDiv), static_cast<int>(summary.frameRate)};
  const int64_t n = av_rescale_q(offset, fmt->streams[vstream]->time_base, period);
  return n >= 0 && n <= INT32_MAX ? n : -1;
}

// The picture a slot shows: the last one starting in it or before.
uint32_t Video::Impl::PictureAt(uint32_t slot) const {
  if (pictureSlots.empty()) return slot;
  // pictureSlots[0] is 0: some picture starts at or before every slot.
  return static_cast<uint32_t>(std::upper_bound(pictureSlots.begin(), pictureSlots.end(), slot) -
                               pictureSlots.begin() - 1);
}

// The time stamp of a picture of a pass (INT64_MAX when it cannot be
// written in the stream's time base).
int64_t Video::Impl::PictureStamp(uint32_t picture) const {
  return FrameStamp(pictureSlots.empty() ? picture : pictureSlots[picture]);
}

// The picture a time stamp belongs to, -1 for none (a stamp in a slot no
// picture starts in).
int64_t Video::Impl::PictureOfStamp(int64_t stamp) const {
  const int64_t slot = FrameNumber(stamp);
  if (pictureSlots.empty() || slot < 0) return slot;
  const auto it = std::lower_bound(pictureSlots.begin(), pictureSlots.end(), static_cast<uint32_t>(slot));
  return it != pictureSlots.end() && *it == slot ? it - pictureSlots.begin() : -1;
}

// Whether a key frame after picture `from` and at or before picture `to`
// makes a seek cheaper than decoding on: by the file's index when it has
// one, else by the distance.
bool Video::Impl::KeyFrameBetween(uint32_t from, uint32_t to) const {
  AVStream* vs = fmt->streams[vstream];
  if (avformat_index_get_entries_count(vs) > 0) {
    const AVIndexEntry* e = avformat_index_get_entry_from_timestamp(vs, PictureStamp(to), AVSEEK_FLAG_BACKWARD);
    if (e) return e->timestamp > PictureStamp(from);
  }
  return to - from > kShortJump;
}

// The place in its pass a decoded picture's time stamp names, -1 for none.
// The decoder's last pictures, handed out as it drains, may carry no stamp
// (an AVI's have none to take): they follow the picture before, at
// `expect`.
int64_t Video::Impl::PlaceOf(const AVFrame* f, int64_t expect) const {
  if (f->best_effort_timestamp == AV_NOPTS_VALUE) return drained && expect >= 0 ? expect : -1;
  const int64_t n = PictureOfStamp(f->best_effort_timestamp);
  return n >= int64_t(lag) && lag != kUnknown ? n - lag : -1;
}

// Whether a decoded picture's time stamp names its place (decodePos). In a
// decode from the start, one that does not makes jumps decode from the
// start from now on; its first picture tells the lag when it is not known.
// After a seek, a later place means the decoder lost pictures on the way
// (kLater: an earlier key frame may give them); an earlier place, or none,
// makes jumps decode from the start.
Video::Impl::Place Video::Impl::CheckPlace(const AVFrame* f) {
  if (lag == kUnknown && fromStart && decodePos == 0) {
    const int64_t n = f->best_effort_timestamp == AV_NOPTS_VALUE ? -1 : PictureOfStamp(f->best_effort_timestamp);
    lag = n >= 0 && n <= kMaxLag ? static_cast<uint32_t>(n) : 0;
  }
  const int64_t n = PlaceOf(f, decodePos);
  if (n == decodePos) return Place::kRight;
  if (!fromStart && n > decodePos) return Place::kLater;
  seekable = false;
  return Place::kWrong;
}

// The picture a decode from the start shows in a slot: the one starting
// there or before, and after the last picture of a pass cut short, that
// last one.
uint32_t Video::Impl::Want(uint32_t slot) const {
  const uint32_t p = PictureAt(slot);
  return pictures != kUnknown && pictures > 0 && p >= pictures ? pictures - 1 : p;
}

// Whether `frame` holds that picture of the picture's pass.
bool Video::Impl::Holds(uint32_t picture) const {
  return !soundRewind && decodePass == picturePass && frameCurrent && decodePos == picture + 1;
}

// Decodes the first picture of the pass from the start, which tells the
// lag; false when it cannot be told (jumps then decode from the start).
bool Video::Impl::LearnLag() {
  Rewind();
  bool rewound = false;
  DecodeOn(0, &rewound);
  if (lag == kUnknown && !refused) {
    lag = 0;
    seekable = false;
  }
  return lag != kUnknown && seekable;
}

// Seeks to a key frame at or before picture `target` of the picture's pass
// (and with a time stamp below `below`) and decodes on to it, checking by
// the time stamps that each picture is the one a decode from the start
// would give there. A key frame that cannot give the target, as its
// picture comes after it (an open GOP's leading pictures, shown before the
// key frame but decoded after it) or the decoder lost pictures after it,
// leaves the seek to the key frame before it, a few times at most. False
// when no key frame was found that gives the target (the decoder is then
// in no known place, and the caller decodes from the start); on success
// the picture is in `frame`.
bool Video::Impl::SeekTo(uint32_t target, int64_t below) {
  if (!seekable) return false;
  if (lag == kUnknown && !LearnLag()) return false;
  int64_t stamp = std::min(PictureStamp(target), below);
  for (int tries = 0; tries < kKeyFramesBack; ++tries) {
    const Landed landed = SeekOnce(target, stamp);
    if (landed == Landed::kThere) return true;
    if (landed == Landed::kNowhere || landingStamp == AV_NOPTS_VALUE || landingStamp == INT64_MIN ||
        landingStamp - 1 >= stamp)
      return false;
    stamp = landingStamp - 1;
  }
  return false;
}

// One seek for SeekTo, by time stamp `stamp`: the first picture out of the
// decoder must be a key frame at or before the target, then one picture
// after another. kThere: the target is in `frame`; kEarlier: a key frame
// before this one may give it; kNowhere: the seek failed, a frame was
// refused, or the key frame found is no place to land (the file's index or
// stamps cannot be trusted for jumps from now on, unless an edit list left
// the key frame out: then only this jump decodes from the start).
Video::Impl::Landed Video::Impl::SeekOnce(uint32_t target, int64_t stamp) {
  videoPackets.clear();
  landingDue = false;
  if (av_seek_frame(fmt, vstream, stamp, AVSEEK_FLAG_BACKWARD) < 0) return Landed::kNowhere;
  avcodec_flush_buffers(vdec);
  if (adec) avcodec_flush_buffers(adec);
  if (swr) swr_init(swr);
  passPackets = 0;
  passSoundDone = false;
  soundPlaced = false;
  soundSkip = 0;
  // The sound is decoded again from where the demuxer now stands, kept from
  // soundFrom on.
  DecodeAfresh();
  fromStart = false;
  landingDue = true;
  landingStamp = AV_NOPTS_VALUE;
  landingPos = -1;
  landingCut = false;
  if (!FillSoundGap(stamp)) return Landed::kNowhere;
  int64_t expect = -1;
  Landed landed = Landed::kNowhere;
  bool trusted = true;
  for (;;) {
    if (!DecodeNext(scratch)) {
      // Dry after the first pictures: the decoder lost the ones after them,
      // or the file ends there (a decode from an earlier key frame tells).
      if (expect > 0) landed = Landed::kEarlier;
      else trusted = false;
      break;
    }
    const int64_t n = PlaceOf(scratch, expect);
    if (expect < 0) {
      // A key frame the decoder had to conceal parts of (a damaged or cut
      // packet) is no place to land: what it shows depends on the picture
      // decoded before it. One an edit list leaves out is never handed
      // out, so the first picture cannot be checked.
      if (landingCut) break;
      const bool key = scratch->key_frame && !(scratch->flags & AV_FRAME_FLAG_CORRUPT) &&
                       scratch->decode_error_flags == 0;
      if (!key) trusted = false;
      else if (n > int64_t(target) || (n < 0 && drained)) landed = Landed::kEarlier;
      else if (n < 0) trusted = false;
      if (!key || n < 0 || n > int64_t(target)) break;
    } else if (n != expect) {
      if (n > expect) landed = Landed::kEarlier;
      else trusted = false;
      break;
    }
    if (n == int64_t(target)) {
      av_frame_unref(frame);
      av_frame_move_ref(frame, scratch);
      decodePos = target + 1;
      frameCurrent = true;
      return Landed::kThere;
    }
    av_frame_unref(scratch);
    expect = n + 1;
  }
  av_frame_unref(scratch);
  if (refused) return Landed::kNowhere;
  if (!trusted) seekable = false;
  return landed;
}

bool Video::Impl::OpenInput(std::string* why) {
  SetUpLibraries();
  auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferSize));
  if (!buffer) return SetWhy(why, "out of memory"), false;
  io = avio_alloc_context(buffer, kIoBufferSize, 0, input.get(), &ReadInput, nullptr, &SeekInput);
  if (!io) {
    av_free(buffer);
    return SetWhy(why, "out of memory"), false;
  }
  fmt = avformat_alloc_context();
  if (!fmt) return SetWhy(why, "out of memory"), false;
  fmt->pb = io;
  fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
  fmt->io_open = &RefuseOpen;
  fmt->format_whitelist = av_strdup(kFormatWhitelist);
  fmt->max_analyze_duration = kAnalyzeSeconds * AV_TIME_BASE;
  fmt->protocol_whitelist = av_strdup("file");
  if (!fmt->format_whitelist || !fmt->protocol_whitelist) return SetWhy(why, "out of memory"), false;
  if (avformat_open_input(&fmt, "", nullptr, nullptr) < 0) {
    // avformat_open_input frees the context on failure.
    return SetWhy(why, "not a video in a known container"), false;
  }
  if (avformat_find_stream_info(fmt, nullptr) < 0) return SetWhy(why, "the streams cannot be read"), false;

  vstream = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (vstream < 0) return SetWhy(why, "no video stream"), false;
  AVStream* vs = fmt->streams[vstream];
  const AVCodecParameters* par = vs->codecpar;
  if (par->width <= 0 || par->height <= 0) return SetWhy(why, "the frame size is zero"), false;
  if (static_cast<uint32_t>(par->width) > kMaxSide || static_cast<uint32_t>(par->height) > kMaxSide ||
      static_cast<uint64_t>(par->width) * static_cast<uint64_t>(par->height) > kMaxArea)
    return SetWhy(why, "the frame size is too large"), false;
  AVRational rate = vs->avg_frame_rate;
  if (rate.num <= 0 || rate.den <= 0) rate = vs->r_frame_rate;
  if (rate.num <= 0 || rate.den <= 0) return SetWhy(why, "the frame rate is zero"), false;
  const int threadCount = TakeThreads(static_cast<uint32_t>(par->width), static_cast<uint32_t>(par->height));
  if (!OpenDecoder(vstream, &vdec, threadCount)) return SetWhy(why, "the video cannot be decoded"), false;
  parser = av_parser_init(par->codec_id);
  if (parser) {
    parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
    parserCtx = avcodec_alloc_context3(nullptr);
    if (!parserCtx || avcodec_parameters_to_context(parserCtx, par) < 0)
      return SetWhy(why, "out of memory"), false;
  }

  summary.width = static_cast<uint32_t>(par->width);
  summary.height = static_cast<uint32_t>(par->height);
  summary.frameRate = static_cast<uint32_t>(rate.num);
  summary.frameRateDiv = static_cast<uint32_t>(rate.den);
  videoStart = vs->start_time != AV_NOPTS_VALUE ? vs->start_time : 0;

  astream = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, vstream, nullptr, 0);
  if (astream >= 0 && !OpenDecoder(astream, &adec, 1)) astream = -1;
  if (adec && adec->sample_rate >= int(kMinAudioRate) && static_cast<uint32_t>(adec->sample_rate) <= kMaxAudioRate)
    summary.audioRate = static_cast<uint32_t>(adec->sample_rate);
  else astream = -1;

  frame = av_frame_alloc();
  scratch = av_frame_alloc();
  audioFrame = av_frame_alloc();
  if (!frame || !scratch || !audioFrame) return SetWhy(why, "out of memory"), false;

  // A stored count is taken when the file's bytes can hold that many frames
  // (every container keeps at least a byte a frame); else the frames are
  // counted. The frames an edit list leaves out are not the video's.
  if (vs->nb_frames > 0 && vs->nb_frames <= INT32_MAX && vs->nb_frames <= input->Size())
    summary.frames = static_cast<uint32_t>(vs->nb_frames) - FramesCut();
  else if (!CountFrames()) return SetWhy(why, "the frames cannot be counted"), false;
  if (summary.frames == 0) return SetWhy(why, "the video has no frames"), false;
  MapEmptySlots();
  if (seekable && pictureSlots.empty()) seekable = IndexEven();
  // An AVI's time stamps are its chunks' places in decode order: they name
  // the pictures' places only once their lag is known.
  if (par->video_delay > 0 && std::strcmp(fmt->iformat->name, "avi") == 0) lag = kUnknown;

  if (astream >= 0 && audio) {
    passFrames = FrameSound(summary.frames);
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    if (swr_alloc_set_opts2(&swr, &stereo, AV_SAMPLE_FMT_S16, adec->sample_rate, &adec->ch_layout,
                            adec->sample_fmt, adec->sample_rate, 0, nullptr) >= 0 &&
        swr_init(swr) >= 0)
      audioOpen = audio->Open(summary.audioRate);
    if (audioOpen) audio->SetVolume(volume);
  }
  return true;
}

// The frame count of containers that do not store it: the video packets.
// Their time stamps must end at the last frame's for jumps to go by them.
bool Video::Impl::CountFrames() {
  uint64_t count = 0;
  int64_t last = AV_NOPTS_VALUE;
  PacketPtr pkt(av_packet_alloc());
  if (!pkt) return false;
  while (av_read_frame(fmt, pkt.get()) >= 0) {
    if (pkt->stream_index == vstream && !(pkt->flags & AV_PKT_FLAG_DISCARD)) {
      ++count;
      const int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
      if (ts == AV_NOPTS_VALUE) seekable = false;
      else if (last == AV_NOPTS_VALUE || ts > last) last = ts;
    }
    av_packet_unref(pkt.get());
  }
  if (count > INT32_MAX) return false;
  summary.frames = static_cast<uint32_t>(count);
  if (count > 0 && (last == AV_NOPTS_VALUE || FrameNumber(last) != static_cast<int64_t>(count) - 1)) seekable = false;
  return Rewind();
}

// A file whose index lists every frame (AVI, MP4/MOV) lets jumps go by
// time stamps when the listed ones follow one another a frame apart.
bool Video::Impl::IndexEven() const {
  AVStream* vs = fmt->streams[vstream];
  const int entries = avformat_index_get_entries_count(vs);
  if (entries <= 0 || uint64_t(entries) != uint64_t(summary.frames) + FramesCut()) return true;
  const int64_t first = avformat_index_get_entry(vs, 0)->timestamp;
  for (int i = 0; i < entries; ++i) {
    const AVIndexEntry* e = avformat_index_get_entry(vs, i);
    int64_t offset = 0, stamp = 0;
    if (!e || e->timestamp == AV_NOPTS_VALUE || __builtin_sub_overflow(e->timestamp, first, &offset) ||
        __builtin_add_overflow(videoStart, offset, &stamp) || FrameNumber(stamp) != i)
      return false;
  }
  return true;
}

// The frames an edit list leaves out (the frames before its start in a clip
// cut without decoding, needed for the pictures after them): the entries
// of an index that lists every frame which the container marks to be
// dropped after decoding.
uint32_t Video::Impl::FramesCut() const {
  AVStream* vs = fmt->streams[vstream];
  const int entries = avformat_index_get_entries_count(vs);
  if (entries <= 0 || entries != vs->nb_frames) return 0;
  uint32_t cut = 0;
  for (int i = 0; i < entries; ++i) {
    const AVIndexEntry* e = avformat_index_get_entry(vs, i);
    if (e && (e->flags & AVINDEX_DISCARD_FRAME)) ++cut;
  }
  return cut;
}

// An AVI's index lists its chunks with their time stamps, leaving out the
// empty ones: dropped frames, whose slots hold the picture before (the
// muxer writes them where the pictures' time stamps skip, and a remux into
// a finer time base after every picture, the last one included). When it
// lists fewer pictures than the stream has slots, at rising slots from the
// first one of the pass, the pictures are timed by it, in playback and
// jumps alike. An index the demuxer builds as it reads, for a file without
// one, lists only the chunks read so far: it is taken only when it reaches
// the pass's last slot, whereas one read from the file lists chunks beyond
// where the reading stands.
void Video::Impl::MapEmptySlots() {
  AVStream* vs = fmt->streams[vstream];
  const int entries = avformat_index_get_entries_count(vs);
  if (std::strcmp(fmt->iformat->name, "avi") != 0 || entries <= 0 ||
      static_cast<uint32_t>(entries) >= summary.frames)
    return;
  std::vector<uint32_t> slots;
  slots.reserve(static_cast<size_t>(entries));
  const int64_t first = avformat_index_get_entry(vs, 0)->timestamp;
  for (int i = 0; i < entries; ++i) {
    const AVIndexEntry* e = avformat_index_get_entry(vs, i);
    int64_t offset = 0, stamp = 0;
    if (!e || e->timestamp == AV_NOPTS_VALUE || __builtin_sub_overflow(e->timestamp, first, &offset) ||
        __builtin_add_overflow(videoStart, offset, &stamp))
      return;
    const int64_t slot = FrameNumber(stamp);
    if (slot < 0 || slot >= summary.frames || (!slots.empty() && slot <= slots.back())) return;
    slots.push_back(static_cast<uint32_t>(slot));
  }
  const int64_t last = avformat_index_get_entry(vs, entries - 1)->pos;
  if (slots.back() == summary.frames - 1 || last >= avio_tell(fmt->pb)) pictureSlots = std::move(slots);
}

bool Video::Impl::SeekStart() {
  landingDue = false;
  AVStream* vs = fmt->streams[vstream];
  const int64_t start = vs->start_time != AV_NOPTS_VALUE ? vs->start_time : 0;
  bool ok = av_seek_frame(fmt, vstream, start, AVSEEK_FLAG_BACKWARD) >= 0;
  if (!ok) ok = avformat_seek_file(fmt, -1, INT64_MIN, 0, 0, AVSEEK_FLAG_BYTE) >= 0;
  if (adec) avcodec_flush_buffers(adec);
  if (swr) swr_init(swr);
  passPackets = 0;
  passSoundDone = false;
  soundPlaced = false;
  soundSkip = 0;
  return ok;
}

// Back to the start of the picture's pass; its sound is decoded again and
// kept from soundFrom on.
bool Video::Impl::Rewind() {
  videoPackets.clear();
  const bool ok = SeekStart();
  if (vdec) avcodec_flush_buffers(vdec);
  DecodeAfresh();
  return ok;
}

// The demuxer was moved within the picture's pass: decoding starts over
// there, and the sound decoded ahead is dropped.
void Video::Impl::DecodeAfresh() {
  demuxEnded = false;
  drained = false;
  decodePos = 0;
  frameCurrent = false;
  fromStart = true;
  decodePass = demuxPass = picturePass;
  pending.clear();
  pendingHead = 0;
  soundEnd = PassStart(picturePass);
  soundRewind = false;
}

// The demuxer reached the end of its pass: with sound wanted, it goes on
// into the next pass (one ahead of the video decoder at most), leaving a
// mark where the video decoder's pass ends.
bool Video::Impl::NextPass() {
  FinishPassSound();
  if (!audioOpen || demuxPass != decodePass || passPackets == 0) return false;
  if (!SeekStart()) return false;
  videoPackets.push_back(nullptr);
  ++demuxPass;
  soundEnd = std::max(soundEnd, PassStart(demuxPass));
  return true;
}

// The video decoder moves on to the next pass the demuxer already reads.
void Video::Impl::AdvancePass() {
  while (!videoPackets.empty()) {
    const bool mark = !videoPackets.front();
    videoPackets.pop_front();
    if (mark) break;
  }
  avcodec_flush_buffers(vdec);
  drained = false;
  decodePos = 0;
  frameCurrent = false;
  fromStart = true;
  ++decodePass;
  demuxEnded = false;  // it may go on to the pass after
}

bool Video::Impl::ReadPacket() {
  if (demuxEnded) return false;
  PacketPtr pkt(av_packet_alloc());
  if (!pkt) return false;
  if (av_read_frame(fmt, pkt.get()) < 0) {
    if (NextPass()) return true;
    demuxEnded = true;
    return false;
  }
  ++passPackets;
  if (pkt->stream_index == vstream) {
    const int64_t stamp =
        pkt->dts != AV_NOPTS_VALUE && (pkt->pts == AV_NOPTS_VALUE || pkt->dts < pkt->pts) ? pkt->dts : pkt->pts;
    if (landingDue) {
      landingDue = false;
      landingStamp = stamp;
      landingPos = pkt->pos;
      landingCut = pkt->flags & AV_PKT_FLAG_DISCARD;
      if (pkt->pos >= 0) landings.emplace(pkt->pos, Stamps{pkt->pts, pkt->dts});
    } else if (pkt->pos >= 0 && !landings.empty()) {
      const auto it = landings.find(pkt->pos);
      if (it != landings.end()) {
        const Stamps& then = it->second;
        if (then.pts != AV_NOPTS_VALUE && pkt->pts != AV_NOPTS_VALUE) {
          if (then.pts != pkt->pts) seekable = false;
        } else if (then.dts != AV_NOPTS_VALUE && pkt->dts != AV_NOPTS_VALUE && then.dts != pkt->dts) {
          seekable = false;
        }
      }
    }
  }
  if (pkt->stream_index == vstream) videoPackets.push_back(std::move(pkt));
  else if (pkt->stream_index == astream && audioOpen) DecodeAudio(pkt.get());
  return true;
}

// The next picture out of the video decoder; false when the pass ran dry,
// the decoder failed, or a frame beyond the size limits was refused (a
// refused packet is dropped unseen by the decoder).
bool Video::Impl::DecodeNext(AVFrame* out) {
  if (refused) return false;
  for (;;) {
    int r = avcodec_receive_frame(vdec, out);
    if (r == 0) {
      if (Admit(out->width, out->height, 0, 0)) return ++decoded, true;
      av_frame_unref(out);
      return false;
    }
    if (refused) return false;
    if (r != AVERROR(EAGAIN)) return DecoderFailed();  // drained, or a decoder fault
    while (videoPackets.empty() && ReadPacket()) {
    }
    if (videoPackets.empty() || !videoPackets.front()) {  // the end of the pass
      if (drained) return DecoderFailed();
      drained = true;
      if (avcodec_send_packet(vdec, nullptr) < 0) return DecoderFailed();
      continue;
    }
    PacketPtr pkt = std::move(videoPackets.front());
    videoPackets.pop_front();
    if (!PacketFits(pkt.get())) return false;
    r = avcodec_send_packet(vdec, pkt.get());
    if (refused) return false;
    if (r < 0 && r != AVERROR(EAGAIN) && r != AVERROR_INVALIDDATA) return DecoderFailed();
  }
}

// Decodes on to picture `want` of the decoder's pass, each picture into
// `frame`. A decode from the start that runs dry first has shown the
// pass's last picture: the slots after hold it. A decode that went on from
// a seek and meets a picture later than its place (the decoder lost
// pictures after the key frame it began at), or runs dry early, seeks again
// from a key frame before that one, and decodes from the start when none
// gives the picture (`rewound`); one that meets a picture whose time stamp
// names an earlier place or none decodes from the start, and so do jumps
// from then on. False when nothing of the pass could be decoded, or a
// frame was refused.
bool Video::Impl::DecodeOn(uint32_t want, bool* rewound) {
  for (;;) {
    Place place = Place::kRight;
    while (decodePos <= want) {
      if (!DecodeNext(scratch)) break;
      place = CheckPlace(scratch);
      av_frame_unref(frame);
      av_frame_move_ref(frame, scratch);
      ++decodePos;
      frameCurrent = true;
      if (place != Place::kRight && !fromStart) break;
    }
    if (refused) return false;
    if (fromStart) {
      if (decodePos <= want && decodePos > 0) pictures = std::min(pictures, decodePos);
      return decodePos > 0 && frameCurrent;
    }
    if (place == Place::kRight && decodePos > want) return true;
    *rewound = true;
    const int64_t landed = landingStamp;
    if (landed != AV_NOPTS_VALUE && landed != INT64_MIN && SeekTo(want, landed - 1)) return true;
    if (refused) return false;
    Rewind();
  }
}

void Video::Impl::DecodeAudio(const AVPacket* pkt) {
  if (avcodec_send_packet(adec, pkt) < 0) return;
  while (avcodec_receive_frame(adec, audioFrame) == 0) {
    ConvertAudio(audioFrame);
    av_frame_unref(audioFrame);
  }
}

// A decoded sound frame (or, for null, what the converter still holds) to
// 16-bit stereo on the time line.
void Video::Impl::ConvertAudio(const AVFrame* in) {
  const int n = in ? in->nb_samples : 0;
  const int cap = swr_get_out_samples(swr, n);
  if (cap <= 0) return;
  int64_t offset = kAfterLast;
  if (in && !soundPlaced) {
    // The pass's first sound frame is placed by its time stamp.
    const int64_t ts = in->best_effort_timestamp;
    if (ts != AV_NOPTS_VALUE) {
      const double at = ts * av_q2d(fmt->streams[astream]->time_base) -
                        videoStart * av_q2d(fmt->streams[vstream]->time_base);
      offset = static_cast<int64_t>(std::llround(std::clamp(at, -3600.0, 3600.0) * summary.audioRate));
    }
  }
  std::vector<int16_t> out(static_cast<size_t>(cap) * 2);
  uint8_t* planes[1] = {reinterpret_cast<uint8_t*>(out.data())};
  const int got = swr_convert(swr, planes, cap, in ? const_cast<const uint8_t**>(in->extended_data) : nullptr, n);
  if (got > 0) QueueSound(out.data(), static_cast<size_t>(got), offset);
}

// The end of the demuxer's pass: what the decoders still hold, then the
// pass's sound padded to its length.
void Video::Impl::FinishPassSound() {
  if (!audioOpen || passSoundDone) return;
  passSoundDone = true;
  if (avcodec_send_packet(adec, nullptr) >= 0) {
    while (avcodec_receive_frame(adec, audioFrame) == 0) {
      ConvertAudio(audioFrame);
      av_frame_unref(audioFrame);
    }
  }
  ConvertAudio(nullptr);
  soundSkip = 0;  // the padding below is the pass's own
  const uint64_t end = PassStart(demuxPass + 1);
  // Of a long silence only the last kPendingSeconds can be waiting for the
  // voice (FeedSound skips what is older): the rest is passed over at once.
  const uint64_t limit = static_cast<uint64_t>(summary.audioRate) * kPendingSeconds;
  if (soundEnd < end && end - soundEnd > limit) MoveSoundEnd(end - limit);
  if (soundEnd < end) {
    const std::vector<int16_t> silence(static_cast<size_t>(std::min<uint64_t>(end - soundEnd, 1u << 20)) * 2, 0);
    while (soundEnd < end) {
      const uint64_t before = soundEnd;
      QueueSound(silence.data(), static_cast<size_t>(std::min<uint64_t>(end - soundEnd, silence.size() / 2)));
      if (soundEnd == before) break;
    }
  }
}

// Sound frames decoded in the demuxer's pass: after the last ones, or at
// `passOffset` frames into the pass (silence fills a gap before, frames
// before the pass's start are dropped). Frames past the pass's end or
// before soundFrom are not kept.
void Video::Impl::QueueSound(const int16_t* frames, size_t count, int64_t passOffset) {
  const uint64_t start = PassStart(demuxPass), end = PassStart(demuxPass + 1);
  // Drops up to k frames from the front; the count dropped.
  auto drop = [&](uint64_t k) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(count, k));
    frames += 2 * n;
    count -= n;
    return n;
  };
  uint64_t at = soundEnd;
  if (passOffset != kAfterLast) {
    at = start;
    soundSkip = 0;
    if (passOffset >= 0) at += static_cast<uint64_t>(passOffset);
    else soundSkip = static_cast<uint64_t>(-passOffset);
  }
  soundPlaced = true;
  // Sound stamped before the first picture is not the pass's, however many
  // frames it takes to reach the pass's start.
  if (soundSkip > 0) {
    soundSkip -= drop(soundSkip);
    if (count == 0) return;
  }
  if (at >= end) return;
  count = static_cast<size_t>(std::min<uint64_t>(count, end - at));
  if (at < soundFrom) at += drop(soundFrom - at);
  MoveSoundEnd(at);
  if (at < soundEnd) drop(soundEnd - at);  // overlapping what is there: keep the first
  if (count == 0) return;
  pending.insert(pending.end(), frames, frames + count * 2);
  soundEnd += count;
  FeedSound();
}

// Sound continues at `to`: a short gap after kept frames is silence; after
// a longer one (or with nothing kept) the kept frames are dropped.
void Video::Impl::MoveSoundEnd(uint64_t to) {
  if (to <= soundEnd) return;
  if (PendingFrames() > 0 && to - soundEnd <= summary.audioRate) {
    pending.insert(pending.end(), static_cast<size_t>(2 * (to - soundEnd)), int16_t{0});
  } else {
    pending.clear();
    pendingHead = 0;
  }
  soundEnd = to;
}

// Pushes what the voice can take, keeping a second of what was pushed.
void Video::Impl::FeedSound() {
  if (!audioOpen || soundRewind) return;
  if (audio->Lost()) {
    // The voice went with the sound system (a restart): a new one, in step
    // with the picture.
    audioOpen = audio->Open(summary.audioRate);
    if (!audioOpen) return;
    pushedEnd = PictureSound();
  }
  // Frames waiting longer than kPendingSeconds are skipped (the voice is
  // not taking any).
  const uint64_t limit = static_cast<uint64_t>(summary.audioRate) * kPendingSeconds;
  if (soundEnd > pushedEnd + limit) pushedEnd = soundEnd - limit;
  // A stretch without sound before the frames kept (sound that starts late
  // or stops for a while) plays as silence.
  static const int16_t kSilence[2 * 4096] = {};
  while (pushedEnd < PendingStart()) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>({PendingStart() - pushedEnd, audio->Space(), 4096}));
    const size_t took = n > 0 ? audio->Push(kSilence, n) : 0;
    if (took == 0) break;
    pushedEnd += took;
  }
  if (pushedEnd >= PendingStart() && pushedEnd < soundEnd) {
    const size_t from = pendingHead + static_cast<size_t>(pushedEnd - PendingStart());
    const size_t n = static_cast<size_t>(std::min<uint64_t>(soundEnd - pushedEnd, audio->Space()));
    if (n > 0) pushedEnd += audio->Push(pending.data() + 2 * from, n);
  }
  const uint64_t keep = static_cast<uint64_t>(summary.audioRate) * kHistorySeconds;
  const uint64_t oldest = pushedEnd > keep ? pushedEnd - keep : 0;
  if (PendingStart() < oldest) pendingHead += static_cast<size_t>(std::min<uint64_t>(oldest - PendingStart(), PendingFrames()));
  if (pendingHead > 65536) {
    pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(pendingHead * 2));
    pendingHead = 0;
  }
}

// The voice drops what it holds and plays from position `to`: from the
// sound kept when it covers it, else from what is decoded next (a jump
// back decodes the pass again).
void Video::Impl::JumpSound(uint64_t to) {
  if (!audioOpen) return;
  audio->Flush();
  pushedEnd = to;
  soundFrom = to;
  if (to < PendingStart()) {  // nothing kept is of use
    soundRewind = true;
    pendingHead += PendingFrames();
  }
  FeedSound();
}

// A seek may leave the demuxer past the start of the sound packet that
// holds the jump's time: Matroska and NUT drop the packets stamped before
// the key frame found, the one that starts before it and runs on past it
// among them. Right after such a seek (to `stamp`), the packets up to the
// first sound are read, that sound held back from the voice; when it
// starts after the place the voice waits at, the sound before it is read
// from the key frame before (the video packets passed over unseen, up to
// the key frame the seek found), and the demuxer seeks back to `stamp`.
// False when it cannot seek back.
bool Video::Impl::FillSoundGap(int64_t stamp) {
  if (!audioOpen || soundFrom < PassStart(picturePass) || pushedEnd < soundFrom) return true;
  soundRewind = true;  // nothing reaches the voice meanwhile
  while (!soundPlaced && !demuxEnded && demuxPass == picturePass && videoPackets.size() < kMaxQueuedPackets &&
         ReadPacket()) {
  }
  const bool gap = soundPlaced && demuxPass == picturePass && PendingFrames() > 0 && PendingStart() > pushedEnd;
  soundRewind = false;
  const int64_t landed = landingStamp, landedPos = landingPos;
  if (!gap || landed == AV_NOPTS_VALUE || landed == INT64_MIN || landedPos < 0 ||
      av_seek_frame(fmt, vstream, landed - 1, AVSEEK_FLAG_BACKWARD) < 0) {
    FeedSound();
    return true;
  }
  const uint64_t gapEnd = PendingStart();
  videoPackets.clear();
  pending.clear();
  pendingHead = 0;
  soundEnd = PassStart(picturePass);
  avcodec_flush_buffers(adec);
  swr_init(swr);
  soundPlaced = false;
  soundSkip = 0;
  soundRewind = true;
  PacketPtr pkt(av_packet_alloc());
  while (pkt && soundEnd < gapEnd && av_read_frame(fmt, pkt.get()) >= 0) {
    const bool past = pkt->pos >= landedPos;
    if (!past && pkt->stream_index == astream) DecodeAudio(pkt.get());
    av_packet_unref(pkt.get());
    if (past) break;
  }
  soundRewind = false;
  if (!SeekAgain(stamp)) return false;
  FeedSound();
  return true;
}

// Seeks to `stamp` again after FillSoundGap read elsewhere: the demuxer
// lands where it landed before, and the sound read next overlaps what is
// kept (the first is kept).
bool Video::Impl::SeekAgain(int64_t stamp) {
  const bool ok = av_seek_frame(fmt, vstream, stamp, AVSEEK_FLAG_BACKWARD) >= 0;
  avcodec_flush_buffers(adec);
  swr_init(swr);
  videoPackets.clear();
  demuxEnded = false;
  passPackets = 0;
  passSoundDone = false;
  soundPlaced = false;
  soundSkip = 0;
  landingDue = true;
  landingStamp = AV_NOPTS_VALUE;
  landingPos = -1;
  landingCut = false;
  return ok;
}

// Keeps the voice fed: reads ahead while sound is wanted.
void Video::Impl::ReadAhead() {
  while (audioOpen && !soundRewind && audio->Space() > 0 && pushedEnd >= soundEnd && !demuxEnded &&
         videoPackets.size() < kMaxQueuedPackets && !paused) {
    if (!ReadPacket()) break;
  }
}

// Where the picture stands now on the sound's time line.
uint64_t Video::Impl::PictureSound() {
  const uint64_t at = PassStart(picturePass) + FrameSound(next);
  if (!started) return at;
  const double ahead = due - (paused ? pausedAt : clock->Now());
  if (ahead <= 0.0) return at;
  const uint64_t back = static_cast<uint64_t>(std::min(ahead, period()) * summary.audioRate);
  return at - std::min(at, back);
}

Video::Video(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Video::~Video() = default;

std::unique_ptr<Video> Video::Open(std::unique_ptr<Impl> impl, std::string* why) {
  if (!impl->clock) impl->clock = SteadyClock();
  if (!impl->OpenInput(why)) return nullptr;
  return std::unique_ptr<Video>(new Video(std::move(impl)));
}

std::unique_ptr<Video> Video::OpenFile(const char* path, Clock* clock, std::unique_ptr<AudioOut> audio,
                                       std::string* why) {
  if (!path || !*path) return SetWhy(why, "no path"), nullptr;
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  // Non-blocking, so that a FIFO cannot hold the open; it is refused below
  // (reads of a regular file ignore the flag).
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return SetWhy(why, "the file cannot be opened"), nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return SetWhy(why, "not a regular file"), nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->input = std::make_unique<FileInput>(fd, static_cast<int64_t>(st.st_size));
  impl->clock = clock;
  impl->audio = std::move(audio);
  return Open(std::move(impl), why);
}

std::unique_ptr<Video> Video::OpenMemory(const uint8_t* data, size_t size, Clock* clock,
                                         std::unique_ptr<AudioOut> audio, std::string* why) {
  auto impl = std::make_unique<Impl>();
  impl->input = std::make_unique<MemoryInput>(data, size);
  impl->clock = clock;
  impl->audio = std::move(audio);
  impl->oneThread = true;
  return Open(std::move(impl), why);
}

const Summary& Video::summary() const { return impl_->summary; }

bool Video::Wait() {
  Impl& v = *impl_;
  v.FeedSound();
  v.ReadAhead();
  if (v.paused) return true;
  const double now = v.clock->Now();
  if (!v.started) {
    v.started = true;
    v.due = now;
    return false;
  }
  return now < v.due;
}

bool Video::DoFrame() {
  Impl& v = *impl_;
  v.refused = false;
  v.refusedSize = 0;
  if (v.DecoderThreadsElsewhere()) {
    // A forked child decodes nothing: the last frame stays.
    v.shown = v.next + 1;
    return false;
  }
  // A new pass: the one the demuxer already reads, or from the start.
  while (!v.soundRewind && v.decodePass < v.picturePass && v.demuxPass > v.decodePass) v.AdvancePass();
  // The picture the slot shows; a slot that holds the picture in `frame`
  // decodes nothing.
  const uint32_t want = v.Want(v.next);
  const bool held = v.Holds(want);
  bool ok = true, done = held, away = false;
  if (!held) {
    away = v.soundRewind || v.decodePass != v.picturePass || v.decodePos > want;
    if (want > 0 && (away || (want > v.decodePos && v.KeyFrameBetween(v.decodePos, want)))) {
      // A jump: from the key frame before it; failing that, from the start.
      done = v.SeekTo(want);
      if (!done) v.Rewind();
    } else if (away) {
      v.Rewind();
    }
  }
  bool rewound = false;
  if (!done && !v.refused) ok = v.DecodeOn(want, &rewound);
  if (v.refused) ok = false;
  const bool moved = (done && !held) || away || rewound;
  if (ok) v.haveFrame = true;
  // After a jump the voice starts again from the frame shown: fill it now,
  // not a frame later.
  if (moved) v.ReadAhead();
  // A frame that cannot be decoded still counts as shown, so that a pass
  // ends after as many frames as the video declares.
  v.shown = v.next + 1;
  return ok;
}

bool Video::CopyToBuffer(void* dst, uint32_t pitch, uint32_t height, uint32_t x, uint32_t y, uint32_t flags) {
  Impl& v = *impl_;
  const uint32_t bpp = CopyBytesPerPixel(flags);
  if (!dst || bpp == 0 || !v.haveFrame || v.frame->width <= 0 || v.frame->height <= 0) return false;
  const uint64_t w = v.summary.width, h = v.summary.height;
  if (uint64_t(x) + w > pitch / bpp || uint64_t(y) + h > height) return false;
  const AVPixelFormat dstFmt = flags == COPY_BGR24    ? AV_PIX_FMT_BGR24
                               : flags == COPY_BGRA32 ? AV_PIX_FMT_BGRA
                               : flags == COPY_RGB555 ? AV_PIX_FMT_RGB555LE
                                                      : AV_PIX_FMT_RGB565LE;
  const AVFrame* f = v.frame;
  if (!v.sws || v.swsSrcW != f->width || v.swsSrcH != f->height || v.swsSrcFmt != f->format ||
      v.swsDstFmt != dstFmt) {
    sws_freeContext(v.sws);
    v.sws = nullptr;
    SwsContext* s = sws_alloc_context();
    if (!s) return false;
    av_opt_set_int(s, "srcw", f->width, 0);
    av_opt_set_int(s, "srch", f->height, 0);
    av_opt_set_int(s, "src_format", f->format, 0);
    av_opt_set_int(s, "dstw", static_cast<int64_t>(w), 0);
    av_opt_set_int(s, "dsth", static_cast<int64_t>(h), 0);
    av_opt_set_int(s, "dst_format", dstFmt, 0);
    av_opt_set_int(s, "sws_flags", kScalerFlags, 0);
    av_opt_set(s, "sws_dither", "none", 0);
    if (sws_init_context(s, nullptr, nullptr) < 0) {
      sws_freeContext(s);
      return false;
    }
    // The source's colour matrix and range, read as the ffmpeg command's
    // scale filter reads them.
    int* invTable = nullptr;
    int* table = nullptr;
    int srcRange = 0, dstRange = 0, brightness = 0, contrast = 0, saturation = 0;
    if (sws_getColorspaceDetails(s, &invTable, &srcRange, &table, &dstRange, &brightness, &contrast,
                                 &saturation) >= 0) {
      int cs = StoredValue(f->colorspace);
      if (cs < 1 || cs > 10 || cs == 8) cs = AVCOL_SPC_BT470BG;
      const int* coeffs = sws_getCoefficients(cs);
      const int range = StoredValue(f->color_range);
      if (range != AVCOL_RANGE_UNSPECIFIED) srcRange = range == AVCOL_RANGE_JPEG;
      sws_setColorspaceDetails(s, coeffs, srcRange, coeffs, dstRange, brightness, contrast, saturation);
    }
    v.sws = s;
    v.swsSrcW = f->width;
    v.swsSrcH = f->height;
    v.swsSrcFmt = f->format;
    v.swsDstFmt = dstFmt;
  }
  uint8_t* base = static_cast<uint8_t*>(dst) + static_cast<size_t>(y) * pitch + static_cast<size_t>(x) * bpp;
  uint8_t* planes[4] = {base, nullptr, nullptr, nullptr};
  int strides[4] = {static_cast<int>(pitch), 0, 0, 0};
  if (pitch > static_cast<uint32_t>(INT32_MAX)) return false;
  if (sws_scale(v.sws, f->data, f->linesize, 0, f->height, planes, strides) <= 0) return false;
  if (flags == COPY_RGB555) {
    for (uint64_t r = 0; r < h; ++r) {
      uint8_t* row = base + r * pitch;
      for (uint64_t c = 0; c < w; ++c) row[c * 2 + 1] |= 0x80;
    }
  } else if (flags == COPY_BGRA32) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
    if (d && (d->flags & AV_PIX_FMT_FLAG_ALPHA)) {
      for (uint64_t r = 0; r < h; ++r) {
        uint8_t* row = base + r * pitch;
        for (uint64_t c = 0; c < w; ++c) row[c * 4 + 3] = 0xFF;
      }
    }
  }
  return true;
}

void Video::NextFrame() {
  Impl& v = *impl_;
  if (v.next + 1 >= v.summary.frames) {
    v.next = 0;
    ++v.picturePass;
  } else {
    ++v.next;
  }
  if (!v.started) return;
  const double now = v.clock->Now();
  v.due += v.period();
  // Far behind (a stall, a long pause of the caller): the schedule starts
  // again from now instead of a burst of frames.
  if (v.due < now - v.period()) v.due = now + v.period();
}

uint32_t Video::CurrentFrame() const { return impl_->shown; }

std::string Video::Refusal() const {
  const Impl& v = *impl_;
  if (!v.refused) return {};
  static_assert(kMaxSide == 8192 && kMaxArea == 4096ull * 4096ull, "the text names the limits");
  char text[160];
  const uint64_t size = v.refusedSize;
  const char* limits = "larger than 8192 pixels a side or 4096x4096 in all";
  if (size == 0) std::snprintf(text, sizeof text, "a frame %s", limits);
  else
    std::snprintf(text, sizeof text, "a frame of %ux%u, %s", static_cast<unsigned>(size >> 32),
                  static_cast<unsigned>(size & 0xFFFFFFFFu), limits);
  return text;
}

uint64_t Video::FramesDecoded() const { return impl_->decoded; }

void Video::Goto(uint32_t frame) {
  Impl& v = *impl_;
  if (frame >= v.summary.frames) frame = v.summary.frames - 1;
  v.next = frame;
  v.shown = frame;
  v.JumpSound(v.PassStart(v.picturePass) + v.FrameSound(frame));
  // When the next DoFrame will move the demuxer (a jump back, or over a key
  // frame), no sound is read or pushed until it has: what the demuxer
  // would read ahead from where it stands now belongs elsewhere. A jump to
  // the picture on show moves nothing.
  const uint32_t want = v.Want(frame);
  const bool held = v.decodePass == v.picturePass && v.frameCurrent && v.decodePos == want + 1;
  if (!held && (v.decodePass != v.picturePass || v.decodePos > want ||
                (want > v.decodePos && v.KeyFrameBetween(v.decodePos, want))))
    v.soundRewind = true;
  if (v.started && !v.paused) v.due = v.clock->Now();
  else v.started = false;
}

void Video::Pause(bool paused) {
  Impl& v = *impl_;
  if (paused == v.paused) return;
  v.paused = paused;
  const double now = v.clock->Now();
  if (paused) v.pausedAt = now;
  else if (v.started) v.due += now - v.pausedAt;
  if (v.audioOpen) v.audio->Pause(paused);
}

bool Video::paused() const { return impl_->paused; }

void Video::SetVolume(int32_t volume) {
  Impl& v = *impl_;
  v.volume = volume;
  if (v.audioOpen) v.audio->SetVolume(volume);
}

}  // namespace drelvideo
