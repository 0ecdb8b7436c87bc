// The mixer: voices over decoded data, decoders run ahead by service
// threads, or frames pushed by a producer; summed at the driver format with
// per-voice volume and pan (ramped), resampled by libsoxr where a voice's
// rate is not the driver's, clamped to 16 bits.
#include <soxr.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "drelaudio/audio.h"
#include "ring.h"

namespace drelaudio {
namespace {

constexpr size_t kBlockFrames = 1024;  // one decoded block
constexpr size_t kRingBlocks = 8;      // decoded ahead per voice
constexpr int32_t kRampFrames = 110;   // volume and pan changes: 5 ms
constexpr int32_t kFadeFrames = 256;   // a resampler coming in while playing: 12 ms
constexpr size_t kResampleIn = 256;    // source frames handed to the resampler at a time
constexpr int64_t kUnity = 127 * 127;  // full volume at full pan gain

std::atomic<BlockingCallHook> g_blockingHook{nullptr};

void RunBlocking(void (*fn)(void*), void* arg) {
  if (BlockingCallHook hook = g_blockingHook.load()) hook(fn, arg);
  else fn(arg);
}

struct SoxrDeleter {
  void operator()(soxr* s) const { soxr_delete(s); }
};
using Resampler = std::unique_ptr<soxr, SoxrDeleter>;

// A variable-rate resampler (libsoxr's high quality, rate changes glide);
// the ratio is source frames per output frame.
constexpr double kMaxRatio = 8.0;
Resampler NewResampler(double ratio) {
  soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
  io.flags = SOXR_NO_DITHER;
  const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, SOXR_VR);
  soxr_error_t err = nullptr;
  Resampler r(soxr_create(kMaxRatio, 1.0, 2, &err, &io, &q, nullptr));
  if (!r || err) return nullptr;
  if (soxr_set_io_ratio(r.get(), ratio, 0) != nullptr) return nullptr;
  return r;
}

// Decoded frames of one block, as the service thread hands them over.
struct Block {
  uint32_t serial = 0;
  uint32_t frames = 0;
  uint64_t start = 0;  // source frame of data[0]
  bool end = false;    // no frames: the source ended before this block
  int16_t data[2 * kBlockFrames];
};

// Blocks between one producer and one consumer, without locks.
class BlockRing {
 public:
  Block* WriteSlot() {
    const uint64_t w = write_.load(std::memory_order_relaxed);
    if (w - read_.load(std::memory_order_acquire) >= kRingBlocks) return nullptr;
    return &blocks_[w % kRingBlocks];
  }
  void Commit() { write_.store(write_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }
  Block* ReadSlot() {
    const uint64_t r = read_.load(std::memory_order_relaxed);
    if (r == write_.load(std::memory_order_acquire)) return nullptr;
    return &blocks_[r % kRingBlocks];
  }
  void Release() { read_.store(read_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

 private:
  Block blocks_[kRingBlocks];
  std::atomic<uint64_t> write_{0};
  std::atomic<uint64_t> read_{0};
};

}  // namespace

void SetBlockingCallHook(BlockingCallHook hook) { g_blockingHook.store(hook); }

// A decoder and the ring it fills. The script thread asks for a position by
// a new serial; the producer (a service thread, or the script thread for a
// decoder over memory) seeks there and fills blocks tagged with it; the
// output callback skips blocks of older serials.
struct Mixer::Feed {
  Feed(std::unique_ptr<StreamDecoder> d, bool mem) : dec(std::move(d)), memory(mem) {}
  std::unique_ptr<StreamDecoder> dec;
  const bool memory;
  BlockRing ring;
  std::atomic<uint32_t> wantSerial{0};
  std::atomic<uint64_t> wantFrame{0};  // written before wantSerial
  std::atomic<int32_t> loopCount{1};   // 0 endless

  // Producer side, under `decode`.
  std::mutex decode;
  uint32_t serial = UINT32_MAX;  // none yet
  uint64_t next = 0;             // next frame the decoder delivers
  int32_t loopsDone = 0;
  bool ended = false;

  void Ask(uint64_t frame) {
    wantFrame.store(frame, std::memory_order_relaxed);
    wantSerial.fetch_add(1, std::memory_order_release);
  }
  // Fills up to `blocks` blocks (all free ones for 0); the caller holds
  // `decode`.
  void Produce(size_t blocks) {
    size_t made = 0;
    for (;;) {
      const uint32_t s = wantSerial.load(std::memory_order_acquire);
      if (s != serial) {
        serial = s;
        const uint64_t total = dec->totalFrames();
        next = wantFrame.load(std::memory_order_relaxed);
        if (total > 0) next = std::min(next, total);
        ended = !dec->SeekFrame(next);
        loopsDone = 0;
        if (ended) {  // nothing to play from there: say so once
          if (Block* b = ring.WriteSlot()) {
            *b = Block{s, 0, next, true, {}};
            ring.Commit();
          }
        }
      }
      if (ended || (blocks && made >= blocks)) return;
      Block* b = ring.WriteSlot();
      if (!b) return;
      size_t got = dec->ReadFrames(b->data, kBlockFrames);
      if (got == 0 || got > kBlockFrames) {
        // The end: loop again (when the pass played anything) or finish.
        const int32_t n = loopCount.load(std::memory_order_relaxed);
        got = 0;
        if ((n == 0 || loopsDone + 1 < n) && next > 0 && dec->SeekFrame(0)) {
          ++loopsDone;
          next = 0;
          got = dec->ReadFrames(b->data, kBlockFrames);
          if (got > kBlockFrames) got = 0;
        }
        if (got == 0) {
          b->serial = serial;
          b->frames = 0;
          b->start = next;
          b->end = true;
          ring.Commit();
          ended = true;
          return;
        }
      }
      b->serial = serial;
      b->frames = static_cast<uint32_t>(got);
      b->start = next;
      b->end = false;
      ring.Commit();
      next += got;
      ++made;
    }
  }
};

struct Mixer::Voice {
  bool allocated = true;
  uint32_t generation = 0;
  int32_t status = VOICE_FREE;
  int32_t volume = 127;
  int32_t pan = 64;
  int32_t loopCount = 1;  // 0 endless
  int32_t loopsDone = 0;  // of decoded data
  uint32_t rate = 0;      // playback rate, Hz
  std::shared_ptr<const Pcm> pcm;
  std::shared_ptr<Feed> feed;
  std::unique_ptr<FrameRing> push;  // frames pushed by a producer thread

  uint64_t pos = 0;          // next source frame
  uint32_t serial = 0;       // the feed's blocks this voice plays
  uint32_t blockOffset = 0;  // frames of the current block taken
  bool seeking = false;      // pos is a requested position not reached yet
  bool fresh = false;        // the feed is at its start, decoding ahead from there
  bool sourceEnded = false;

  // Gains in units of kUnity; a change while playing ramps to the target.
  int64_t gainL = 0, gainR = 0;
  int64_t fromL = 0, fromR = 0;
  int32_t rampLeft = 0;

  Resampler resampler;
  double ratio = 1.0;
  // The path from source to output changed while playing (a resampler
  // came in): fade from the last frame of the old path into the new one.
  int16_t lastL = 0, lastR = 0;
  int32_t declickLeft = 0;
  std::vector<int16_t> pending;  // source frames the resampler has not taken
  size_t pendingAt = 0;

  uint64_t totalFrames() const {
    if (pcm) return pcm->frames();
    if (feed) return feed->dec->totalFrames();
    return 0;
  }
  uint32_t sourceRate() const {
    if (pcm) return pcm->rate;
    if (feed) return feed->dec->rate();
    if (push) return rate;
    return 0;
  }
  int64_t TargetL() const { return int64_t{volume} * std::min<int64_t>(127, 2 * (127 - pan)); }
  int64_t TargetR() const { return int64_t{volume} * std::min<int64_t>(127, 2 * pan); }
  // Volume or pan changed: ramp there while playing, jump otherwise.
  void GainsChanged() {
    if (status == VOICE_PLAYING) {
      fromL = CurrentL();
      fromR = CurrentR();
      rampLeft = kRampFrames;
    } else {
      rampLeft = 0;
    }
  }
  int64_t CurrentL() const { return rampLeft ? fromL + (TargetL() - fromL) * (kRampFrames - rampLeft) / kRampFrames : TargetL(); }
  int64_t CurrentR() const { return rampLeft ? fromR + (TargetR() - fromR) * (kRampFrames - rampLeft) / kRampFrames : TargetR(); }
  void ResetResampling() {
    pending.clear();
    pendingAt = 0;
    if (resampler) soxr_clear(resampler.get());
    if (resampler) soxr_set_io_ratio(resampler.get(), ratio, 0);
  }
};

// The service threads' side: one decodes voices over memory (never
// waiting on I/O), one reads streams.
struct Mixer::Shared {
  std::mutex m;
  std::condition_variable cv;
  bool stop = false;
  std::thread memory, streams;
};

Mixer::Mixer(std::unique_ptr<Backend> backend) : backend_(std::move(backend)) {}
Mixer::~Mixer() { Close(); }

bool Mixer::Open() {
  if (open_) return true;
  if (!backend_) return false;
  if (!backend_->pulled()) {
    shared_ = std::make_shared<Shared>();
    shared_->memory = std::thread([this] { ServiceLoop(true); });
    shared_->streams = std::thread([this] { ServiceLoop(false); });
  }
  if (!backend_->Open(this)) {
    Close();
    return false;
  }
  open_ = true;
  return true;
}

void Mixer::Close() {
  if (open_) backend_->Close();  // the device thread is stopped on return
  open_ = false;
  if (shared_) {
    {
      std::lock_guard<std::mutex> lock(shared_->m);
      shared_->stop = true;
    }
    shared_->cv.notify_all();
    // A stream thread inside a script's stream needs the interpreter.
    RunBlocking(
        [](void* arg) {
          auto* s = static_cast<Shared*>(arg);
          if (s->memory.joinable()) s->memory.join();
          if (s->streams.joinable()) s->streams.join();
        },
        shared_.get());
    shared_.reset();
  }
}

void Mixer::Wake() {
  if (shared_) shared_->cv.notify_all();
}

void Mixer::ServiceLoop(bool memory) {
  std::shared_ptr<Shared> shared = shared_;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(shared->m);
      if (shared->stop) return;
    }
    std::vector<std::shared_ptr<Feed>> feeds;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& v : voices_)
        if (v->allocated && v->feed && v->feed->memory == memory) feeds.push_back(v->feed);
    }
    for (auto& f : feeds) {
      std::lock_guard<std::mutex> lock(f->decode);
      f->Produce(0);
    }
    feeds.clear();  // a feed left behind by its voice goes here, on this thread
    std::unique_lock<std::mutex> lock(shared->m);
    if (shared->stop) return;
    shared->cv.wait_for(lock, std::chrono::milliseconds(5));
  }
}

