// Video elements and the handler of "da2" files: a video opened through the
// video layer, decoded one due frame per Render into an image in the render
// target's pixel format, which is queued on the target.
#include <cmath>
#include <cstdio>

#include "drelsound/push_voice.h"
#include "drelvideo/mixer_out.h"
#include "sprite_objects.h"

namespace drelsprite {

namespace {

drelvideo::Clock* g_clock = nullptr;
AudioOutFactory g_audioOut;

// The video layer's copy layout for a frame image's pixel format; 0 for a
// format no layout writes.
uint32_t CopyFlagsFor(drelgraphics::PixelFormat f) {
  using namespace drelgraphics;
  switch (f) {
    case PXL_R5G6B5: return drelvideo::COPY_RGB565;
    case PXL_X1R5G5B5:
    case PXL_A1R5G5B5: return drelvideo::COPY_RGB555;
    case PXL_R8G8B8: return drelvideo::COPY_BGR24;
    case PXL_X8R8G8B8:
    case PXL_A8R8G8B8: return drelvideo::COPY_BGRA32;
    default: return 0;
  }
}

std::unique_ptr<drelvideo::AudioOut> DefaultAudioOut(drelsound::ISoundSystem* system);

}  // namespace

void SetVideoClock(drelvideo::Clock* clock) { g_clock = clock; }
void SetVideoAudioOut(AudioOutFactory factory) { g_audioOut = std::move(factory); }

// --- Video element ---------------------------------------------------------

CVideoElement::CVideoElement()
    : resourceManager_(drel::CreateInstance<drelres::IResourceManager>("drelres.ResourceManager")) {}

CVideoElement::~CVideoElement() {
  SetVideo(nullptr);
  resourceManager_.reset();
  frameImage_.reset();
}

void CVideoElement::SetVideo(std::unique_ptr<drelvideo::Video> video, std::string name) {
  video_.reset();
  playing_ = false;
  video_ = std::move(video);
  name_ = std::move(name);
  if (video_) volume(volume_);
}

// The frame rate is the file's; nothing is stored.
void CVideoElement::rate(float) {}

float CVideoElement::rate() {
  if (!video_) return 0.0f;
  const drelvideo::Summary& s = video_->summary();
  return static_cast<float>(s.frameRate) / static_cast<float>(s.frameRateDiv);
}

void CVideoElement::time(float t) {
  if (!video_) return;
  const int32_t frame = FrameAt(static_cast<double>(rate()) * static_cast<double>(t));
  video_->Goto(frame > 0 ? static_cast<uint32_t>(frame) : 0);
}

float CVideoElement::time() {
  if (!video_) return 0.0f;
  return static_cast<float>(video_->CurrentFrame()) / rate();
}

float CVideoElement::duration() {
  if (!video_) return 0.0f;
  return static_cast<float>(video_->summary().frames) / rate();
}

void CVideoElement::Run(drelscene::IScene*) {
  if (!video_) return;
  playing_ = true;
  video_->Pause(false);
}

void CVideoElement::Stop(drelscene::IScene*) {
  if (!video_) return;
  playing_ = false;
  video_->Pause(true);
  video_->Goto(0);
}

void CVideoElement::Pause() {
  if (playing_ && video_) video_->Pause(true);
}

// A jump, not a tick: to the frame of time + dt, placed as the time setter
// places it, the time raised to 0, summed in double precision as frames
// from the frame the video stands at.
void CVideoElement::Seek(float dt) {
  if (!video_) return;
  const double frame = static_cast<double>(video_->CurrentFrame()) + static_cast<double>(rate()) * dt;
  const int32_t to = FrameAt(frame);
  video_->Goto(to > 0 ? static_cast<uint32_t>(to) : 0);
}

void CVideoElement::volume(float v) {
  if (!video_) return;
  volume_ = v;
  video_->SetVolume(TruncToInt32(static_cast<double>(v * 32768.0f)));
}

void CVideoElement::Render(drelgraphics::ICamera* camera) {
  if (!playing_ || !video_ || !camera) return;
  InterfacePtr<IVideoElement> keep(this);
  InterfacePtr<drelgraphics::IRenderTarget> target = camera->target();
  if (!target) return;
  bool due = false;
  for (int i = 0; i < 5 && !due; ++i) due = !video_->Wait();
  if (due) {
    if (!video_->DoFrame()) {
      // A frame larger than the limits the video was opened with is never
      // decoded: the video stops there.
      const std::string refusal = video_->Refusal();
      if (!refusal.empty()) {
        std::fprintf(stderr, "drelsprite: video %s: %s; it stops\n", name_.c_str(), refusal.c_str());
        static_cast<IVideoElement*>(this)->Stop(nullptr);
        return;
      }
    }
    const drelvideo::Summary& s = video_->summary();
    if (!frameImage_) {
      auto graphics = drel::CreateInstance<drelgraphics::IGraphicsSystem>("drelgraphics.GraphicsSystem");
      if (graphics)
        frameImage_ = graphics->CreateImage(static_cast<int32_t>(s.width), static_cast<int32_t>(s.height),
                                            target->format());
      if (!frameImage_) return;  // nothing to copy into: nothing is queued
    }
    const uint32_t flags = CopyFlagsFor(frameImage_->pixelFmt());
    if (flags == 0) return;  // a display format no copy writes: the video stays frozen
    InterfacePtr<drel::IByteSeq> data = frameImage_->imgData();
    const int32_t stride = frameImage_->stride();
    const int32_t height = frameImage_->height();
    if (data && stride > 0 && height > 0) {
      uint8_t* p = data->Lock();
      if (p && uint64_t(stride) * uint64_t(height) <= data->Size())
        video_->CopyToBuffer(p, static_cast<uint32_t>(stride), static_cast<uint32_t>(height), 0, 0, flags);
      data->Unlock();
    }
    // The listeners told of the new frame may stop, jump or render this
    // video meanwhile: what they did stands. A stopped video shows
    // nothing, and only a video still at the frame just shown moves on.
    const uint32_t shown = video_->CurrentFrame();
    if (resourceManager_) resourceManager_->Notify(frameImage_.get(), drelres::RES_MODIFIED);
    if (!playing_ || !video_) return;
    if (video_->CurrentFrame() != shown) {
      target->RenderImage(frameImage_.get(), 1.0f, nullptr, nullptr);
      return;
    }
    video_->NextFrame();
    if (video_->CurrentFrame() == s.frames) {
      if (loopCount_ > 1) --loopCount_;
      else if (loopCount_ == 1) static_cast<IVideoElement*>(this)->Stop(nullptr);
    }
  }
  if (frameImage_) target->RenderImage(frameImage_.get(), 1.0f, nullptr, nullptr);
}

// --- Handler ---------------------------------------------------------------

bool CBinkHandler::Init() {
  soundSystem_ = drel::CreateInstance<drelsound::ISoundSystem>("drelsound.SoundSystem");
  return static_cast<bool>(soundSystem_);
}

InterfacePtr<drelres::IResource> CBinkHandler::Load(const char* locator) {
  if (!Init() || !locator) return {};
  std::unique_ptr<drelvideo::AudioOut> audio =
      g_audioOut ? g_audioOut(soundSystem_.get()) : DefaultAudioOut(soundSystem_.get());
  std::unique_ptr<drelvideo::Video> video = drelvideo::Video::OpenFile(locator, g_clock, std::move(audio));
  if (!video) return {};
  InterfacePtr<CVideoElement> element = drel::DrelObject<CVideoElement>::Create();
  if (!element) return {};
  element->SetVideo(std::move(video), locator);
  return InterfacePtr<drelres::IResource>(static_cast<drelres::IResource*>(element.get()));
}

namespace {

// The sound of videos plays through a push voice of the sound system's
// mixer; the voice holds the sound system while it lives.
std::unique_ptr<drelvideo::AudioOut> DefaultAudioOut(drelsound::ISoundSystem* system) {
  using Source = drelsound::IPushVoiceSource;
  InterfacePtr<Source> source = drel::Query<Source>(system);
  if (!source) return nullptr;
  return std::make_unique<drelvideo::MixerAudioOut<Source, InterfacePtr<Source>>>(std::move(source));
}

}  // namespace

}  // namespace drelsprite
