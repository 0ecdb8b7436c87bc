#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "streams.h"

namespace drelres {

bool StoreLine(drel::IByteSeq* buf, const uint8_t* p, size_t n) {
  if (n > UINT32_MAX) return false;
  buf->Resize(static_cast<uint32_t>(n));
  if (buf->Size() != n) return false;
  uint8_t* dst = buf->Lock();
  if (!dst) return false;
  std::memcpy(dst, p, n);
  buf->Unlock();
  return true;
}

// --- CPreloadBuffer

CPreloadBuffer::~CPreloadBuffer() { std::free(data_); }

bool CPreloadBuffer::Allocate(uint32_t n) {
  constexpr uint32_t kFirstBlock = 64 * 1024;
  const uint32_t first = std::min(n, kFirstBlock);
  uint8_t* block = static_cast<uint8_t*>(std::malloc(first ? first : 1));
  if (!block) return false;
  std::free(data_);
  data_ = block;
  allocated_ = first;
  capacity_ = n;
  committed_ = 0;
  window_size_ = 0;
  window_open_ = written_ = locked_ = false;
  return true;
}

bool CPreloadBuffer::Reach(uint32_t n) {
  if (n <= allocated_) return true;
  // At least double, so that a preload read in small parts copies its
  // bytes a bounded number of times.
  const uint64_t doubled = std::max<uint64_t>(n, uint64_t(allocated_) * 2);
  const uint32_t grown = static_cast<uint32_t>(std::min<uint64_t>(capacity_, doubled));
  uint8_t* block = static_cast<uint8_t*>(std::realloc(data_, grown));
  if (!block) return false;
  data_ = block;
  allocated_ = grown;
  return true;
}

void CPreloadBuffer::CommitWritten() {
  if (!written_) return;
  committed_ += window_size_;
  written_ = false;
}

uint32_t CPreloadBuffer::CommittedSize() {
  CommitWritten();
  return committed_;
}

uint8_t CPreloadBuffer::GetItem(int32_t index) {
  if (index < 0 || static_cast<uint32_t>(index) >= CommittedSize()) return 0;
  return data_[index];
}

bool CPreloadBuffer::SetItem(int32_t index, uint8_t value) {
  if (index < 0 || static_cast<uint32_t>(index) >= CommittedSize()) return false;
  data_[index] = value;
  return true;
}

void CPreloadBuffer::Resize(uint32_t n) {
  if (locked_) return;
  if (written_) {
    if (n < window_size_) {
      window_size_ = n;  // fewer bytes arrived than the window offered
      return;
    }
    CommitWritten();
  }
  // The window must fit in what remains after the committed bytes.
  if (n > capacity_ - committed_ || !Reach(committed_ + n)) return;
  window_size_ = n;
  window_open_ = true;
}

uint8_t* CPreloadBuffer::Lock() {
  if (locked_ || !data_) return nullptr;
  CommitWritten();
  if (!window_open_) return nullptr;
  locked_ = true;
  return data_ + committed_;
}

void CPreloadBuffer::Unlock() {
  if (!locked_) return;
  locked_ = false;
  window_open_ = false;
  written_ = true;
}

// --- CMemoryStream

bool CMemoryStream::Attach(CPreloadBuffer* buffer) {
  if (!buffer) return false;
  buffer_ = buffer;
  pos_ = 0;
  return true;
}

uint64_t CMemoryStream::size() { return buffer_ ? buffer_->CommittedSize() : 0; }

bool CMemoryStream::Read(drel::IByteSeq* buf, uint32_t len) {
  const uint64_t n = size();
  if (pos_ >= n) return false;  // tested before buf is looked at
  if (!buf) return false;
  const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(len, n - pos_));
  const uint8_t* src = buffer_->data() + pos_;
  const int64_t got = ExchangeRead(buf, want, [&](uint8_t* p, size_t k) {
    std::memcpy(p, src, k);
    return k;
  });
  if (got < 0) return false;
  pos_ += static_cast<uint64_t>(got);
  return true;
}

bool CMemoryStream::ReadLine(drel::IByteSeq* buf) {
  if (!buf) return false;
  const uint64_t n = size();
  if (pos_ >= n) return false;
  const uint8_t* s = buffer_->data() + pos_;
  const size_t avail = static_cast<size_t>(n - pos_);
  const void* nl = std::memchr(s, '\n', avail);
  const size_t len = nl ? static_cast<size_t>(static_cast<const uint8_t*>(nl) - s) : avail;
  if (len == 0) {
    ++pos_;  // the empty line's '\n'
    return false;
  }
  if (!StoreLine(buf, s, len)) return false;
  pos_ += len + (nl ? 1 : 0);
  return true;
}

bool CMemoryStream::Seek(int64_t offset, SeekDir dir) {
  const uint64_t n = size();
  switch (dir) {
    case FROM_BEG:
      if (static_cast<uint64_t>(offset) >= n) return false;
      pos_ = static_cast<uint64_t>(offset);
      return true;
    case FROM_CUR: {
      int64_t target;
      if (__builtin_add_overflow(static_cast<int64_t>(pos_), offset, &target)) return false;
      if (target < 0 || static_cast<uint64_t>(target) >= n) return false;
      pos_ = static_cast<uint64_t>(target);
      return true;
    }
    case FROM_END:
      // A positive offset counts back from the end; a negative one lands
      // beyond it, where reads fail.
      if (offset > 0 && static_cast<uint64_t>(offset) > n) return false;
      if (offset < 0) {
        if (offset == INT64_MIN) return false;
        pos_ = n + static_cast<uint64_t>(-offset);
      } else {
        pos_ = n - static_cast<uint64_t>(offset);
      }
      return true;
    default:
      return false;
  }
}

void CMemoryStream::pos(uint64_t position) {
  if (position < size()) pos_ = position;
}

}  // namespace drelres
