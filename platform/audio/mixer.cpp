// The mixer: voices over decoded data, decoders run ahead by service
// threads (one for the samples, one for each stream), or frames pushed by a
// producer; summed at the driver format with
// per-voice volume and pan (ramped), resampled by libsoxr where a voice's
// rate is not the driver's, clamped to 16 bits.
#include <soxr.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <thread>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "drelaudio/audio.h"
#include "ring.h"

namespace drelaudio {
namespace {

constexpr size_t kBlockFrames = 1024;  // one decoded block
// A voice decodes ahead what kRingBlocks blocks of a source at kAheadRate
// play (186 ms, four output callbacks of 1024 frames); a source at a higher
// rate gets as many more blocks as its rate is higher, so one callback
// never needs more than has been decoded, up to the highest rate converted.
constexpr size_t kRingBlocks = 8;
constexpr uint32_t kAheadRate = 44100;
constexpr int32_t kRampFrames = 110;   // volume and pan changes: 5 ms
constexpr int32_t kFadeFrames = 256;   // a conversion replaced while playing: 12 ms crossfade
constexpr int64_t kUnity = 127 * 127;  // full volume at full pan gain
// The loudest volume a voice takes: one sample at full scale then still
// gives a product within 32 bits (32768 * kMaxVolume * 127 / kUnity < 2^31),
// and the voices' products are summed in 64 bits.
constexpr int32_t kMaxVolume = 127 * 65535;

// A voice's source frames pass through a window that its conversions take
// from: a new conversion coming in while the voice plays starts a little
// behind the old one's position, to warm up on frames already heard.
constexpr size_t kWindowFrames = 16384;  // room of a voice's window
constexpr size_t kHistoryFrames = 4096;  // kept behind the slowest conversion
constexpr size_t kFeedFrames = 512;      // handed to a resampler at a time
constexpr size_t kPrerollFrames = 512;   // warm-up of a new resampler, in output frames
constexpr int32_t kGlideFrames = 110;    // a rate change glides over 5 ms
constexpr int32_t kSettleFrames = 64;    // then plays on before the fixed-rate resampler comes in
constexpr size_t kVariableLag = 2;       // output frames a variable-rate resampler runs late
constexpr size_t kMaxCleanResamplers = 32;

// Conversions are made from rates in this range (playback rates outside it
// are taken as its nearest end).
constexpr uint32_t kMinConversionRate = kMinSourceRate;
constexpr uint32_t kMaxConversionRate = kMaxSourceRate;
uint32_t ConversionRate(uint32_t rate) { return std::clamp(rate, kMinConversionRate, kMaxConversionRate); }

// The blocks a voice decodes ahead for a source at `rate`.
size_t RingBlocks(uint32_t rate) {
  const uint64_t r = ConversionRate(rate);
  return std::max<size_t>(kRingBlocks, static_cast<size_t>((r * kRingBlocks + kAheadRate - 1) / kAheadRate));
}

std::atomic<BlockingCallHook> g_blockingHook{nullptr};

// What a service thread looks at between two reads: its mixer closing, and
// whether the voice it decodes for let go of the feed.
thread_local const std::atomic<bool>* t_closing = nullptr;
thread_local const std::atomic<bool>* t_dropped = nullptr;


struct SoxrDeleter {
  void operator()(soxr* s) const { soxr_delete(s); }
};
using Resampler = std::unique_ptr<soxr, SoxrDeleter>;

// Resamplers to the output's rate (libsoxr's high quality, linear phase;
// the output is aligned with the input, frame j coming from source time
// j * rate / output rate). A fixed-rate one from `rate`, or for rate 0 a
// variable-rate one (much slower; it plays only while a rate changes, for
// a glide). Made outside the mixer's lock: designing the filter takes up
// to a millisecond.
constexpr uint32_t kVariable = 0;
Resampler NewResampler(uint32_t rate) {
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
  io.flags = SOXR_NO_DITHER;
  const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, rate == kVariable ? SOXR_VR : 0);
  const soxr_runtime_spec_t rt = soxr_runtime_spec(1);
  soxr_error_t err = nullptr;
  const double maxRatio = static_cast<double>(kMaxConversionRate) / kOutputRate;
  Resampler r(rate == kVariable ? soxr_create(maxRatio, 1.0, 2, &err, &io, &q, &rt)
                                : soxr_create(rate, kOutputRate, 2, &err, &io, &q, &rt));
  if (err) r.reset();
  return r;
}

// Interleaved 16-bit stereo frames to two float channels (the resamplers'
// input: libsoxr's own conversion goes sample by sample).
void Split(const int16_t* in, float* l, float* r, size_t n) {
  size_t i = 0;
#ifdef __SSE2__
  for (; i + 4 <= n; i += 4) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i));
    _mm_storeu_ps(l + i, _mm_cvtepi32_ps(_mm_srai_epi32(_mm_slli_epi32(x, 16), 16)));
    _mm_storeu_ps(r + i, _mm_cvtepi32_ps(_mm_srai_epi32(x, 16)));
  }
#endif
  for (; i < n; ++i) {
    l[i] = in[2 * i];
    r[i] = in[2 * i + 1];
  }
}

int16_t ToSample(float v) { return static_cast<int16_t>(std::clamp<long>(std::lrint(v), -32768, 32767)); }

// Two float channels to interleaved 16-bit frames, to the nearest value
// (ties to even) and clamped.
void Join(const float* l, const float* r, int16_t* out, size_t n) {
  size_t i = 0;
#ifdef __SSE2__
  for (; i + 4 <= n; i += 4) {
    const __m128i a = _mm_cvtps_epi32(_mm_max_ps(_mm_min_ps(_mm_loadu_ps(l + i), _mm_set1_ps(32767.0f)), _mm_set1_ps(-32768.0f)));
    const __m128i b = _mm_cvtps_epi32(_mm_max_ps(_mm_min_ps(_mm_loadu_ps(r + i), _mm_set1_ps(32767.0f)), _mm_set1_ps(-32768.0f)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i),
                     _mm_packs_epi32(_mm_unpacklo_epi32(a, b), _mm_unpackhi_epi32(a, b)));
  }
#endif
  for (; i < n; ++i) {
    out[2 * i] = ToSample(l[i]);
    out[2 * i + 1] = ToSample(r[i]);
  }
}

