// The stream classes of drelres: disk files, finished preloads in memory,
// archive entries, and the two byte sequences streams read into.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "archive.h"
#include "drel/core.h"
#include "drel/thread_mark.h"
#include "drelres/stream.h"

namespace drelres {

// A disk file read or written through a POSIX descriptor. Its state is one
// of: good; at the end (a ReadLine met the end of the file: Seek refuses to
// move until a Read clears it); failed (the system reported an I/O error:
// every transfer fails from then on). Refused operations (a Write on a read
// stream, a Seek before the start) change nothing.
// A stream opened for writing writes a new file beside its target (hidden,
// in the same folder) and renames it over the target when it is closed or
// released, or when the program exits (unless a thread still running wrote
// to it last: it may be in the middle), after every write succeeded; after a
// failure the new file is removed and the target stays as it was. The file
// belongs to the process that opened the stream: in a child forked from it,
// the stream writes nothing, and its end (or the exit hook) only closes the
// child's descriptors, never renaming or removing the file.
class CFileStream : public IStream, public IStreamClose, public IStreamReaders {
 public:
  using Interfaces = drel::Interfaces<IStream, IStreamClose, IStreamReaders>;

  CFileStream() = default;
  ~CFileStream();
  CFileStream(const CFileStream&) = delete;
  CFileStream& operator=(const CFileStream&) = delete;

  // OPEN_READ or OPEN_WRITE (the file is replaced when the stream ends);
  // only regular files. Writing through a symbolic link replaces the file it
  // leads to and keeps the link; a file that may not be written is refused.
  bool Open(const char* path, Mode mode);

  bool Read(drel::IByteSeq* buf, uint32_t len) override;
  bool ReadLine(drel::IByteSeq* buf) override;
  bool Write(drel::IByteSeq* buf) override;
  bool Seek(int64_t offset, SeekDir dir) override;
  uint64_t size() override;
  void pos(uint64_t position) override;
  uint64_t pos() override;

  bool Close() override;
  void Discard() override;

  // Lets go of a read stream's descriptor, keeping its position and state:
  // the next Read, ReadLine, Seek or size opens the file again by the path
  // it was opened under (from the folder current when it was parked). When that
  // path no longer names the same file (removed or replaced meanwhile), or
  // cannot be opened, the stream fails, and lost() says so. A queued
  // preload holds its disk file this way until its turn comes.
  void Park();
  bool lost() const { return lost_; }

  // Over a descriptor of its own to the same open file.
  drel::InterfacePtr<IStream> NewReader() override;

  // Ends every write stream still open, as their release would (the exit
  // hook, before the interpreter finalises).
  static void CloseAllAtExit(void*);
  // Registers CloseAllAtExit unless it is waiting to run already. False
  // when memory is short.
  static bool ArmExitHook();
  // When the process exits: write streams opened after the exit hook ran
  // (by a daemon thread, or a script's exit callback that runs after the
  // engine's) never end; their files beside their targets are removed, so
  // the targets stay as they were.
  static void DropLeftAtProcessExit();

 private:
  enum class State { Good, AtEnd, Failed };
  static constexpr size_t kBufferSize = 65536;

  bool OpenForWriting(const std::string& path);
  // Ends the stream: `keep` puts a write stream's file in place when every
  // write succeeded (synced first), otherwise the file is removed. True when
  // the stream was open and, for a write stream, its file is in place.
  bool End(bool keep);
  bool Finish(bool keep);

  // Fills the read-ahead buffer from offset at; false at the end or on an
  // error (which fails the stream).
  bool Fill(uint64_t at);
  size_t ReadDirect(uint64_t at, uint8_t* dst, size_t n);

  // A write stream opened by another process (this one was forked from it).
  bool Foreign() const;
  // Opens a parked stream's file again; false (the stream failed) when that
  // is no longer possible.
  bool Resume();

