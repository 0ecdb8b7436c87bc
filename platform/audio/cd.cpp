// CD-audio back ends: no drive, and a directory of track files.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "drelaudio/cd.h"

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
  bool Open() override {
    namespace fs = std::filesystem;
    if (!mixer_) return false;
    std::error_code ec;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir_, ec)) {
      if (!e.is_regular_file(ec)) continue;
      const std::string ext = e.path().extension().string();
      if (ext == ".wav" || ext == ".mp3") files.push_back(e.path());
    }
    if (ec) return false;
    std::sort(files.begin(), files.end());
    uint64_t at = 0;
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto pcm = Decode(f.extension().string(), bytes.data(), bytes.size());
      if (!pcm) continue;  // an unreadable file is no track
      const uint64_t len = pcm->frames() * 1000 / pcm->rate;
      if (at + len > UINT32_MAX) break;
      tracks_.push_back({pcm, static_cast<uint32_t>(at), static_cast<uint32_t>(at + len)});
      at += len;
    }
    voice_ = mixer_->AllocateVoice();
    if (voice_) mixer_->InitVoice(voice_);
    return voice_ != 0;
  }
  int32_t Status() override {
    if (tracks_.empty()) return 0;
    return mixer_->Status(voice_) == VOICE_PLAYING ? 1 : 2;
  }
  uint32_t Tracks() override { return static_cast<uint32_t>(tracks_.size()); }
  void TrackInfo(uint32_t t, uint32_t* s, uint32_t* e) override {
    const bool ok = t < tracks_.size();
    if (s) *s = ok ? tracks_[t].start : 0;
    if (e) *e = ok ? tracks_[t].end : 0;
  }
  // Plays the track holding startMs from there; play stops at its end.
  void Play(uint32_t startMs, uint32_t) override {
    for (size_t i = 0; i < tracks_.size(); ++i) {
      if (startMs < tracks_[i].start || startMs >= tracks_[i].end) continue;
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
    std::shared_ptr<const Pcm> pcm;
    uint32_t start, end;
  };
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
