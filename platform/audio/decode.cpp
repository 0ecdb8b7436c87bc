// Decoding: WAV (and what else libsndfile reads) through libsndfile's
// virtual I/O, MP3 through libmpg123 (gapless), both to stereo 16-bit.
#include <mpg123.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "drelaudio/audio.h"
#include "float_sample.h"
#include "names.h"

namespace drelaudio {

// An MP3's length up to where it plays and libmpg123's seek points (one
// byte offset every `step` MPEG frames), from a walk over all its frames.
struct ScanNotes {
  int64_t bytes = 0;  // the file's size then
  uint64_t frames = 0;
  std::vector<off_t> index;
  off_t step = 0;
};

namespace {

uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Mono or stereo (more channels: the first two) into stereo.
void ToStereo(const int16_t* in, size_t frames, int channels, std::vector<int16_t>& out) {
  const size_t base = out.size();
  out.resize(base + 2 * frames);
  for (size_t f = 0; f < frames; ++f) {
    const int16_t l = in[f * static_cast<size_t>(channels)];
    const int16_t r = channels > 1 ? in[f * static_cast<size_t>(channels) + 1] : l;
    out[base + 2 * f] = l;
    out[base + 2 * f + 1] = r;
  }
}

// --- libsndfile over a Source -------------------------------------------
sf_count_t VGetLen(void* ud) { return static_cast<Source*>(ud)->Size(); }
sf_count_t VSeek(sf_count_t off, int whence, void* ud) {
  auto* s = static_cast<Source*>(ud);
  if (!s->Seek(off, whence)) return -1;
  return s->Tell();
}
sf_count_t VRead(void* ptr, sf_count_t n, void* ud) {
  if (n <= 0) return 0;
  return static_cast<sf_count_t>(static_cast<Source*>(ud)->Read(ptr, static_cast<size_t>(n)));
}
sf_count_t VWrite(const void*, sf_count_t, void*) { return 0; }
sf_count_t VTell(void* ud) { return static_cast<Source*>(ud)->Tell(); }

class BytesSource : public Source {
 public:
  BytesSource(const uint8_t* d, size_t n, std::shared_ptr<const void> keep) : d_(d), n_(n), keep_(std::move(keep)) {}
  size_t Read(void* buf, size_t n) override {
    const size_t k = std::min<uint64_t>(n, n_ - pos_);
    if (k) std::memcpy(buf, d_ + pos_, k);
    pos_ += k;
    return k;
  }
  bool Seek(int64_t off, int whence) override {
    int64_t base = whence == SEEK_CUR ? static_cast<int64_t>(pos_) : whence == SEEK_END ? static_cast<int64_t>(n_) : 0;
    const int64_t p = base + off;
    if (p < 0 || p > static_cast<int64_t>(n_)) return false;
    pos_ = static_cast<size_t>(p);
    return true;
  }
  int64_t Tell() override { return static_cast<int64_t>(pos_); }
  int64_t Size() override { return static_cast<int64_t>(n_); }

