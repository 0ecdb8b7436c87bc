// CD audio from a drive or a disc image: libcdio reads drives, CUE/BIN and
// NRG images, our own reader cdrdao TOC images (cd_toc.cpp). The disc gives
// the track table, and a track plays on a mixer voice through a decoder that
// reads its sectors (44.1 kHz 16-bit stereo, 588 frames a sector) on the
// mixer's service thread.
//
// Every file opened for a source is opened first without blocking, and
// only a regular file (or, for the source, a block device) is handed on:
// libcdio opens images with plain fopen, which waits forever on a FIFO.
// An image's table is checked against what it holds: a track the image
// holds only part of plays that part, and is reported.
#include <cdio/cdio.h>
#include <cdio/logging.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <mutex>

#include "cd_disc.h"

namespace drelaudio {

std::string CdTrackName(size_t track) { return "\"" + std::to_string(track) + ".cd\""; }

std::string CdSeconds(uint64_t ms) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f s", static_cast<double>(ms) / 1000.0);
  return b;
}

int OpenCdFile(const std::string& path, bool blockDevice, std::string* why, uint64_t* size) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (why) *why = std::strerror(errno);
    return -1;
  }
  struct stat st {};
  const char* what = nullptr;
  if (::fstat(fd, &st) != 0) {
    what = "cannot be examined";
  } else if (S_ISREG(st.st_mode)) {
    if (size) *size = static_cast<uint64_t>(st.st_size);
    return fd;
  } else if (S_ISBLK(st.st_mode)) {
    if (blockDevice) return fd;
    what = "a block device, not a file";
  } else if (S_ISDIR(st.st_mode)) {
    what = "a directory";
  } else if (S_ISFIFO(st.st_mode)) {
    what = "a FIFO";
  } else if (S_ISCHR(st.st_mode)) {
    what = "a character device";
  } else {
    what = "not a regular file";
  }
  ::close(fd);
  if (why) *why = blockDevice ? std::string(what) + ", not a CD drive or a disc image" : what;
  return -1;
}

namespace {

constexpr uint32_t kCdRate = 44100;
constexpr uint32_t kFramesPerSector = kCdFramesPerSector;
constexpr uint32_t kReadSectors = 16;  // read at once by a decoder
constexpr size_t kMaxSheetBytes = 1 << 20;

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

bool EndsWith(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// The name libcdio pairs with a CUE sheet's or a BIN's (".cue" and ".bin",
// or ".CUE" and ".BIN", by the name's last three letters); empty for others.
std::string PairedName(const std::string& source) {
  static const char* const kPairs[][2] = {{"cue", "bin"}, {"CUE", "BIN"}, {"bin", "cue"}, {"BIN", "CUE"}};
  for (const auto& pair : kPairs)
    if (source.size() > 3 && EndsWith(source, pair[0])) return source.substr(0, source.size() - 3) + pair[1];
  return "";
}

// A CUE sheet's text; false, with `why`, when it is no regular file, is
// larger than a sheet can be, or cannot be read.
bool ReadSheet(const std::string& path, std::string* text, std::string* why) {
  uint64_t size = 0;
  const int fd = OpenCdFile(path, false, why, &size);
  if (fd < 0) return false;
  bool ok = size <= kMaxSheetBytes;
  if (!ok) *why = "larger than 1 MiB, more than any sheet";
  if (ok) {
    text->resize(static_cast<size_t>(size));
    size_t got = 0;
    while (ok && got < text->size()) {
      const ssize_t r = ::pread(fd, text->data() + got, text->size() - got, static_cast<off_t>(got));
      if (r < 0 && errno == EINTR) continue;
      ok = r > 0;
      if (ok) got += static_cast<size_t>(r);
    }
    if (!ok) *why = "cannot be read";
  }
  ::close(fd);
  return ok;
}

// The lines of a CUE sheet as libcdio reads them (fgets into 4096 bytes: a
// longer line goes on as another), split into its words the way it splits
// them: the keyword, then the rest.
template <typename F>
void ForEachSheetLine(const std::string& text, F f) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    end = std::min(end == std::string::npos ? text.size() : end + 1, at + 4095);
    const std::string line = text.substr(at, end - at);
    at = end;
    const size_t k = line.find_first_not_of(" \t\n\r");
    if (k == std::string::npos) continue;
    const size_t kEnd = std::min(line.find_first_of(" \t\n\r", k), line.size());
    f(line.substr(k, kEnd - k), kEnd < line.size() ? line.substr(kEnd + 1) : std::string());
  }
}

// True when a CUE sheet's FILE line says MOTOROLA: libcdio hands such
// sectors over as they are, big-endian.
bool SheetSaysBigEndian(const std::string& text) {
  bool big = false;
  ForEachSheetLine(text, [&](const std::string& keyword, const std::string& rest) {
    const size_t last = rest.find_last_not_of(" \t\r\n");
    if (keyword == "FILE" && last != std::string::npos && last >= 7 &&
        strcasecmp(rest.substr(last - 7, 8).c_str(), "MOTOROLA") == 0)
      big = true;
  });
  return big;
}

