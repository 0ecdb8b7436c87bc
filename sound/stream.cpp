// Stream sounds: a file decoded progressively from its stream (disk, the
// stream cache or an archive) on a voice of its own.
#include <cmath>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <mutex>
#include <unordered_map>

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

// The turns at streams that several readers share, by the stream's
// identity; a turn lives while a reader (or a load) holds it.
std::mutex g_turnsMutex;
std::unordered_map<const void*, std::weak_ptr<StreamTurn>> g_turns;
size_t g_sweepAt = 64;

// A decoder's byte source over a resource stream; read on the mixer's
// service thread, for this voice only, and on the script thread while the
// sound opens.
//
// The stream the stream manager hands out may be shared: the stream cache
// hands the one stream it holds to every sound that opens its name (and to
// a Load of the name meanwhile). A stream that can give another reader of
// its bytes (a disk file, a memory or an archive-entry stream) gives this
// source one of its own, which nothing else reads. One that cannot (a
// script's stream) is read in turns: every call into it takes the stream's
// turn first, and a read leaves it where it stood, so that the other
// readers, and a Load on the script thread, find it as they left it.
//
// The decoders move about a file freely: from where they stand, from its
// end, and back a few bytes to look at a header again. A stream serves
// less: an archive entry neither goes back from where it stands nor counts
// from its end, and a memory stream counts from its end the other way. So
// the decoder's position is kept here, and the stream is only ever read on
// or sent to an absolute position from its start (which an archive entry
// serves by reading on, or by starting its entry again); its size comes
// from `size`. The last bytes read are kept, so that a decoder stepping
// back among them does not send the stream anywhere: a deflated entry
// starts again only for a jump back past them (a loop, a seek, the look at
// the end while the decoder opens).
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
      : s_(OwnReader(s.get())),
        turn_(s_ ? nullptr : StreamTurn::At(s.get())),
        buf_(drel::NewSeq<drel::IByteSeq>()),
        script_(IsScriptObject(s.get())),
        failed_(std::move(failed)) {
    if (!s_) s_ = std::move(s);
  }
  ~StreamSource() override {
    if (!script_) return;
    try {
      std::lock_guard<std::mutex> lock(g_letGoMutex);
      g_letGo.push_back(std::move(s_));
    } catch (...) {  // no room: released here after all, outside the lock
    }
  }
  // What was kept first, then the stream from there on. A read that
  // delivers nothing (the end, a failure) stops it; what came before stays
  // read.
  size_t Read(void* out, size_t n) override {
    if (!buf_ || n == 0) return 0;
    auto* to = static_cast<uint8_t*>(out);
    size_t done = 0;
    if (pos_ >= keptAt_ && pos_ - keptAt_ < kept_.size()) {
      done = static_cast<size_t>(std::min<uint64_t>(n, kept_.size() - (pos_ - keptAt_)));
      std::memcpy(to, kept_.data() + (pos_ - keptAt_), done);
      pos_ += done;
    }
    // A short step forward is read through rather than sought (an archive
    // entry reads on either way): the bytes stepped over stay at hand for
    // a step back.
    const uint64_t keptEnd = keptAt_ + kept_.size();
    if (done < n && !kept_.empty() && pos_ > keptEnd && pos_ - keptEnd <= kKeep) {
      gap_.resize(static_cast<size_t>(pos_ - keptEnd));
      const size_t got = Fetch(keptEnd, gap_.data(), gap_.size());
      Keep(keptEnd, gap_.data(), got);
      if (got < gap_.size()) return done;  // the end or a failure came first
    }
    if (done < n) {
      const size_t got = Fetch(pos_, to + done, n - done);
      Keep(pos_, to + done, got);
      done += got;
      pos_ += got;
    }
    return done;
  }
  // Only moves the decoder's position; the stream follows at the next read
  // that needs it. Past the end, as on disk, reads deliver nothing.
  bool Seek(int64_t off, int whence) override {
    if (failed_->load(std::memory_order_relaxed)) return false;
    int64_t base = whence == SEEK_CUR ? static_cast<int64_t>(pos_) : 0;
    if (whence == SEEK_END && (base = Size()) < 0) return false;
    int64_t to = 0;
    if (__builtin_add_overflow(base, off, &to) || to < 0) return false;
    pos_ = static_cast<uint64_t>(to);
    return true;
  }
  int64_t Tell() override { return static_cast<int64_t>(pos_); }
  int64_t Size() override {
    if (size_ < 0) Call([&] { size_ = static_cast<int64_t>(std::min<uint64_t>(s_->size(), INT64_MAX)); });
    return size_;
  }

 private:
  // A reader of the stream's bytes that nothing else reads, where the
  // stream can give one; null otherwise.
  static drel::InterfacePtr<drelres::IStream> OwnReader(drelres::IStream* s) {
    auto readers = drel::Query<drelres::IStreamReaders>(s);
    return readers ? readers->NewReader() : nullptr;
  }
  // Reads up to n bytes at `at` from the stream into `to`, in as many reads
  // as it takes. The stream is asked where it stands first and sent to `at`
  // from its start unless it stands there; a shared one is sent back to
  // where it stood afterwards. The mixer closing (or the voice letting go
  // of this stream) stops it between two reads: a script's slow stream
  // holds a shutdown up for the read in progress only.
  size_t Fetch(uint64_t at, uint8_t* to, size_t n) {
    size_t done = 0;
    Call([&] {
      const uint64_t size = std::min<uint64_t>(s_->size(), INT64_MAX);
      size_ = static_cast<int64_t>(size);
      if (at >= size || drelaudio::ReadCancelled()) return;
      const uint64_t stood = s_->pos();
      if (stood != at && !s_->Seek(static_cast<int64_t>(at), drelres::FROM_BEG)) return;
      while (done < n && !drelaudio::ReadCancelled()) {
        const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>({n - done, size - at - done, UINT32_MAX}));
        if (want == 0) break;
        buf_->Resize(0);
        (void)s_->Read(buf_.get(), want);
        const uint32_t got = std::min<uint32_t>(buf_->Size(), want);
        const void* p = got ? buf_->Lock() : nullptr;
        if (p) std::memcpy(to + done, p, got);
        if (got) buf_->Unlock();
        if (!p) break;
        done += got;
      }
      if (turn_ && s_->pos() != stood) (void)s_->Seek(static_cast<int64_t>(stood), drelres::FROM_BEG);
    });
    return done;
  }
  // Keeps the bytes read last (at least kKeep of them, where there were as
  // many), which end at `at` + n.
  void Keep(uint64_t at, const uint8_t* p, size_t n) {
    if (n == 0) return;
    if (n >= kKeep || at != keptAt_ + kept_.size()) {
      const size_t skip = n > kKeep ? n - kKeep : 0;
      kept_.assign(p + skip, p + n);
      keptAt_ = at + skip;
      return;
    }
    kept_.insert(kept_.end(), p, p + n);
    if (kept_.size() >= 2 * kKeep) {
      const size_t drop = kept_.size() - kKeep;
      kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(drop));
      keptAt_ += drop;
    }
  }
  template <class F>
  void Call(F&& f) {
    if (failed_->load(std::memory_order_relaxed)) return;
    // Taken before the interpreter: a reader that has the turn may wait for
    // the interpreter, and one waiting for the turn lets go of it. A reader
    // that gave up waiting reads nothing.
    StreamTurn::Hold turn(turn_.get());
    if (!turn) return;
    NoRestartHere here;
    auto thunk = [](void* ctx) { (*static_cast<F*>(ctx))(); };
    if (!RunForDecoder(s_.get(), script_, thunk, &f)) failed_->store(true, std::memory_order_release);
  }

  static constexpr size_t kKeep = 32 * 1024;  // kept: at least this much, at most twice
  drel::InterfacePtr<drelres::IStream> s_;
  const std::shared_ptr<StreamTurn> turn_;  // the shared stream's; null for a reader of its own
  drel::InterfacePtr<drel::IByteSeq> buf_;
  const bool script_;
  // A call failed: every later one fails at once. The sound reads it too.
  const std::shared_ptr<std::atomic<bool>> failed_;
  uint64_t pos_ = 0;    // the decoder's position
  int64_t size_ = -1;   // the stream's size when last asked; -1 before
  std::vector<uint8_t> kept_;
  uint64_t keptAt_ = 0;  // position of kept_'s first byte
  std::vector<uint8_t> gap_;
};

