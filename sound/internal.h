// The drelsound implementation classes.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drel/core.h"
#include "drel/failures.h"
#include "drel/seq.h"
#include "drelaudio/audio.h"
#include "drelaudio/cd.h"
#include "drelevents/events.h"
#include "drelres/resource.h"
#include "drelscene/element_impl.h"
#include "drelsound/push_voice.h"
#include "drelsound/sound.h"

namespace drelsound {

class CSampleSound;
class CStreamSound;
class CSamplePool;
class CStreamRegistry;
class CSoundSystem;
class CEndNoticeSource;

// --- Module-wide state (script thread) ---------------------------------
// The back end the next sound-system Init opens; null: the default (SDL).
using BackendFactory = std::unique_ptr<drelaudio::Backend> (*)();
void SetBackendFactory(BackendFactory f);
// The CD drive the next sound-system Init opens; null: the one the
// environment picks (DREL_CD_DEVICE, DREL_CD_DIRECTORY, the first drive).
using CdDriveFactory = std::unique_ptr<drelaudio::CdDrive> (*)(drelaudio::Mixer*);
void SetCdDriveFactory(CdDriveFactory f);
// Registers a new CD-audio handler ("cd") when its drive opens.
bool RegisterCdHandler(drelres::IResourceManager* rm, drelaudio::Mixer* mixer);
// Closes the registered CD handler's drive (before its mixer goes).
void CloseCdHandler();
// Lets go of that drive without closing it: it plays on a mixer that belongs
// to another process (see CSoundSystem::ShutdownNow).
void AbandonCdHandler();
// The open mixer of the active sound system, or null.
drelaudio::Mixer* ActiveMixer();
CSamplePool* ActivePool();
CStreamRegistry* ActiveRegistry();
// Hands the mixer's end-of-sample notices to their sounds; stale notices
// (the voice was restarted or released since) are dropped. Runs on the
// script thread; nested calls return at once.
void DispatchEndNotices();
// What a sound operation collects failures for while a CollectorScope of
// that kind is open on its thread:
// - kEnds: over the operation's own look at whether sounds play (which
//   hands the end notices over), so that an end's handler that raises (a
//   sink told of the end, a series moving on) cuts neither the hand-over
//   nor the operation short. Every due notice is handed over, each
//   handler's failure kept, and the operation raises the first once its
//   work is done. The handlers themselves run outside it: what they call
//   hands notices over as anywhere else.
// - kDecoder: on the script thread while a caller waits for a decoder to
//   open (a streamed sound opening): a quit request a script's stream
//   raises inside is kept (the collector reports every other failure), to
//   be raised once the decoder returned.
enum class CollectFor { kEnds, kDecoder };
// While it lives, names `collector` (null: none) as this thread's collector
// of its kind; the one named before comes back at its end.
class CollectorScope {
 public:
  CollectorScope(CollectFor kind, drel::FailureCollector* collector);
  ~CollectorScope();
  CollectorScope(const CollectorScope&) = delete;
  CollectorScope& operator=(const CollectorScope&) = delete;
  // The collector of that kind named on this thread, or null.
  static drel::FailureCollector* Current(CollectFor kind);