// acc += src * gain / kUnity for every sample, truncated toward zero, with
// gl for the left and gr for the right channel. Within full volume the
// products are taken in doubles: s * (g / kUnity) is off the exact
// quotient by far less than 1e-7, and a quotient that is not a whole
// number is at least 1/kUnity away from one, so moving every product 1e-7
// away from zero before truncating gives the exact integer result.
void AddScaled(int64_t* acc, const int16_t* src, size_t frames, int64_t gl, int64_t gr) {
  size_t i = 0;
#ifdef __SSE2__
  if (gl >= 0 && gr >= 0 && gl <= kUnity && gr <= kUnity) {
    const __m128d g = _mm_set_pd(static_cast<double>(gr) / kUnity, static_cast<double>(gl) / kUnity);
    const __m128d nudge = _mm_set1_pd(1e-7);
    const __m128d sign = _mm_set1_pd(-0.0);
    for (; i + 2 <= frames; i += 2) {
      __m128i s = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + 2 * i));
      s = _mm_srai_epi32(_mm_unpacklo_epi16(s, s), 16);
      __m128d a = _mm_mul_pd(_mm_cvtepi32_pd(s), g);
      __m128d b = _mm_mul_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(s, 0xEE)), g);
      a = _mm_add_pd(a, _mm_or_pd(_mm_and_pd(a, sign), nudge));
      b = _mm_add_pd(b, _mm_or_pd(_mm_and_pd(b, sign), nudge));
      const __m128i q = _mm_unpacklo_epi64(_mm_cvttpd_epi32(a), _mm_cvttpd_epi32(b));
      const __m128i high = _mm_srai_epi32(q, 31);  // sign-extended to 64 bits
      __m128i* at = reinterpret_cast<__m128i*>(acc + 2 * i);
      _mm_storeu_si128(at, _mm_add_epi64(_mm_loadu_si128(at), _mm_unpacklo_epi32(q, high)));
      _mm_storeu_si128(at + 1, _mm_add_epi64(_mm_loadu_si128(at + 1), _mm_unpackhi_epi32(q, high)));
    }
  }
#endif
  for (; i < frames; ++i) {
    acc[2 * i] += src[2 * i] * gl / kUnity;
    acc[2 * i + 1] += src[2 * i + 1] * gr / kUnity;
  }
}

// One conversion from a voice's window to the output: a resampler, or the
// frames as they are when the source is at the output's rate.
struct Path {
  Resampler rs;
  uint32_t rate = 0;      // the rate it converts from (now, for a variable one)
  bool variable = false;  // a variable-rate resampler
  size_t at = 0;          // the next window frame it takes
  size_t skip = 0;        // output frames still to drop (a resampler warming up)
  bool drained = false;   // the source ended and everything was given
  // Where its next output frame stands in the window: each output frame
  // moves on by the ratio, which a glide changes step by step from
  // `slewFrom` over kGlideFrames frames.
  double pos = 0.0;
  double slewFrom = 0.0;
  int32_t slewLeft = 0;
  double ratio() const { return static_cast<double>(rate) / kOutputRate; }
  void Moved(size_t frames) {
    double n = static_cast<double>(frames);
    if (slewLeft > 0) {
      const double m = std::min<double>(n, slewLeft);
      const double k = kGlideFrames - slewLeft;  // glide frames already made
      pos += m * slewFrom + (ratio() - slewFrom) / kGlideFrames * (m * k + m * m / 2);
      slewLeft -= static_cast<int32_t>(m);
      n -= m;
    }
    pos += n * ratio();
  }
};

// A resampler given back by a voice, with the rate it converts from
// (kVariable for a variable-rate one).
struct SpentResampler {
  uint32_t rate;
  Resampler rs;
};

// Decoded frames of one block, as the service thread hands them over.
struct Block {
  uint32_t serial = 0;
  uint32_t frames = 0;
  uint64_t start = 0;      // source frame of data[0]
  int32_t pass = 0;        // the pass (0 the first) the frames belong to
  bool passEnds = false;   // the source ends after these frames (there may be none)
  bool final = false;      // and nothing follows whatever the loop count (a failed seek)
  int16_t data[2 * kBlockFrames];
};

// Whether a voice that played `played` frames of its pass `pass` goes round
// at the pass's end, by the loop count `n` (0 endless) it has then.
bool GoesRound(int32_t n, int32_t pass, uint64_t played) { return played > 0 && (n == 0 || pass + 1 < n); }