  int fd_ = -1;
  bool reading_ = true;
  pid_t opener_ = 0;  // the process that opened a write stream
  // A write stream's folder (held open), the name of the file it replaces
  // there and the name of the file written beside it.
  int folder_ = -1;
  std::string target_;
  std::string temp_;
  State state_ = State::Good;
  uint64_t pos_ = 0;
  // Read-ahead: bytes [buf_start_, buf_start_ + buf_len_) of the file.
  std::unique_ptr<uint8_t[]> buf_;
  uint64_t buf_start_ = 0;
  size_t buf_len_ = 0;
  // A read stream's file: where it was opened and which file it is.
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool parked_ = false;
  bool lost_ = false;
  // The thread that opened a write stream or wrote to it last.
  drel::LastThread lastThread_;
};

// Fixed-size byte sequence into which a preload is read piece by piece. A
// Resize opens a window of that many bytes (zero-filled) after the
// committed bytes: the buffer's content for one Read, which a native stream
// fills through Lock and Unlock, and a script's stream by items and slices
// (SetItem, ReplaceRange, Insert, Erase on the window's indexes; the window
// grows and shrinks in place, up to what remains of the capacity). A
// window something was written into is committed by CommittedSize, which
// preloading asks after every Read; one that was only opened is dropped
// there. Items then read the bytes of the last window committed.
// The block grows with the windows, up to the capacity, so that a stream
// whose size is only declared (an archive entry's) costs what it delivers.
class CPreloadBuffer : public drel::IByteSeq {
 public:
  using Interfaces = drel::Interfaces<drel::IByteSeq>;

  CPreloadBuffer() = default;
  ~CPreloadBuffer();
  CPreloadBuffer(const CPreloadBuffer&) = delete;
  CPreloadBuffer& operator=(const CPreloadBuffer&) = delete;

  // Sets the capacity to n bytes and allocates the first part of the
  // block; false when there is no memory for it.
  bool Allocate(uint32_t n);
  uint32_t CommittedSize();
  const uint8_t* data() const { return data_; }

  uint8_t GetItem(int32_t index) override;
  bool SetItem(int32_t index, uint8_t value) override;
  bool Insert(int32_t index, uint8_t value) override;
  bool Erase(int32_t index) override;
  drel::InterfacePtr<drel::IByteSeq> Slice(int32_t begin, int32_t end) override;
  bool ReplaceRange(uint32_t begin, uint32_t end, drel::IByteSeq* other) override;
  void Resize(uint32_t n) override;
  uint32_t Size() override { return window_size_; }
  void Reserve(uint32_t) override {}
  uint32_t Capacity() override { return capacity_; }
  uint8_t* Lock() override;
  void Unlock() override;

 private:
  enum class Window { None, Open, Written };
  // Grows the block to hold at least n bytes (n at most the capacity).
  bool Reach(uint32_t n);
  // Replaces window bytes [begin, end) by k bytes from src: false when the
  // window is not open or locked, or the result would not fit.
  bool Splice(uint32_t begin, uint32_t end, const uint8_t* src, uint32_t k);

  uint32_t capacity_ = 0;
  uint8_t* data_ = nullptr;
  uint32_t allocated_ = 0;     // bytes of the block at data_
  uint32_t committed_ = 0;     // committed length
  uint32_t window_start_ = 0;  // where the window (open or last committed) starts
  uint32_t window_size_ = 0;   // its length: the argument of the last accepted Resize, or what edits made it
  Window window_ = Window::None;
  bool locked_ = false;
};

// Reads a finished preload from memory. Positions beyond the end are
// reachable by Seek(negative, FROM_END); Read and ReadLine fail there.
class CMemoryStream : public IStream, public IStreamReaders {
 public:
  using Interfaces = drel::Interfaces<IStream, IStreamReaders>;

  bool Attach(CPreloadBuffer* buffer);

  // Over the same buffer, with the size it holds now kept: a reader never
  // asks the buffer anything another thread may change.
  drel::InterfacePtr<IStream> NewReader() override;

  bool Read(drel::IByteSeq* buf, uint32_t len) override;
  bool ReadLine(drel::IByteSeq* buf) override;
  bool Write(drel::IByteSeq*) override { return false; }
  bool Seek(int64_t offset, SeekDir dir) override;
  uint64_t size() override;
  void pos(uint64_t position) override;
  uint64_t pos() override { return pos_; }

 private:
  drel::InterfacePtr<CPreloadBuffer> buffer_;
  uint64_t pos_ = 0;
  uint64_t kept_size_ = UINT64_MAX;  // a reader's: the size its buffer held; otherwise asked each time
};

// The growable byte buffer of IStreamManager::CreateStreamBuffer.
class CStreamBuffer : public drel::CValueSeqImpl<CStreamBuffer, drel::IByteSeq, uint8_t> {};

// One entry of a ZIP archive, read-only. Forward seeks decompress and
// discard; backward seeks reopen the entry.
class CArchiveEntryStream : public IStream, public IStreamReaders {
 public:
  using Interfaces = drel::Interfaces<IStream, IStreamReaders>;

