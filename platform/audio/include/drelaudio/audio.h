// The audio layer: decoded sound data, the mixer that plays it at the driver
// format, and the back ends that carry the mixed frames to a device.
//
// The mixer (front end) owns the voices, their state and the list of
// end-of-voice notices; a back end only moves mixed frames: the SDL one from
// its audio thread, the manual one when a test pulls frames.
//
// Three kinds of threads meet here. Script calls change voices under the
// mixer's state lock, which nothing holds across I/O. Service threads decode
// voices ahead, block by block, into ring buffers: one for the samples
// (bytes in memory), and a reader for each stream, which reads its file or
// script's stream without that lock, so a stream whose reads are slow or
// block starves only itself. The output callback
// mixes only frames already decoded (a voice whose next block is missing
// plays silence for it and counts an underrun), resampling with libsoxr
// where a voice's rate differs from the driver's and ramping volume and
// pan changes over a few milliseconds.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace drelaudio {

constexpr uint32_t kOutputRate = 22050;
constexpr uint32_t kOutputChannels = 2;

// The rates a sound file may have: the voices convert from 1 kHz to
// 384 kHz. A file at another rate is refused (the mixer plays nothing of
// it), never played at another pitch.
constexpr uint32_t kMinSourceRate = 1000;
constexpr uint32_t kMaxSourceRate = 384000;
inline bool PlayableRate(uint32_t rate) { return rate >= kMinSourceRate && rate <= kMaxSourceRate; }

// Decoded sound: interleaved stereo 16-bit frames at `rate` Hz.
struct Pcm {
  std::vector<int16_t> samples;  // 2 per frame
  uint32_t rate = 0;
  uint64_t frames() const { return samples.size() / 2; }
};

// Kind of a WAV file by its format tag: 1 PCM, 2 ADPCM (Microsoft or IMA),
// 0 anything else or not a readable RIFF WAVE file.
int WavFileType(const uint8_t* data, size_t size);

// Decodes a whole file held in memory; the hint (".wav", ".mp3", or a
// locator ending so) picks the decoder. Null when it cannot be decoded.
std::shared_ptr<const Pcm> Decode(const std::string& hint, const uint8_t* data, size_t size);
std::shared_ptr<const Pcm> DecodeWav(const uint8_t* data, size_t size);
std::shared_ptr<const Pcm> DecodeMp3(const uint8_t* data, size_t size);

// Incremental decoding from a source read on demand (sample and stream
// voices).
class Source {
 public:
  virtual ~Source() = default;
  // Reads up to n bytes at the current position; the count delivered.
  virtual size_t Read(void* buf, size_t n) = 0;
  virtual bool Seek(int64_t offset, int whence) = 0;  // SEEK_SET/CUR/END
  virtual int64_t Tell() = 0;
  virtual int64_t Size() = 0;
};
// Bytes in memory as a source; `keep` holds whatever keeps them alive.
std::unique_ptr<Source> MemorySource(const uint8_t* data, size_t size, std::shared_ptr<const void> keep = nullptr);
// A regular file opened by the caller as a source, which closes it; null
// for -1.
std::unique_ptr<Source> FileSource(int fd);

// What a decoder found by a walk over a whole file (an MP3's length and its
// seek points). Whoever opens the same file again may hand it back, which
// spares that open the walk.
struct ScanNotes;

class StreamDecoder {
 public:
  virtual ~StreamDecoder() = default;
  virtual uint32_t rate() const = 0;
  virtual uint64_t totalFrames() const = 0;  // 0 when unknown
  // Up to n stereo frames into out (2n samples); the count delivered, 0 at the end.
  virtual size_t ReadFrames(int16_t* out, size_t n) = 0;
  virtual bool SeekFrame(uint64_t frame) = 0;
  // What its open found by walking the file; null when it walked nothing.
  virtual std::shared_ptr<const ScanNotes> scanNotes() const { return nullptr; }
};
// WAV (and whatever else libsndfile reads; floating-point samples scaled
// to 16 bits and clipped at full scale) or MP3 (libmpg123; a stream that
// changes its rate part-way ends there), by the hint's extension in any
// case. `known`: the scanNotes() of an earlier decoder of the same file; a
// file of another size than it had then is walked again.
std::unique_ptr<StreamDecoder> OpenStreamDecoder(const std::string& hint, std::unique_ptr<Source> src,
                                                 std::shared_ptr<const ScanNotes> known = nullptr);

class Mixer;
class FrameRing;