// Blocks between one producer and one consumer, without locks.
class BlockRing {
 public:
  explicit BlockRing(size_t count) : count_(count), blocks_(new Block[count]) {}
  Block* WriteSlot() {
    const uint64_t w = write_.load(std::memory_order_relaxed);
    if (w - read_.load(std::memory_order_acquire) >= count_) return nullptr;
    return &blocks_[w % count_];
  }
  void Commit() { write_.store(write_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }
  Block* ReadSlot() {
    const uint64_t r = read_.load(std::memory_order_relaxed);
    if (r == write_.load(std::memory_order_acquire)) return nullptr;
    return &blocks_[r % count_];
  }
  void Release() { read_.store(read_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

 private:
  const size_t count_;
  std::unique_ptr<Block[]> blocks_;
  std::atomic<uint64_t> write_{0};
  std::atomic<uint64_t> read_{0};
};

}  // namespace

void SetBlockingCallHook(BlockingCallHook hook) { g_blockingHook.store(hook); }

void RunBlocking(void (*fn)(void*), void* arg) {
  if (BlockingCallHook hook = g_blockingHook.load()) hook(fn, arg);
  else fn(arg);
}

void OneAtATime::Enter() {
  const std::thread::id me = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(m_);
  if (depth_ > 0 && owner_ == me) {
    ++depth_;
    return;
  }
  struct Wait {
    OneAtATime* gate;
    uint64_t ticket;
    bool Turn() const { return gate->depth_ == 0 && gate->serving_ == ticket; }
  } wait{this, nextTicket_++};
  if (!wait.Turn()) {
    lock.unlock();
    RunBlocking(
        [](void* arg) {
          auto* w = static_cast<Wait*>(arg);
          std::unique_lock<std::mutex> l(w->gate->m_);
          w->gate->cv_.wait(l, [w] { return w->Turn(); });
        },
        &wait);
    lock.lock();
  }
  owner_ = me;
  depth_ = 1;
}

void OneAtATime::Leave() {
  std::lock_guard<std::mutex> lock(m_);
  if (depth_ == 0 || --depth_ > 0) return;
  owner_ = std::thread::id();
  ++serving_;
  cv_.notify_all();
}

bool ReadCancelled() {
  return (t_closing && t_closing->load(std::memory_order_acquire)) || (t_dropped && t_dropped->load(std::memory_order_acquire));
}

// A decoder and the ring it fills. The script thread asks for a position by
// a new serial; the producer (a service thread, or the script thread for a
// decoder over memory) seeks there and fills blocks tagged with it; the
// output callback skips blocks of older serials.
struct Mixer::Feed {
  Feed(std::unique_ptr<StreamDecoder> d, bool mem) : dec(std::move(d)), memory(mem), ring(RingBlocks(dec->rate())) {}
  std::unique_ptr<StreamDecoder> dec;
  const bool memory;
  BlockRing ring;
  std::atomic<uint32_t> wantSerial{0};
  std::atomic<uint64_t> wantFrame{0};  // written before wantSerial
  std::atomic<int32_t> loopCount{1};   // 0 endless
  std::atomic<bool> dropped{false};    // its voice let go of it: decode no more

  // Producer side, under `decode`.
  std::mutex decode;
  uint32_t serial = UINT32_MAX;  // none yet
  uint64_t next = 0;             // next frame the decoder delivers
  int32_t pass = 0;              // the pass it decodes
  bool ended = false;   // at the end of `pass`, said by a block
  bool final = false;   // and nothing follows it (a failed seek)
  bool endDue = false;  // the end block of `serial` waits for a free slot

  void Ask(uint64_t frame) {
    wantFrame.store(frame, std::memory_order_relaxed);
    wantSerial.fetch_add(1, std::memory_order_release);
  }
  // The output decides at each end of a pass whether the voice goes round,
  // by the loop count it has then; the decoder goes on into the next pass
  // ahead of it while the count now says so, so a count changed while the
  // voice plays holds however far it was decoded ahead: blocks decoded
  // past an end the output stops at are never played, and a count that
  // now goes round sets a decoder that stopped at the end going again.
  bool GoesOn() const {
    return ended && !final && GoesRound(loopCount.load(std::memory_order_relaxed), pass, next);
  }
  // Whether Produce has something to do: a position asked for, or a free
  // slot for the blocks (or the end) still due. Producer side.
  bool Due() {
    if (wantSerial.load(std::memory_order_acquire) != serial) return true;
    if (!ended || endDue || GoesOn()) return ring.WriteSlot() != nullptr;
    return false;
  }
  // A block is filled as far as the pass goes: its end comes with its last
  // frames where it can. False when a read was cut short.
  bool ReadBlock(int16_t* data, size_t* got, bool* passEnds) {
    *got = 0;
    *passEnds = false;
    while (*got < kBlockFrames) {
      const size_t k = dec->ReadFrames(data + 2 * *got, kBlockFrames - *got);
      if (ReadCancelled()) return false;
      if (k == 0 || k > kBlockFrames - *got) {
        *passEnds = true;
        break;
      }
      *got += k;
    }
    return true;
  }
  // A seek's first block, decoded before the position is asked for: the
  // caller holds `decode` from here until PutFirst (or Forget), so no other
  // producer moves the decoder meanwhile, and takes the mixer's lock only
  // for PutFirst, never while it waits for `decode`.
  void DecodeFirst(uint64_t frame, Block* b) {
    const uint64_t total = dec->totalFrames();
    next = total > 0 ? std::min(frame, total) : frame;
    pass = 0;
    ended = final = !dec->SeekFrame(next);
    endDue = false;
    b->start = next;
    b->pass = 0;
    b->final = final;
    b->frames = 0;
    b->passEnds = true;
    if (ended) return;
    size_t got = 0;
    bool passEnds = false;
    ReadBlock(b->data, &got, &passEnds);  // the script thread's reads are never cut short
    b->frames = static_cast<uint32_t>(got);
    b->passEnds = passEnds;
    next += got;
    ended = passEnds;
  }
  // Under `decode` and the mixer's lock, once the voice asked for the place
  // DecodeFirst decoded `b` at: drops what the voice has not taken of the
  // ring and hands it `b` as the first block of the serial asked for.
  void PutFirst(const Block& b) {
    serial = wantSerial.load(std::memory_order_relaxed);
    while (ring.ReadSlot()) ring.Release();
    Block* w = ring.WriteSlot();  // free: the ring was just emptied, and we are its only producer
    w->serial = serial;
    w->frames = b.frames;
    w->start = b.start;
    w->pass = b.pass;
    w->passEnds = b.passEnds;
    w->final = b.final;
    std::memcpy(w->data, b.data, 2 * b.frames * sizeof(int16_t));
    ring.Commit();
  }
  // Under `decode`, when DecodeFirst's block is not used: the decoder stands
  // elsewhere than the serial it has says, so the next Produce seeks again.
  void Forget() { serial = wantSerial.load(std::memory_order_acquire) - 1; }
  // Fills up to `blocks` blocks (all free ones for 0); the caller holds
  // `decode`. On a service thread it stops before any read once the mixer
  // closes or the voice lets go of it, and keeps nothing of a read cut
  // short so.
  void Produce(size_t blocks) {
    size_t made = 0;
    for (;;) {
      if (ReadCancelled()) return;
      const uint32_t s = wantSerial.load(std::memory_order_acquire);
      if (s != serial) {
        serial = s;
        const uint64_t total = dec->totalFrames();
        next = wantFrame.load(std::memory_order_relaxed);
        if (total > 0) next = std::min(next, total);
        pass = 0;
        ended = final = !dec->SeekFrame(next);
        endDue = ended;  // nothing to play from there: said once, when a slot is free
      }
      if (endDue) {
        // The ring may still be full of blocks of the serial before, which
        // the output skips: the end goes in once one of them is taken.
        Block* b = ring.WriteSlot();
        if (!b) return;
        b->serial = serial;
        b->frames = 0;
        b->start = next;
        b->pass = pass;
        b->passEnds = true;
        b->final = final;
        ring.Commit();
        endDue = false;
      }
      if (ended) {
        if (!GoesOn()) return;
        ended = false;
        ++pass;
        next = 0;
        if (!dec->SeekFrame(0)) {
          ended = final = endDue = true;  // the output ends where it goes round
          continue;
        }
      }
      if (blocks && made >= blocks) return;
      Block* b = ring.WriteSlot();
      if (!b) return;
      size_t got = 0;
      bool passEnds = false;
      if (!ReadBlock(b->data, &got, &passEnds)) return;
      b->serial = serial;
      b->frames = static_cast<uint32_t>(got);
      b->start = next;
      b->pass = pass;
      b->passEnds = passEnds;
      b->final = false;
      ring.Commit();
      next += got;
      ++made;
      ended = passEnds;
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
  bool heard = false;  // frames of this play were mixed: changes ramp from here

  // Source frames read ahead of the conversions; `path` makes the output,
  // `fading` is the one it replaced, faded out over fadeLeft frames.
  //
  // A voice at a steady rate has a fixed-rate resampler (or none at the
  // output's rate). A rate change while it plays brings in a variable-rate
  // one at the old rate (crossfaded: the same sound from the same position),
  // glides it to the new rate once the fade is over, then lets the
  // fixed-rate one for the new rate (`next`) take over in the same way.
  std::vector<int16_t> window;
  Path path;
  Path fading;
  Path next;
  Path retired;  // a faded-out one the service thread has not taken yet
  int32_t fadeLeft = 0;
  uint32_t glideTo = 0;   // the rate the variable one glides to after the fade
  int32_t glideLeft = 0;  // output frames until `next` may come in

  size_t SourceFrames(int16_t* out, size_t n, bool* ended);
  size_t Fill(size_t need);
  // `work` has room for 2 * (kFeedFrames + n) floats.
  size_t PathFrames(Path& p, int16_t* out, size_t n, bool* starved, float* work);
  void Advance();

  uint64_t totalFrames() const {
    if (pcm) return pcm->frames();
    if (feed) return feed->dec->totalFrames();
    return 0;
  }
  // The source frame `ms` into the sound, as far as it goes.
  uint64_t FrameAtMs(int32_t ms) const {
    uint64_t f = static_cast<uint64_t>(std::max(0, ms)) * sourceRate() / 1000;
    const uint64_t total = totalFrames();
    if ((pcm || feed) && total > 0 && f > total) f = total;
    return f;
  }
  uint32_t sourceRate() const {
    if (pcm) return pcm->rate;
    if (feed) return feed->dec->rate();
    if (push) return rate;
    return 0;
  }
  int64_t TargetL() const { return int64_t{volume} * std::min<int64_t>(127, 2 * (127 - pan)); }
  int64_t TargetR() const { return int64_t{volume} * std::min<int64_t>(127, 2 * pan); }
  // Volume or pan changed: ramp there from what is heard; a voice not
  // playing, or playing but not mixed yet, takes the new gains at once.
  void GainsChanged() {
    if (status == VOICE_PLAYING && heard) {
      fromL = CurrentL();
      fromR = CurrentR();
      rampLeft = kRampFrames;
    } else {
      rampLeft = 0;
    }
  }
  int64_t CurrentL() const { return rampLeft ? fromL + (TargetL() - fromL) * (kRampFrames - rampLeft) / kRampFrames : TargetL(); }
  int64_t CurrentR() const { return rampLeft ? fromR + (TargetR() - fromR) * (kRampFrames - rampLeft) / kRampFrames : TargetR(); }
  size_t windowFrames() const { return window.size() / 2; }
  // The source frame the output stands at: the window ends at `pos`, and
  // the conversion's output has come to `path.pos` in it. Read-ahead in the
  // window is not heard yet; a loop inside the window wraps by `total`.
  uint64_t HeardFrame(uint64_t total) const {
    if (seeking || window.empty()) return pos;
    const int64_t ahead = static_cast<int64_t>(windowFrames()) - std::max<int64_t>(0, std::llround(path.pos));
    if (ahead <= 0) return pos;
    int64_t at = static_cast<int64_t>(pos) - ahead;
    if (at < 0) at = total > 0 ? (at % static_cast<int64_t>(total) + static_cast<int64_t>(total)) % static_cast<int64_t>(total) : 0;
    return static_cast<uint64_t>(at);
  }
  // Resamplers it no longer uses go to `spent`, labelled with what they
  // are: a variable-rate one as such, whatever rate it stands at now.
  void Spend(Path& p, std::vector<SpentResampler>* spent) {
    if (p.rs) spent->push_back({p.variable ? kVariable : p.rate, std::move(p.rs)});
    p = Path{};
  }
  void SpendAll(std::vector<SpentResampler>* spent) {
    Spend(path, spent);
    Spend(fading, spent);
    Spend(next, spent);
    Spend(retired, spent);
  }
  // Plays from a new position: the window empties and `rs` (clean, for
  // conversionRate, null at the output's rate) converts from there.
  void ResetPaths(uint32_t conversionRate, Resampler rs, std::vector<SpentResampler>* spent) {
    SpendAll(spent);
    fadeLeft = 0;
    glideTo = 0;
    glideLeft = 0;
    window.clear();
    window.reserve(2 * kWindowFrames);
    path.rate = conversionRate;
    path.rs = std::move(rs);
    sourceEnded = false;
  }
  // `incoming` takes over where the current conversion's output stands,
  // warmed up on the frames before; the current one fades out. The fading
  // slot is empty (nothing is freed here: the output callback calls this).
  void CrossTo(Path incoming) {
    const size_t at = std::min(path.at, static_cast<size_t>(std::max(0L, std::lround(path.pos))));
    fading = std::move(path);
    path = std::move(incoming);
    const size_t pre = path.rs ? std::min(at, static_cast<size_t>(std::lround(kPrerollFrames * path.ratio()))) : 0;
    path.at = at - pre;
    path.skip = 0;
    if (path.rs) path.skip = static_cast<size_t>(std::lround(static_cast<double>(pre) / path.ratio())) + (path.variable ? kVariableLag : 0);
    path.drained = false;
    path.pos = static_cast<double>(at);
    path.slewLeft = 0;
    fadeLeft = kFadeFrames;
  }
};

// The service threads' side: one decodes voices over memory (never
// waiting on I/O), and every stream has a reader of its own, so a source
// whose reads are slow, or block for seconds (a script's stream, a disc
// spinning up), holds up nothing but its own voice: no other thread ever
// waits for a reader, except a close for the read in progress.
struct Mixer::Shared {
  std::mutex m;  // for the waits: a wake taken under it is never missed
  std::condition_variable cv;
  bool stop = false;
  std::atomic<bool> closing{false};  // seen between any two reads
  std::thread memory;
  struct Reader {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;  // its work is over: joined at once
  };
  std::mutex readersMutex;  // never taken by the output callback
  std::vector<Reader> readers;
};

// Resamplers kept for reuse: making one (or clearing one, which costs as
// much) designs its filter. Voices give back the ones they no longer use;
// a service thread (or Pump) clears them outside every other lock, and
// Start, seeks and rate changes take clean ones.
struct Mixer::ResamplerPool {
  std::mutex m;
  std::vector<SpentResampler> clean, dirty;

  // A clean resampler from `rate` to the output's; null at the output's
  // rate. Called without the mixer's lock.
  Resampler Take(uint32_t rate) {
    if (rate == kOutputRate) return nullptr;
    {
      std::lock_guard<std::mutex> lock(m);
      for (size_t i = clean.size(); i-- > 0;) {
        if (clean[i].rate == rate) {
          Resampler r = std::move(clean[i].rs);
          clean.erase(clean.begin() + static_cast<ptrdiff_t>(i));
          return r;
        }
      }
    }
    return NewResampler(rate);
  }
  void Give(std::vector<SpentResampler>& spent, bool isClean = false) {
    if (spent.empty()) return;
    std::lock_guard<std::mutex> lock(m);
    for (auto& s : spent) {
      if (s.rs) (isClean ? clean : dirty).push_back(std::move(s));
    }
    spent.clear();
    Trim();
  }
  void Clean() {
    std::vector<SpentResampler> work;
    {
      std::lock_guard<std::mutex> lock(m);
      work.swap(dirty);
    }
    for (auto& s : work) soxr_clear(s.rs.get());
    Give(work, true);
  }
  // The oldest go first.
  void Trim() {
    for (auto* list : {&clean, &dirty})
      if (list->size() > kMaxCleanResamplers)
        list->erase(list->begin(), list->begin() + static_cast<ptrdiff_t>(list->size() - kMaxCleanResamplers));
  }
};

Mixer::Mixer(std::unique_ptr<Backend> backend)
    : backend_(std::move(backend)), pool_(std::make_unique<ResamplerPool>()) {}
Mixer::~Mixer() { Close(); }

bool Mixer::Open() {
  if (open_) return true;
  if (!backend_) return false;
  if (!backend_->pulled()) {
    shared_ = std::make_shared<Shared>();
    shared_->memory = std::thread([this] { ServiceLoop(); });
    std::vector<std::shared_ptr<Feed>> streams;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& v : voices_)
        if (v->allocated && v->feed && !v->feed->memory) streams.push_back(v->feed);
    }
    for (auto& f : streams) StartReader(f);
  }
  if (!backend_->Open(this)) {
    Close();
    return false;
  }
  open_ = true;
  return true;
}

void Mixer::Close() {
  // The service threads stop reading first: closing waits at most for the
  // read in progress.
  if (shared_) shared_->closing.store(true, std::memory_order_release);
  if (open_) backend_->Close();  // the device thread is stopped on return
  open_ = false;
  if (shared_) {
    {
      std::lock_guard<std::mutex> lock(shared_->m);
      shared_->stop = true;
    }
    shared_->cv.notify_all();
    // A reader inside a script's stream needs the interpreter. Every reader
    // stops after its read in progress, all of them at once.
    RunBlocking(
        [](void* arg) {
          auto* s = static_cast<Shared*>(arg);
          if (s->memory.joinable()) s->memory.join();
          std::vector<Shared::Reader> readers;
          {
            std::lock_guard<std::mutex> lock(s->readersMutex);
            readers.swap(s->readers);
          }
          for (auto& r : readers) r.thread.join();
        },
        shared_.get());
    shared_.reset();
  }
}

void Mixer::Wake() {
  if (!shared_) return;
  // A reader between its look at its feed and its wait hears this.
  { std::lock_guard<std::mutex> lock(shared_->m); }
  shared_->cv.notify_all();
}

// Resamplers of conversions that finished fading out go back to the pool,
// which clears them for reuse.
void Mixer::Sweep() {
  std::vector<SpentResampler> spent;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& v : voices_) {
      if (v->fadeLeft == 0 && v->fading.rs) v->Spend(v->fading, &spent);
      if (v->retired.rs) v->Spend(v->retired, &spent);
    }
  }
  pool_->Give(spent);
  pool_->Clean();
}