void Mixer::Pump() {
  std::vector<std::shared_ptr<Feed>> feeds;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& v : voices_)
      if (v->allocated && v->feed) feeds.push_back(v->feed);
  }
  for (auto& f : feeds) {
    std::lock_guard<std::mutex> lock(f->decode);
    f->Produce(0);
  }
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
  p->ratio = static_cast<double>(rate) / kOutputRate;
  if (rate != kOutputRate) p->resampler = NewResampler(std::min(p->ratio, kMaxRatio));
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
  std::unique_ptr<Voice> dead;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Voice* p = Find(v);
    if (!p) return;
    auto fresh = std::make_unique<Voice>();
    fresh->allocated = false;
    fresh->generation = p->generation + 1;
    dead = std::move(voices_[v - 1]);
    voices_[v - 1] = std::move(fresh);
  }
  Wake();  // a service thread drops its share of the feed
}

void Mixer::InitVoice(uint32_t v) {
  std::unique_ptr<Voice> dead;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Voice* p = Find(v);
    if (!p) return;
    auto fresh = std::make_unique<Voice>();
    fresh->generation = p->generation + 1;
    fresh->status = VOICE_DONE;
    dead = std::move(voices_[v - 1]);
    voices_[v - 1] = std::move(fresh);
  }
}