// A back end: opens a device that asks the mixer for frames.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual const char* name() const = 0;
  virtual bool Open(Mixer* mixer) = 0;
  virtual void Close() = 0;
  // True when frames are pulled by hand: the mixer then runs no service
  // thread and decodes ahead before each pull instead.
  virtual bool pulled() const { return false; }
};

// The bootstrap table: back ends by name, the first the default.
struct BackendEntry {
  const char* name;
  const char* description;
  std::unique_ptr<Backend> (*create)();
};
const BackendEntry* BackendTable(size_t* count);
std::unique_ptr<Backend> CreateBackend(const char* name);  // null name: the default

// Frames pulled by hand (tests); nothing plays by itself.
class ManualBackend : public Backend {
 public:
  const char* name() const override { return "manual"; }
  bool Open(Mixer* mixer) override;
  void Close() override;
  bool pulled() const override { return true; }
  // Mixes n frames and returns them interleaved (2n samples); every voice
  // is decoded ahead first, so nothing underruns.
  std::vector<int16_t> Pull(uint32_t frames);

 private:
  Mixer* mixer_ = nullptr;
};

enum VoiceStatus : int32_t {
  VOICE_FREE = 1,     // allocated, nothing loaded
  VOICE_DONE = 2,     // finished or never started: free for reuse
  VOICE_PLAYING = 4,
  VOICE_STOPPED = 8,  // paused in place
};

// End of a voice's sound, noted on the audio thread and handed to the
// script thread; stale when the voice was restarted since.
struct EndNotice {
  uint32_t voice;
  uint32_t generation;
};

// Figures of the output, read from any thread.
struct MixerStats {
  uint64_t underruns;   // blocks played as silence because they were not decoded yet
  double lastMixMs;     // length of the last output callback
  double averageMixMs;  // running average over the callbacks
  double peakMixMs;     // the longest one
};

// Runs a call that may wait for the service thread (closing the mixer).
// The Python binding installs one that lets other Python threads run
// meanwhile, since the service thread may be inside a script's stream.
using BlockingCallHook = void (*)(void (*fn)(void*), void* arg);
void SetBlockingCallHook(BlockingCallHook hook);
// Runs fn(arg), a wait, through that hook (at once without one).
void RunBlocking(void (*fn)(void*), void* arg);

// True on a mixer's service thread once that mixer closes or the voice it
// decodes for lets go of its decoder: a source that reads in several steps
// (a script's stream) stops between them, so nobody waits for more than
// the read in progress. False on every other thread.
bool ReadCancelled();

// Lets the operations that open and close the audio output (a sound-system
// restart, its shutdown, the exit hook) run one at a time across threads,
// in the order they came; the thread inside may enter again. A thread that
// must wait does so through the blocking-call hook, so the one inside can
// take back what it let go while it waited itself (the interpreter, while
// closing a mixer) and finish; its turn comes even while another thread
// restarts in a loop.
class OneAtATime {
 public:
  void Enter();
  void Leave();
  // No thread is inside or waiting. For a forked child's look at what it
  // took over (read without the lock: the child runs alone then).
  bool Idle() const { return depth_ == 0 && serving_ == nextTicket_; }
  class Hold {
   public:
    explicit Hold(OneAtATime& gate) : gate_(gate) { gate_.Enter(); }
    ~Hold() { gate_.Leave(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    OneAtATime& gate_;
  };

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::thread::id owner_;
  uint32_t depth_ = 0;
  uint64_t nextTicket_ = 0;  // turns are taken in ticket order
  uint64_t serving_ = 0;
};

class Mixer {
 public:
  explicit Mixer(std::unique_ptr<Backend> backend);
  ~Mixer();
  Mixer(const Mixer&) = delete;
  Mixer& operator=(const Mixer&) = delete;

  bool Open();
  void Close();
  Backend* backend() { return backend_.get(); }