 private:
  CollectFor kind_;
  drel::FailureCollector* saved_;
};
// Runs ask() (a look at whether a sound plays) with the ends it hands over
// collected in `failures`; false when ask itself threw (a script's sound
// raised), its failure kept there too, `asked` named: the answer is then
// unknown.
template <class F>
bool AskCollectingEnds(drel::FailureCollector& failures, F&& ask, drel::IObject* asked = nullptr) {
  bool answered = false;
  failures.Run(
      [&] {
        CollectorScope ends(CollectFor::kEnds, &failures);
        ask();
        answered = true;
      },
      asked);
  return answered;
}
// True in a child forked while the sound system ran (or started or shut
// down): everything of that system is the parent's, and the locks and
// condition variables its threads meet at may be held by threads that are
// not in the child. The child never touches them: there is no active mixer,
// pool or registry, its sounds play nothing, every call answers at once,
// and a release frees only the child's memory.
bool InheritedSoundSystem();
// In such a child, says once on stderr that its sounds play nothing, and is
// true; false elsewhere. For the calls that would play.
bool PlaysNothingHere();
// Changes whenever the pool gives its samples back: a sample handle taken
// under another epoch is no longer the sound's. Every restart and shutdown
// of the sound system changes it.
uint32_t PoolEpoch();

// Marks, while it lives, a place on this thread from which the sound system
// can neither restart nor shut down: inside its own start and shutdown, and
// inside a decoder's call into a stream (on the mixer's service thread,
// which closing the mixer waits for, or while a stream sound opens, whose
// registry and mixer the caller goes on using). A restart asked for there
// is refused; end notices are not handed over there.
class NoRestartHere {
 public:
  NoRestartHere();
  ~NoRestartHere();
  NoRestartHere(const NoRestartHere&) = delete;
  NoRestartHere& operator=(const NoRestartHere&) = delete;
  static bool Active();
};

// --- Scripts called where no caller receives their failure ---------------
// What the Python binding lends the sound system; without it (native tests)
// calls simply run, and a failure is only a failed call.
struct ScriptHooks {
  // Whether `o` is a script's own object.
  bool (*isScript)(drel::IObject* o);
  // Runs call(ctx) holding the interpreter, so that the error a script
  // raises on this thread outlives the call that raised it; false when it
  // threw, its failure reported (ReportUnreceived).
  bool (*run)(void (*call)(void*), void* ctx, drel::IObject* source);
};
void SetScriptHooks(const ScriptHooks* hooks);
// Reports a failure no caller receives, `source` named as the object it came
// from, through the core's failure hooks (sys.unraisablehook with Python).
void ReportUnreceived(std::exception_ptr failure, drel::IObject* source);
bool IsScriptObject(drel::IObject* o);
// Runs call(ctx) for a caller that cannot receive a failure (a decoder); a
// failure goes to sys.unraisablehook and the result is false. While a
// CollectorScope for kDecoder is open on this thread, a script's failure
// goes to its collector instead, for the caller that waits for the decoder.
bool RunForDecoder(drel::IObject* source, bool script, void (*call)(void*), void* ctx);
// Whether a sound file at `rate` Hz plays; one that does not (its rate
// outside 1 kHz..384 kHz) is named on stderr and not loaded.
bool RatePlays(const char* locator, uint32_t rate);
// Releases the script streams that decoders let go of (see stream.cpp):
// where this runs, the script's __del__ may run too.
void ReleaseLetGoStreams();
// Lends the turns below to the stream manager, so that its other readers
// (preloading, the loaders of other modules) read a stream that stream
// sounds share in the same turns.
void LendStreamTurns(drelres::IStreamManager* manager);
// The turn at a stream that several readers share (a script's stream in the
// stream cache, which cannot give each a reader of its own): stream
// sounds' decoders take it for each call into the stream, and a Load takes
// it while it reads. The thread that has it may take it again. A turn
// belongs to the process that made it: in a child forked meanwhile (while
// a thread of the parent's held it or waited for it), it is never waited
// for or taken; the child makes turns of its own.
class StreamTurn {
 public:
  // The turn at `stream`: the same one for everyone who asks while one of
  // them holds it. Null in a child forked from a process whose sound
  // system ran (there are no readers there, and the parent's may hold it).
  static std::shared_ptr<StreamTurn> At(drelres::IStream* stream);
  // Waits for the turn, letting other Python threads run meanwhile; false
  // when a reader of the mixer gives up waiting because its voice let go of
  // it or the mixer closes (drelaudio::ReadCancelled), so that closing
  // never waits for a turn a script's call holds. True at once in a
  // process other than the one that made the turn.
  bool Enter();
  void Leave();
  // Holds the turn (when given one) while it lives, if it could be had.
  class Hold {
   public:
    explicit Hold(StreamTurn* turn) : turn_(turn && turn->Enter() ? turn : nullptr), ok_(!turn || turn_) {}
    ~Hold() {
      if (turn_) turn_->Leave();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    explicit operator bool() const { return ok_; }

   private:
    StreamTurn* const turn_;
    const bool ok_;
  };

