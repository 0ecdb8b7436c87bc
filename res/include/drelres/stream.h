// Streams and the stream manager: every file the engine reads or writes
// passes through them.
#pragma once

#include <cstdint>

#include "drel/core.h"

namespace drelres {

// Origin of IStream::Seek.
enum SeekDir : int32_t {
  FROM_BEG = 0,
  FROM_CUR = 1,
  FROM_END = 2,
};

// Mode of IStreamManager::OpenStream.
enum Mode : int32_t {
  OPEN_READ = 0,
  OPEN_WRITE = 1,
  OPEN_APPEND = 2,  // declared; never opens a file
  OPEN_CREATE = 3,  // declared; never opens a file
};

// A byte source or sink with a position. Sizes and positions are 64-bit.
struct IStream : drel::IObject {
  DREL_INTERFACE("drelres.IStream");
  // Replaces buf's content with the next at most len bytes. The exchange
  // with buf is: Resize(len), Size check, Lock, copy, Unlock, and
  // Resize(count) after a short read. A deflated archive entry, whose size
  // is only declared, runs it in rounds for reads above 1 MiB: buf grows by
  // Resize as the bytes arrive, each round copying after the bytes already
  // there, then is resized to the count.
  virtual bool Read(drel::IByteSeq* buf, uint32_t len) = 0;
  // The next line without its '\n'; false for an empty line or at the end.
  virtual bool ReadLine(drel::IByteSeq* buf) = 0;
  virtual bool Write(drel::IByteSeq* buf) = 0;
  virtual bool Seek(int64_t offset, SeekDir dir) = 0;
  virtual uint64_t size() = 0;
  virtual void pos(uint64_t position) = 0;
  virtual uint64_t pos() = 0;
};

// True when a Read asked for `asked` bytes (no more than the stream said it
// still held) that left `copied` of them reports a failure: it gave false
// although it copied all it was asked for, as the read that reaches the end
// of a damaged archive entry does. A false from a short read only says that
// fewer bytes came (a stream may hand its bytes over in parts).
inline bool ReadReportedFailure(bool result, uint64_t asked, uint64_t copied) {
  return !result && asked > 0 && copied >= asked;
}

// The end of a disk file stream opened for writing (every disk file stream
// answers it through QueryInterface). Its file is written beside the target
// and takes the target's place only when the stream is closed (or released)
// after every write succeeded; until then, and after any failure, the
// target stays as it was.
struct IStreamClose : drel::IObject {
  DREL_INTERFACE("drelres.IStreamClose");
  // Ends the stream and puts its file in place: true when every write
  // succeeded and the file is in place, false (the target untouched,
  // nothing left beside it) otherwise. False, and nothing done, for a
  // stream already ended or opened for reading.
  virtual bool Close() = 0;
  // Ends the stream without putting anything in place; nothing for a
  // stream opened for reading.
  virtual void Discard() = 0;
};

// More readers of the bytes of a stream opened for reading (the disk file,
// memory and archive-entry streams answer it through QueryInterface), for
// readers that must not move one another: a stream the stream cache hands
// to several of them.
struct IStreamReaders : drel::IObject {
  DREL_INTERFACE("drelres.IStreamReaders");
  // A new stream over the same bytes, at their start, with a position and
  // a state of its own: reading it never moves this stream, and the two
  // may be read on two threads at once (each by one thread at a time).
  // Null when there can be none (a stream opened for writing, or one that
  // failed to open).
  virtual drel::InterfacePtr<IStream> NewReader() = 0;
};

// The turns at streams that readers on several threads share: the stream
// cache hands its one stream to every reader of its name, and the stream
// sounds that cannot have a reader of their own (IStreamReaders) read it in
// turns, each leaving it where it stood. The sound module keeps these turns
// and lends them to the stream manager, which answers this interface
// (through QueryInterface); every other reader in the engine holds a
// stream's turn (StreamTurnHold) around its calls into a stream it opened.
struct IStreamTurns : drel::IObject {
  DREL_INTERFACE("drelres.IStreamTurns");
  // Waits until this thread has the turn at `stream` (a thread that has it
  // may take it again) and puts in `held` what keeps it until released; null
  // there when nobody keeps turns. False when the turn cannot be had.
  virtual bool TakeTurn(IStream* stream, drel::InterfacePtr<drel::IObject>& held) = 0;
  // The stream manager's: `keeper` gives the turns from now on (null: none).
  virtual void KeepTurnsWith(IStreamTurns* keeper) = 0;
};

// Ends what a writer wrote into a stream it opened with OPEN_WRITE: `written`
// says whether every write succeeded. A file stream then puts its file in
// place (or, after a failure, drops it), also one the stream cache handed
// out; a stream without an end of its own (a script's) is left open. True
// when the writing succeeded and, for a file stream, its file is in place.
inline bool FinishWriting(IStream* stream, bool written) {
  drel::InterfacePtr<IStreamClose> end = drel::Query<IStreamClose>(stream);
  if (!end) return written;
  if (!written) {
    end->Discard();
    return false;
  }
  return end->Close();
}

// "drelres.StreamManager": the stream cache, disk files and archives
// standing in for directories.
struct IStreamManager : drel::IObject {
  DREL_INTERFACE("drelres.IStreamManager");
  virtual drel::InterfacePtr<drel::IByteSeq> CreateStreamBuffer() = 0;
  virtual void AddSearchPath(const char* path) = 0;
  virtual drel::InterfacePtr<IStream> OpenStream(const char* path, Mode mode) = 0;
  virtual void CacheStream(IStream* stream, const char* path) = 0;
  virtual void UncacheStream(IStream* stream) = 0;
};

// Holds the turn at a stream opened from `manager` while it lives (nothing
// to hold without a keeper of turns). False when the turn could not be
// had: the stream is not to be called then.
class StreamTurnHold {
 public:
  StreamTurnHold(IStreamManager* manager, IStream* stream) {
    if (!manager || !stream) return;
    drel::InterfacePtr<IStreamTurns> turns = drel::Query<IStreamTurns>(manager);
    if (turns) ok_ = turns->TakeTurn(stream, held_);
  }
  StreamTurnHold(const StreamTurnHold&) = delete;
  StreamTurnHold& operator=(const StreamTurnHold&) = delete;
  explicit operator bool() const { return ok_; }

 private:
  drel::InterfacePtr<drel::IObject> held_;
  bool ok_ = true;
};

}  // namespace drelres
