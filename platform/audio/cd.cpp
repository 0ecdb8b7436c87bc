// CD-audio back ends: no drive, and a directory of track files.
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "cd_disc.h"
#include "names.h"

namespace drelaudio {
namespace {

std::string NotDecoded(const std::string& path) {
  return HasExtension(path, ".wav") ? "does not decode as WAV" : "does not decode as MP3";
}

class NoCdDrive : public CdDrive {
 public:
  bool Open() override { return false; }
  int32_t Status() override { return 0; }
  uint32_t Tracks() override { return 0; }
  void TrackInfo(uint32_t, uint32_t* s, uint32_t* e) override {
    if (s) *s = 0;
    if (e) *e = 0;
  }
  void Play(uint32_t, uint32_t) override {}
  void Stop() override {}
  uint32_t Position() override { return 0; }
  void SetVolume(int32_t) override {}
  int32_t Volume() override { return 0; }
};

// What tells an open file from another under the same name: a file
// replaced, or written to, since differs in one of these.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t modifiedNs = 0;
  bool operator==(const FileId&) const = default;
};
std::optional<FileId> IdOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino, st.st_size, int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
}

// A track file of the directory as the table found it. Its samples are
// decoded only while it plays, by a decoder that opens it again then.
struct TrackFile {
  std::string dir, path;
  size_t number = 0;
  uint32_t rate = 0;
  uint64_t frames = 0;
  std::shared_ptr<const ScanNotes> notes;  // what the table's decoder found walking it
  std::optional<FileId> walked;            // the file it walked
  mutable std::atomic<bool> failed{false};  // a failure while playing was said

  // Says on stderr, once, that the track stops short of its end.
  void Fail(uint64_t atFrame, const std::string& why) const {
    if (failed.exchange(true)) return;
    std::fprintf(stderr, "drelsound: CD audio from directory \"%s\": \"%s\": %s; %s ends at %s of %s\n",
                 dir.c_str(), path.c_str(), why.c_str(), CdTrackName(number).c_str(),
                 CdSeconds(atFrame * 1000 / rate).c_str(), CdSeconds(frames * 1000 / rate).c_str());
  }
};

// Opens a track file for decoding without waiting on a FIFO; null with
// `why` when it is no regular file or no WAV or MP3 its decoder takes.
// `id`: the file it opened. `known`: the table's entry, whose notes of a
// walk over the file spare the decoder another walk while the file is the
// one walked (the same inode, size and modification time).
std::unique_ptr<StreamDecoder> OpenTrackFile(const std::string& path, std::string* why,
                                             std::optional<FileId>* id = nullptr, const TrackFile* known = nullptr) {
  const int fd = OpenCdFile(path, false, why);
  if (fd < 0) return nullptr;
  const std::optional<FileId> now = IdOf(fd);
  if (id) *id = now;
  std::shared_ptr<const ScanNotes> notes;
  if (known && now && known->walked == now) notes = known->notes;
  auto dec = OpenStreamDecoder(path, FileSource(fd), std::move(notes));
  if (dec && dec->rate() != 0) return dec;
  *why = NotDecoded(path);
  return nullptr;
}

// A track's frames as the table has them: the file is opened on the
// service thread at the first read or seek (what the table's walk over an
// MP3 found is handed to its decoder, so the file is not walked again
// unless it was replaced or written to since), and
// read as far as the table's length. A file that no longer opens, or stops
// decoding before that length, ends the track there.
class TrackFileDecoder : public StreamDecoder {
 public:
  explicit TrackFileDecoder(std::shared_ptr<const TrackFile> file) : file_(std::move(file)) {}
  uint32_t rate() const override { return file_->rate; }
  uint64_t totalFrames() const override { return file_->frames; }
  size_t ReadFrames(int16_t* out, size_t n) override {
    n = static_cast<size_t>(std::min<uint64_t>(n, file_->frames - pos_));
    if (n == 0 || !Ready()) return 0;
    const size_t got = dec_->ReadFrames(out, n);
    if (got == 0 || got > n) {
      Broken("it stops decoding");
      return 0;
    }
    pos_ += got;
    return got;
  }
  bool SeekFrame(uint64_t f) override {
    pos_ = std::min(f, file_->frames);
    if (!Ready()) return false;
    if (dec_->SeekFrame(pos_)) return true;
    Broken("it does not seek that far");
    return false;
  }

 private:
  bool Ready() {
    if (dec_ || broken_) return !broken_;
    std::string why;
    dec_ = OpenTrackFile(file_->path, &why, nullptr, file_.get());
    if (dec_ && dec_->rate() != file_->rate) {
      dec_.reset();
      why = "its rate changed";
    }
    if (!dec_) Broken(why);
    return !broken_;
  }
  void Broken(const std::string& why) {
    broken_ = true;
    dec_.reset();
    file_->Fail(pos_, why);
  }
  std::shared_ptr<const TrackFile> file_;
  std::unique_ptr<StreamDecoder> dec_;
  uint64_t pos_ = 0;
  bool broken_ = false;
};