bool Mixer::SetVoiceData(uint32_t v, std::shared_ptr<const Pcm> pcm) {
  std::shared_ptr<Feed> old;
  std::lock_guard<std::mutex> lock(mutex_);
  Voice* p = Find(v);
  if (!p || !pcm || pcm->rate == 0) return false;
  old = std::move(p->feed);
  p->push.reset();
  p->pcm = std::move(pcm);
  p->rate = p->pcm->rate;
  p->generation++;
  p->status = VOICE_DONE;
  p->pos = 0;
  return true;
}

bool Mixer::SetVoiceStream(uint32_t v, std::unique_ptr<StreamDecoder> dec, bool memory) {
  if (!dec || dec->rate() == 0) return false;
  auto feed = std::make_shared<Feed>(std::move(dec), memory);
  std::shared_ptr<Feed> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Voice* p = Find(v);
    if (!p) return false;
    old = std::move(p->feed);
    p->pcm.reset();
    p->push.reset();
    p->feed = feed;
    feed->loopCount.store(p->loopCount);
    p->rate = feed->dec->rate();
    p->generation++;
    p->status = VOICE_DONE;
    p->pos = 0;
    p->serial = feed->wantSerial.load();
    p->fresh = true;
  }
  Wake();  // a stream is decoded ahead before it runs
  return true;
}