 private:
  const uint8_t* d_;
  size_t n_;
  std::shared_ptr<const void> keep_;
  size_t pos_ = 0;
};

class SndfileDecoder : public StreamDecoder {
 public:
  static std::unique_ptr<SndfileDecoder> Open(std::unique_ptr<Source> src) {
    auto d = std::unique_ptr<SndfileDecoder>(new SndfileDecoder(std::move(src)));
    d->io_ = {&VGetLen, &VSeek, &VRead, &VWrite, &VTell};
    std::memset(&d->info_, 0, sizeof d->info_);
    d->file_ = sf_open_virtual(&d->io_, SFM_READ, &d->info_, d->src_.get());
    if (!d->file_ || d->info_.channels <= 0 || d->info_.samplerate <= 0 || d->info_.channels > 64)
      return nullptr;
    // libsndfile hands floating-point samples to a 16-bit read unscaled (all
    // of -1..1 becomes -1, 0 or 1), or, asked to scale them, scaled to the
    // loudest sample of the whole file, which it reads first. They are read
    // as they are and scaled here instead.
    const int sub = d->info_.format & SF_FORMAT_SUBMASK;
    d->float_ = sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE;
    return d;
  }
  ~SndfileDecoder() override {
    if (file_) sf_close(file_);
  }
  uint32_t rate() const override { return static_cast<uint32_t>(info_.samplerate); }
  uint64_t totalFrames() const override { return info_.frames > 0 ? static_cast<uint64_t>(info_.frames) : 0; }
  size_t ReadFrames(int16_t* out, size_t n) override {
    const size_t samples = n * static_cast<size_t>(info_.channels);
    tmp_.resize(samples);
    sf_count_t got = 0;
    if (float_) {
      wide_.resize(samples);
      got = sf_readf_double(file_, wide_.data(), static_cast<sf_count_t>(n));
      const size_t have = got > 0 ? static_cast<size_t>(got) * static_cast<size_t>(info_.channels) : 0;
      for (size_t i = 0; i < have; ++i) tmp_[i] = FloatSample(wide_[i]);
    } else {
      got = sf_readf_short(file_, tmp_.data(), static_cast<sf_count_t>(n));
    }
    if (got <= 0) return 0;
    std::vector<int16_t> st;
    ToStereo(tmp_.data(), static_cast<size_t>(got), info_.channels, st);
    std::memcpy(out, st.data(), st.size() * sizeof(int16_t));
    return static_cast<size_t>(got);
  }
  bool SeekFrame(uint64_t f) override {
    return sf_seek(file_, static_cast<sf_count_t>(f), SEEK_SET) >= 0;
  }

 private:
  explicit SndfileDecoder(std::unique_ptr<Source> s) : src_(std::move(s)) {}
  std::unique_ptr<Source> src_;
  SF_VIRTUAL_IO io_{};
  SF_INFO info_{};
  SNDFILE* file_ = nullptr;
  bool float_ = false;  // floating-point samples, read through wide_
  std::vector<int16_t> tmp_;
  std::vector<double> wide_;
};

// --- libmpg123 over a Source --------------------------------------------
bool Mpg123Ready() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = mpg123_init() == MPG123_OK; });
  return ok;
}
mpg123_ssize_t MRead(void* h, void* buf, size_t n) {
  return static_cast<mpg123_ssize_t>(static_cast<Source*>(h)->Read(buf, n));
}
off_t MSeek(void* h, off_t off, int whence) {
  auto* s = static_cast<Source*>(h);
  if (!s->Seek(off, whence)) return -1;
  return static_cast<off_t>(s->Tell());
}