// The samples' service thread: decodes ahead for every voice over memory,
// which never waits on I/O, and clears spent resamplers.
void Mixer::ServiceLoop() {
  std::shared_ptr<Shared> shared = shared_;
  t_closing = &shared->closing;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(shared->m);
      if (shared->stop) return;
    }
    std::vector<std::shared_ptr<Feed>> feeds;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& v : voices_)
        if (v->allocated && v->feed && v->feed->memory) feeds.push_back(v->feed);
    }
    for (auto& f : feeds) {
      if (ReadCancelled()) break;
      std::lock_guard<std::mutex> lock(f->decode);
      t_dropped = &f->dropped;
      f->Produce(0);
      t_dropped = nullptr;
    }
    feeds.clear();  // a feed left behind by its voice goes here, on this thread
    Sweep();
    std::unique_lock<std::mutex> lock(shared->m);
    if (shared->stop) return;
    shared->cv.wait_for(lock, std::chrono::milliseconds(5));
  }
}

// A stream's reader: decodes ahead for that feed alone until its voice lets
// go of it or the mixer closes, and lets go of its decoder on this thread.
// It touches nothing of the mixer but the feed and the wake-ups.
void Mixer::ReaderLoop(std::shared_ptr<Shared> shared, std::shared_ptr<Feed> feed, std::shared_ptr<std::atomic<bool>> done) {
  t_closing = &shared->closing;
  t_dropped = &feed->dropped;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(feed->decode);
      feed->Produce(0);
    }
    std::unique_lock<std::mutex> lock(shared->m);
    // Woken by the output taking blocks, by a start, a seek or a release;
    // the timeout only in case.
    shared->cv.wait_for(lock, std::chrono::milliseconds(100),
                        [&] { return shared->stop || ReadCancelled() || feed->Due(); });
    if (shared->stop || ReadCancelled()) break;
  }
  t_dropped = nullptr;
  feed.reset();  // the decoder dies here when its voice let go of it first
  done->store(true, std::memory_order_release);
}