std::string Extension(const char* name) {
  std::string s(name);
  const size_t dot = s.rfind('.');
  return dot == std::string::npos ? std::string() : s.substr(dot);
}

}  // namespace

uint32_t CStreamRegistry::Open(const char* name, CStreamSound* owner, std::shared_ptr<std::atomic<bool>> failed,
                               const char** why) {
  const char* ignored = nullptr;
  const char*& reason = why ? *why : ignored;
  reason = "the sound system is not running";
  if (!mixer_ || !name || !failed) return 0;
  auto sm = drel::CreateInstance<drelres::IStreamManager>("drelres.StreamManager");
  reason = "there is no stream manager";
  if (!sm) return 0;
  LendStreamTurns(sm.get());
  auto stream = sm->OpenStream(name, drelres::OPEN_READ);
  reason = "not found in the stream cache, on disk or in an archive";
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
    CollectorScope caller(CollectFor::kDecoder, &quits);
    dec = drelaudio::OpenStreamDecoder(Extension(name), std::make_unique<StreamSource>(std::move(stream), failed));
  }
  quits.Rethrow();
  if (PoolEpoch() != epoch) {
    reason = "the sound system restarted while it opened";
    return 0;
  }
  if (!dec) {
    reason = failed->load(std::memory_order_acquire) ? "its stream failed while it was read"
                                                     : "its decoder cannot read it (not a WAV or MP3 file it plays)";
    return 0;
  }
  if (!RatePlays(name, dec->rate())) {
    reason = nullptr;  // named on stderr with its rate
    return 0;
  }
  reason = "no voice is left for it";
  const uint32_t v = mixer_->AllocateVoice();
  if (v == 0) return 0;
  mixer_->InitVoice(v);
  reason = "the mixer took no decoder for it";
  if (!mixer_->SetVoiceStream(v, std::move(dec))) {
    mixer_->ReleaseVoice(v);
    return 0;
  }
  reason = nullptr;
  entries_.push_back({v, owner});
  return v;
}

