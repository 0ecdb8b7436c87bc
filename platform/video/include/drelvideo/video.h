// The video layer: a video file opened for frame-by-frame playback, decoded
// by FFmpeg (libavformat, libavcodec, libswscale, libswresample).
//
// The caller drives playback: it asks whether the next frame is due (Wait),
// decodes it (DoFrame), copies it into its own pixels in one of four layouts
// (CopyToBuffer), and moves on (NextFrame); after the last frame the video
// starts again from the first. Sound is decoded as the file is read and
// pushed to an AudioOut.
//
// Frames are the frame periods of the video's time line. In an AVI whose
// index leaves some of them empty (dropped frames), an empty frame shows
// the picture before it, in playback and after jumps alike. The frames an
// edit list leaves out (a clip cut without decoding) are not the video's.
//
// Input is opened by us (a regular file, or bytes in memory) and handed to
// FFmpeg as a custom I/O context: only the listed container formats are
// probed, no protocol is ever chosen by the input, and nested opens (play
// lists, external references) are refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace drelvideo {

// Where a video's sound goes: interleaved stereo 16-bit frames, pushed as
// they are decoded.
class AudioOut {
 public:
  virtual ~AudioOut() = default;
  // Prepares a voice for frames at `rate` Hz; false plays the video silent.
  virtual bool Open(uint32_t rate) = 0;
  // Frames taken, at most Space().
  virtual size_t Push(const int16_t* frames, size_t count) = 0;
  virtual size_t Space() = 0;
  // 32768 is full volume.
  virtual void SetVolume(int32_t volume) = 0;
  virtual void Pause(bool paused) = 0;
  // Drops the frames queued but not played yet (a jump).
  virtual void Flush() = 0;
  // True once the voice went away under it (its sound system shut down or
  // restarted): Open makes a new one.
  virtual bool Lost() { return false; }
};

// Seconds on a clock that never goes back; tests hand in their own.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual double Now() = 0;
};
// The process's steady clock.
Clock* SteadyClock();

// The layouts CopyToBuffer writes, by their copy-flag values.
enum CopyFlags : uint32_t {
  COPY_BGR24 = 1,    // 3 bytes a pixel: blue, green, red
  COPY_BGRA32 = 3,   // 4 bytes a pixel: blue, green, red, alpha 255
  COPY_RGB555 = 9,   // 16-bit 1-5-5-5 with the top bit set
  COPY_RGB565 = 10,  // 16-bit 5-6-5
};
// Bytes per pixel of a layout, 0 for an unknown value.
uint32_t CopyBytesPerPixel(uint32_t flags);

struct Summary {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t frameRate = 0;     // frames per second = frameRate / frameRateDiv
  uint32_t frameRateDiv = 0;
  uint32_t frames = 0;        // frames in one pass
  uint32_t audioRate = 0;     // 0 when the video has no sound
};

// Largest accepted frame: each side at most kMaxSide, and at most kMaxArea
// pixels. The size a video declares is checked at open, and every frame it
// holds before the decoder allocates for it (see DoFrame).
constexpr uint32_t kMaxSide = 8192;
constexpr uint64_t kMaxArea = 4096ull * 4096ull;
// Decoders round a frame's size up to their blocks: the size they allocate
// for may exceed the frame's by this much a side.
constexpr uint32_t kBlockSlack = 64;
// Sound at a rate outside these is left out (the video plays silent), as
// the mixer's voices play no other at its pitch.
constexpr uint32_t kMinAudioRate = 1000;
constexpr uint32_t kMaxAudioRate = 384000;

// Decoder threads. A video wants one decoder thread for every
// kPixelsPerDecoderThread pixels of its frame, at most one a core; wanting
// one, it decodes on the caller's thread alone. The threads of all open
// videos stay within DecoderThreadBudget() (twice the cores): a video
// opened when the budget cannot give what it wants takes what is left, and
// decodes on the caller's thread when fewer than two are left. Videos opened
// from memory always decode on the caller's thread.
constexpr uint64_t kPixelsPerDecoderThread = 320 * 240;
uint32_t DecoderThreadsWanted(uint32_t width, uint32_t height);
uint32_t DecoderThreadBudget();
// Decoder threads the open videos hold now.
uint32_t DecoderThreadsInUse();

// The scaler settings every copy uses (the same as the ffmpeg command's
// -sws_flags bilinear+accurate_rnd -sws_dither none).
extern const int kScalerFlags;

class Video {
 public:
  // Opens a regular file by path (a backslash counts as a directory
  // separator). Null, with the reason in *why, when it is missing, not a
  // listed container, has no decodable video, or its frame rate, size or
  // frame count cannot be played.
  static std::unique_ptr<Video> OpenFile(const char* path, Clock* clock, std::unique_ptr<AudioOut> audio,
                                         std::string* why = nullptr);
  // The same over bytes the caller keeps alive while the video lives.
  static std::unique_ptr<Video> OpenMemory(const uint8_t* data, size_t size, Clock* clock,
                                           std::unique_ptr<AudioOut> audio, std::string* why = nullptr);
  ~Video();
  Video(const Video&) = delete;
  Video& operator=(const Video&) = delete;

  const Summary& summary() const;

  // False when the next frame is due; true while it is not due yet or the
  // video is paused. The first call after opening or a jump finds it due.
  bool Wait();
  // Decodes the next frame; false (the last frame kept) when none could be.
  // Slots after the last picture a decode from the start gives (a file cut
  // short) show that picture. A frame larger than the limits above is
  // refused before the decoder allocates for it (by the size its packet's
  // headers give, and again when the decoder asks for its format or
  // memory): DoFrame then gives false and Refusal() says why. In a child
  // forked while the video was open, a video decoded by threads decodes
  // nothing there (those threads are the parent's): DoFrame gives false.
  bool DoFrame();
  // Why the last DoFrame decoded nothing: a frame beyond the size limits;
  // empty otherwise.
  std::string Refusal() const;
  // Writes the last decoded frame into dst (rows `pitch` bytes apart, at
  // most `height` rows) at (x, y) in the layout `flags` names. False for
  // an unknown layout, when nothing was decoded yet, or when the buffer
  // cannot hold the frame there.
  bool CopyToBuffer(void* dst, uint32_t pitch, uint32_t height, uint32_t x, uint32_t y, uint32_t flags);
  // Moves to the next frame; after the last one back to the first.
  void NextFrame();
  // Number of the frame last shown in this pass (1 for the first), or the
  // frame a jump went to; equals summary().frames after a pass's last frame.
  uint32_t CurrentFrame() const;
  // Playback goes on from frame index `frame` (0 is the first). The next
  // DoFrame seeks to the key frame at or before it in presentation order
  // and decodes on from there (from a key frame further back when that one
  // cannot give the frame: an open GOP's leading frames, frames the
  // decoder loses after a seek); when none near can, or the file's index
  // or time stamps cannot be trusted to find it, it decodes from the start.
  // Either way the frame is the one a decode from the start reaches.
  void Goto(uint32_t frame);
  void Pause(bool paused);
  bool paused() const;
  // Frames the decoder gave since opening, shown or passed over (what a
  // jump cost).
  uint64_t FramesDecoded() const;
  // 32768 is full volume.
  void SetVolume(int32_t volume);

 private:
  struct Impl;
  explicit Video(std::unique_ptr<Impl> impl);
  static std::unique_ptr<Video> Open(std::unique_ptr<Impl> impl, std::string* why);
  std::unique_ptr<Impl> impl_;
};

}  // namespace drelvideo
