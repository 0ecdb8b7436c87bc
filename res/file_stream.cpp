#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_set>

#include "drel/fork_hold.h"
#include "streams.h"

namespace drelres {
namespace {

// The disk step takes a backslash as a directory separator.
std::string DiskPath(const char* path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  return p;
}

// The write streams still open, which the exit hook ends. Never destroyed:
// streams may end after static destructors ran. Streams end on every
// thread: a fork waits until the list is free, so that a child forked
// meanwhile (or while the exit hook syncs the files) opens and ends its own.
struct OpenWrites {
  std::mutex mu;
  std::unordered_set<CFileStream*> streams;
  bool hooked = false;
};
OpenWrites& Writes() {
  static OpenWrites* w = [] {
    auto* made = new OpenWrites;
    DrelHoldAcrossFork(&made->mu);
    return made;
  }();
  return *w;
}

// Registers the exit hook unless it is waiting to run already; the caller
// holds Writes().mu.
bool ArmLocked() {
  if (Writes().hooked) return true;
  try {
    DrelAtExit(&CFileStream::CloseAllAtExit, nullptr);
  } catch (...) {
    return false;
  }
  Writes().hooked = true;
  static const bool dropped_at_process_exit = std::atexit(&CFileStream::DropLeftAtProcessExit) == 0;
  (void)dropped_at_process_exit;
  return true;
}

// The file a write replaces: the path itself, or the file its symbolic
// links lead to (a dangling link's target is created), so that the link
// stays, as it did when files were written through it. False for a loop of
// links or one that cannot be read.
bool ResolveTarget(std::string path, std::string& out) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      out = std::move(path);
      return true;
    }
    char to[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), to, sizeof to);
    if (n <= 0 || size_t(n) >= sizeof to) return false;
    std::string next(to, size_t(n));
    const size_t slash = path.rfind('/');
    if (next[0] != '/' && slash != std::string::npos) next.insert(0, path, 0, slash + 1);
    path = std::move(next);
  }
  return false;
}

// Six letters or digits that differ from call to call and process to
// process; a name that exists already is tried again with others.
std::string NameTag() {
  static std::atomic<uint64_t> counter{0};
  uint64_t v = uint64_t(getpid()) * 0x9E3779B97F4A7C15ull ^
               uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^
               (counter.fetch_add(1, std::memory_order_relaxed) * 0xBF58476D1CE4E5B9ull);
  v ^= v >> 31;
  v *= 0x94D049BB133111EBull;
  v ^= v >> 29;
  static const char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string tag(6, 'a');
  for (char& c : tag) {
    c = kDigits[v % 36];
    v /= 36;
  }
  return tag;
}

}  // namespace

CFileStream::~CFileStream() { End(true); }

bool CFileStream::Open(const char* path, Mode mode) {
  if (!path || fd_ >= 0) return false;
  if (mode == OPEN_WRITE) return OpenForWriting(DiskPath(path));
  if (mode != OPEN_READ) return false;
  const std::string p = DiskPath(path);
  int fd;
  do {
    fd = open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0666);  // a FIFO must not block the open
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  const int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  fd_ = fd;
  reading_ = true;
  state_ = State::Good;
  pos_ = 0;
  buf_len_ = 0;
  path_ = p;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  return true;
}

void CFileStream::Park() {
  if (fd_ < 0 || !reading_) return;
  // Found again from anywhere: a relative path is taken from the current
  // folder (Resume makes sure it leads to this file).
  if (path_.empty()) return;
  if (path_[0] != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return;
    path_.insert(0, std::string(cwd) + "/");
  }
  close(fd_);
  fd_ = -1;
  buf_.reset();
  buf_len_ = 0;
  parked_ = true;
}

bool CFileStream::Resume() {
  parked_ = false;
  int fd;
  do {
    fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  struct stat st {};
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != dev_ || st.st_ino != ino_)) {
    close(fd);
    fd = -1;
  }
  if (fd < 0) {
    lost_ = true;
    state_ = State::Failed;
    return false;
  }
  fd_ = fd;  // a regular file reads the same with O_NONBLOCK
  return true;
}

drel::InterfacePtr<IStream> CFileStream::NewReader() {
  if (fd_ < 0 || !reading_) return {};
  drel::InterfacePtr<CFileStream> r = drel::DrelObject<CFileStream>::Create();
  if (!r) return {};
  // Reads go by position (pread): the two descriptors share nothing that
  // moves.
  const int fd = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return {};
  r->fd_ = fd;
  r->reading_ = true;
  return r;
}

