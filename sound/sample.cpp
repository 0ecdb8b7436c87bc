// Sample sounds: a whole file in memory, decoded once, played on a pooled
// voice; the WAV and MP3 handlers; the "SBNG" cue tokens of WAV files.
#include <cmath>
#include <cstring>
#include <optional>

#include "internal.h"

namespace drelsound {
namespace {

uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Float to int, truncated toward zero, saturated; NaN gives 0.
int32_t Trunc(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// Locks a byte sequence for the scope.
class Locked {
 public:
  explicit Locked(drel::IByteSeq* s) : s_(s), p_(s ? static_cast<const uint8_t*>(s->Lock()) : nullptr) {}
  ~Locked() {
    if (s_) s_->Unlock();
  }
  const uint8_t* data() const { return p_; }
  uint64_t size() const { return s_ && p_ ? s_->Size() : 0; }

 private:
  drel::IByteSeq* s_;
  const uint8_t* p_;
};

}  // namespace

int64_t FindRiffChunk(const uint8_t* bytes, uint64_t count) {
  if (!bytes || count <= 12) return -1;
  uint64_t off = 12;
  while (off < count) {
    if (off + 8 > count) return -1;  // no whole chunk header left
    if (std::memcmp(bytes + off, "SBNG", 4) == 0) return static_cast<int64_t>(off);
    off += static_cast<uint64_t>(Le32(bytes + off + 4)) + 8;  // no pad byte
  }
  return -1;
}

std::vector<LipSyncToken> ParseLipSyncTokens(const uint8_t* bytes, uint64_t count) {
  std::vector<LipSyncToken> out;
  const int type = drelaudio::WavFileType(bytes, static_cast<size_t>(count));
  if (type != 1 && type != 2) return out;
  const int64_t at = FindRiffChunk(bytes, count);
  if (at < 0) return out;
  const uint64_t off = static_cast<uint64_t>(at);
  const uint64_t s = Le32(bytes + off + 4);
  if (!(off + s < count && s > 8)) return out;
  for (uint64_t k = 0; 8 + 14 * k < s; ++k) {
    const uint64_t e = off + 10 + 14 * k;
    if (e + 14 > count) break;  // an entry must lie whole inside the file
    out.push_back({Le32(bytes + e), Le16(bytes + e + 8)});
  }
  return out;
}

// --- CSampleSound ----------------------------------------------------------

CSampleSound::~CSampleSound() {
  sendStop_ = false;
  Stop(nullptr);
  if (CSamplePool* pool = ActivePool()) pool->Disown(this);
  tokens_.clear();
  data_.reset();
}

bool CSampleSound::Load(const char* locator, const char* typeHint) {
  auto sm = drel::CreateInstance<drelres::IStreamManager>("drelres.StreamManager");
  if (!sm) return false;
  name_ = locator ? locator : "";
  typeHint_ = typeHint ? typeHint : "";
  data_ = sm->CreateStreamBuffer();
  if (!data_) return false;
  loopCount_ = 1;
  volume_ = 1.0f;  // the mixer's default voice volume, 127 of 127
  tokenCursor_ = 0;
  sendStop_ = true;
  position_.x = 0.5f;
  return true;
}

void CSampleSound::ParseTokens() {
  Locked l(data_.get());
  tokens_ = ParseLipSyncTokens(l.data(), l.size());
}

drelaudio::Mixer* CSampleSound::Voice() {
  if (sample_ == 0) return nullptr;
  if (epoch_ != PoolEpoch()) {  // the pool gave its samples back
    sample_ = 0;
    return nullptr;
  }
  return ActiveMixer();
}

uint32_t CSampleSound::sampleHandle() { return Voice() ? sample_ : 0; }

void CSampleSound::rate(float r) {
  if (auto* m = Voice()) m->SetPlaybackRate(sample_, Trunc(r));
}
float CSampleSound::rate() {
  if (auto* m = Voice()) return static_cast<float>(m->PlaybackRate(sample_));
  return 1.0f;
}
float CSampleSound::time() {
  auto* m = Voice();
  if (!m) return 0.0f;
  int32_t total = 0, cur = 0;
  m->MsPosition(sample_, &total, &cur);
  return static_cast<float>(cur) * 0.001f;
}
float CSampleSound::duration() {
  auto* m = Voice();
  if (!m) return 0.0f;
  int32_t total = 0, cur = 0;
  m->MsPosition(sample_, &total, &cur);
  return static_cast<float>(total) * 0.001f;
}
void CSampleSound::loopCount(int32_t n) {
  if (auto* m = Voice()) m->SetLoopCount(sample_, n);
  loopCount_ = n;
}
int32_t CSampleSound::loopCount() {
  if (auto* m = Voice()) return m->LoopCount(sample_);
  return loopCount_;
}

void CSampleSound::Run(drelscene::IScene*) {
  if (PlaysNothingHere()) return;
  drel::InterfacePtr<ISound> keep(static_cast<ISound*>(this));
  // Sinks told of a stop or an end on the way (the ends handed over first,
  // the sound a steal stops) may raise: the sound starts all the same, and
  // the first failure is raised once it has.
  drel::FailureCollector failures;
  bool playing = false;
  if (AskCollectingEnds(failures, [&] { playing = isPlaying(); }) && !playing) Start(failures);
  failures.Rethrow();
}

void CSampleSound::Start(drel::FailureCollector& failures) {
  CSamplePool* pool = ActivePool();
  drelaudio::Mixer* mixer = ActiveMixer();
  if (!pool || !mixer) return;
  // A sound holds one sample at most. The one it paused on (or whose end
  // was not handed over yet) is given back first, silently: the walk below
  // finds it free and may take it again.
  if (auto* held = Voice()) {
    pool->Release(sample_);
    held->End(sample_);
    sample_ = 0;
  }
  const uint32_t s = pool->Acquire(this, failures);
  if (s == 0) return;
  sample_ = s;
  epoch_ = PoolEpoch();
  // The voice decodes the file's bytes ahead as it plays; nothing is copied
  // and only the first block is decoded here. The decoder keeps the buffer
  // alive (the sound may die while a service thread still decodes).
  std::unique_ptr<drelaudio::StreamDecoder> dec;
  {
    Locked l(data_.get());
    if (l.data() && l.size() > 0) {
      drel::InterfacePtr<drel::IByteSeq> ref = data_;
      std::shared_ptr<const void> keep(l.data(), [ref](const void*) {});
      dec = drelaudio::OpenStreamDecoder(typeHint_, drelaudio::MemorySource(l.data(), static_cast<size_t>(l.size()), keep));
    }
  }
  // The loop count first: a service thread decodes ahead from the moment
  // the voice has its decoder, passes and end included.
  mixer->SetLoopCount(sample_, loopCount_);
  if (!dec || !mixer->SetVoiceStream(sample_, std::move(dec), true)) {
    pool->Release(sample_);  // free for the next sound at once
    sample_ = 0;
    return;
  }
  tokenCursor_ = 0;
  volume(volume_);
  mixer->SetPan(sample_, Trunc(position_.x * 127.0));
  mixer->Start(sample_);
}

void CSampleSound::Stop(drelscene::IScene*) {
  auto* m = Voice();
  if (!m) return;
  if (CSamplePool* pool = ActivePool()) pool->Release(sample_);
  m->End(sample_);
  sample_ = 0;
  if (sendStop_) SendEvent(drelscene::SCENE_STOP, static_cast<ISound*>(this));
}

void CSampleSound::Pause() {
  if (auto* m = Voice()) m->Stop(sample_);
}

void CSampleSound::Seek(float dt) {
  auto* m = Voice();
  if (!m) return;
  int32_t total = 0, cur = 0;
  m->MsPosition(sample_, &total, &cur);
  int64_t p = static_cast<int64_t>(cur) + Trunc(1000.0 * dt);
  // Wrap forward past the end; a sample of length 0 lands at 0.
  if (total > 0) {
    if (p > total) p = (p - 1) % total + 1;
  } else if (p > 0) {
    p = 0;
  }
  if (p < 0) p = 0;
  m->SetMsPosition(sample_, static_cast<int32_t>(p));
}

bool CSampleSound::isPlaying() {
  DispatchEndNotices();
  auto* m = Voice();
  return m && m->Status(sample_) == drelaudio::VOICE_PLAYING;
}

void CSampleSound::volume(float v) {
  if (!(v >= 0.0f && v <= 1.0f)) return;
  if (auto* m = Voice()) m->SetVolume(sample_, Trunc(v * 127.0));
  volume_ = v;
}
float CSampleSound::volume() {
  if (auto* m = Voice()) return static_cast<float>(m->Volume(sample_)) / 127.0f;
  return volume_;
}

int32_t CSampleSound::curToken() {
  if (!isPlaying() || tokens_.empty()) return 0;
  auto* m = Voice();
  int32_t total = 0, cur = 0;
  m->MsPosition(sample_, &total, &cur);
  const int64_t r = m->PlaybackRate(sample_);
  const int64_t f64 = r * cur / 1000;
  const uint32_t f = static_cast<uint32_t>(f64 < 0 ? 0 : f64 > INT32_MAX ? INT32_MAX : f64);
  while (tokenCursor_ + 1 < tokens_.size() && tokens_[tokenCursor_ + 1].offset < f) ++tokenCursor_;
  return tokens_[tokenCursor_].token;
}

void CSampleSound::position(const drelscene::Point* p) {
  if (p && p->x >= 0.0f && p->x <= 1.0f) position_.x = p->x;
  if (auto* m = Voice()) m->SetPan(sample_, Trunc(position_.x * 127.0));
}
const drelscene::Point* CSampleSound::position() {
  if (auto* m = Voice()) position_.x = static_cast<float>(m->Pan(sample_)) / 127.0f;
  return &position_;
}

void CSampleSound::OnPlaybackEnd(uint32_t voice) {
  if (voice != sample_ || epoch_ != PoolEpoch()) return;
  sample_ = 0;
  SendEvent(drelscene::SCENE_STOP, static_cast<ISound*>(this));
}

// --- Handlers ----------------------------------------------------------------

bool CSoundHandler::Init() {
  streamManager_ = drel::CreateInstance<drelres::IStreamManager>("drelres.StreamManager");
  LendStreamTurns(streamManager_.get());
  return static_cast<bool>(streamManager_);
}

drel::InterfacePtr<drelres::IResource> CSoundHandler::Load(const char* locator) {
  if (!streamManager_ || !locator) return {};
  auto stream = streamManager_->OpenStream(locator, drelres::OPEN_READ);
  if (!stream) return {};
  // The stream cache hands the one stream it holds to every reader: stream
  // sounds playing it meanwhile leave it alone while this reads it.
  const std::shared_ptr<StreamTurn> turn = StreamTurn::At(stream.get());
  std::optional<StreamTurn::Hold> reading(std::in_place, turn.get());
  const uint64_t n = stream->size();
  if (n == 0 || n > UINT32_MAX) return {};
  auto sound = drel::DrelObject<CSampleSound>::Create();
  if (!sound || !sound->Load(locator, mp3_ ? ".mp3" : ".wav")) return {};
  if (IsScriptObject(stream.get())) {
    // A script's stream may keep the buffer it fills and change it later,
    // under the decoders that read the sound's bytes in place: it fills one
    // of its own, copied once.
    auto filled = streamManager_->CreateStreamBuffer();
    if (!filled || !stream->Read(filled.get(), static_cast<uint32_t>(n)) || filled->Size() != n) return {};
    drel::IByteSeq* data = sound->data();
    data->Resize(static_cast<uint32_t>(n));
    if (data->Size() != n) return {};
    uint8_t* to = data->Lock();
    const uint8_t* from = to ? filled->Lock() : nullptr;
    if (from) std::memcpy(to, from, static_cast<size_t>(n));
    if (from) filled->Unlock();
    if (to) data->Unlock();
    if (!from) return {};
  } else if (!stream->Read(sound->data(), static_cast<uint32_t>(n)) || sound->data()->Size() != n) {
    return {};
  }
  reading.reset();
  if (!mp3_) {
    // A WAV's rate is in its header (an MP3's is always one that plays): a
    // file at a rate that does not play is refused here. One that does not
    // decode still loads, and plays nothing.
    Locked l(sound->data());
    if (l.data()) {
      auto dec = drelaudio::OpenStreamDecoder(".wav", drelaudio::MemorySource(l.data(), static_cast<size_t>(l.size())));
      if (dec && !RatePlays(locator, dec->rate())) return {};
    }
    sound->ParseTokens();
  }
  return drel::InterfacePtr<drelres::IResource>(static_cast<drelres::IResource*>(sound.get()));
}

drel::InterfacePtr<drelres::IResource> CSoundHandler::LoadStream(const char* locator) {
  if (!locator) return {};
  auto sound = drel::DrelObject<CStreamSound>::Create();
  if (!sound || !sound->Open(locator)) return {};
  return drel::InterfacePtr<drelres::IResource>(static_cast<drelres::IResource*>(sound.get()));
}

}  // namespace drelsound
