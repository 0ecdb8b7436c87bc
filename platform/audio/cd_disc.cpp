// CD audio through libcdio: a drive or a disc image gives the track table,
// and a track plays on a mixer voice through a decoder that reads its
// sectors (44.1 kHz 16-bit little-endian stereo, 588 frames a sector) on
// the mixer's service thread.
#include <cdio/cdio.h>
#include <cdio/logging.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <mutex>

#include "drelaudio/cd.h"

namespace drelaudio {

namespace {

constexpr uint32_t kCdRate = 44100;
constexpr uint32_t kFramesPerSector = CDIO_CD_FRAMESIZE_RAW / 4;  // 588
constexpr uint32_t kSectorsPerSecond = 75;
// Longer than any disc: a table beyond it is not believed.
constexpr int64_t kMaxSectors = int64_t{24} * 3600 * kSectorsPerSecond;
constexpr uint32_t kReadSectors = 16;  // read at once by a decoder

uint32_t SectorMs(int64_t sector) { return static_cast<uint32_t>(sector * 1000 / kSectorsPerSecond); }

bool IsImage(driver_id_t id) { return id == DRIVER_BINCUE || id == DRIVER_CDRDAO || id == DRIVER_NRG; }

// libcdio's own handler ends the process on an error message (a damaged
// image gives some) and aborts on an assertion; ours only reports them and
// leaves the failure to the call's result. Its chatter below errors is
// dropped.
void LogHandler(cdio_log_level_t level, const char message[]) {
  if (level < CDIO_LOG_ERROR) return;
  std::fprintf(stderr, "drelsound: libcdio: %s\n", message ? message : "");
}
void QuietLibcdio() {
  static std::once_flag once;
  std::call_once(once, [] { cdio_log_set_handler(&LogHandler); });
}

// True when a CUE sheet's FILE line says MOTOROLA: libcdio hands such
// sectors over as they are, big-endian. Only the sheet's start is read.
bool SheetSaysBigEndian(const std::string& sheet) {
  std::FILE* f = std::fopen(sheet.c_str(), "rb");
  if (!f) return false;
  std::string text(64 * 1024, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), f));
  std::fclose(f);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find_first_of("\r\n", at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const size_t first = line.find_first_not_of(" \t");
    const size_t last = line.find_last_not_of(" \t");
    if (first == std::string::npos || line.compare(first, 5, "FILE ") != 0 || last < 8) continue;
    if (strcasecmp(line.substr(last - 7, 8).c_str(), "MOTOROLA") == 0) return true;
  }
  return false;
}

}  // namespace

class CdDisc {
 public:
  CdDisc(CdIo_t* cdio, bool bigEndian) : cdio_(cdio), bigEndian_(bigEndian) {}
  ~CdDisc() {
    if (cdio_) cdio_destroy(cdio_);
  }
  CdDisc(const CdDisc&) = delete;
  CdDisc& operator=(const CdDisc&) = delete;

  // False when the disc has no table or one past belief (track numbers
  // beyond 99); a track whose bounds are past belief reads as data.
  bool ReadTable() {
    const track_t first = cdio_get_first_track_num(cdio_);
    const track_t count = cdio_get_num_tracks(cdio_);
    if (first == CDIO_INVALID_TRACK || count == CDIO_INVALID_TRACK || count == 0 || first == 0 ||
        int{first} + int{count} - 1 > CDIO_CD_MAX_TRACKS)
      return false;
    for (int i = 0; i < count; ++i) {
      const track_t t = static_cast<track_t>(first + i);
      CdTrackInfo info;
      if (cdio_get_track_format(cdio_, t) == TRACK_FORMAT_AUDIO) {
        const lsn_t start = cdio_get_track_lsn(cdio_, t);
        const lsn_t last = cdio_get_track_last_lsn(cdio_, t);
        if (start != CDIO_INVALID_LSN && last != CDIO_INVALID_LSN && start >= 0 && last >= start &&
            last < kMaxSectors) {
          info.audio = true;
          info.firstSector = static_cast<uint32_t>(start);
          info.sectors = static_cast<uint32_t>(last - start + 1);
          info.startMs = SectorMs(start);
          info.endMs = SectorMs(int64_t{last} + 1);
        }
      }
      tracks_.push_back(info);
    }
    return true;
  }
  // Reads `count` sectors from `sector` into buf.
  bool Read(uint8_t* buf, uint32_t sector, uint32_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    return cdio_read_audio_sectors(cdio_, buf, static_cast<lsn_t>(sector), count) == DRIVER_OP_SUCCESS;
  }
  const std::vector<CdTrackInfo>& tracks() const { return tracks_; }
  bool bigEndian() const { return bigEndian_; }