bool CFileStream::OpenForWriting(const std::string& path) {
  std::string target;
  if (path.empty() || path.back() == '/' || !ResolveTarget(path, target)) return false;
  // The folder is held open, so that the move into place and the removal
  // of the new file find it wherever the process's current folder went.
  const size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  const int dir = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  // An existing target must be a regular file this process may write, as
  // when it was opened for writing in place.
  struct stat st {};
  const bool exists = fstatat(dir, name.c_str(), &st, 0) == 0;
  const bool usable = exists ? S_ISREG(st.st_mode) && faccessat(dir, name.c_str(), W_OK, AT_EACCESS) == 0
                             : errno == ENOENT;
  // The new file, hidden beside the target: the same folder keeps the move
  // on one file system.
  std::string temp;
  int fd = -1;
  for (int tries = 0; usable && fd < 0 && tries < 100;) {
    temp = "." + name.substr(0, 200) + "." + NameTag() + ".part";  // within a name's 255 bytes
    fd = openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno == EINTR) continue;
    if (errno != EEXIST) break;
    ++tries;
  }
  bool ok = fd >= 0;
  if (ok && exists) {
    // The replacement keeps the target's owner (where this process may give
    // it away) and its permission bits.
    if (st.st_uid != geteuid() || st.st_gid != getegid()) (void)!fchown(fd, st.st_uid, st.st_gid);
    ok = fchmod(fd, st.st_mode & 07777) == 0;
  }
  if (ok) {
    try {
      std::lock_guard<std::mutex> hold(Writes().mu);
      ok = ArmLocked();
      if (ok) Writes().streams.insert(this);
    } catch (...) {
      ok = false;
    }
  }
  if (!ok) {
    if (fd >= 0) {
      close(fd);
      unlinkat(dir, temp.c_str(), 0);
    }
    close(dir);
    return false;
  }
  fd_ = fd;
  folder_ = dir;
  reading_ = false;
  opener_ = getpid();
  lastThread_.Note();
  state_ = State::Good;
  pos_ = 0;
  buf_len_ = 0;
  target_ = name;
  temp_ = std::move(temp);
  return true;
}

// Only a write stream has a file to put in place; a read stream (one the
// stream cache handed to a writer, say) is left open for its other users.
bool CFileStream::Close() { return !reading_ && End(true); }

void CFileStream::Discard() {
  if (!reading_) End(false);
}

bool CFileStream::End(bool keep) {
  if (fd_ < 0) return false;
  if (!reading_) {
    // Waits for an exit hook that is ending this stream; it is not ended
    // twice, as the hook leaves it closed.
    std::lock_guard<std::mutex> hold(Writes().mu);
    Writes().streams.erase(this);
  }
  return Finish(keep);
}

bool CFileStream::Foreign() const { return !reading_ && opener_ != getpid(); }

bool CFileStream::Finish(bool keep) {
  if (fd_ < 0) return false;
  const int fd = fd_;
  fd_ = -1;
  buf_len_ = 0;
  if (reading_) {
    close(fd);
    return true;
  }
  if (Foreign()) {
    // The file is the opener's to put in place or remove: only this
    // process's descriptors close.
    close(fd);
    close(folder_);
    folder_ = -1;
    temp_.clear();
    target_.clear();
    state_ = State::Failed;
    return false;
  }
  // The data reaches the disk before the name does, so that the target is
  // always either the old file or the whole new one.
  bool ok = keep && state_ == State::Good;
  if (ok) {
    int r;
    do {
      r = fsync(fd);
    } while (r != 0 && errno == EINTR);
    ok = r == 0;
  }
  if (close(fd) != 0 && errno != EINTR) ok = false;
  if (ok) ok = renameat(folder_, temp_.c_str(), folder_, target_.c_str()) == 0;
  if (!ok) {
    unlinkat(folder_, temp_.c_str(), 0);
    state_ = State::Failed;
  }
  close(folder_);
  folder_ = -1;
  temp_.clear();
  target_.clear();
  return ok;
}

bool CFileStream::ArmExitHook() {
  std::lock_guard<std::mutex> hold(Writes().mu);
  return ArmLocked();
}

void CFileStream::CloseAllAtExit(void*) {
  std::lock_guard<std::mutex> hold(Writes().mu);
  // Streams a parent process opened are left to it: a forked child's exit
  // puts no file of the parent's in place. A stream that a thread still
  // running wrote to last (a daemon thread, which the interpreter stops
  // next) may be in the middle of its file: it is dropped, and the target
  // stays as it was.
  for (CFileStream* s : Writes().streams)
    if (!s->Foreign()) s->Finish(!s->lastThread_.RunsElsewhere());
  Writes().streams.clear();
  Writes().hooked = false;
}

void CFileStream::DropLeftAtProcessExit() {
  // A thread the interpreter stopped at its end may hold the lock: its
  // streams are then left as they are.
  if (!Writes().mu.try_lock()) return;
  for (CFileStream* s : Writes().streams)
    if (!s->Foreign()) s->Finish(false);
  Writes().streams.clear();
  Writes().mu.unlock();
}

