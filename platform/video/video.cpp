// The video layer over FFmpeg: custom input, demuxing, video and sound
// decoding, the frame clock and the copy into the caller's pixels.
#include "drelvideo/video.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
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
// Sound decoded ahead of the voice is kept up to this many seconds; older
// frames are dropped first.
constexpr uint32_t kPendingSeconds = 4;
// Video packets read ahead while sound is wanted.
constexpr size_t kMaxQueuedPackets = 64;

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

void QuietLogs() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_FATAL); });
}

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

struct Video::Impl {
  ~Impl() {
    sws_freeContext(sws);
    swr_free(&swr);
    av_frame_free(&frame);
    av_frame_free(&scratch);
    av_frame_free(&audioFrame);
    avcodec_free_context(&vdec);
    avcodec_free_context(&adec);
    if (fmt) avformat_close_input(&fmt);
    if (io) {
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
  }

  std::unique_ptr<Input> input;
  Clock* clock = nullptr;
  std::unique_ptr<AudioOut> audio;
  int threads = 0;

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
  bool audioOpen = false;

  Summary summary;
  std::deque<PacketPtr> videoPackets;
  bool demuxEnded = false;
  bool drained = false;
  bool haveFrame = false;
  bool skipping = false;  // sound read while skipping frames is not played
  uint32_t decodePos = 0;  // frames decoded since the last rewind
  uint32_t next = 0;       // index of the frame DoFrame decodes
  uint32_t shown = 0;      // CurrentFrame

  bool started = false;
  bool paused = false;
  double due = 0.0;
  double pausedAt = 0.0;
  int32_t volume = 32768;

  std::vector<int16_t> pending;  // decoded sound not yet taken by the voice
  size_t pendingHead = 0;        // frames of `pending` already pushed

  double period() const {
    return static_cast<double>(summary.frameRateDiv) / static_cast<double>(summary.frameRate);
  }

  bool OpenInput(std::string* why);
  bool OpenDecoder(int stream, AVCodecContext** out);
  bool CountFrames();
  bool Rewind();
  bool ReadPacket();
  bool DecodeNext(AVFrame* out);
  void DecodeAudio(const AVPacket* pkt);
  void QueueSound(const int16_t* frames, size_t count);
  void FeedSound();
  void DropSound();
};

bool Video::Impl::OpenDecoder(int stream, AVCodecContext** out) {
  const AVCodecParameters* par = fmt->streams[stream]->codecpar;
  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  if (!codec) return false;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  if (!ctx) return false;
  if (avcodec_parameters_to_context(ctx, par) < 0) {
    avcodec_free_context(&ctx);
    return false;
  }
  ctx->thread_count = threads;
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    avcodec_free_context(&ctx);
    return false;
  }
  *out = ctx;
  return true;
}