// Gives a stream feed its reader; false when no thread could be made. Readers
// whose work is over are joined here (and at Close).
bool Mixer::StartReader(const std::shared_ptr<Feed>& feed) {
  std::shared_ptr<Shared> shared = shared_;
  if (!shared) return true;  // a pulled back end: Pump decodes
  std::lock_guard<std::mutex> lock(shared->readersMutex);
  auto& readers = shared->readers;
  for (size_t i = readers.size(); i-- > 0;) {
    if (!readers[i].done->load(std::memory_order_acquire)) continue;
    readers[i].thread.join();
    readers.erase(readers.begin() + static_cast<ptrdiff_t>(i));
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    // Room before the thread starts (a thread that cannot be kept must not
    // run), grown twofold so that starts cost the same at any count.
    if (readers.size() == readers.capacity()) readers.reserve(std::max<size_t>(4, 2 * readers.capacity()));
    readers.push_back({std::thread([shared, feed, done]() mutable {
                         ReaderLoop(std::move(shared), std::move(feed), std::move(done));
                       }),
                       done});
  } catch (const std::exception&) {
    return false;
  }
  return true;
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
  Sweep();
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
  if (!PlayableRate(rate)) return 0;
  auto ring = std::make_unique<FrameRing>(rate / 2);
  const uint32_t conversion = ConversionRate(rate);
  Resampler rs = pool_->Take(conversion);
  if (conversion != kOutputRate && !rs) return 0;
  const uint32_t v = AllocateVoice();
  std::vector<SpentResampler> spent;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Voice* p = Find(v);
    if (!p) return 0;
    p->push = std::move(ring);
    p->rate = rate;
    p->ResetPaths(conversion, std::move(rs), &spent);
    p->status = VOICE_DONE;
  }
  pool_->Give(spent);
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

