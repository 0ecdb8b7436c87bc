// CD-audio back ends: no drive, and a directory of track files.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "cd_disc.h"

namespace drelaudio {
namespace {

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

class DirectoryCdDrive : public CdDrive {
 public:
  DirectoryCdDrive(Mixer* m, std::string dir) : mixer_(m), dir_(std::move(dir)) {}
  ~DirectoryCdDrive() override {
    if (mixer_ && voice_) mixer_->ReleaseVoice(voice_);
  }
  // What is wrong with the directory or a file in it is said on stderr.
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
      if ((ext == ".wav" || ext == ".mp3") && !it->is_directory(dangling)) files.push_back(it->path());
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
      auto pcm = Read(f, &why);
      if (!pcm) {
        // Keeps its number, as a track that plays nothing.
        say("\"" + f.string() + "\": " + why + "; " + CdTrackName(tracks_.size()) + " plays nothing");
        tracks_.push_back({nullptr, 0, 0});
        continue;
      }
      const uint64_t len = pcm->frames() * 1000 / pcm->rate;
      if (at + len > UINT32_MAX) {
        say("the tracks from \"" + f.string() + "\" on are past the longest disc");
        break;
      }
      tracks_.push_back({pcm, static_cast<uint32_t>(at), static_cast<uint32_t>(at + len)});
      at += len;
    }
    voice_ = mixer_->AllocateVoice();
    if (voice_) mixer_->InitVoice(voice_);
    return voice_ != 0;
  }
  int32_t Status() override {
    if (std::none_of(tracks_.begin(), tracks_.end(), [](const Track& t) { return t.pcm != nullptr; })) return 0;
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
      if (!tracks_[i].pcm || startMs < tracks_[i].start || startMs >= tracks_[i].end) continue;
      current_ = i;
      const int32_t volume = mixer_->Volume(voice_);
      mixer_->InitVoice(voice_);
      mixer_->SetVolume(voice_, volume);
      mixer_->SetVoiceData(voice_, tracks_[i].pcm);
      mixer_->Start(voice_);
      mixer_->SetMsPosition(voice_, static_cast<int32_t>(startMs - tracks_[i].start));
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
    std::shared_ptr<const Pcm> pcm;  // null: plays nothing
    uint32_t start, end;
  };
  // A track file decoded; null with `why` when it is no regular file or
  // does not decode.
  static std::shared_ptr<const Pcm> Read(const std::filesystem::path& f, std::string* why) {
    uint64_t size = 0;
    const int fd = OpenCdFile(f.string(), false, why, &size);
    if (fd < 0) return nullptr;
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t r = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    ::close(fd);
    if (got < bytes.size()) {
      *why = "cannot be read";
      return nullptr;
    }
    auto pcm = Decode(f.extension().string(), bytes.data(), bytes.size());
    if (!pcm || pcm->rate == 0) {
      *why = "does not decode as " + std::string(f.extension() == ".wav" ? "WAV" : "MP3");
      return nullptr;
    }
    return pcm;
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