bool Video::Impl::OpenInput(std::string* why) {
  QuietLogs();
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
  if (!OpenDecoder(vstream, &vdec)) return SetWhy(why, "the video cannot be decoded"), false;

  summary.width = static_cast<uint32_t>(par->width);
  summary.height = static_cast<uint32_t>(par->height);
  summary.frameRate = static_cast<uint32_t>(rate.num);
  summary.frameRateDiv = static_cast<uint32_t>(rate.den);

  astream = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, vstream, nullptr, 0);
  if (astream >= 0 && !OpenDecoder(astream, &adec)) astream = -1;
  if (adec && adec->sample_rate > 0) summary.audioRate = static_cast<uint32_t>(adec->sample_rate);
  else astream = -1;

  frame = av_frame_alloc();
  scratch = av_frame_alloc();
  audioFrame = av_frame_alloc();
  if (!frame || !scratch || !audioFrame) return SetWhy(why, "out of memory"), false;

  if (vs->nb_frames > 0 && vs->nb_frames <= INT32_MAX) summary.frames = static_cast<uint32_t>(vs->nb_frames);
  else if (!CountFrames()) return SetWhy(why, "the frames cannot be counted"), false;
  if (summary.frames == 0) return SetWhy(why, "the video has no frames"), false;

  if (astream >= 0 && audio) {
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
bool Video::Impl::CountFrames() {
  uint64_t count = 0;
  PacketPtr pkt(av_packet_alloc());
  if (!pkt) return false;
  while (av_read_frame(fmt, pkt.get()) >= 0) {
    if (pkt->stream_index == vstream) ++count;
    av_packet_unref(pkt.get());
  }
  if (count > INT32_MAX) return false;
  summary.frames = static_cast<uint32_t>(count);
  return Rewind();
}

bool Video::Impl::Rewind() {
  videoPackets.clear();
  AVStream* vs = fmt->streams[vstream];
  const int64_t start = vs->start_time != AV_NOPTS_VALUE ? vs->start_time : 0;
  bool ok = av_seek_frame(fmt, vstream, start, AVSEEK_FLAG_BACKWARD) >= 0;
  if (!ok) ok = avformat_seek_file(fmt, -1, INT64_MIN, 0, 0, AVSEEK_FLAG_BYTE) >= 0;
  if (vdec) avcodec_flush_buffers(vdec);
  if (adec) avcodec_flush_buffers(adec);
  if (swr) swr_init(swr);
  demuxEnded = false;
  drained = false;
  decodePos = 0;
  return ok;
}

bool Video::Impl::ReadPacket() {
  if (demuxEnded) return false;
  PacketPtr pkt(av_packet_alloc());
  if (!pkt) return false;
  if (av_read_frame(fmt, pkt.get()) < 0) {
    demuxEnded = true;
    return false;
  }
  if (pkt->stream_index == vstream) videoPackets.push_back(std::move(pkt));
  else if (pkt->stream_index == astream && audioOpen && !skipping) DecodeAudio(pkt.get());
  return true;
}

bool Video::Impl::DecodeNext(AVFrame* out) {
  for (;;) {
    int r = avcodec_receive_frame(vdec, out);
    if (r == 0) return true;
    if (r != AVERROR(EAGAIN)) return false;  // drained, or a decoder fault
    while (videoPackets.empty() && ReadPacket()) {
    }
    if (videoPackets.empty()) {
      if (drained) return false;
      drained = true;
      if (avcodec_send_packet(vdec, nullptr) < 0) return false;
      continue;
    }
    PacketPtr pkt = std::move(videoPackets.front());
    videoPackets.pop_front();
    r = avcodec_send_packet(vdec, pkt.get());
    if (r < 0 && r != AVERROR(EAGAIN) && r != AVERROR_INVALIDDATA) return false;
  }
}

void Video::Impl::DecodeAudio(const AVPacket* pkt) {
  if (avcodec_send_packet(adec, pkt) < 0) return;
  while (avcodec_receive_frame(adec, audioFrame) == 0) {
    const int in = audioFrame->nb_samples;
    const int cap = swr_get_out_samples(swr, in);
    if (cap > 0) {
      std::vector<int16_t> out(static_cast<size_t>(cap) * 2);
      uint8_t* planes[1] = {reinterpret_cast<uint8_t*>(out.data())};
      const int got = swr_convert(swr, planes, cap, const_cast<const uint8_t**>(audioFrame->extended_data), in);
      if (got > 0) QueueSound(out.data(), static_cast<size_t>(got));
    }
    av_frame_unref(audioFrame);
  }
}

void Video::Impl::QueueSound(const int16_t* frames, size_t count) {
  pending.insert(pending.end(), frames, frames + count * 2);
  const size_t limit = static_cast<size_t>(summary.audioRate) * kPendingSeconds;
  size_t have = pending.size() / 2 - pendingHead;
  if (have > limit) pendingHead += have - limit;
  FeedSound();
}

void Video::Impl::FeedSound() {
  if (!audioOpen) return;
  size_t have = pending.size() / 2 - pendingHead;
  if (have > 0) {
    const size_t n = std::min(have, audio->Space());
    if (n > 0) pendingHead += audio->Push(pending.data() + pendingHead * 2, n);
  }
  if (pendingHead * 2 == pending.size()) {
    pending.clear();
    pendingHead = 0;
  } else if (pendingHead > 65536) {
    pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(pendingHead * 2));
    pendingHead = 0;
  }
}

void Video::Impl::DropSound() {
  pending.clear();
  pendingHead = 0;
  if (audioOpen) audio->Flush();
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
  impl->threads = 1;
  return Open(std::move(impl), why);
}

const Summary& Video::summary() const { return impl_->summary; }

bool Video::Wait() {
  Impl& v = *impl_;
  v.FeedSound();
  // Keep the voice fed: read ahead while sound is wanted.
  while (v.audioOpen && v.audio->Space() > 0 && v.pending.empty() && !v.demuxEnded &&
         v.videoPackets.size() < kMaxQueuedPackets && !v.paused) {
    if (!v.ReadPacket()) break;
  }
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
  if (v.decodePos > v.next) v.Rewind();
  bool ok = true;
  v.skipping = true;
  while (ok && v.decodePos < v.next) {
    ok = v.DecodeNext(v.scratch);
    av_frame_unref(v.scratch);
    if (ok) ++v.decodePos;
  }
  v.skipping = false;
  if (ok) {
    av_frame_unref(v.frame);
    ok = v.DecodeNext(v.frame);
    if (ok) {
      ++v.decodePos;
      v.haveFrame = true;
    }
  }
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
  v.next = v.next + 1 >= v.summary.frames ? 0 : v.next + 1;
  if (!v.started) return;
  const double now = v.clock->Now();
  v.due += v.period();
  // Far behind (a stall, a long pause of the caller): the schedule starts
  // again from now instead of a burst of frames.
  if (v.due < now - v.period()) v.due = now + v.period();
}

uint32_t Video::CurrentFrame() const { return impl_->shown; }

void Video::Goto(uint32_t frame) {
  Impl& v = *impl_;
  if (frame >= v.summary.frames) frame = v.summary.frames - 1;
  v.next = frame;
  v.shown = frame;
  v.DropSound();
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
