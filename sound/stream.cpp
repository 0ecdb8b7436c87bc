// Stream sounds: a file decoded progressively from its stream (disk, the
// stream cache or an archive) on a voice of its own.
#include <cmath>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "internal.h"

namespace drelsound {
namespace {

int32_t Trunc(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// Script streams let go of by decoders, released where no native state is
// held: a decoder dies inside the mixer's own calls (a voice released) or
// on its service thread, and the release may run the script's __del__.
std::mutex g_letGoMutex;
std::vector<drel::InterfacePtr<drelres::IStream>> g_letGo;

// A decoder's byte source over a resource stream; read on the mixer's
// service thread, for this voice only, and on the script thread while the
// sound opens.
//
// Every call into the stream catches what the stream throws: the decoders
// are C libraries, and no caller waits for their work on the service
// thread. A failure is a failed read from then on, so the sound ends there,
// and the error (a script's exception, a wrong type of result) goes to
// sys.unraisablehook. A script's stream is called holding the interpreter
// for the whole call, which keeps the error the script raised. Nothing
// called from here can restart the sound system (NoRestartHere).
class StreamSource : public drelaudio::Source {
 public:
  StreamSource(drel::InterfacePtr<drelres::IStream> s, std::shared_ptr<std::atomic<bool>> failed)
      : s_(std::move(s)), buf_(drel::NewSeq<drel::IByteSeq>()), script_(IsScriptObject(s_.get())), failed_(std::move(failed)) {}
  ~StreamSource() override {
    if (!script_) return;
    try {
      std::lock_guard<std::mutex> lock(g_letGoMutex);
      g_letGo.push_back(std::move(s_));
    } catch (...) {  // no room: released here after all, outside the lock
    }
  }
  // Fills `out` from as many reads as it takes; a read that delivers
  // nothing (the end, a failure) stops it. A short read reports false but
  // still delivers what it read. The mixer closing (or the voice letting
  // go of this stream) stops it between two reads: a script's slow stream
  // holds a shutdown up for the read in progress only.
  size_t Read(void* out, size_t n) override {
    size_t done = 0;
    if (!buf_ || n == 0) return 0;
    Call([&] {
      while (done < n && !drelaudio::ReadCancelled()) {
        const uint64_t left = s_->size() > s_->pos() ? s_->size() - s_->pos() : 0;
        const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>({n - done, left, UINT32_MAX}));
        if (want == 0) break;
        buf_->Resize(0);
        (void)s_->Read(buf_.get(), want);
        const uint32_t got = std::min<uint32_t>(buf_->Size(), want);
        const void* p = got ? buf_->Lock() : nullptr;
        if (p) std::memcpy(static_cast<uint8_t*>(out) + done, p, got);
        if (got) buf_->Unlock();
        if (!p) break;
        done += got;
      }
    });
    return done;  // what came before a failure stays read
  }
  bool Seek(int64_t off, int whence) override {
    const drelres::SeekDir d = whence == SEEK_CUR ? drelres::FROM_CUR : whence == SEEK_END ? drelres::FROM_END : drelres::FROM_BEG;
    bool ok = false;
    Call([&] { ok = s_->Seek(off, d); });
    return ok;
  }
  int64_t Tell() override {
    int64_t at = -1;
    Call([&] { at = static_cast<int64_t>(s_->pos()); });
    return at;
  }
  int64_t Size() override {
    int64_t size = -1;
    Call([&] { size = static_cast<int64_t>(s_->size()); });
    return size;
  }

 private:
  template <class F>
  void Call(F&& f) {
    if (failed_->load(std::memory_order_relaxed)) return;
    NoRestartHere here;
    auto thunk = [](void* ctx) { (*static_cast<F*>(ctx))(); };
    if (!RunForDecoder(s_.get(), script_, thunk, &f)) failed_->store(true, std::memory_order_release);
  }

  drel::InterfacePtr<drelres::IStream> s_;
  drel::InterfacePtr<drel::IByteSeq> buf_;
  const bool script_;
  // A call failed: every later one fails at once. The sound reads it too.
  const std::shared_ptr<std::atomic<bool>> failed_;
};

std::string Extension(const char* name) {
  std::string s(name);
  const size_t dot = s.rfind('.');
  return dot == std::string::npos ? std::string() : s.substr(dot);
}

}  // namespace

uint32_t CStreamRegistry::Open(const char* name, CStreamSound* owner, std::shared_ptr<std::atomic<bool>> failed) {
  if (!mixer_ || !name || !failed) return 0;
  auto sm = drel::CreateInstance<drelres::IStreamManager>("drelres.StreamManager");
  if (!sm) return 0;
  auto stream = sm->OpenStream(name, drelres::OPEN_READ);
  if (!stream) return 0;
  // The decoder reads the stream while it opens: a script's stream may let
  // another Python thread restart the sound system meanwhile, which takes
  // this registry and its mixer away.
  const uint32_t epoch = PoolEpoch();
  // A quit request the script's stream raises meanwhile goes to the caller
  // once the decoder returned; its errors are reported.
  drel::FailureCollector quits(
      [](const std::exception_ptr& failure, drel::IObject* source) { ReportUnreceived(failure, source); });
  std::unique_ptr<drelaudio::StreamDecoder> dec;
  {
    DecoderCaller caller(quits);
    dec = drelaudio::OpenStreamDecoder(Extension(name), std::make_unique<StreamSource>(std::move(stream), std::move(failed)));
  }
  quits.Rethrow();
  if (PoolEpoch() != epoch || !dec) return 0;
  const uint32_t v = mixer_->AllocateVoice();
  if (v == 0) return 0;
  mixer_->InitVoice(v);
  if (!mixer_->SetVoiceStream(v, std::move(dec))) {
    mixer_->ReleaseVoice(v);
    return 0;
  }
  entries_.push_back({v, owner});
  return v;
}

void ReleaseLetGoStreams() {
  for (;;) {
    std::vector<drel::InterfacePtr<drelres::IStream>> now;
    {
      std::lock_guard<std::mutex> lock(g_letGoMutex);
      now.swap(g_letGo);
    }
    if (now.empty()) return;
    now.clear();  // a __del__ may let go of more
  }
}

CStreamSound::~CStreamSound() {
  if (CStreamRegistry* r = ActiveRegistry(); r && stream_) r->Close(stream_);
  stream_ = 0;
  ReleaseLetGoStreams();  // the stream this sound read, once its voice let go
}

bool CStreamSound::Open(const char* locator) {
  name_ = locator ? locator : "";
  CStreamRegistry* r = ActiveRegistry();
  failed_ = std::make_shared<std::atomic<bool>>(false);
  stream_ = r ? r->Open(locator, this, failed_) : 0;
  return stream_ != 0;
}

drelaudio::Mixer* CStreamSound::Voice() { return stream_ ? ActiveMixer() : nullptr; }

void CStreamSound::rate(float r) {
  if (auto* m = Voice()) m->SetPlaybackRate(stream_, Trunc(r));
}
float CStreamSound::rate() {
  if (auto* m = Voice()) return static_cast<float>(m->PlaybackRate(stream_));
  return 1.0f;
}
void CStreamSound::time(float t) {
  if (auto* m = Voice()) m->SetMsPosition(stream_, Trunc(t * 1000.0));
}
float CStreamSound::time() {
  auto* m = Voice();
  if (!m) return 0.0f;
  int32_t total = 0, cur = 0;
  m->MsPosition(stream_, &total, &cur);
  return static_cast<float>(cur) * 0.001f;
}
void CStreamSound::loopCount(int32_t n) {
  if (auto* m = Voice()) m->SetLoopCount(stream_, n);
}
int32_t CStreamSound::loopCount() {
  if (auto* m = Voice()) return m->LoopCount(stream_);
  return 0;
}
void CStreamSound::Run(drelscene::IScene*) {
  if (Failed()) return;
  if (auto* m = Voice()) m->Start(stream_);
}
void CStreamSound::Stop(drelscene::IScene*) {
  if (auto* m = Voice()) m->Stop(stream_);
}
void CStreamSound::Pause() {
  if (auto* m = Voice()) m->Stop(stream_);
}
void CStreamSound::Seek(float dt) {
  auto* m = Voice();
  if (!m) return;
  int32_t total = 0, cur = 0;
  m->MsPosition(stream_, &total, &cur);
  m->SetMsPosition(stream_, Trunc(static_cast<double>(cur) + dt * 1000.0));
}
bool CStreamSound::isPlaying() {
  auto* m = Voice();
  if (!m) return false;
  const int32_t status = m->Status(stream_);
  // A failed seek leaves no end for the mixer to play: the voice ends here.
  if (Failed() && status != drelaudio::VOICE_DONE) {
    m->End(stream_);
    return false;
  }
  return status == drelaudio::VOICE_PLAYING;
}
void CStreamSound::volume(float v) {
  if (auto* m = Voice()) m->SetVolume(stream_, Trunc(v * 127.0));
}
float CStreamSound::volume() {
  if (auto* m = Voice()) return static_cast<float>(m->Volume(stream_)) / 127.0f;
  return 0.0f;
}
void CStreamSound::position(const drelscene::Point* p) {
  if (p && p->x >= 0.0f && p->x <= 1.0f) position_.x = p->x;
  if (auto* m = Voice()) m->SetPan(stream_, Trunc(position_.x * 127.0));
}
const drelscene::Point* CStreamSound::position() {
  if (auto* m = Voice()) position_.x = static_cast<float>(m->Pan(stream_)) / 127.0f;
  return &position_;
}
void CStreamSound::OnPlaybackEnd(uint32_t voice) {
  if (voice == stream_) SendEvent(drelscene::SCENE_STOP, static_cast<ISound*>(this));
}

}  // namespace drelsound