// Asks the feed for `frame` as the voice's next frame; a feed over memory
// decodes its first block there at once. The caller holds no lock.
void Mixer::StartFeed(Voice& p, uint64_t frame) {
  // A feed not played yet already decodes from its start: keep those blocks.
  if (!(p.fresh && frame == 0)) p.feed->Ask(frame);
  p.fresh = false;
  p.serial = p.feed->wantSerial.load();
  p.blockOffset = 0;
  p.pos = frame;
  p.seeking = true;
  p.sourceEnded = false;
  p.ResetResampling();
}

void Mixer::Start(uint32_t v) {
  std::shared_ptr<Feed> feed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Voice* p = Find(v);
    if (!p || (!p->pcm && !p->feed && !p->push)) return;
    if (p->push || (p->feed && !p->feed->memory && p->status == VOICE_STOPPED)) {
      // A push voice plays on from what was pushed; a stream resumes.
      if (p->status != VOICE_PLAYING) p->rampLeft = 0;
      p->status = VOICE_PLAYING;
      return;
    }
    p->generation++;
    p->loopsDone = 0;
    p->pos = 0;
    p->rampLeft = 0;
    p->ratio = static_cast<double>(p->rate) / kOutputRate;
    // At the driver's rate the frames pass as they are; a voice whose rate
    // changes while it plays keeps its resampler until it starts again.
    if (p->rate == kOutputRate) p->resampler.reset();
    else if (!p->resampler) p->resampler = NewResampler(std::min(p->ratio, kMaxRatio));
    p->ResetResampling();
    p->sourceEnded = false;
    if (p->feed) {
      StartFeed(*p, 0);
      feed = p->feed;
      if (feed->memory) p->status = VOICE_DONE;  // until its first block is there
      else p->status = VOICE_PLAYING;
    } else {
      p->status = VOICE_PLAYING;
    }
  }
  if (!feed) return;
  if (feed->memory) {
    {
      std::lock_guard<std::mutex> lock(feed->decode);
      feed->Produce(1);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    Voice* p = Find(v);
    if (p && p->feed == feed && p->status == VOICE_DONE) p->status = VOICE_PLAYING;
  }
  Wake();
}

