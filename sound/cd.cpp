// CD-audio sounds: one sound per handler, re-targeted by every load of a
// "<track>.cd" locator, played by the CD drive back end.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "drelaudio/cd.h"
#include "internal.h"

namespace drelsound {
namespace {

CdDriveFactory g_cdFactory = nullptr;

// The drive by the environment, in the manner of SDL_AUDIODRIVER:
// DREL_CD_DEVICE names a drive's device or a disc image (CUE/BIN, TOC/BIN,
// NRG); otherwise a directory named by DREL_CD_DIRECTORY plays its track
// files; otherwise the first drive libcdio finds; with none, no drive.
std::unique_ptr<drelaudio::CdDrive> DefaultDrive(drelaudio::Mixer* mixer) {
  const char* source = std::getenv("DREL_CD_DEVICE");
  if (source && *source) return drelaudio::CreateDiscCdDrive(mixer, source);
  const char* dir = std::getenv("DREL_CD_DIRECTORY");
  if (dir && *dir) return drelaudio::CreateDirectoryCdDrive(mixer, dir);
  return drelaudio::CreateDiscCdDrive(mixer, "");
}

class CCdSound : public drelscene::CSceneElementImpl<ISound>, public drelres::IResource {
 public:
  using Interfaces = drel::Interfaces<ISound, drelscene::ISceneElement, drelres::IResource>;

  void SetTrack(drelaudio::CdDrive* drive, uint32_t track) {
    drive_ = drive;
    startMs_ = endMs_ = 0;
    if (drive_) drive_->TrackInfo(track, &startMs_, &endMs_);
    position_.x = 0.5f;
  }
  void Forget() { drive_ = nullptr; }

  void rate(float) override {}
  float rate() override { return 1.0f; }
  void time(float) override {}
  // Seconds from the start of the track, within 0..duration wherever the
  // drive stands: 0 before the track, its duration after it.
  float time() override {
    if (!drive_) return 0.0f;
    const uint32_t at = drive_->Position();
    const uint32_t length = endMs_ > startMs_ ? endMs_ - startMs_ : 0;
    return at > startMs_ ? static_cast<float>(std::min(at - startMs_, length)) * 0.001f : 0.0f;
  }
  float duration() override { return static_cast<float>(uint32_t(endMs_ - startMs_)) * 0.001f; }
  void loopCount(int32_t) override {}
  int32_t loopCount() override { return 0; }
  void Run(drelscene::IScene*) override {
    if (PlaysNothingHere() || !drive_ || drive_->Status() == 0) return;
    drive_->Play(startMs_, endMs_);
  }
  void Stop(drelscene::IScene*) override {
    if (drive_) drive_->Stop();
  }
  void Pause() override {}
  void Seek(float) override {}
  bool isPlaying() override { return drive_ && drive_->Status() == 1; }
  void volume(float v) override {
    if (drive_ && v >= 0.0f && v <= 1.0f) drive_->SetVolume(static_cast<int32_t>(v * 127.0f));
  }
  float volume() override { return drive_ ? static_cast<float>(drive_->Volume()) / 127.0f : 0.0f; }
  int32_t curToken() override { return 0; }
  void position(const drelscene::Point*) override {}
  const drelscene::Point* position() override { return &position_; }

  // Never cached by the resource manager: no locator.
  const char* locator() override { return nullptr; }
  int32_t size() override { return 0; }
  void priority(drelres::ResourcePriority) override {}
  drelres::ResourcePriority priority() override { return drelres::PRIORITY_DEFAULT; }
  drel::InterfacePtr<drelres::IResource> Clone(drelres::CloneType) override { return {}; }

 private:
  drelaudio::CdDrive* drive_ = nullptr;  // the handler's; cleared when it closes
  uint32_t startMs_ = 0;
  uint32_t endMs_ = 0;
  drelscene::Point position_{0.0f, 0.0f, 0.0f};
};

class CCdHandler;
CCdHandler* g_cdHandler = nullptr;

class CCdHandler : public drelres::IResourceFormatHandler {
 public:
  using Interfaces = drel::Interfaces<drelres::IResourceFormatHandler>;
  ~CCdHandler() {
    Close();
    if (g_cdHandler == this) g_cdHandler = nullptr;
  }
  bool Init(drelaudio::Mixer* mixer) {
    drive_ = g_cdFactory ? g_cdFactory(mixer) : DefaultDrive(mixer);
    cdSound_ = drel::DrelObject<CCdSound>::Create();
    if (!drive_ || !cdSound_ || !drive_->Open()) {
      drive_.reset();
      return false;
    }
    g_cdHandler = this;
    return true;
  }
  // The drive goes before the mixer it plays on.
  void Close() {
    if (cdSound_) {
      cdSound_->Stop(nullptr);
      cdSound_->Forget();
    }
    drive_.reset();
  }
  // Lets go of the drive untouched (another process's: see AbandonCdHandler).
  void Abandon() {
    if (cdSound_) cdSound_->Forget();
    (void)drive_.release();
  }
  drel::InterfacePtr<drelres::IResource> Load(const char* locator) override {
    if (!drive_ || !locator || drive_->Status() == 0) return {};
    const unsigned long track = std::strtoul(locator, nullptr, 10);
    if (track >= drive_->Tracks()) return {};
    cdSound_->SetTrack(drive_.get(), static_cast<uint32_t>(track));
    return drel::InterfacePtr<drelres::IResource>(static_cast<drelres::IResource*>(cdSound_.get()));
  }
  drel::InterfacePtr<drelres::IResource> LoadStream(const char* locator) override { return Load(locator); }
  bool Save(drelres::IResource*, const char*) override { return false; }
  const char* format() override { return "cd"; }

 private:
  std::unique_ptr<drelaudio::CdDrive> drive_;
  drel::InterfacePtr<CCdSound> cdSound_;
};

}  // namespace

void SetCdDriveFactory(CdDriveFactory f) { g_cdFactory = f; }

bool RegisterCdHandler(drelres::IResourceManager* rm, drelaudio::Mixer* mixer) {
  if (!rm) return false;
  auto h = drel::DrelObject<CCdHandler>::Create();
  if (!h || !h->Init(mixer)) return false;
  rm->RegisterFormatHandler(h.get());
  return true;
}

void CloseCdHandler() {
  if (g_cdHandler) g_cdHandler->Close();
}

void AbandonCdHandler() {
  if (g_cdHandler) g_cdHandler->Abandon();
}

}  // namespace drelsound