// The files libcdio opens for a CUE sheet besides its BIN: those its
// CDTEXTFILE lines name, beside the sheet unless the name is absolute.
std::vector<std::string> CdTextFiles(const std::string& sheet, const std::string& text) {
  std::vector<std::string> files;
  const size_t slash = sheet.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : sheet.substr(0, slash);
  ForEachSheetLine(text, [&](const std::string& keyword, const std::string& rest) {
    if (keyword != "CDTEXTFILE") return;
    const size_t a = rest.find_first_not_of("\"\t\n\r");
    if (a == std::string::npos) return;
    const std::string name = rest.substr(a, rest.find_first_of("\"\t\n\r", a) - a);
    files.push_back(name[0] == '/' ? name : folder + "/" + name);
  });
  return files;
}

// Why libcdio must not be handed `source`: it, or a file libcdio would open
// for it (the CUE sheet or BIN paired with it, the sheet's CDTEXTFILE),
// exists but is no regular file (a FIFO would block libcdio), or the sheet
// is past belief. Empty when it may go on (a missing file libcdio reports
// itself).
std::string CheckBeforeLibcdio(const std::string& source) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return "";
  std::string why;
  const int fd = OpenCdFile(source, true, &why);
  if (fd < 0) return why;
  ::close(fd);
  const std::string paired = PairedName(source);
  if (paired.empty()) return "";
  std::vector<std::string> files = {paired};
  const std::string& sheet = EndsWith(source, "cue") || EndsWith(source, "CUE") ? source : paired;
  std::string text;
  if (::stat(sheet.c_str(), &st) == 0) {
    if (!ReadSheet(sheet, &text, &why)) return "\"" + sheet + "\": " + why;
    for (auto& f : CdTextFiles(sheet, text)) files.push_back(f);
  }
  for (const std::string& f : files) {
    if (::stat(f.c_str(), &st) != 0) continue;
    const int other = OpenCdFile(f, false, &why);
    if (other < 0) return "\"" + f + "\", which libcdio would read for it, is " + why;
    ::close(other);
  }
  return "";
}

// True for the names libcdio takes for TOC sheets (ending "toc" or "TOC"),
// and for ".toc" in any case: those are read by our own reader.
bool IsTocName(const std::string& source) {
  return EndsWith(source, "toc") || EndsWith(source, "TOC") ||
         (source.size() > 4 && strcasecmp(source.c_str() + source.size() - 4, ".toc") == 0);
}

}  // namespace

// A disc read through libcdio: a drive, or a CUE/BIN or NRG image.
class LibcdioDisc : public CdDisc {
 public:
  LibcdioDisc(CdIo_t* cdio, bool bigEndian) : cdio_(cdio), bigEndian_(bigEndian) {}
  ~LibcdioDisc() override {
    if (cdio_) cdio_destroy(cdio_);
  }
  LibcdioDisc(const LibcdioDisc&) = delete;
  LibcdioDisc& operator=(const LibcdioDisc&) = delete;

  // False when the disc has no table or one past belief (track numbers
  // beyond 99); a track whose bounds are past belief reads as data. On an
  // image, a track is cut to the sectors the image holds of it (libcdio
  // takes the sheet's word), and `warnings` say so.
  bool ReadTable(bool image, std::vector<std::string>* warnings) {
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
        const bool bounded = start != CDIO_INVALID_LSN && last != CDIO_INVALID_LSN && start >= 0 && last < kCdMaxSectors;
        // One past the last sector that plays. libcdio ends the last track
        // where the image ends, before its start when the image ends first.
        int64_t end = bounded ? std::max<int64_t>(start, int64_t{last} + 1) : -1;
        if (image && end > start) end = HeldEnd(start, end);
        if (end > start) {
          info.audio = true;
          info.firstSector = static_cast<uint32_t>(start);
          info.sectors = static_cast<uint32_t>(end - start);
          info.startMs = CdSectorMs(start);
          info.endMs = CdSectorMs(end);
        }
        if (image && warnings && bounded && (last < start || end <= last)) {
          warnings->push_back(end > start ? CdTrackName(tracks_.size()) + " is cut short by the end of the image: it plays " +
                                                CdSeconds(info.endMs - info.startMs) + " of " +
                                                CdSeconds(CdSectorMs(int64_t{last} + 1) - CdSectorMs(start))
                                          : CdTrackName(tracks_.size()) + " lies past the end of the image: it plays nothing");
        }
      }
      tracks_.push_back(info);
    }
    return true;
  }
  bool ReadSectors(uint8_t* buf, uint32_t sector, uint32_t count) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // libcdio reports a read cut short by the image's end as done.
    std::memset(buf, 0, size_t{count} * kCdSectorBytes);
    if (cdio_read_audio_sectors(cdio_, buf, static_cast<lsn_t>(sector), count) != DRIVER_OP_SUCCESS) return false;
    if (bigEndian_)
      for (size_t i = 0; i < size_t{count} * kCdSectorBytes; i += 2) std::swap(buf[i], buf[i + 1]);
    return true;
  }

 private:
  bool Readable(lsn_t sector) {
    uint8_t buf[kCdSectorBytes];
    return cdio_read_audio_sectors(cdio_, buf, sector, 1) == DRIVER_OP_SUCCESS;
  }
  // One past the last sector of [start, end) the image holds, searched
  // from the end (sectors are held from the start on).
  int64_t HeldEnd(int64_t start, int64_t end) {
    if (Readable(static_cast<lsn_t>(end - 1))) return end;
    int64_t lo = start, hi = end - 1;  // held: [start, lo); not held: [hi, end)
    while (lo < hi) {
      const int64_t mid = lo + (hi - lo) / 2;
      if (Readable(static_cast<lsn_t>(mid)))
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo;
  }

  CdIo_t* cdio_;
  const bool bigEndian_;  // samples as read are big-endian
  std::mutex mutex_;  // libcdio's handle is not for two threads at once
};