class Mp3Decoder : public StreamDecoder {
 public:
  static std::unique_ptr<Mp3Decoder> Open(std::unique_ptr<Source> src, std::shared_ptr<const ScanNotes> known) {
    if (!Mpg123Ready()) return nullptr;
    auto d = std::unique_ptr<Mp3Decoder>(new Mp3Decoder(std::move(src)));
    int err = 0;
    d->mh_ = mpg123_new(nullptr, &err);
    if (!d->mh_) return nullptr;
    // Mono frames come out as stereo, so a stream that changes between the
    // two plays on through the change.
    mpg123_param(d->mh_, MPG123_FLAGS, MPG123_GAPLESS | MPG123_QUIET | MPG123_FORCE_STEREO, 0.0);
    mpg123_format_none(d->mh_);
    const long* rates = nullptr;
    size_t nrates = 0;
    mpg123_rates(&rates, &nrates);
    for (size_t i = 0; i < nrates; ++i)
      mpg123_format(d->mh_, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
    if (mpg123_replace_reader_handle(d->mh_, &MRead, &MSeek, nullptr) != MPG123_OK) return nullptr;
    if (mpg123_open_handle(d->mh_, d->src_.get()) != MPG123_OK) return nullptr;
    long r = 0;
    int ch = 0, enc = 0;
    if (mpg123_getformat(d->mh_, &r, &ch, &enc) != MPG123_OK || r <= 0 || ch < 1 || ch > 2) return nullptr;
    // Every rate stays allowed: narrowed to the first frame's, libmpg123
    // converts later frames of another rate itself and then writes past its
    // buffers. Such a stream ends at its first change of rate instead, and
    // so does its length (Scan).
    d->rate_ = static_cast<uint32_t>(r);
    d->channels_ = ch;
    if (known && known->bytes == d->src_->Size()) {
      // The same file as before: its length and seek points are known.
      std::vector<off_t> index = known->index;
      if (!index.empty()) mpg123_set_index(d->mh_, index.data(), known->step, index.size());
      d->total_ = known->frames;
      d->notes_ = std::move(known);
    } else {
      d->Scan();
    }
    mpg123_seek(d->mh_, 0, SEEK_SET);
    return d;
  }
  ~Mp3Decoder() override {
    if (mh_) {
      mpg123_close(mh_);
      mpg123_delete(mh_);
    }
  }
  uint32_t rate() const override { return rate_; }
  uint64_t totalFrames() const override { return total_; }
  std::shared_ptr<const ScanNotes> scanNotes() const override { return notes_; }
  // Never past the length. Where the frames at the first rate end short
  // of it (decoded from the start, libmpg123 may end them a little before
  // where the walk found), silence fills up to it.
  size_t ReadFrames(int16_t* out, size_t n) override {
    if (total_ > 0) n = static_cast<size_t>(std::min<uint64_t>(n, total_ - std::min(pos_, total_)));
    const size_t want_bytes = n * static_cast<size_t>(channels_) * 2;
    tmp_.resize(n * static_cast<size_t>(channels_));
    size_t done = 0;
    while (done < want_bytes && !formatChanged_) {
      size_t got = 0;
      const int rc = mpg123_read(mh_, reinterpret_cast<unsigned char*>(tmp_.data()) + done, want_bytes - done, &got);
      done += got;
      if (rc == MPG123_NEW_FORMAT) {
        formatChanged_ = OtherFormat();
        continue;
      }
      if (rc != MPG123_OK) break;
      if (got == 0) break;
    }
    done -= done % (static_cast<size_t>(channels_) * 2);
    size_t frames = done / (static_cast<size_t>(channels_) * 2);
    std::vector<int16_t> st;
    ToStereo(tmp_.data(), frames, channels_, st);
    if (!st.empty()) std::memcpy(out, st.data(), st.size() * sizeof(int16_t));
    if (formatChanged_ && total_ > 0 && frames < n) {
      std::fill(out + 2 * frames, out + 2 * n, int16_t{0});
      frames = n;
    }
    pos_ += frames;
    return frames;
  }
  // Every seek stays inside the length the scan found: libmpg123 writes
  // past its buffers when asked for a frame beyond the end of a stream
  // whose frames change their sample rate. A stream of unknown length only
  // seeks back to its start.
  bool SeekFrame(uint64_t f) override {
    if (total_ == 0 && f != 0) return false;
    formatChanged_ = false;
    const uint64_t to = std::min(f, total_);
    if (mpg123_seek(mh_, static_cast<off_t>(to), SEEK_SET) < 0) return false;
    pos_ = to;
    return true;
  }

 private:
  explicit Mp3Decoder(std::unique_ptr<Source> s) : src_(std::move(s)) {}
  // True when libmpg123 reports a format other than the first.
  bool OtherFormat() {
    long r = 0;
    int ch = 0, enc = 0;
    return mpg123_getformat(mh_, &r, &ch, &enc) != MPG123_OK || r != static_cast<long>(rate_) || ch != channels_ ||
           enc != MPG123_ENC_SIGNED_16;
  }
  // Walks every MPEG frame without decoding it, as mpg123_scan does, to
  // the first change of rate or the end: the length is what plays up to
  // there. Where the first rate ends is found by decoding the last few
  // frames before the change (the end of the part before may be cut short
  // by its own gapless tag), from a few frames before.
  void Scan() {
    off_t last = 0;  // where the last frame at the first rate starts
    int samples = std::max(0, mpg123_spf(mh_));
    bool changed = false;
    for (;;) {
      const int rc = mpg123_framebyframe_next(mh_);
      if (rc == MPG123_NEW_FORMAT && OtherFormat()) {
        changed = true;
        break;
      }
      if (rc != MPG123_OK && rc != MPG123_NEW_FORMAT) break;
      last = mpg123_tell(mh_);
      samples = std::max(0, mpg123_spf(mh_));
    }
    off_t len = changed ? last + samples : mpg123_length(mh_);
    if (changed) {
      const off_t at = mpg123_seek(mh_, std::max<off_t>(0, last - 4 * samples), SEEK_SET);
      if (at >= 0) len = at + static_cast<off_t>(DecodeToChange());
    }
    total_ = len > 0 ? static_cast<uint64_t>(len) : 0;
    auto notes = std::make_shared<ScanNotes>();
    notes->bytes = src_->Size();
    notes->frames = total_;
    off_t* offsets = nullptr;
    off_t step = 0;
    size_t fill = 0;
    if (mpg123_index(mh_, &offsets, &step, &fill) == MPG123_OK && offsets && fill > 0) {
      notes->index.assign(offsets, offsets + fill);
      notes->step = step;
    }
    notes_ = std::move(notes);
  }
  // The frames decoded from where libmpg123 stands to a change of rate or
  // the end.
  uint64_t DecodeToChange() {
    std::vector<unsigned char> buf(16384);
    const size_t frameBytes = static_cast<size_t>(channels_) * 2;
    uint64_t bytes = 0;
    for (;;) {
      size_t got = 0;
      const int rc = mpg123_read(mh_, buf.data(), buf.size(), &got);
      bytes += got;
      if (rc == MPG123_NEW_FORMAT && OtherFormat()) break;
      if ((rc != MPG123_OK && rc != MPG123_NEW_FORMAT) || (rc == MPG123_OK && got == 0)) break;
    }
    return bytes / frameBytes;
  }

  std::unique_ptr<Source> src_;
  mpg123_handle* mh_ = nullptr;
  uint32_t rate_ = 0;
  int channels_ = 0;
  uint64_t total_ = 0;
  uint64_t pos_ = 0;  // the next frame ReadFrames delivers
  bool formatChanged_ = false;  // frames of another rate follow: the end
  std::shared_ptr<const ScanNotes> notes_;
  std::vector<int16_t> tmp_;
};

std::shared_ptr<const Pcm> DecodeAll(StreamDecoder* d) {
  if (!d) return nullptr;
  auto pcm = std::make_shared<Pcm>();
  pcm->rate = d->rate();
  std::vector<int16_t> block(2 * 4096);
  for (;;) {
    const size_t got = d->ReadFrames(block.data(), 4096);
    if (got == 0) break;
    pcm->samples.insert(pcm->samples.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(2 * got));
  }
  if (pcm->samples.empty()) return nullptr;
  return pcm;
}

}  // namespace