void Mixer::Stop(uint32_t v) {
  std::lock_guard<std::mutex> lock(mutex_);
  Voice* p = Find(v);
  if (p && p->status == VOICE_PLAYING) p->status = VOICE_STOPPED;
}
void Mixer::Resume(uint32_t v) {
  std::lock_guard<std::mutex> lock(mutex_);
  Voice* p = Find(v);
  if (p && p->status == VOICE_STOPPED) {
    p->rampLeft = 0;
    p->status = VOICE_PLAYING;
  }
}
void Mixer::End(uint32_t v) {
  std::lock_guard<std::mutex> lock(mutex_);
  Voice* p = Find(v);
  if (!p) return;
  p->generation++;
  if (p->pcm || p->feed || p->push) p->status = VOICE_DONE;
}
int32_t Mixer::Status(uint32_t v) {
  std::lock_guard<std::mutex> lock(mutex_);
  Voice* p = Find(v);
  return p ? p->status : 0;
}
void Mixer::SetVolume(uint32_t v, int32_t vol) {
  std::lock_guard<std::mutex> lock(mutex_);
  Voice* p = Find(v);
  if (!p) return;
  p->GainsChanged();
  p->volume = std::max(0, vol);
}
int32_t Mixer::Volume(uint32_t v) {
  std::lock_guard<std::mutex> lock(mutex_);
  Voice* p = Find(v);
  return p ? p->volume : 0;
}
void Mixer::SetPan(uint32_t v, int32_t pan) {
  std::lock_guard<std::mutex> lock(mutex_);
  Voice* p = Find(v);
  if (!p) return;
  p->GainsChanged();
  p->pan = std::clamp(pan, 0, 127);
}
int32_t Mixer::Pan(uint32_t v) {
  std::lock_guard<std::mutex> lock(mutex_);
  Voice* p = Find(v);
  return p ? p->pan : 0;
}
void Mixer::SetLoopCount(uint32_t v, int32_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  Voice* p = Find(v);
  if (!p) return;
  p->loopCount = std::max(0, n);
  if (p->feed) p->feed->loopCount.store(p->loopCount);
}
int32_t Mixer::LoopCount(uint32_t v) {
  std::lock_guard<std::mutex> lock(mutex_);
  Voice* p = Find(v);
  return p ? p->loopCount : 0;
}
void Mixer::SetPlaybackRate(uint32_t v, int32_t hz) {
  std::lock_guard<std::mutex> lock(mutex_);
  Voice* p = Find(v);
  if (!p || hz <= 0) return;
  p->rate = static_cast<uint32_t>(hz);
  if (p->status == VOICE_DONE || p->status == VOICE_FREE) return;  // taken at Start
  // Playing or paused: the resampler glides to the new ratio.
  p->ratio = std::min(static_cast<double>(p->rate) / kOutputRate, kMaxRatio);
  if (!p->resampler && p->rate != kOutputRate) {
    p->resampler = NewResampler(p->ratio);
    p->declickLeft = kFadeFrames;
  } else if (p->resampler) {
    soxr_set_io_ratio(p->resampler.get(), p->ratio, kRampFrames);
  }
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
    c = static_cast<int64_t>(std::min<uint64_t>(p->pos * 1000 / r, INT32_MAX));
  }
  if (total) *total = static_cast<int32_t>(t);
  if (current) *current = static_cast<int32_t>(c);
}
void Mixer::SetMsPosition(uint32_t v, int32_t ms) {
  std::shared_ptr<Feed> feed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Voice* p = Find(v);
    if (!p || !p->sourceRate() || p->push) return;
    uint64_t f = static_cast<uint64_t>(std::max(0, ms)) * p->sourceRate() / 1000;
    const uint64_t total = p->totalFrames();
    if ((p->pcm || p->feed) && total > 0 && f > total) f = total;
    if (!p->feed) {
      p->pos = f;
      p->ResetResampling();
      return;
    }
    StartFeed(*p, f);
    feed = p->feed;
  }
  if (feed->memory) {
    std::lock_guard<std::mutex> lock(feed->decode);
    feed->Produce(1);
  }
  Wake();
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

// Up to n source frames of the voice into out; `ended` when its source has
// no more (after its loops). Fewer than n without the end: not decoded yet.
size_t Mixer::SourceFrames(Voice& v, int16_t* out, size_t n, bool* ended) {
  *ended = false;
  if (v.push) return v.push->Read(out, n);
  size_t got = 0;
  if (v.pcm) {
    while (got < n) {
      const uint64_t total = v.pcm->frames();
      if (v.pos >= total) {
        v.loopsDone++;
        if ((v.loopCount == 0 || v.loopsDone < v.loopCount) && total > 0 && got + v.pos > 0) {
          v.pos = 0;
          continue;
        }
        *ended = true;
        break;
      }
      const size_t k = static_cast<size_t>(std::min<uint64_t>(n - got, total - v.pos));
      std::memcpy(out + 2 * got, &v.pcm->samples[2 * v.pos], 2 * k * sizeof(int16_t));
      got += k;
      v.pos += k;
    }
    return got;
  }
  if (!v.feed) {
    *ended = true;
    return 0;
  }
  while (got < n) {
    Block* b = v.feed->ring.ReadSlot();
    if (!b) break;  // not decoded yet
    if (b->serial != v.serial) {  // from before a restart or a seek
      v.feed->ring.Release();
      v.blockOffset = 0;
      continue;
    }
    v.seeking = false;
    if (b->end) {
      v.pos = b->start;
      *ended = true;
      break;
    }
    const size_t k = std::min<size_t>(n - got, b->frames - v.blockOffset);
    std::memcpy(out + 2 * got, &b->data[2 * v.blockOffset], 2 * k * sizeof(int16_t));
    got += k;
    v.blockOffset += static_cast<uint32_t>(k);
    v.pos = b->start + v.blockOffset;
    if (v.blockOffset >= b->frames) {
      v.feed->ring.Release();
      v.blockOffset = 0;
    }
  }
  return got;
}

