#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "streams.h"

namespace drelres {
namespace {

// The disk step takes a backslash as a directory separator.
std::string DiskPath(const char* path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  return p;
}

}  // namespace

CFileStream::~CFileStream() {
  if (fd_ >= 0) close(fd_);
}

bool CFileStream::Open(const char* path, Mode mode) {
  if (!path || fd_ >= 0) return false;
  int flags = O_CLOEXEC | O_NONBLOCK;  // a FIFO must not block the open
  if (mode == OPEN_READ) {
    flags |= O_RDONLY;
  } else if (mode == OPEN_WRITE) {
    flags |= O_WRONLY | O_CREAT | O_TRUNC;
  } else {
    return false;
  }
  const std::string p = DiskPath(path);
  int fd;
  do {
    fd = open(p.c_str(), flags, 0666);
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
  reading_ = mode == OPEN_READ;
  state_ = State::Good;
  pos_ = 0;
  buf_len_ = 0;
  return true;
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
  if (!buf || fd_ < 0 || reading_ || state_ != State::Good) return false;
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