namespace {
// An open regular file, closed with the source. Small reads (a decoder's
// frame by frame) are served from a buffer filled 64 KiB at a time.
class FileBytes : public Source {
 public:
  explicit FileBytes(int fd) : fd_(fd), buf_(kBufferBytes) {}
  ~FileBytes() override { ::close(fd_); }
  size_t Read(void* out, size_t n) override {
    auto* to = static_cast<uint8_t*>(out);
    size_t done = 0;
    while (done < n) {
      if (pos_ >= bufAt_ && pos_ < bufAt_ + bufLen_) {
        const size_t k = static_cast<size_t>(std::min<uint64_t>(n - done, bufAt_ + bufLen_ - pos_));
        std::memcpy(to + done, buf_.data() + (pos_ - bufAt_), k);
        done += k;
        pos_ += k;
        continue;
      }
      const bool direct = n - done >= kBufferBytes;  // large reads skip the buffer
      const ssize_t k = ::pread(fd_, direct ? to + done : buf_.data(), direct ? n - done : kBufferBytes,
                                static_cast<off_t>(pos_));
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) break;
      if (direct) {
        done += static_cast<size_t>(k);
        pos_ += static_cast<uint64_t>(k);
      } else {
        bufAt_ = pos_;
        bufLen_ = static_cast<uint64_t>(k);
      }
    }
    return done;
  }
  bool Seek(int64_t off, int whence) override {
    const int64_t base = whence == SEEK_CUR ? Tell() : whence == SEEK_END ? Size() : 0;
    int64_t to = 0;
    if (__builtin_add_overflow(base, off, &to) || to < 0 || to > Size()) return false;
    pos_ = static_cast<uint64_t>(to);
    return true;
  }
  int64_t Tell() override { return static_cast<int64_t>(pos_); }
  int64_t Size() override {
    struct stat st {};
    return ::fstat(fd_, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  }

 private:
  static constexpr size_t kBufferBytes = 64 * 1024;
  int fd_;
  std::vector<uint8_t> buf_;
  uint64_t pos_ = 0;
  uint64_t bufAt_ = 0;  // file offset of buf_'s first byte
  uint64_t bufLen_ = 0;
};
}  // namespace

