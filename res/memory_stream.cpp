/*
 * Keeps a preloaded file in memory and reads it back as a stream. Each Read into a CPreloadBuffer
 * opens a window right after the committed bytes (Resize), fills it through Lock and Unlock, and
 * the next CommittedSize adds a written window to the committed bytes. CMemoryStream reads only
 * those committed bytes, at a position of its own. NewReader gives further readers over the same
 * buffer, each keeping the size seen when it was made.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "streams.h"

namespace drelres {

// Fails when n exceeds 32 bits, when the sequence did not take the new size, or when it cannot be
// locked.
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

// The first block is at most 64 KiB, or one byte for an empty file, and Reach grows it toward n as
// bytes arrive. The old block and window are dropped only once the new block is had.
bool CPreloadBuffer::Allocate(uint32_t n) {
  constexpr uint32_t kFirstBlock = 64 * 1024;
  const uint32_t first = std::min(n, kFirstBlock);
  uint8_t* block = static_cast<uint8_t*>(std::malloc(first ? first : 1));
  if (!block) return false;
  std::free(data_);
  data_ = block;
  allocated_ = first;
  capacity_ = n;
  committed_ = window_start_ = window_size_ = 0;
  window_ = Window::None;
  locked_ = false;
  return true;
}

bool CPreloadBuffer::Reach(uint32_t n) {
  if (n <= allocated_) return true;
  // At least double, so that a preload read in small parts copies its
  // bytes a bounded number of times.
  const uint64_t doubled = std::max<uint64_t>(n, uint64_t(allocated_) * 2);
  // Capped at the capacity: with 64 KiB allocated, a capacity of 100 KiB and n of 70 KiB, doubling
  // gives 128 KiB, so the block grows to 100 KiB.
  const uint32_t grown = static_cast<uint32_t>(std::min<uint64_t>(capacity_, doubled));
  uint8_t* block = static_cast<uint8_t*>(std::realloc(data_, grown));
  if (!block) return false;
  data_ = block;
  allocated_ = grown;
  return true;
}

// Skipped while the window is locked. Example: 64 KiB committed, a Read resizes to 16 KiB, copies
// 10 KiB and resizes to 10 KiB, so this returns 74 KiB.
uint32_t CPreloadBuffer::CommittedSize() {
  if (!locked_) {
    if (window_ == Window::Written) committed_ += window_size_;
    else if (window_ == Window::Open) window_size_ = 0;  // opened, nothing delivered
    window_ = Window::None;
  }
  return committed_;
}

uint8_t CPreloadBuffer::GetItem(int32_t index) {
  if (index < 0 || static_cast<uint32_t>(index) >= window_size_) return 0;
  return data_[window_start_ + static_cast<uint32_t>(index)];
}

bool CPreloadBuffer::SetItem(int32_t index, uint8_t value) {
  if (locked_ || index < 0 || static_cast<uint32_t>(index) >= window_size_) return false;
  data_[window_start_ + static_cast<uint32_t>(index)] = value;
  if (window_ == Window::Open) window_ = Window::Written;
  return true;
}

bool CPreloadBuffer::Splice(uint32_t begin, uint32_t end, const uint8_t* src, uint32_t k) {
  if (locked_ || window_ == Window::None || begin > end || end > window_size_) return false;
  // The window's size once [begin,end) is replaced by k bytes: a window of 10 with begin 2, end 4
  // and k 3 becomes 11. It must still fit between the committed bytes and the capacity.
  const uint64_t n = uint64_t(window_size_) - (end - begin) + k;
  if (n > capacity_ - committed_ || !Reach(static_cast<uint32_t>(committed_ + n))) return false;
  uint8_t* w = data_ + committed_;
  std::memmove(w + begin + k, w + end, window_size_ - end);
  if (k) std::memcpy(w + begin, src, k);
  window_size_ = static_cast<uint32_t>(n);
  window_ = Window::Written;
  return true;
}

bool CPreloadBuffer::Insert(int32_t index, uint8_t value) {
  if (index < 0) return false;
  return Splice(static_cast<uint32_t>(index), static_cast<uint32_t>(index), &value, 1);
}

bool CPreloadBuffer::Erase(int32_t index) {
  if (index < 0 || index == INT32_MAX) return false;
  return Splice(static_cast<uint32_t>(index), static_cast<uint32_t>(index) + 1, nullptr, 0);
}

drel::InterfacePtr<drel::IByteSeq> CPreloadBuffer::Slice(int32_t begin, int32_t end) {
  if (begin < 0 || end < begin || static_cast<uint32_t>(end) > window_size_) return {};
  drel::InterfacePtr<CStreamBuffer> part = drel::DrelObject<CStreamBuffer>::Create();
  const uint32_t n = static_cast<uint32_t>(end - begin);
  // An empty slice yields an empty buffer without copying.
  if (!part || (n && !StoreLine(part.get(), data_ + window_start_ + static_cast<uint32_t>(begin), n))) return {};
  return part;
}

bool CPreloadBuffer::ReplaceRange(uint32_t begin, uint32_t end, drel::IByteSeq* other) {
  // The other sequence's bytes are copied out first: it may be this buffer.
  std::vector<uint8_t> src;
  if (other) {
    drel::InterfacePtr<drel::IByteSeq> keep(other);
    if (!drel::CopyElements(other, src)) return false;
  }
  if (src.size() > UINT32_MAX) return false;
  // As every sequence: a begin beyond the end replaces nothing before it.
  return Splice(begin, std::max(begin, end), src.data(), static_cast<uint32_t>(src.size()));
}

void CPreloadBuffer::Resize(uint32_t n) {
  if (locked_) return;
  // The window of a Read starts after the committed bytes and grows or
  // shrinks in place; it must fit in what remains of the capacity.
  if (n > capacity_ - committed_ || !Reach(committed_ + n)) return;
  const uint32_t had = window_ == Window::None ? 0 : window_size_;
  // Only bytes the window did not hold yet are zeroed, and a shrink keeps the leading bytes. A
  // size beyond the capacity leaves the window as it was.
  if (n > had) std::memset(data_ + committed_ + had, 0, n - had);
  window_start_ = committed_;
  window_size_ = n;
  if (window_ == Window::None) window_ = Window::Open;
}

uint8_t* CPreloadBuffer::Lock() {
  if (locked_ || window_ == Window::None || !data_) return nullptr;
  locked_ = true;
  return data_ + committed_;
}

// Marking the window written is what makes the next CommittedSize count it.
void CPreloadBuffer::Unlock() {
  if (!locked_) return;
  locked_ = false;
  window_ = Window::Written;
}

// --- CMemoryStream

bool CMemoryStream::Attach(CPreloadBuffer* buffer) {
  if (!buffer) return false;
  buffer_ = buffer;
  pos_ = 0;
  return true;
}

drel::InterfacePtr<IStream> CMemoryStream::NewReader() {
  if (!buffer_) return {};
  drel::InterfacePtr<CMemoryStream> r = drel::DrelObject<CMemoryStream>::Create();
  if (!r || !r->Attach(buffer_.get())) return {};
  // The reader's size is fixed here, so bytes committed later stay unseen by it.
  r->kept_size_ = size();
  return r;
}

uint64_t CMemoryStream::size() {
  // A kept size of UINT64_MAX means the size follows the committed bytes.
  if (kept_size_ != UINT64_MAX) return kept_size_;
  return buffer_ ? buffer_->CommittedSize() : 0;
}

bool CMemoryStream::Read(drel::IByteSeq* buf, uint32_t len) {
  const uint64_t n = size();
  if (pos_ >= n) return false;  // tested before buf is looked at
  if (!buf) return false;
  // Example: size 100, pos 90, len 32 gives want 10. A negative result from the exchange leaves
  // pos unmoved.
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
  // For "ab\n\ncd": the first call gives "ab" with pos 3, the second gives false with pos 4, and
  // the third gives "cd" with pos 6.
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
      // A negative offset becomes a huge value here and fails. The end itself is also refused.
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
        // With n 100: offset 30 gives 70, offset 100 gives 0, and offset 0 gives the end.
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