 private:
  CdIo_t* cdio_;
  const bool bigEndian_;  // samples as read are big-endian
  std::mutex mutex_;  // libcdio's handle is not for two threads at once
  std::vector<CdTrackInfo> tracks_;
};

namespace {

class CdTrackDecoder : public StreamDecoder {
 public:
  CdTrackDecoder(std::shared_ptr<CdDisc> disc, uint64_t base, uint64_t total)
      : disc_(std::move(disc)), base_(base), total_(total), buf_(size_t{kReadSectors} * CDIO_CD_FRAMESIZE_RAW) {}
  uint32_t rate() const override { return kCdRate; }
  uint64_t totalFrames() const override { return total_; }
  size_t ReadFrames(int16_t* out, size_t n) override {
    n = static_cast<size_t>(std::min<uint64_t>(n, total_ - pos_));
    size_t done = 0;
    while (done < n) {
      const uint64_t at = base_ + pos_;
      if (at < bufFrame_ || at >= bufFrame_ + bufFrames_) {
        // The sectors from the one holding `at`, up to the range's end.
        const uint64_t sector = at / kFramesPerSector;
        const uint64_t endSector = (base_ + total_ + kFramesPerSector - 1) / kFramesPerSector;
        const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(kReadSectors, endSector - sector));
        if (!disc_->Read(buf_.data(), static_cast<uint32_t>(sector), count)) break;  // unreadable: the end
        bufFrame_ = sector * kFramesPerSector;
        bufFrames_ = uint64_t{count} * kFramesPerSector;
      }
      const size_t k = static_cast<size_t>(std::min<uint64_t>(n - done, bufFrame_ + bufFrames_ - at));
      const uint8_t* p = buf_.data() + (at - bufFrame_) * 4;
      const int lo = disc_->bigEndian() ? 1 : 0, hi = 1 - lo;
      for (size_t i = 0; i < 2 * k; ++i, p += 2)
        out[2 * done + i] = static_cast<int16_t>(static_cast<uint16_t>(p[lo] | p[hi] << 8));
      done += k;
      pos_ += k;
    }
    return done;
  }
  bool SeekFrame(uint64_t f) override {
    pos_ = std::min(f, total_);  // beyond the end: at the end
    return true;
  }

 private:
  std::shared_ptr<CdDisc> disc_;
  const uint64_t base_;   // disc frame of frame 0
  const uint64_t total_;
  uint64_t pos_ = 0;
  std::vector<uint8_t> buf_;
  uint64_t bufFrame_ = 0;  // disc frame of buf_'s first one
  uint64_t bufFrames_ = 0;
};

class DiscCdDrive : public CdDrive {
 public:
  DiscCdDrive(Mixer* m, std::string source) : mixer_(m), source_(std::move(source)) {}
  ~DiscCdDrive() override {
    if (mixer_ && voice_) mixer_->ReleaseVoice(voice_);
  }
  bool Open() override {
    if (!mixer_) return false;
    std::string error;
    disc_ = OpenCdDisc(source_, &error);
    if (!disc_) {
      // Quiet when no drive was asked for and none is there.
      if (!source_.empty()) std::fprintf(stderr, "drelsound: CD audio from \"%s\": %s\n", source_.c_str(), error.c_str());
      return false;
    }
    voice_ = mixer_->AllocateVoice();
    if (voice_) mixer_->InitVoice(voice_);
    return voice_ != 0;
  }
  int32_t Status() override {
    const auto& t = tracks();
    if (std::none_of(t.begin(), t.end(), [](const CdTrackInfo& i) { return i.audio; })) return 0;
    return mixer_->Status(voice_) == VOICE_PLAYING ? 1 : 2;
  }
  uint32_t Tracks() override { return static_cast<uint32_t>(tracks().size()); }
  void TrackInfo(uint32_t t, uint32_t* s, uint32_t* e) override {
    const bool ok = t < tracks().size();
    if (s) *s = ok ? tracks()[t].startMs : 0;
    if (e) *e = ok ? tracks()[t].endMs : 0;
  }
  // Plays from startMs within the audio track holding it, to endMs or the
  // track's end, whichever comes first; an empty range changes nothing.
  void Play(uint32_t startMs, uint32_t endMs) override {
    if (endMs <= startMs || !voice_) return;
    for (size_t i = 0; i < tracks().size(); ++i) {
      const CdTrackInfo& t = tracks()[i];
      if (!t.audio || startMs < t.startMs || startMs >= t.endMs) continue;
      const uint64_t from = uint64_t{startMs - t.startMs} * kCdRate / 1000;
      const uint64_t to = endMs >= t.endMs ? UINT64_MAX : uint64_t{endMs - t.startMs} * kCdRate / 1000;
      auto dec = OpenCdTrackDecoder(disc_, static_cast<uint32_t>(i), from, to);
      if (!dec) return;
      const int32_t volume = mixer_->Volume(voice_);
      mixer_->InitVoice(voice_);
      mixer_->SetVolume(voice_, volume);
      if (!mixer_->SetVoiceStream(voice_, std::move(dec))) return;
      mixer_->Start(voice_);
      playFromMs_ = startMs;
      playing_ = true;
      return;
    }
  }
  void Stop() override {
    if (voice_) mixer_->End(voice_);
  }
  uint32_t Position() override {
    if (!playing_) return 0;
    int32_t total = 0, cur = 0;
    mixer_->MsPosition(voice_, &total, &cur);
    return playFromMs_ + static_cast<uint32_t>(std::max(0, cur));
  }
  void SetVolume(int32_t v) override { mixer_->SetVolume(voice_, std::clamp(v, 0, 127)); }
  int32_t Volume() override { return mixer_->Volume(voice_); }