void Mixer::MixVoice(Voice& v, uint32_t index, int32_t* acc, uint32_t frames) {
  int16_t* src = scratch_.data();
  size_t got = 0;
  bool done = false, starved = false;
  if (!v.resampler) {  // at the driver's rate: the frames as they are
    bool ended = false;
    got = SourceFrames(v, src, frames, &ended);
    done = ended && got < frames;
    starved = !ended && got < frames;
  } else {
    src = resampled_.data();
    while (got < frames) {
      const size_t have = v.pending.size() / 2 - v.pendingAt;
      if (have == 0 && !v.sourceEnded) {
        v.pending.resize(2 * kResampleIn);
        bool ended = false;
        const size_t k = SourceFrames(v, v.pending.data(), kResampleIn, &ended);
        v.pending.resize(2 * k);
        v.pendingAt = 0;
        v.sourceEnded = ended;
        if (k == 0 && !ended) {
          starved = true;
          break;
        }
        continue;
      }
      size_t idone = 0, odone = 0;
      if (have > 0) {
        soxr_process(v.resampler.get(), &v.pending[2 * v.pendingAt], have, &idone, src + 2 * got, frames - got, &odone);
      } else {  // the source ended: what the resampler still holds
        soxr_process(v.resampler.get(), nullptr, 0, nullptr, src + 2 * got, frames - got, &odone);
        if (odone == 0) {
          done = true;
          break;
        }
      }
      v.pendingAt += idone;
      got += odone;
      if (idone == 0 && odone == 0) break;
    }
  }
  if (starved && v.feed) ++underruns_;
  for (size_t i = 0; i < got && v.declickLeft > 0; ++i, --v.declickLeft) {
    // The new path's weight rises as a squared ramp: the resampler's own
    // start (a few dozen frames from an empty history) weighs little.
    const int64_t k = kFadeFrames - v.declickLeft + 1;  // 1..kFadeFrames
    const int64_t w = k * k, all = int64_t{kFadeFrames} * kFadeFrames;
    src[2 * i] = static_cast<int16_t>((v.lastL * (all - w) + src[2 * i] * w) / all);
    src[2 * i + 1] = static_cast<int16_t>((v.lastR * (all - w) + src[2 * i + 1] * w) / all);
  }
  if (got > 0) {
    v.lastL = src[2 * (got - 1)];
    v.lastR = src[2 * (got - 1) + 1];
  }
  for (size_t i = 0; i < got; ++i) {
    int64_t gl, gr;
    if (v.rampLeft > 0) {
      --v.rampLeft;
      gl = v.CurrentL();
      gr = v.CurrentR();
    } else {
      gl = v.TargetL();
      gr = v.TargetR();
    }
    acc[2 * i] += static_cast<int32_t>(src[2 * i] * gl / kUnity);
    acc[2 * i + 1] += static_cast<int32_t>(src[2 * i + 1] * gr / kUnity);
  }
  if (done) {
    v.status = VOICE_DONE;
    notices_.push_back({index, v.generation});
  }
}

void Mixer::Mix(int16_t* out, uint32_t frames) {
  const auto started = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    acc_.assign(2 * static_cast<size_t>(frames), 0);
    if (scratch_.size() < 2 * static_cast<size_t>(frames)) scratch_.resize(2 * static_cast<size_t>(frames));
    if (resampled_.size() < 2 * static_cast<size_t>(frames)) resampled_.resize(2 * static_cast<size_t>(frames));
    for (size_t vi = 0; vi < voices_.size(); ++vi) {
      Voice& v = *voices_[vi];
      if (v.allocated && v.status == VOICE_PLAYING) MixVoice(v, static_cast<uint32_t>(vi + 1), acc_.data(), frames);
    }
    for (size_t i = 0; i < acc_.size(); ++i) out[i] = static_cast<int16_t>(std::clamp(acc_[i], -32768, 32767));
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    lastMixMs_ = ms;
    ++mixes_;
    averageMixMs_ += (ms - averageMixMs_) / static_cast<double>(mixes_);
    peakMixMs_ = std::max(peakMixMs_, ms);
  }
  Wake();
}

MixerStats Mixer::Stats() {
  std::lock_guard<std::mutex> lock(mutex_);
  return {underruns_, lastMixMs_, averageMixMs_, peakMixMs_};
}

}  // namespace drelaudio