// A voice set aside: its resamplers go back to the pool.
void Mixer::Retire(std::unique_ptr<Voice> dead) {
  if (!dead) return;
  if (dead->feed) {
    dead->feed->dropped.store(true, std::memory_order_release);
    Wake();  // its reader ends
  }
  std::vector<SpentResampler> spent;
  dead->SpendAll(&spent);
  pool_->Give(spent);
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
  Retire(std::move(dead));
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
    fresh->window = std::move(p->window);  // keeps its room
    fresh->window.clear();
    dead = std::move(voices_[v - 1]);
    voices_[v - 1] = std::move(fresh);
  }
  Retire(std::move(dead));
}

bool Mixer::SetVoiceData(uint32_t v, std::shared_ptr<const Pcm> pcm) {
  std::shared_ptr<Feed> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Voice* p = Find(v);
    if (!p || !pcm || !PlayableRate(pcm->rate)) return false;
    old = std::move(p->feed);
    if (old) old->dropped.store(true, std::memory_order_release);
    p->push.reset();
    p->pcm = std::move(pcm);
    p->rate = p->pcm->rate;
    p->generation++;
    p->status = VOICE_DONE;
    p->pos = 0;
  }
  if (old) Wake();  // its reader ends
  return true;
}

bool Mixer::SetVoiceStream(uint32_t v, std::unique_ptr<StreamDecoder> dec, bool memory) {
  if (!dec || !PlayableRate(dec->rate())) return false;
  auto feed = std::make_shared<Feed>(std::move(dec), memory);
  // A stream is decoded ahead by its reader from now on, before it runs.
  if (!memory && !StartReader(feed)) return false;
  std::shared_ptr<Feed> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Voice* p = Find(v);
    if (!p) {
      feed->dropped.store(true, std::memory_order_release);
      Wake();
      return false;
    }
    old = std::move(p->feed);
    if (old) old->dropped.store(true, std::memory_order_release);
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
  Wake();  // a sample's feed is decoded ahead before it runs; the old feed's reader ends
  return true;
}

// Asks the feed for `frame` as the voice's next frame; a feed over memory
// decodes its first block there at once. The caller holds the lock and
// resets the voice's conversion.
void Mixer::StartFeed(Voice& p, uint64_t frame) {
  // A feed not played yet already decodes from its start: keep those blocks.
  if (!(p.fresh && frame == 0)) {
    p.feed->Ask(frame);
    // What was decoded ahead of the old place is of no use now. The voice's
    // side of the ring is ours under the lock: emptied here, it has room at
    // once for the new place's blocks, which the output would otherwise find
    // only after skipping the old ones, a callback of silence later. Asked
    // first, so a block in progress meanwhile is the only old one to follow.
    while (p.feed->ring.ReadSlot()) p.feed->ring.Release();
  }
  p.fresh = false;
  p.serial = p.feed->wantSerial.load();
  p.blockOffset = 0;
  p.pos = frame;
  p.seeking = true;
}

// Runs `change` on voice v under the lock with a clean resampler for the
// voice's conversion rate (taken outside the lock, where making one may
// take a while); `change` returns false when it did not use it.
template <class Change>
void Mixer::WithResampler(uint32_t v, Change change) {
  uint32_t rate = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Voice* p = Find(v);
    if (!p) return;
    rate = ConversionRate(p->rate);
  }
  Resampler rs = pool_->Take(rate);
  std::vector<SpentResampler> spent;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Voice* p = Find(v);
    // Only this thread changes a voice's rate; should it have changed
    // anyway, a resampler for the new one is made here.
    if (p && ConversionRate(p->rate) != rate) {
      rate = ConversionRate(p->rate);
      rs = NewResampler(rate);
    }
    if (p && change(*p, rate, rs, &spent)) rs.reset();
  }
  if (rs) spent.push_back({rate, std::move(rs)});
  pool_->Give(spent);
}

void Mixer::Start(uint32_t v) {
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
  }
  std::shared_ptr<Feed> feed;
  WithResampler(v, [&](Voice& p, uint32_t rate, Resampler& rs, std::vector<SpentResampler>* spent) {
    if (!p.pcm && !p.feed) return false;
    p.generation++;
    p.loopsDone = 0;
    p.pos = 0;
    p.rampLeft = 0;
    p.heard = false;
    p.ResetPaths(rate, std::move(rs), spent);
    if (p.feed) {
      StartFeed(p, 0);
      feed = p.feed;
      if (feed->memory) p.status = VOICE_DONE;  // until its first block is there
      else p.status = VOICE_PLAYING;
    } else {
      p.status = VOICE_PLAYING;
    }
    return true;
  });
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
  p->volume = std::clamp(vol, 0, kMaxVolume);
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
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Voice* p = Find(v);
    if (!p) return;
    p->loopCount = std::max(0, n);
    if (!p->feed) return;
    p->feed->loopCount.store(p->loopCount);
  }
  Wake();  // a decoder stopped at an end the voice now goes round at takes up the next pass
}
int32_t Mixer::LoopCount(uint32_t v) {
  std::lock_guard<std::mutex> lock(mutex_);
  Voice* p = Find(v);
  return p ? p->loopCount : 0;
}

