// The mixer: voices over decoded data or stream decoders, summed at the
// driver format with per-voice volume and pan, clamped to 16 bits.
#include <algorithm>
#include <cstring>

#include "drelaudio/audio.h"
#include "ring.h"

namespace drelaudio {

struct Mixer::Voice {
  bool allocated = true;
  uint32_t generation = 0;
  int32_t status = VOICE_FREE;
  int32_t volume = 127;
  int32_t pan = 64;
  int32_t loopCount = 1;  // 0 endless
  int32_t loopsDone = 0;
  uint32_t rate = 0;      // playback rate, Hz
  std::shared_ptr<const Pcm> pcm;
  std::unique_ptr<StreamDecoder> stream;
  std::unique_ptr<FrameRing> push;  // frames pushed by a producer thread
  uint64_t pos = 0;       // 32.32 fixed point, in source frames
  std::vector<int16_t> buf;  // stream frames decoded ahead
  uint64_t bufStart = 0;     // frame number of buf[0]
  bool streamEnded = false;

  uint64_t totalFrames() const {
    if (pcm) return pcm->frames();
    if (stream) return stream->totalFrames();
    return 0;
  }
  uint32_t sourceRate() const {
    if (pcm) return pcm->rate;
    if (stream) return stream->rate();
    if (push) return rate;
    return 0;
  }
  void Reset() {
    pos = 0;
    loopsDone = 0;
    buf.clear();
    bufStart = 0;
    streamEnded = false;
    if (stream) stream->SeekFrame(0);
  }
  // Frame f of the source into l, r; false past the end.
  bool Frame(uint64_t f, int16_t& l, int16_t& r) {
    if (pcm) {
      if (f >= pcm->frames()) return false;
      l = pcm->samples[2 * f];
      r = pcm->samples[2 * f + 1];
      return true;
    }
    if (push) {
      if (f < bufStart) return false;
      if (f >= bufStart + buf.size() / 2) {
        // Keep the frames from f on, then take what the producer pushed.
        const uint64_t keep_from = std::min<uint64_t>(f - bufStart, buf.size() / 2);
        buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(2 * keep_from));
        bufStart += keep_from;
        const size_t have = buf.size();
        buf.resize(have + 2 * 1024);
        const size_t got = push->Read(buf.data() + have, 1024);
        buf.resize(have + 2 * got);
        if (f >= bufStart + buf.size() / 2) return false;  // starved: nothing yet
      }
      const uint64_t i = 2 * (f - bufStart);
      l = buf[i];
      r = buf[i + 1];
      return true;
    }
    if (!stream) return false;
    if (f < bufStart) {
      if (!stream->SeekFrame(f)) return false;
      buf.clear();
      bufStart = f;
      streamEnded = false;
    }
    while (f >= bufStart + buf.size() / 2) {
      if (streamEnded) return false;
      // Keep the frames from f on, then read the next block.
      const uint64_t keep_from = std::min<uint64_t>(f - bufStart, buf.size() / 2);
      buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(2 * keep_from));
      bufStart += keep_from;
      const size_t have = buf.size();
      buf.resize(have + 2 * 4096);
      const size_t got = stream->ReadFrames(buf.data() + have, 4096);
      buf.resize(have + 2 * got);
      if (got == 0) streamEnded = true;
    }
    const uint64_t i = 2 * (f - bufStart);
    l = buf[i];
    r = buf[i + 1];
    return true;
  }
};

Mixer::Mixer(std::unique_ptr<Backend> backend) : backend_(std::move(backend)) {}
Mixer::~Mixer() { Close(); }

bool Mixer::Open() {
  if (open_) return true;
  if (!backend_ || !backend_->Open(this)) return false;
  open_ = true;
  return true;
}
void Mixer::Close() {
  if (!open_) return;
  backend_->Close();  // the device thread is stopped on return
  open_ = false;
}

Mixer::Voice* Mixer::Find(uint32_t v) {
  if (v == 0 || v > voices_.size()) return nullptr;
  Voice* p = voices_[v - 1].get();
  return p && p->allocated ? p : nullptr;
}

uint32_t Mixer::AllocateVoice() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < voices_.size(); ++i) {
    if (!voices_[i]->allocated) {
      const uint32_t g = voices_[i]->generation + 1;
      voices_[i] = std::make_unique<Voice>();
      voices_[i]->generation = g;
      return static_cast<uint32_t>(i + 1);
    }
  }
  voices_.push_back(std::make_unique<Voice>());
  return static_cast<uint32_t>(voices_.size());
}