 private:
  bool Ours() const { return pid_ == getpid(); }

  const pid_t pid_ = getpid();  // the process that made it
  std::mutex m_;
  std::condition_variable cv_;
  std::thread::id owner_;
  uint32_t depth_ = 0;
};

// --- Sound system ------------------------------------------------------
// The sound system's entries among the profiler's: blocks the output played
// as silence because they were not decoded in time (the count in every
// field), and the length of the output callback in ms.
constexpr const char* kUnderrunEntry = "Sound underruns";
constexpr const char* kMixingEntry = "Sound mixing";

struct SampleEntry {
  uint32_t sample;
  CSampleSound* owner;  // not referenced; cleared before the owner dies
};

class CSamplePool {
 public:
  int32_t capacity = 16;
  ~CSamplePool();
  bool Init(drelaudio::Mixer* mixer);
  // A sink told of a steal's stop that raises ends nothing: the stopped
  // sound's failure goes to `failures` and the requester still gets the
  // sample.
  uint32_t Acquire(CSampleSound* requester, drel::FailureCollector& failures);
  void Release(uint32_t sample);
  // Clears every entry the sound still owns: it is about to die.
  void Disown(CSampleSound* owner);
  void FreeAll();
  void Shutdown();
  void OnSampleEnd(uint32_t sample);
  const std::vector<SampleEntry>& table() const { return table_; }

 private:
  drelaudio::Mixer* mixer_ = nullptr;
  std::vector<SampleEntry> table_;
};

struct StreamEntry {
  uint32_t stream;
  CStreamSound* owner;
};

class CStreamRegistry {
 public:
  ~CStreamRegistry();
  bool Init(drelaudio::Mixer* mixer);
  // `failed` is set once a call of the decoder into the stream fails.
  // Where it opens nothing, `why` (when given) tells why.
  uint32_t Open(const char* name, CStreamSound* owner, std::shared_ptr<std::atomic<bool>> failed,
                const char** why = nullptr);
  void Close(uint32_t stream);
  void CloseAll();
  drelaudio::Mixer* mixer() { return mixer_; }

 private:
  drelaudio::Mixer* mixer_ = nullptr;
  std::vector<StreamEntry> entries_;
};

// The sound system also gives push voices on its mixer to native code
// (a video's sound); their handles are its own, so that none outlives the
// mixer it was given on.
class CSoundSystem : public ISoundSystem, public IPushVoiceSource {
 public:
  using Interfaces = drel::Interfaces<ISoundSystem, IPushVoiceSource>;
  CSoundSystem();
  virtual ~CSoundSystem();
  SoundSystemType Type() override { return eTYPE_MILES; }
  int32_t soundHandle() override { return driver_; }
  void flags(int32_t f) override;
  int32_t flags() override { return flags_; }
  drel::InterfacePtr<ISoundSeries> CreateSoundSeries() override;

  // IPushVoiceSource
  uint32_t AllocatePushVoice(uint32_t rate) override;
  size_t PushFrames(uint32_t voice, const int16_t* frames, size_t count) override;
  size_t PushSpace(uint32_t voice) override;
  void SetVolume(uint32_t voice, int32_t volume) override;
  void SetPan(uint32_t voice, int32_t pan) override;
  void Start(uint32_t voice) override;
  void Stop(uint32_t voice) override;
  void Resume(uint32_t voice) override;
  void ReleaseVoice(uint32_t voice) override;
  bool IsLive(uint32_t voice) override;

  // Each runs alone among restarts, shutdowns and the exit hook of every
  // thread.
  bool Init();
  void Shutdown();