class DirectoryCdDrive : public CdDrive {
 public:
  DirectoryCdDrive(Mixer* m, std::string dir) : mixer_(m), dir_(std::move(dir)) {}
  ~DirectoryCdDrive() override {
    if (mixer_ && voice_) mixer_->ReleaseVoice(voice_);
  }
  // What is wrong with the directory or a file in it is said on stderr.
  // The table comes from each file's header (WAV) or a scan of its frames
  // that keeps no samples (MP3); nothing is decoded beyond a first block.
  bool Open() override {
    namespace fs = std::filesystem;
    if (!mixer_) return false;
    auto say = [&](const std::string& what) {
      std::fprintf(stderr, "drelsound: CD audio from directory \"%s\": %s\n", dir_.c_str(), what.c_str());
    };
    std::error_code ec;
    if (!fs::is_directory(dir_, ec)) {
      say(ec ? ec.message() : fs::exists(dir_, ec) ? "not a directory" : "No such file or directory");
      return false;
    }
    std::vector<fs::path> files;
    for (auto it = fs::directory_iterator(dir_, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string ext = it->path().extension().string();
      std::error_code dangling;  // a link to nothing is a track that does not play
      if ((strcasecmp(ext.c_str(), ".wav") == 0 || strcasecmp(ext.c_str(), ".mp3") == 0) &&
          !it->is_directory(dangling))
        files.push_back(it->path());
    }
    if (ec) {
      say(ec.message());
      return false;
    }
    if (files.empty()) say("no .wav or .mp3 files in it");
    std::sort(files.begin(), files.end());
    uint64_t at = 0;
    for (const auto& f : files) {
      std::string why;
      auto file = Probe(f.string(), &why);
      if (!file) {
        // Keeps its number, as a track that plays nothing.
        say("\"" + f.string() + "\": " + why + "; " + CdTrackName(tracks_.size()) + " plays nothing");
        tracks_.push_back({nullptr, 0, 0});
        continue;
      }
      const uint64_t len = file->frames * 1000 / file->rate;
      if (at + len > UINT32_MAX) {
        say("the tracks from \"" + f.string() + "\" on are past the longest disc");
        break;
      }
      file->number = tracks_.size();
      tracks_.push_back({std::move(file), static_cast<uint32_t>(at), static_cast<uint32_t>(at + len)});
      at += len;
    }
    voice_ = mixer_->AllocateVoice();
    if (voice_) mixer_->InitVoice(voice_);
    return voice_ != 0;
  }
  int32_t Status() override {
    if (std::none_of(tracks_.begin(), tracks_.end(), [](const Track& t) { return t.file != nullptr; })) return 0;
    return mixer_->Status(voice_) == VOICE_PLAYING ? 1 : 2;
  }
  uint32_t Tracks() override { return static_cast<uint32_t>(tracks_.size()); }
  void TrackInfo(uint32_t t, uint32_t* s, uint32_t* e) override {
    const bool ok = t < tracks_.size();
    if (s) *s = ok ? tracks_[t].start : 0;
    if (e) *e = ok ? tracks_[t].end : 0;
  }
  // Plays the track holding startMs from there; play stops at its end. An
  // empty range (an empty track's) changes nothing.
  void Play(uint32_t startMs, uint32_t endMs) override {
    if (endMs <= startMs) return;
    for (size_t i = 0; i < tracks_.size(); ++i) {
      if (!tracks_[i].file || startMs < tracks_[i].start || startMs >= tracks_[i].end) continue;
      current_ = i;
      const int32_t volume = mixer_->Volume(voice_);
      mixer_->InitVoice(voice_);
      mixer_->SetVolume(voice_, volume);
      if (!mixer_->SetVoiceStream(voice_, std::make_unique<TrackFileDecoder>(tracks_[i].file))) return;
      mixer_->Start(voice_);
      if (startMs > tracks_[i].start) mixer_->SetMsPosition(voice_, static_cast<int32_t>(startMs - tracks_[i].start));
      return;
    }
  }
  void Stop() override { mixer_->End(voice_); }
  uint32_t Position() override {
    if (current_ >= tracks_.size()) return 0;
    int32_t total = 0, cur = 0;
    mixer_->MsPosition(voice_, &total, &cur);
    return tracks_[current_].start + static_cast<uint32_t>(std::max(0, cur));
  }
  void SetVolume(int32_t v) override { mixer_->SetVolume(voice_, std::clamp(v, 0, 127)); }
  int32_t Volume() override { return mixer_->Volume(voice_); }

 private:
  struct Track {
    std::shared_ptr<TrackFile> file;  // null: plays nothing
    uint32_t start, end;
  };
  // A track file's rate and length, from its header or a scan of its frames,
  // once a first block of it has decoded; null with `why` when it does not
  // open or decode, holds no frames or has a rate that does not play.
  std::shared_ptr<TrackFile> Probe(const std::string& path, std::string* why) const {
    std::optional<FileId> id;
    auto dec = OpenTrackFile(path, why, &id);
    if (!dec) return nullptr;
    std::vector<int16_t> block(2 * 1024);
    if (!PlayableRate(dec->rate())) {
      *why = "its rate, " + std::to_string(dec->rate()) + " Hz, is outside what plays (" +
             std::to_string(kMinSourceRate) + " to " + std::to_string(kMaxSourceRate) + " Hz)";
      return nullptr;
    }
    if (dec->totalFrames() == 0 || dec->ReadFrames(block.data(), 1024) == 0) {
      *why = NotDecoded(path);
      return nullptr;
    }
    auto file = std::make_shared<TrackFile>();
    file->dir = dir_;
    file->path = path;
    file->rate = dec->rate();
    file->frames = dec->totalFrames();
    file->notes = dec->scanNotes();
    file->walked = id;
    return file;
  }
  Mixer* mixer_;
  std::string dir_;
  std::vector<Track> tracks_;
  uint32_t voice_ = 0;
  size_t current_ = SIZE_MAX;
};

}  // namespace

std::unique_ptr<CdDrive> CreateNoCdDrive() { return std::make_unique<NoCdDrive>(); }
std::unique_ptr<CdDrive> CreateDirectoryCdDrive(Mixer* mixer, const std::string& dir) {
  return std::make_unique<DirectoryCdDrive>(mixer, dir);
}

}  // namespace drelaudio