std::shared_ptr<StreamTurn> StreamTurn::At(drelres::IStream* stream) {
  if (!stream || InheritedSoundSystem()) return nullptr;
  const void* id = stream->GetIdentity();
  std::lock_guard<std::mutex> lock(g_turnsMutex);
  if (g_turns.size() >= g_sweepAt) {
    // The turns no one holds any more go once the table doubled since the
    // last look: a look costs a step per turn at most as often as turns
    // are made.
    for (auto it = g_turns.begin(); it != g_turns.end();) {
      if (it->second.expired()) it = g_turns.erase(it);
      else ++it;
    }
    g_sweepAt = std::max<size_t>(64, 2 * g_turns.size());
  }
  std::weak_ptr<StreamTurn>& slot = g_turns[id];
  std::shared_ptr<StreamTurn> turn = slot.lock();
  // One made before a fork, in the parent, may be held there by a thread
  // that is not in this process.
  if (!turn || !turn->Ours()) slot = turn = std::make_shared<StreamTurn>();
  return turn;
}

bool StreamTurn::Enter() {
  if (!Ours()) return true;  // its lock may be held by a thread of the parent's
  const std::thread::id me = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(m_);
  if (depth_ > 0 && owner_ == me) {
    ++depth_;
    return true;
  }
  if (depth_ > 0) {
    lock.unlock();
    struct Wait {
      StreamTurn* turn;
      std::thread::id me;
      bool taken = false;
    } wait{this, me};
    drelaudio::RunBlocking(
        [](void* arg) {
          auto* w = static_cast<Wait*>(arg);
          std::unique_lock<std::mutex> l(w->turn->m_);
          // A reader looks again now and then whether it still wants the turn.
          while (w->turn->depth_ > 0 && !drelaudio::ReadCancelled())
            w->turn->cv_.wait_for(l, std::chrono::milliseconds(10));
          if (w->turn->depth_ > 0) return;
          w->turn->owner_ = w->me;
          w->turn->depth_ = 1;
          w->taken = true;
        },
        &wait);
    return wait.taken;
  }
  owner_ = me;
  depth_ = 1;
  return true;
}