 private:
  // Shutdown's work, for the caller holding the gate.
  void ShutdownNow();
  // Shutdown's work in a child forked while this system ran (see
  // InheritedSoundSystem): lets go of the system untouched.
  void LetGoInChild();
  struct PushVoice {
    uint32_t handle;
    uint32_t voice;  // the mixer's
  };
  // The mixer's voice behind a handle, 0 for a dead one; under pushMutex_.
  uint32_t MixerVoice(uint32_t handle) const;
  // f(mixer, its voice) under pushMutex_ for a live handle; for a dead one,
  // nothing (a value-initialised result).
  template <class F>
  auto OnPushVoice(uint32_t handle, F f) {
    if (InheritedSoundSystem()) return decltype(f(*pushMixer_, 0u))();
    std::lock_guard<std::mutex> lock(pushMutex_);
    const uint32_t v = MixerVoice(handle);
    if (!v) return decltype(f(*pushMixer_, v))();
    return f(*pushMixer_, v);
  }
  // The push-voice table: a producer thread may push while the script
  // thread shuts the mixer down.
  std::mutex pushMutex_;
  drelaudio::Mixer* pushMixer_ = nullptr;
  std::vector<PushVoice> pushVoices_;
  uint32_t lastPushHandle_ = 0;

  // Read without the turn from any thread (a stream's read on the service
  // thread among them); changed only in a turn.
  std::atomic<int32_t> driver_{0};
  std::atomic<int32_t> flags_{0};
  std::unique_ptr<drelaudio::Mixer> mixer_;
  std::unique_ptr<CSamplePool> pool_;
  std::unique_ptr<CStreamRegistry> registry_;
  drel::InterfacePtr<drelevents::IEventManager> events_;
  drel::InterfacePtr<CEndNoticeSource> noticeSource_;
  drel::InterfacePtr<drel::IProfiler> profiler_;
};

// --- Sounds ------------------------------------------------------------
// The base of sample and stream sounds: an element and a resource.
class CSound : public drelscene::CSceneElementImpl<ISound>, public drelres::IResource {
 public:
  const char* locator() override { return name_.c_str(); }
  int32_t size() override { return 0; }
  void priority(drelres::ResourcePriority p) override { priority_ = p; }
  drelres::ResourcePriority priority() override { return priority_; }
  drel::InterfacePtr<drelres::IResource> Clone(drelres::CloneType) override { return {}; }
  // The sound's play on `voice` ended by itself. A sound that plays on
  // another voice by now (it ran again before the end was handed over)
  // takes no notice: the end belongs to the play before.
  virtual void OnPlaybackEnd(uint32_t voice) = 0;

 protected:
  std::string name_;
  drelres::ResourcePriority priority_ = drelres::PRIORITY_DEFAULT;
};

struct LipSyncToken {
  uint32_t offset;
  uint16_t token;
};

// Offset of the "SBNG" chunk of a RIFF file, or -1. The walk steps by each
// chunk's size + 8 (no pad byte) and ends where a chunk would leave the bytes.
int64_t FindRiffChunk(const uint8_t* bytes, uint64_t count);
// The cue tokens of a WAV file's "SBNG" chunk; entries are read only where
// they lie whole inside the bytes.
std::vector<LipSyncToken> ParseLipSyncTokens(const uint8_t* bytes, uint64_t count);

class CSampleSound : public CSound {
 public:
  using Interfaces = drel::Interfaces<ISound, drelscene::ISceneElement, drelres::IResource>;
  ~CSampleSound() override;

  bool Load(const char* locator, const char* typeHint);
  drel::IByteSeq* data() { return data_.get(); }
  void ParseTokens();
  const std::vector<LipSyncToken>& tokens() const { return tokens_; }
  uint32_t sampleHandle();  // 0 when it holds none

  void rate(float r) override;
  float rate() override;
  void time(float) override {}
  float time() override;
  float duration() override;
  void loopCount(int32_t n) override;
  int32_t loopCount() override;
  void Run(drelscene::IScene* scene) override;
  void Stop(drelscene::IScene* scene) override;
  void Pause() override;
  void Seek(float dt) override;
  bool isPlaying() override;
  void volume(float v) override;
  float volume() override;
  int32_t curToken() override;
  void position(const drelscene::Point* p) override;
  const drelscene::Point* position() override;
  void OnPlaybackEnd(uint32_t voice) override;

  // The pool's steal and end-of-sample paths.
  void ForgetSample() { sample_ = 0; }