size_t CFileStream::ReadDirect(uint64_t at, uint8_t* dst, size_t n) {
  size_t done = 0;
  if (at > static_cast<uint64_t>(INT64_MAX) - n) return 0;
  while (done < n) {
    const ssize_t r = pread(fd_, dst + done, n - done, static_cast<off_t>(at + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      state_ = State::Failed;
      break;
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

bool CFileStream::Fill(uint64_t at) {
  if (!buf_) {
    buf_.reset(new (std::nothrow) uint8_t[kBufferSize]);
    if (!buf_) return false;
  }
  buf_start_ = at;
  buf_len_ = ReadDirect(at, buf_.get(), kBufferSize);
  return buf_len_ > 0;
}

bool CFileStream::Read(drel::IByteSeq* buf, uint32_t len) {
  if (!buf) return false;
  if (parked_ && !Resume()) return false;
  if (fd_ < 0 || state_ == State::Failed) return false;
  // Reading clears the end state, whatever it copies.
  state_ = State::Good;
  // Never ask buf for more than the file still holds: a read that asks for
  // more is short anyway, and a huge length must not allocate.
  uint64_t remaining = 0;
  if (reading_) {
    struct stat st {};
    if (fstat(fd_, &st) != 0) {
      state_ = State::Failed;
      return false;
    }
    const uint64_t fsize = static_cast<uint64_t>(st.st_size);
    remaining = pos_ < fsize ? fsize - pos_ : 0;
  }
  const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(len, remaining));
  const int64_t got = ExchangeRead(buf, want, [&](uint8_t* p, size_t n) -> size_t {
    size_t done = 0;
    while (done < n) {
      const uint64_t at = pos_ + done;
      if (at >= buf_start_ && at < buf_start_ + buf_len_) {
        const size_t off = static_cast<size_t>(at - buf_start_);
        const size_t k = std::min(n - done, buf_len_ - off);
        std::memcpy(p + done, buf_.get() + off, k);
        done += k;
        continue;
      }
      // Large transfers bypass the read-ahead buffer.
      if (n - done >= kBufferSize / 4) {
        done += ReadDirect(at, p + done, n - done);
        break;
      }
      if (!Fill(at)) break;
    }
    pos_ += done;
    return done;
  });
  if (got < 0 || state_ == State::Failed) return false;
  return static_cast<uint64_t>(got) == len;
}

bool CFileStream::ReadLine(drel::IByteSeq* buf) {
  if (buf && parked_ && !Resume()) return false;
  if (!buf || fd_ < 0 || !reading_ || state_ == State::Failed) return false;
  std::string line;
  bool newline = false;
  uint64_t p = pos_;
  for (;;) {
    if (!(p >= buf_start_ && p < buf_start_ + buf_len_) && !Fill(p)) break;
    const size_t off = static_cast<size_t>(p - buf_start_);
    const uint8_t* s = buf_.get() + off;
    const size_t n = buf_len_ - off;
    const void* nl = std::memchr(s, '\n', n);
    const size_t take = nl ? static_cast<size_t>(static_cast<const uint8_t*>(nl) - s) : n;
    try {
      line.append(reinterpret_cast<const char*>(s), take);
    } catch (...) {
      return false;
    }
    p += take;
    if (nl) {
      newline = true;
      ++p;
      break;
    }
  }
  if (state_ == State::Failed) return false;
  if (line.empty()) {
    if (newline) {
      pos_ = p;  // an empty line is consumed
      return false;
    }
    state_ = State::AtEnd;  // the end: stays until a Read clears it
    return false;
  }
  if (!StoreLine(buf, reinterpret_cast<const uint8_t*>(line.data()), line.size())) return false;
  pos_ = p;
  state_ = State::Good;
  return true;
}

bool CFileStream::Write(drel::IByteSeq* buf) {
  if (!buf || fd_ < 0 || reading_ || state_ != State::Good || Foreign()) return false;
  lastThread_.Note();
  const uint32_t n = buf->Size();
  uint8_t* p = buf->Lock();
  if (!p) return false;
  size_t done = 0;
  while (done < n) {
    const ssize_t w = pwrite(fd_, p + done, n - done, static_cast<off_t>(pos_ + done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      state_ = State::Failed;
      break;
    }
    done += static_cast<size_t>(w);
  }
  buf->Unlock();
  pos_ += done;
  return state_ == State::Good;
}

bool CFileStream::Seek(int64_t offset, SeekDir dir) {
  if (parked_ && !Resume()) return false;
  if (fd_ < 0 || state_ != State::Good) return false;
  int64_t origin;
  switch (dir) {
    case FROM_BEG:
      origin = 0;
      break;
    case FROM_CUR:
      origin = static_cast<int64_t>(pos_);
      break;
    case FROM_END: {
      struct stat st {};
      if (fstat(fd_, &st) != 0) return false;
      origin = static_cast<int64_t>(st.st_size);
      break;
    }
    default:
      return false;
  }
  int64_t target;
  if (__builtin_add_overflow(origin, offset, &target) || target < 0) return false;
  pos_ = static_cast<uint64_t>(target);
  return true;
}

uint64_t CFileStream::size() {
  if (parked_ && !Resume()) return 0;
  if (fd_ < 0) return 0;
  struct stat st {};
  if (fstat(fd_, &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

void CFileStream::pos(uint64_t position) {
  if (position > static_cast<uint64_t>(INT64_MAX)) return;
  Seek(static_cast<int64_t>(position), FROM_BEG);
}

uint64_t CFileStream::pos() { return pos_; }

}  // namespace drelres