void StreamTurn::Leave() {
  if (!Ours()) return;
  {
    std::lock_guard<std::mutex> lock(m_);
    if (depth_ == 0 || --depth_ > 0) return;
    owner_ = std::thread::id();
  }
  cv_.notify_one();
}

namespace {
// What a reader outside this module holds while it has a stream's turn.
class CHeldTurn : public drel::IObject {
 public:
  using Interfaces = drel::Interfaces<drel::IObject>;
  explicit CHeldTurn(std::shared_ptr<StreamTurn> turn) : turn_(std::move(turn)) {}
  ~CHeldTurn() {
    if (entered_) turn_->Leave();
  }
  CHeldTurn(const CHeldTurn&) = delete;
  CHeldTurn& operator=(const CHeldTurn&) = delete;
  bool Enter() { return entered_ = turn_->Enter(); }

 private:
  const std::shared_ptr<StreamTurn> turn_;
  bool entered_ = false;
};

// The turns as the stream manager hands them to its other readers.
class CStreamTurns : public drelres::IStreamTurns {
 public:
  using Interfaces = drel::Interfaces<drelres::IStreamTurns>;
  bool TakeTurn(drelres::IStream* stream, drel::InterfacePtr<drel::IObject>& held) override {
    held.reset();
    std::shared_ptr<StreamTurn> turn = StreamTurn::At(stream);
    if (!turn) return true;  // nobody shares it here (a forked child)
    drel::InterfacePtr<CHeldTurn> h = drel::DrelObject<CHeldTurn>::Create(std::move(turn));
    if (!h || !h->Enter()) return false;
    held = drel::InterfacePtr<drel::IObject>(h.get());
    return true;
  }
  void KeepTurnsWith(drelres::IStreamTurns*) override {}
};
}  // namespace

void LendStreamTurns(drelres::IStreamManager* manager) {
  if (!manager) return;
  // Made once and never let go of: the stream manager may outlive the
  // module's statics at exit.
  static drelres::IStreamTurns* const turns = drel::DrelObject<CStreamTurns>::Create().detach();
  if (!turns) return;
  if (auto host = drel::Query<drelres::IStreamTurns>(manager)) host->KeepTurnsWith(turns);
}

void ReleaseLetGoStreams() {
  if (InheritedSoundSystem()) return;  // the parent's readers may hold the list's lock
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
  if (InheritedSoundSystem()) {
    // A forked child's sounds play nothing: the sound opens without a
    // stream where the file is there.
    auto sm = drel::CreateInstance<drelres::IStreamManager>("drelres.StreamManager");
    if (!locator || !sm || !sm->OpenStream(locator, drelres::OPEN_READ)) {
      std::fprintf(stderr, "drelsound: cannot stream \"%s\": not found in the stream cache, on disk or in an archive\n",
                   name_.c_str());
      return false;
    }
    PlaysNothingHere();
    return true;
  }
  CStreamRegistry* r = ActiveRegistry();
  failed_ = std::make_shared<std::atomic<bool>>(false);
  const char* why = "the sound system is not running";
  stream_ = r ? r->Open(locator, this, failed_, &why) : 0;
  if (stream_ == 0 && why) std::fprintf(stderr, "drelsound: cannot stream \"%s\": %s\n", name_.c_str(), why);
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
  if (PlaysNothingHere() || Failed()) return;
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