namespace {

class CdTrackDecoder : public StreamDecoder {
 public:
  CdTrackDecoder(std::shared_ptr<CdDisc> disc, uint64_t base, uint64_t total)
      : disc_(std::move(disc)), base_(base), total_(total), buf_(size_t{kReadSectors} * kCdSectorBytes) {}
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
        if (!disc_->ReadSectors(buf_.data(), static_cast<uint32_t>(sector), count)) break;  // unreadable: the end
        bufFrame_ = sector * kFramesPerSector;
        bufFrames_ = uint64_t{count} * kFramesPerSector;
      }
      const size_t k = static_cast<size_t>(std::min<uint64_t>(n - done, bufFrame_ + bufFrames_ - at));
      const uint8_t* p = buf_.data() + (at - bufFrame_) * 4;
      for (size_t i = 0; i < 2 * k; ++i, p += 2)
        out[2 * done + i] = static_cast<int16_t>(static_cast<uint16_t>(p[0] | p[1] << 8));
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
  // What is wrong with a named source is said on stderr, a line each,
  // naming it: why it does not open, what of it does not play. Quiet when
  // no drive was asked for.
  bool Open() override {
    if (!mixer_) return false;
    std::string error;
    std::vector<std::string> warnings;
    disc_ = OpenCdDisc(source_, &error, &warnings);
    if (!source_.empty()) {
      if (!disc_) warnings.push_back(error);
      else if (std::none_of(tracks().begin(), tracks().end(), [](const CdTrackInfo& i) { return i.audio; }))
        warnings.push_back(tracks().empty() ? "no disc in the drive" : "no track of it plays");
      for (const std::string& w : warnings)
        std::fprintf(stderr, "drelsound: CD audio from \"%s\": %s\n", source_.c_str(), w.c_str());
    }
    if (!disc_) return false;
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

std::shared_ptr<CdDisc> OpenCdDisc(const std::string& source, std::string* error,
                                   std::vector<std::string>* warnings) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return nullptr;
  };
  if (IsTocName(source)) {
    std::string why;
    auto disc = OpenTocDisc(source, &why, warnings);
    return disc ? disc : fail(why);
  }
  if (!source.empty()) {
    const std::string why = CheckBeforeLibcdio(source);
    if (!why.empty()) return fail(why);
  }
  QuietLibcdio();
  CdIo_t* cdio = source.empty() ? cdio_open(nullptr, DRIVER_DEVICE) : cdio_open(source.c_str(), DRIVER_UNKNOWN);
  if (!cdio) {
    if (source.empty()) return fail("no CD drive found");
    // libcdio reads a sheet's sectors from the BIN named like the sheet,
    // whatever its FILE line says.
    const size_t dot = source.rfind('.');
    if (dot != std::string::npos && strcasecmp(source.c_str() + dot, ".cue") == 0)
      return fail("not a disc image libcdio can read (a CUE sheet's sectors are read from " + source.substr(0, dot) +
                  ".bin, beside it)");
    return fail("not a CD drive or a disc image libcdio can read");
  }
  const driver_id_t driver = cdio_get_driver_id(cdio);
  const char* sheet = driver == DRIVER_BINCUE ? cdio_get_arg(cdio, "cue") : nullptr;
  std::string text, why;
  auto disc = std::make_shared<LibcdioDisc>(cdio, sheet && ReadSheet(sheet, &text, &why) && SheetSaysBigEndian(text));
  // A drive without a disc is a drive: it has no tracks. An image without
  // a table is no image.
  if (!disc->ReadTable(IsImage(driver), warnings) && IsImage(driver))
    return fail("the image has no readable track table");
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