// Playing or paused, a voice whose rate changes glides to the new rate
// (see Voice); otherwise the new rate is taken at Start.
void Mixer::SetPlaybackRate(uint32_t v, int32_t hz) {
  uint32_t rate = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Voice* p = Find(v);
    if (!p || hz <= 0) return;
    p->rate = static_cast<uint32_t>(hz);
    if (p->status == VOICE_DONE || p->status == VOICE_FREE) return;  // taken at Start
    rate = ConversionRate(p->rate);
    if (rate == p->path.rate && !p->path.variable && !p->glideTo) return;
  }
  Resampler glide = pool_->Take(kVariable);
  Resampler fixed = pool_->Take(rate);
  std::vector<SpentResampler> spent, unused;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Voice* p = Find(v);
    if (p && (p->status == VOICE_PLAYING || p->status == VOICE_STOPPED) && ConversionRate(p->rate) == rate) {
      p->Spend(p->next, &spent);
      p->next.rate = rate;
      p->next.rs = std::move(fixed);
      if (!glide && !p->path.variable) {
        // No variable-rate resampler to be had: straight to the new rate.
        p->Spend(p->fading, &spent);
        p->CrossTo(std::move(p->next));
        p->next = Path{};
      } else if (p->path.variable) {
        // Already gliding: on to the new rate.
        if (p->glideTo) {
          p->glideTo = rate;
        } else {
          soxr_set_io_ratio(p->path.rs.get(), static_cast<double>(rate) / kOutputRate, kGlideFrames);
          // From where a glide cut short stands.
          Path& g = p->path;
          g.slewFrom = g.slewLeft > 0 ? g.slewFrom + (g.ratio() - g.slewFrom) * (kGlideFrames - g.slewLeft) / kGlideFrames
                                      : g.ratio();
          p->path.slewLeft = kGlideFrames;
          p->path.rate = rate;
          p->glideLeft = kGlideFrames + kSettleFrames;
        }
      } else {
        p->Spend(p->fading, &spent);  // a fade cut short
        Path in;
        in.rs = std::move(glide);
        in.rate = p->path.rate;
        in.variable = true;
        soxr_set_io_ratio(in.rs.get(), in.ratio(), 0);
        p->CrossTo(std::move(in));
        p->glideTo = rate;
      }
    }
  }
  if (glide) unused.push_back({kVariable, std::move(glide)});
  if (fixed) unused.push_back({rate, std::move(fixed)});
  pool_->Give(unused, true);
  pool_->Give(spent);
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
    const uint64_t frames = p->totalFrames();
    t = static_cast<int64_t>(std::min<uint64_t>(frames * 1000 / r, INT32_MAX));
    c = static_cast<int64_t>(std::min<uint64_t>(p->HeardFrame(frames) * 1000 / r, INT32_MAX));
  }
  if (total) *total = static_cast<int32_t>(t);
  if (current) *current = static_cast<int32_t>(c);
}
void Mixer::SetMsPosition(uint32_t v, int32_t ms) {
  // A voice over memory has the new place's first block before the output
  // next looks at it, so no callback finds it with nothing to play. It is
  // decoded first, under the feed's decoder lock alone (which a service
  // thread may hold for a while); the mixer's lock is then taken only to
  // hand the block over.
  std::shared_ptr<Feed> mem;
  uint64_t frame = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Voice* p = Find(v);
    if (p && !p->push && p->feed && p->feed->memory) {
      mem = p->feed;
      frame = p->FrameAtMs(ms);
    }
  }
  std::unique_lock<std::mutex> decode;
  std::unique_ptr<Block> first;
  if (mem) {
    decode = std::unique_lock<std::mutex>(mem->decode);
    first = std::make_unique<Block>();
    mem->DecodeFirst(frame, first.get());
  }
  bool put = false;
  std::shared_ptr<Feed> feed;
  WithResampler(v, [&](Voice& p, uint32_t rate, Resampler& rs, std::vector<SpentResampler>* spent) {
    if (!p.sourceRate() || p.push) return false;
    const uint64_t f = p.FrameAtMs(ms);
    p.ResetPaths(rate, std::move(rs), spent);
    if (!p.feed) {
      p.pos = f;
      return true;
    }
    feed = p.feed;
    StartFeed(p, f);
    if (feed == mem && f == frame) {
      // The new place is asked for (a fresh feed's start already was): its
      // block goes in under that serial, in place of all the ring holds.
      mem->PutFirst(*first);
      put = true;
    }
    return true;
  });
  if (mem && !put) mem->Forget();
  decode = {};
  if (feed) Wake();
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
size_t Mixer::Voice::SourceFrames(int16_t* out, size_t n, bool* ended) {
  *ended = false;
  if (push) return push->Read(out, n);
  size_t got = 0;
  if (pcm) {
    while (got < n) {
      const uint64_t total = pcm->frames();
      if (pos >= total) {
        loopsDone++;
        if ((loopCount == 0 || loopsDone < loopCount) && total > 0 && got + pos > 0) {
          pos = 0;
          continue;
        }
        *ended = true;
        break;
      }
      const size_t k = static_cast<size_t>(std::min<uint64_t>(n - got, total - pos));
      std::memcpy(out + 2 * got, &pcm->samples[2 * pos], 2 * k * sizeof(int16_t));
      got += k;
      pos += k;
    }
    return got;
  }
  if (!feed) {
    *ended = true;
    return 0;
  }
  while (got < n) {
    Block* b = feed->ring.ReadSlot();
    if (!b) break;  // not decoded yet
    if (b->serial != serial) {  // from before a restart or a seek
      feed->ring.Release();
      blockOffset = 0;
      continue;
    }
    seeking = false;
    const size_t k = std::min<size_t>(n - got, b->frames - blockOffset);
    std::memcpy(out + 2 * got, &b->data[2 * blockOffset], 2 * k * sizeof(int16_t));
    got += k;
    blockOffset += static_cast<uint32_t>(k);
    pos = b->start + blockOffset;
    if (blockOffset < b->frames) continue;
    // The end of a pass: the voice goes round or ends here, by the loop
    // count it has now (the block stays: nothing more is taken from it).
    if (b->passEnds && (b->final || !GoesRound(loopCount, b->pass, pos))) {
      *ended = true;
      break;
    }
    feed->ring.Release();
    blockOffset = 0;
  }
  return got;
}

// Appends up to `need` source frames to the window; the count appended.
// Frames no conversion needs any more (beyond the kept history) make room
// first, so the window never grows past its reserved size.
size_t Mixer::Voice::Fill(size_t need) {
  if (sourceEnded || need == 0) return 0;
  size_t frames = windowFrames();
  if (frames + need > kWindowFrames) {
    size_t oldest = path.at;
    if (fadeLeft > 0) oldest = std::min(oldest, fading.at);
    const size_t drop = oldest > kHistoryFrames ? oldest - kHistoryFrames : 0;
    if (drop > 0) {
      window.erase(window.begin(), window.begin() + static_cast<ptrdiff_t>(2 * drop));
      path.at -= drop;
      path.pos -= static_cast<double>(drop);
      fading.at = fading.at > drop ? fading.at - drop : 0;
      fading.pos -= static_cast<double>(drop);
      frames -= drop;
    }
    need = std::min(need, kWindowFrames - std::min(frames, kWindowFrames));
    if (need == 0) return 0;
  }
  window.resize(2 * (frames + need));
  bool ended = false;
  const size_t got = SourceFrames(window.data() + 2 * frames, need, &ended);
  window.resize(2 * (frames + got));
  if (ended) sourceEnded = true;
  return got;
}