 private:
  drelaudio::Mixer* Voice();  // the mixer when the sound holds a valid sample
  // Run's work once the sound does not play: takes a sample (stealing one,
  // whose sinks' failures go to `failures`) and starts it.
  void Start(drel::FailureCollector& failures);
  std::string typeHint_;
  drel::InterfacePtr<drel::IByteSeq> data_;
  uint32_t sample_ = 0;
  uint32_t epoch_ = 0;
  int32_t loopCount_ = 1;
  float volume_ = 0.0f;
  std::vector<LipSyncToken> tokens_;
  uint32_t tokenCursor_ = 0;
  bool sendStop_ = false;
  drelscene::Point position_{0.5f, 0.0f, 0.0f};
};

class CStreamSound : public CSound {
 public:
  using Interfaces = drel::Interfaces<ISound, drelscene::ISceneElement, drelres::IResource>;
  ~CStreamSound() override;
  bool Open(const char* locator);
  void ForgetStream() { stream_ = 0; }

  void priority(drelres::ResourcePriority) override { priority_ = drelres::PRIORITY_DEFAULT; }
  drelres::ResourcePriority priority() override { return drelres::PRIORITY_DEFAULT; }

  void rate(float r) override;
  float rate() override;
  void time(float t) override;
  float time() override;
  void loopCount(int32_t n) override;
  int32_t loopCount() override;
  void Run(drelscene::IScene* scene) override;
  void Stop(drelscene::IScene* scene) override;
  void Pause() override;
  void Seek(float dt) override;
  bool isPlaying() override;
  void volume(float v) override;
  float volume() override;
  int32_t curToken() override { return 0; }
  void position(const drelscene::Point* p) override;
  const drelscene::Point* position() override;
  void OnPlaybackEnd(uint32_t voice) override;

 private:
  drelaudio::Mixer* Voice();
  // The stream failed its decoder (a script's stream raised): the sound has
  // ended there, wherever the decoder stood.
  bool Failed() const { return failed_ && failed_->load(std::memory_order_acquire); }
  uint32_t stream_ = 0;
  std::shared_ptr<std::atomic<bool>> failed_;
  drelscene::Point position_{0.5f, 0.0f, 0.0f};
};

// --- Format handlers ---------------------------------------------------
class CSoundHandler : public drelres::IResourceFormatHandler {
 public:
  using Interfaces = drel::Interfaces<drelres::IResourceFormatHandler>;
  explicit CSoundHandler(bool mp3) : mp3_(mp3) {}
  bool Init();
  drel::InterfacePtr<drelres::IResource> Load(const char* locator) override;
  drel::InterfacePtr<drelres::IResource> LoadStream(const char* locator) override;
  bool Save(drelres::IResource*, const char*) override { return false; }
  const char* format() override { return mp3_ ? "mp3" : "wav"; }

 private:
  bool mp3_;
  drel::InterfacePtr<drelres::IStreamManager> streamManager_;
};
class CWavHandler : public CSoundHandler {
 public:
  CWavHandler() : CSoundHandler(false) {}
};
class CMp3Handler : public CSoundHandler {
 public:
  CMp3Handler() : CSoundHandler(true) {}
};

// --- Series and manager ------------------------------------------------


drel::InterfacePtr<ISoundSeries> NewSoundSeries();

class CSoundManager : public drelscene::CSceneElementImpl<ISoundManager> {
 public:
  using Interfaces = drel::Interfaces<ISoundManager, drelscene::ISceneElement>;
  ~CSoundManager() override;
  bool Init();
  drel::InterfacePtr<ISound> LoadSound(const char* name, bool streamed) override;
  drel::InterfacePtr<ISound> PlaySound(const char* name, bool streamed, int32_t id) override;
  void StopAllSounds(int32_t id) override;
  void Seek(float dt) override;
  size_t recordCount() const { return playing_.size(); }

 private:
  struct PlayingSound {
    drel::InterfacePtr<ISound> sound;
    int32_t id;
    uint64_t serial;  // tells records apart while a walk runs scripts; rises along the list
  };
  drel::InterfacePtr<drelres::IResourceManager> resourceManager_;
  std::vector<PlayingSound> playing_;
  uint64_t lastSerial_ = 0;
};

drel::IObject* CreateComponent(const char* short_name, const drel::InterfaceId* iid);

}  // namespace drelsound