  // Looks name up in the archive and opens it; false when it is missing or
  // cannot be read.
  bool Open(const SharedArchive& archive, std::string_view name);

  // With an entry reader of its own over the same archive.
  drel::InterfacePtr<IStream> NewReader() override;

  bool Read(drel::IByteSeq* buf, uint32_t len) override;
  bool ReadLine(drel::IByteSeq* buf) override;
  bool Write(drel::IByteSeq*) override { return false; }
  bool Seek(int64_t offset, SeekDir dir) override;
  uint64_t size() override { return entry_ ? entry_->size : 0; }
  void pos(uint64_t position) override;
  uint64_t pos() override { return pos_; }

 private:
  bool Reopen();
  // Discards n bytes (at most what remains); false when the data ends early.
  bool Discard(uint64_t n);
  uint64_t Remaining() const { return entry_ && pos_ < entry_->size ? entry_->size - pos_ : 0; }

  SharedArchive archive_;
  const ArchiveEntryInfo* entry_ = nullptr;  // the archive's, held with it
  std::unique_ptr<ArchiveEntryReader> input_;
  uint64_t pos_ = 0;
  bool failed_ = false;  // damaged: the data ended before the entry's size, or its CRC-32 differs
};

// Turns the bytes of a line into buf: Resize, Lock, copy, Unlock; false when
// the sequence cannot hold them.
bool StoreLine(drel::IByteSeq* buf, const uint8_t* p, size_t n);

// Runs the Read exchange with buf for a transfer of `want` bytes (never more
// than the stream holds): Resize, size check, Lock, copy through `copy`,
// Unlock, and Resize to the count after a short copy. The count copied, or
// -1 when buf refused the exchange.
template <class Copy>
int64_t ExchangeRead(drel::IByteSeq* buf, uint32_t want, Copy&& copy) {
  buf->Resize(want);
  if (buf->Size() != want) return -1;
  uint8_t* p = buf->Lock();
  if (!p) return -1;
  const size_t got = copy(p, static_cast<size_t>(want));
  buf->Unlock();
  if (got < buf->Size()) {
    buf->Resize(static_cast<uint32_t>(got));
    if (buf->Size() != got) return -1;
  }
  return static_cast<int64_t>(got);
}

// The first size of buf in GrowingExchangeRead: shorter reads run the plain
// exchange at their full length.
constexpr uint32_t kFirstReadStep = 1u << 20;

// The Read exchange for a stream whose size is only declared (a deflated
// entry's): buf grows as the bytes arrive rather than to `want` at once,
// so that a size that is a lie costs no more than the bytes behind it.
// Each round is Resize, size check, Lock, copy through `copy` into the part
// after the bytes already there, Unlock; buf starts at kFirstReadStep bytes
// and each round adds at most three times what arrived before it, so buf
// never holds more than kFirstReadStep or four times the bytes copied. A
// short copy ends the rounds and buf is resized to the count. A sequence
// that does not take the first step but takes `want` (one of fixed size)
// gets the plain exchange. The count copied; -1 when buf refused a round,
// with `*consumed` set when bytes were taken from the stream before that.
template <class Copy>
int64_t GrowingExchangeRead(drel::IByteSeq* buf, uint32_t want, bool* consumed, Copy&& copy) {
  *consumed = false;
  if (want <= kFirstReadStep) return ExchangeRead(buf, want, copy);
  uint32_t size = kFirstReadStep;
  buf->Resize(size);
  if (buf->Size() != size) return ExchangeRead(buf, want, copy);
  uint64_t done = 0;
  for (;;) {
    uint8_t* p = buf->Lock();
    if (!p) return -1;
    const size_t got = copy(p + done, static_cast<size_t>(size - done));
    buf->Unlock();
    done += got;
    if (got) *consumed = true;
    if (done < size || size == want) break;
    const uint32_t next = static_cast<uint32_t>(std::min<uint64_t>(want, uint64_t(size) * 4));
    buf->Resize(next);
    if (buf->Size() != next) return -1;
    size = next;
  }
  if (done < buf->Size()) {
    buf->Resize(static_cast<uint32_t>(done));
    if (buf->Size() != done) return -1;
  }
  return static_cast<int64_t>(done);
}

}  // namespace drelres