  // Voices: handles are non-zero; an unknown or released handle is refused
  // by every operation (getters report 0).
  uint32_t AllocateVoice();
  void ReleaseVoice(uint32_t v);
  // A voice fed by a producer (a video's sound): stereo 16-bit frames at
  // `rate` Hz pushed into a ring buffer of half a second. It is ready
  // (done) until Start; then it plays what was pushed and plays silence
  // while the ring is empty, never ending by itself. Stop pauses it,
  // Resume or Start continue, volume and pan apply as to every voice;
  // ReleaseVoice drops it. 0 for a rate that does not play (PlayableRate).
  uint32_t AllocatePushVoice(uint32_t rate);
  // Copies up to count frames into the voice's ring; the number taken
  // (fewer when the ring is full, 0 for another kind of voice). Called
  // from one producer thread at a time.
  size_t PushFrames(uint32_t v, const int16_t* frames, size_t count);
  // Frames the ring can take now.
  size_t PushSpace(uint32_t v);
  // Resets the voice to its defaults (status done, volume 127, pan 64,
  // loop count 1, no data); starts a new generation.
  void InitVoice(uint32_t v);
  // False for data or a decoder at a rate that does not play (PlayableRate).
  bool SetVoiceData(uint32_t v, std::shared_ptr<const Pcm> pcm);
  // A decoder a service thread runs ahead of the play position. `memory`:
  // it reads bytes in memory (a sample), so Start and seeks decode their
  // first block at once, on the caller's thread; otherwise (a stream) a
  // reader thread of its own decodes from now on, Start and seeks only ask
  // it, and the voice plays once it has decoded. False as SetVoiceData, or
  // when no reader could be started.
  bool SetVoiceStream(uint32_t v, std::unique_ptr<StreamDecoder> dec, bool memory = false);
  void Start(uint32_t v);      // from the start, or resumes a stopped stream voice
  void Stop(uint32_t v);       // pauses in place
  void Resume(uint32_t v);
  void End(uint32_t v);        // done, no notice
  int32_t Status(uint32_t v);
  // 0..127 for samples; streams take more, up to 127 * 65535 (louder
  // volumes play as that one). A voice not mixed yet since it started takes
  // it at once; one being heard ramps to it over a few milliseconds.
  void SetVolume(uint32_t v, int32_t vol);
  int32_t Volume(uint32_t v);
  void SetPan(uint32_t v, int32_t pan);     // 0 left .. 127 right
  int32_t Pan(uint32_t v);
  // 0 endless. Counts passes from the start (or the last seek): set while
  // the voice plays, it holds for the pass in progress however far the
  // voice was decoded ahead (the voice ends at that pass's end, or goes
  // round, as the new count says), and set before Start, for the play.
  void SetLoopCount(uint32_t v, int32_t n);
  int32_t LoopCount(uint32_t v);
  // Taken at the next Start; a voice playing or paused glides to it over
  // a few milliseconds. Rates below 1000 Hz or above 384000 Hz play as
  // those.
  void SetPlaybackRate(uint32_t v, int32_t hz);
  int32_t PlaybackRate(uint32_t v);
  // Total length and current position in ms.
  void MsPosition(uint32_t v, int32_t* total, int32_t* current);
  void SetMsPosition(uint32_t v, int32_t ms);
  uint32_t Generation(uint32_t v);

  // Called by the back ends: mixes n frames into out (2n samples).
  void Mix(int16_t* out, uint32_t frames);
  // Decodes ahead for every voice until its ring is full (what the service
  // thread does; the manual back end calls it before each pull).
  void Pump();

  std::vector<EndNotice> TakeNotices();
  MixerStats Stats();

 private:
  struct Voice;
  struct Feed;
  struct Shared;
  struct ResamplerPool;
  Voice* Find(uint32_t v);
  FrameRing* PushRing(uint32_t v);
  void StartFeed(Voice& p, uint64_t frame);
  template <class Change>
  void WithResampler(uint32_t v, Change change);
  void Retire(std::unique_ptr<Voice> dead);
  void Sweep();
  void Wake();
  void ServiceLoop();
  static void ReaderLoop(std::shared_ptr<Shared> shared, std::shared_ptr<Feed> feed,
                         std::shared_ptr<std::atomic<bool>> done);
  bool StartReader(const std::shared_ptr<Feed>& feed);
  void MixVoice(Voice& v, uint32_t index, int64_t* acc, uint32_t frames);
  std::unique_ptr<Backend> backend_;
  std::unique_ptr<ResamplerPool> pool_;
  bool open_ = false;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Voice>> voices_;  // handle = index + 1
  std::vector<EndNotice> notices_;
  std::shared_ptr<Shared> shared_;  // the service thread's side
  std::vector<int64_t> acc_;  // summed in 64 bits, saturated to 16
  std::vector<int16_t> scratch_;
  std::vector<int16_t> faded_;
  std::vector<float> work_;
  uint64_t underruns_ = 0;
  uint64_t mixes_ = 0;
  double lastMixMs_ = 0, averageMixMs_ = 0, peakMixMs_ = 0;
};

}  // namespace drelaudio