// Up to n output frames of conversion p into out; `starved` when the source
// had no frames ready (not its end).
size_t Mixer::Voice::PathFrames(Path& p, int16_t* out, size_t n, bool* starved, float* work) {
  float* const inL = work;
  float* const inR = work + kFeedFrames;
  float* const outL = work + 2 * kFeedFrames;
  float* const outR = outL + n;
  size_t got = 0;
  while (got < n && !p.drained) {
    const size_t have = windowFrames() - p.at;
    size_t odone = 0;
    if (have == 0) {
      if (!sourceEnded) {
        if (Fill(p.rs ? kFeedFrames : n - got) > 0) continue;
        if (!sourceEnded) {
          *starved = true;
          break;
        }
      }
      // The source ended: what the resampler still holds, then nothing.
      if (p.rs) {
        float* o[2] = {outL, outR};
        soxr_process(p.rs.get(), nullptr, 0, nullptr, o, n - got, &odone);
        Join(outL, outR, out + 2 * got, odone);
      }
      if (odone == 0) {
        p.drained = true;
        break;
      }
    } else if (!p.rs) {
      odone = std::min(have, n - got);
      std::memcpy(out + 2 * got, &window[2 * p.at], 2 * odone * sizeof(int16_t));
      p.at += odone;
    } else {
      size_t idone = 0;
      const size_t k = std::min(have, kFeedFrames);
      Split(&window[2 * p.at], inL, inR, k);
      const float* const i[2] = {inL, inR};
      float* o[2] = {outL, outR};
      soxr_process(p.rs.get(), i, k, &idone, o, n - got, &odone);
      Join(outL, outR, out + 2 * got, odone);
      p.at += idone;
      if (idone == 0 && odone == 0) break;
    }
    if (p.skip > 0 && odone > 0) {  // warming up: these frames are not heard
      const size_t drop = std::min(p.skip, odone);
      std::memmove(out + 2 * got, out + 2 * (got + drop), 2 * (odone - drop) * sizeof(int16_t));
      p.skip -= drop;
      odone -= drop;
    }
    p.Moved(odone);
    got += odone;
  }
  return got;
}

// The voice's next step between conversions, taken where the output stands.
void Mixer::Voice::Advance() {
  if (fadeLeft > 0) return;
  if (glideTo && path.variable) {  // faded in at the old rate: now glide
    soxr_set_io_ratio(path.rs.get(), static_cast<double>(glideTo) / kOutputRate, kGlideFrames);
    path.slewFrom = path.ratio();
    path.slewLeft = kGlideFrames;
    path.rate = glideTo;
    glideTo = 0;
    glideLeft = kGlideFrames + kSettleFrames;
    return;
  }
  if (!path.variable || glideTo || glideLeft > 0 || !next.rate) return;
  // At the new rate: the fixed-rate resampler takes over.
  if (fading.rs) {
    if (retired.rs) return;  // once the service thread took the old ones
    retired = std::move(fading);
  }
  CrossTo(std::move(next));
  next = Path{};
}

void Mixer::MixVoice(Voice& v, uint32_t index, int64_t* acc, uint32_t frames) {
  int16_t* src = scratch_.data();
  bool starved = false;
  size_t got = 0;
  // In pieces that end where the conversions change.
  while (got < frames && !v.path.drained && !starved) {
    v.Advance();
    size_t n = frames - got;
    if (v.fadeLeft > 0) n = std::min<size_t>(n, static_cast<size_t>(v.fadeLeft));
    if (v.glideLeft > 0) n = std::min<size_t>(n, static_cast<size_t>(v.glideLeft));
    int16_t* out = src + 2 * got;
    const size_t k = v.PathFrames(v.path, out, n, &starved, work_.data());
    if (v.fadeLeft > 0) {
      // The old conversion fades out as the new one fades in, both from
      // the same source position.
      int16_t* old = faded_.data();
      bool ignored = false;
      const size_t had = v.PathFrames(v.fading, old, k, &ignored, work_.data());
      std::fill(old + 2 * had, old + 2 * k, int16_t{0});
      for (size_t i = 0; i < k; ++i) {
        const int32_t w = kFadeFrames - v.fadeLeft + static_cast<int32_t>(i) + 1;  // 1..kFadeFrames
        for (size_t c = 0; c < 2; ++c)
          out[2 * i + c] = static_cast<int16_t>((old[2 * i + c] * (kFadeFrames - w) + out[2 * i + c] * w) / kFadeFrames);
      }
      v.fadeLeft -= static_cast<int32_t>(k);
    }
    if (v.glideLeft > 0) v.glideLeft -= static_cast<int32_t>(std::min<size_t>(k, static_cast<size_t>(v.glideLeft)));
    got += k;
    if (k == 0) break;
  }
  if (starved && v.feed) ++underruns_;
  if (got > 0) v.heard = true;
  size_t i = 0;
  for (; i < got && v.rampLeft > 0; ++i) {  // a volume or pan change ramps
    --v.rampLeft;
    AddScaled(acc + 2 * i, src + 2 * i, 1, v.CurrentL(), v.CurrentR());
  }
  AddScaled(acc + 2 * i, src + 2 * i, got - i, v.TargetL(), v.TargetR());
  if (v.path.drained) {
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
    if (faded_.size() < 2 * static_cast<size_t>(frames)) faded_.resize(2 * static_cast<size_t>(frames));
    if (work_.size() < 2 * (kFeedFrames + frames)) work_.resize(2 * (kFeedFrames + frames));
    for (size_t vi = 0; vi < voices_.size(); ++vi) {
      Voice& v = *voices_[vi];
      if (v.allocated && v.status == VOICE_PLAYING) MixVoice(v, static_cast<uint32_t>(vi + 1), acc_.data(), frames);
    }
    for (size_t i = 0; i < acc_.size(); ++i) out[i] = static_cast<int16_t>(std::clamp<int64_t>(acc_[i], -32768, 32767));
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