 private:
  const std::vector<CdTrackInfo>& tracks() const {
    static const std::vector<CdTrackInfo> none;
    return disc_ ? disc_->tracks() : none;
  }
  Mixer* mixer_;
  std::string source_;
  std::shared_ptr<CdDisc> disc_;
  uint32_t voice_ = 0;
  uint32_t playFromMs_ = 0;
  bool playing_ = false;
};

}  // namespace

std::shared_ptr<CdDisc> OpenCdDisc(const std::string& source, std::string* error) {
  auto fail = [&](const char* why) {
    if (error) *error = why;
    return nullptr;
  };
  QuietLibcdio();
  CdIo_t* cdio = source.empty() ? cdio_open(nullptr, DRIVER_DEVICE) : cdio_open(source.c_str(), DRIVER_UNKNOWN);
  if (!cdio) {
    if (source.empty()) return fail("no CD drive found");
    // libcdio reads a sheet's sectors from the BIN named like the sheet,
    // whatever its FILE line says.
    const size_t dot = source.rfind('.');
    if (dot != std::string::npos && strcasecmp(source.c_str() + dot, ".cue") == 0)
      return fail(("not a disc image libcdio can read (a CUE sheet's sectors are read from " + source.substr(0, dot) +
                   ".bin, beside it)").c_str());
    return fail("not a CD drive or a disc image libcdio can read");
  }
  const driver_id_t driver = cdio_get_driver_id(cdio);
  const char* sheet = driver == DRIVER_BINCUE ? cdio_get_arg(cdio, "cue") : nullptr;
  auto disc = std::make_shared<CdDisc>(cdio, sheet && SheetSaysBigEndian(sheet));
  // A drive without a disc is a drive: it has no tracks. An image without
  // a table is no image.
  if (!disc->ReadTable() && IsImage(driver)) return fail("the image has no readable track table");
  return disc;
}

const std::vector<CdTrackInfo>& CdDiscTracks(const CdDisc& disc) { return disc.tracks(); }

std::unique_ptr<StreamDecoder> OpenCdTrackDecoder(std::shared_ptr<CdDisc> disc, uint32_t track, uint64_t firstFrame,
                                                  uint64_t lastFrame) {
  if (!disc || track >= disc->tracks().size()) return nullptr;
  const CdTrackInfo& t = disc->tracks()[track];
  const uint64_t frames = uint64_t{t.sectors} * kFramesPerSector;
  lastFrame = std::min(lastFrame, frames);
  if (!t.audio || firstFrame >= lastFrame) return nullptr;
  const uint64_t base = uint64_t{t.firstSector} * kFramesPerSector + firstFrame;
  return std::make_unique<CdTrackDecoder>(std::move(disc), base, lastFrame - firstFrame);
}

std::unique_ptr<CdDrive> CreateDiscCdDrive(Mixer* mixer, const std::string& source) {
  return std::make_unique<DiscCdDrive>(mixer, source);
}

}  // namespace drelaudio