uint32_t Mixer::AllocatePushVoice(uint32_t rate) {
  if (rate == 0 || rate > 384000) return 0;
  auto ring = std::make_unique<FrameRing>(rate / 2);
  const uint32_t v = AllocateVoice();
  std::lock_guard<std::mutex> lock(mutex_);
  Voice* p = Find(v);
  if (!p) return 0;
  p->push = std::move(ring);
  p->rate = rate;
  p->status = VOICE_DONE;
  return v;
}

size_t Mixer::PushFrames(uint32_t v, const int16_t* frames, size_t count) {
  FrameRing* ring = PushRing(v);
  return ring && frames ? ring->Write(frames, count) : 0;
}

size_t Mixer::PushSpace(uint32_t v) {
  FrameRing* ring = PushRing(v);
  return ring ? ring->Space() : 0;
}

// The ring lives until the voice is released or set up again, which the
// producer's own thread does; only the audio thread reads it meanwhile.
FrameRing* Mixer::PushRing(uint32_t v) {
  std::lock_guard<std::mutex> lock(mutex_);
  Voice* p = Find(v);
  return p ? p->push.get() : nullptr;
}

void Mixer::ReleaseVoice(uint32_t v) {
  std::unique_ptr<StreamDecoder> dead;
  std::unique_ptr<FrameRing> ring;
  std::lock_guard<std::mutex> lock(mutex_);
  Voice* p = Find(v);
  if (!p) return;
  p->allocated = false;
  p->generation++;
  p->status = VOICE_FREE;
  p->pcm.reset();
  dead = std::move(p->stream);
  ring = std::move(p->push);
}

void Mixer::InitVoice(uint32_t v) {
  std::unique_ptr<StreamDecoder> dead;
  std::lock_guard<std::mutex> lock(mutex_);
  Voice* p = Find(v);
  if (!p) return;
  const uint32_t g = p->generation + 1;
  dead = std::move(p->stream);
  *p = Voice();
  p->generation = g;
  p->status = VOICE_DONE;
}

bool Mixer::SetVoiceData(uint32_t v, std::shared_ptr<const Pcm> pcm) {
  std::lock_guard<std::mutex> lock(mutex_);
  Voice* p = Find(v);
  if (!p || !pcm || pcm->rate == 0) return false;
  p->pcm = std::move(pcm);
  p->rate = p->pcm->rate;
  p->generation++;
  p->status = VOICE_DONE;
  p->Reset();
  return true;
}

bool Mixer::SetVoiceStream(uint32_t v, std::unique_ptr<StreamDecoder> dec) {
  std::unique_ptr<StreamDecoder> dead;
  std::lock_guard<std::mutex> lock(mutex_);
  Voice* p = Find(v);
  if (!p || !dec || dec->rate() == 0) return false;
  dead = std::move(p->stream);
  p->pcm.reset();
  p->stream = std::move(dec);
  p->rate = p->stream->rate();
  p->generation++;
  p->status = VOICE_DONE;
  p->Reset();
  return true;
}