std::unique_ptr<Source> FileSource(int fd) {
  if (fd < 0) return nullptr;
  return std::make_unique<FileBytes>(fd);
}

std::unique_ptr<Source> MemorySource(const uint8_t* data, size_t size, std::shared_ptr<const void> keep) {
  return std::make_unique<BytesSource>(data, size, std::move(keep));
}

int WavFileType(const uint8_t* data, size_t size) {
  if (!data || size < 12 || std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "WAVE", 4) != 0)
    return 0;
  uint64_t off = 12;
  while (off + 8 <= size) {
    const uint64_t len = Le32(data + off + 4);
    if (std::memcmp(data + off, "fmt ", 4) == 0) {
      if (len < 2 || off + 8 + 2 > size) return 0;
      const uint16_t tag = Le16(data + off + 8);
      if (tag == 1) return 1;
      if (tag == 2 || tag == 0x11) return 2;
      return 0;
    }
    off += 8 + len + (len & 1);
  }
  return 0;
}

std::shared_ptr<const Pcm> DecodeWav(const uint8_t* data, size_t size) {
  if (!data || size == 0) return nullptr;
  auto d = SndfileDecoder::Open(MemorySource(data, size));
  return d ? DecodeAll(d.get()) : nullptr;
}

std::shared_ptr<const Pcm> DecodeMp3(const uint8_t* data, size_t size) {
  if (!data || size == 0) return nullptr;
  auto d = Mp3Decoder::Open(MemorySource(data, size), nullptr);
  return d ? DecodeAll(d.get()) : nullptr;
}

std::shared_ptr<const Pcm> Decode(const std::string& hint, const uint8_t* data, size_t size) {
  if (HasExtension(hint, ".mp3")) return DecodeMp3(data, size);
  if (HasExtension(hint, ".wav")) return DecodeWav(data, size);
  return nullptr;
}

std::unique_ptr<StreamDecoder> OpenStreamDecoder(const std::string& hint, std::unique_ptr<Source> src,
                                                 std::shared_ptr<const ScanNotes> known) {
  if (!src) return nullptr;
  if (HasExtension(hint, ".mp3")) return Mp3Decoder::Open(std::move(src), std::move(known));
  if (HasExtension(hint, ".wav")) return SndfileDecoder::Open(std::move(src));
  return nullptr;
}

}  // namespace drelaudio