void Mixer::Start(uint32_t v) {
  std::lock_guard<std::mutex> lock(mutex_);
  Voice* p = Find(v);
  if (!p || (!p->pcm && !p->stream && !p->push)) return;
  if (p->push) {  // plays on from what was pushed
    p->status = VOICE_PLAYING;
    return;
  }
  if (p->stream && p->status == VOICE_STOPPED) {
    p->status = VOICE_PLAYING;
    return;
  }
  p->generation++;
  p->Reset();
  p->status = VOICE_PLAYING;
}
void Mixer::Stop(uint32_t v) {
  std::lock_guard<std::mutex> lock(mutex_);
  Voice* p = Find(v);
  if (p && p->status == VOICE_PLAYING) p->status = VOICE_STOPPED;
}
void Mixer::Resume(uint32_t v) {
  std::lock_guard<std::mutex> lock(mutex_);
  Voice* p = Find(v);
  if (p && p->status == VOICE_STOPPED) p->status = VOICE_PLAYING;
}
void Mixer::End(uint32_t v) {
  std::lock_guard<std::mutex> lock(mutex_);
  Voice* p = Find(v);
  if (!p) return;
  p->generation++;
  if (p->pcm || p->stream || p->push) p->status = VOICE_DONE;
}
int32_t Mixer::Status(uint32_t v) {
  std::lock_guard<std::mutex> lock(mutex_);
  Voice* p = Find(v);
  return p ? p->status : 0;
}
void Mixer::SetVolume(uint32_t v, int32_t vol) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Voice* p = Find(v)) p->volume = std::max(0, vol);
}
int32_t Mixer::Volume(uint32_t v) {
  std::lock_guard<std::mutex> lock(mutex_);
  Voice* p = Find(v);
  return p ? p->volume : 0;
}
void Mixer::SetPan(uint32_t v, int32_t pan) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Voice* p = Find(v)) p->pan = std::clamp(pan, 0, 127);
}
int32_t Mixer::Pan(uint32_t v) {
  std::lock_guard<std::mutex> lock(mutex_);
  Voice* p = Find(v);
  return p ? p->pan : 0;
}
void Mixer::SetLoopCount(uint32_t v, int32_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Voice* p = Find(v)) p->loopCount = std::max(0, n);
}
int32_t Mixer::LoopCount(uint32_t v) {
  std::lock_guard<std::mutex> lock(mutex_);
  Voice* p = Find(v);
  return p ? p->loopCount : 0;
}
void Mixer::SetPlaybackRate(uint32_t v, int32_t hz) {
  std::lock_guard<std::mutex> lock(mutex_);
  Voice* p = Find(v);
  if (p && hz > 0) p->rate = static_cast<uint32_t>(hz);
}
int32_t Mixer::PlaybackRate(uint32_t v) {
  std::lock_guard<std::mutex> lock(mutex_);
  Voice* p = Find(v);
  return p ? static_cast<int32_t>(p->rate) : 0;
}
void Mixer::MsPosition(uint32_t v, int32_t* total, int32_t* current) {
  std::lock_guard<std::mutex> lock(mutex_);
  Voice* p = Find(v);
  int64_t t = 0, c = 0;
  if (p && p->sourceRate()) {
    const uint64_t r = p->sourceRate();
    t = static_cast<int64_t>(std::min<uint64_t>(p->totalFrames() * 1000 / r, INT32_MAX));
    c = static_cast<int64_t>(std::min<uint64_t>((p->pos >> 32) * 1000 / r, INT32_MAX));
  }
  if (total) *total = static_cast<int32_t>(t);
  if (current) *current = static_cast<int32_t>(c);
}
void Mixer::SetMsPosition(uint32_t v, int32_t ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  Voice* p = Find(v);
  if (!p || !p->sourceRate()) return;
  uint64_t f = static_cast<uint64_t>(std::max(0, ms)) * p->sourceRate() / 1000;
  const uint64_t total = p->totalFrames();
  if (p->pcm && f > total) f = total;
  p->pos = f << 32;
}
uint32_t Mixer::Generation(uint32_t v) {
  std::lock_guard<std::mutex> lock(mutex_);
  Voice* p = Find(v);
  return p ? p->generation : 0;
}

std::vector<EndNotice> Mixer::TakeNotices() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<EndNotice> out;
  out.swap(notices_);
  return out;
}

// Gains: volume v/127, pan splits equal power-free: left full up to the
// centre, then falling; right the mirror.
void Mixer::Mix(int16_t* out, uint32_t frames) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<int32_t> acc(2 * static_cast<size_t>(frames), 0);
  for (size_t vi = 0; vi < voices_.size(); ++vi) {
    Voice& v = *voices_[vi];
    if (!v.allocated || v.status != VOICE_PLAYING) continue;
    const int64_t lg = std::min<int64_t>(127, 2 * (127 - v.pan));
    const int64_t rg = std::min<int64_t>(127, 2 * v.pan);
    const int64_t vol = v.volume;
    const uint64_t step = (static_cast<uint64_t>(v.rate) << 32) / kOutputRate;
    for (uint32_t i = 0; i < frames; ++i) {
      int16_t l = 0, r = 0;
      if (!v.Frame(v.pos >> 32, l, r)) {
        if (v.push) break;  // starved: silence until frames are pushed
        // The end: loop again or finish.
        v.loopsDone++;
        const uint64_t total = v.totalFrames();
        if ((v.loopCount == 0 || v.loopsDone < v.loopCount) && (v.pos >> 32) > 0 &&
            (total > 0 || v.stream)) {
          v.pos = 0;
          if (v.stream) {
            v.stream->SeekFrame(0);
            v.buf.clear();
            v.bufStart = 0;
            v.streamEnded = false;
          }
          if (!v.Frame(0, l, r)) {
            v.status = VOICE_DONE;
            notices_.push_back({static_cast<uint32_t>(vi + 1), v.generation});
            break;
          }
        } else {
          v.status = VOICE_DONE;
          notices_.push_back({static_cast<uint32_t>(vi + 1), v.generation});
          break;
        }
      }
      acc[2 * i] += static_cast<int32_t>(l * vol * lg / (127 * 127));
      acc[2 * i + 1] += static_cast<int32_t>(r * vol * rg / (127 * 127));
      v.pos += step;
    }
  }
  for (size_t i = 0; i < acc.size(); ++i)
    out[i] = static_cast<int16_t>(std::clamp(acc[i], -32768, 32767));
}

}  // namespace drelaudio
