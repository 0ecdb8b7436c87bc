#include "archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <istream>
#include <memory>
#include <new>
#include <streambuf>
#include <unordered_map>
#include <vector>

#include <zipios++/ziphead.h>
#include <zlib.h>

namespace drelres {
namespace {

constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kZip64EndSig = 0x06064b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint64_t kEndLen = 22;
constexpr uint64_t kZip64EndLen = 56;
constexpr uint64_t kZip64LocatorLen = 20;
constexpr uint64_t kCentralLen = 46;
constexpr uint64_t kLocalLen = 30;
constexpr uint64_t kMaxDeflateRatio = 1032;
constexpr uint32_t kNoValue32 = 0xffffffff;  // the value is in the ZIP64 extra field
constexpr uint16_t kZip64ExtraId = 0x0001;
// General purpose flags of an encrypted entry: encrypted, strong encryption.
constexpr uint16_t kEncryptedFlags = 0x0001 | 0x0040;

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint64_t Le64(const uint8_t* p) { return Le32(p) | static_cast<uint64_t>(Le32(p + 4)) << 32; }

uint32_t Crc32(uint32_t crc, const uint8_t* p, size_t n) {
  while (n > 0) {
    const uInt k = static_cast<uInt>(std::min<size_t>(n, size_t(1) << 30));
    crc = static_cast<uint32_t>(crc32(crc, p, k));
    p += k;
    n -= k;
  }
  return crc;
}

bool ReadAt(int fd, uint64_t off, uint8_t* dst, size_t n) {
  while (n > 0) {
    ssize_t r = pread(fd, dst, n, static_cast<off_t>(off));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    dst += r;
    off += static_cast<uint64_t>(r);
    n -= static_cast<size_t>(r);
  }
  return true;
}

class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens a regular file for reading without blocking on FIFOs; -1 otherwise.
int OpenRegular(const std::string& path, struct stat* st) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Deflated entries: the raw deflate data inflated by zlib straight into the
// reader's buffer, fed from the archive file in pieces of up to 64 KiB.
// Every byte passes through Produce, also those skipped, so the CRC-32 of
// the bytes handed out so far is always known.
class InflateEntryReader final : public ArchiveEntryReader {
 public:
  InflateEntryReader(int fd, uint64_t data_offset, const ArchiveEntryInfo& entry)
      : fd_(fd),
        at_(data_offset),
        left_(entry.compressed_size),
        size_(entry.size),
        crc_want_(entry.crc),
        in_size_(std::min<uint64_t>(entry.compressed_size, 64 * 1024)) {
    in_ = std::make_unique<uint8_t[]>(std::max<size_t>(in_size_, 1));
    ok_ = inflateInit2(&zs_, -MAX_WBITS) == Z_OK;
  }
  ~InflateEntryReader() override {
    if (ok_) inflateEnd(&zs_);
  }
  InflateEntryReader(const InflateEntryReader&) = delete;
  InflateEntryReader& operator=(const InflateEntryReader&) = delete;

  bool ok() const { return ok_; }

  size_t Read(uint8_t* dst, size_t n) override {
    const size_t got = Produce(dst, n);
    if (got > 0 && produced_ == size_) damaged_ = crc_ != crc_want_;
    return got;
  }

  uint64_t Skip(uint64_t n) override {
    uint8_t scratch[16384];
    uint64_t done = 0;
    while (done < n) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(n - done, sizeof scratch));
      const size_t got = Produce(scratch, want);
      done += got;
      if (got < want) break;
    }
    return done;
  }

  bool damaged() const override { return damaged_; }

 private:
  // Inflates up to n bytes, never past the entry's size. Stops at the end of
  // the deflate data, and for good at damaged data or compressed bytes that
  // end before it.
  size_t Produce(uint8_t* dst, size_t n) {
    n = static_cast<size_t>(std::min<uint64_t>(n, size_ - produced_));
    size_t done = 0;
    while (done < n && ok_ && !ended_) {
      if (zs_.avail_in == 0 && left_ > 0 && !Refill()) break;
      const size_t want = std::min<size_t>(n - done, size_t(1) << 30);
      zs_.next_out = dst + done;
      zs_.avail_out = static_cast<uInt>(want);
      const int r = inflate(&zs_, Z_NO_FLUSH);
      done += want - zs_.avail_out;
      if (r == Z_STREAM_END) {
        ended_ = true;
      } else if (r != Z_OK && !(r == Z_BUF_ERROR && zs_.avail_in == 0 && left_ > 0)) {
        ended_ = true;  // damaged, or the compressed bytes ran out first
      }
    }
    crc_ = Crc32(crc_, dst, done);
    produced_ += done;
    return done;
  }

  bool Refill() {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left_, in_size_));
    if (!ReadAt(fd_, at_, in_.get(), want)) {
      ended_ = true;
      return false;
    }
    at_ += want;
    left_ -= want;
    zs_.next_in = in_.get();
    zs_.avail_in = static_cast<uInt>(want);
    return true;
  }

  int fd_;
  uint64_t at_;
  uint64_t left_;
  uint64_t size_;
  uint64_t produced_ = 0;
  uint32_t crc_ = 0;  // of the bytes produced
  uint32_t crc_want_;
  size_t in_size_;
  std::unique_ptr<uint8_t[]> in_;
  z_stream zs_{};
  bool ok_ = false;
  bool ended_ = false;
  bool damaged_ = false;
};

// Stored entries: the data as it lies in the archive file. Small reads come
// from a buffer of 4 KiB, large ones straight from the file. Skips move
// without reading; the CRC-32 runs over the bytes read from the entry's
// first one on, and the bytes after a skip are read for it once a Read
// hands out the last byte.
class StoredEntryReader final : public ArchiveEntryReader {
 public:
  StoredEntryReader(int fd, uint64_t data_offset, const ArchiveEntryInfo& entry)
      : fd_(fd), data_(data_offset), size_(entry.size), crc_want_(entry.crc) {}

  size_t Read(uint8_t* dst, size_t n) override {
    size_t done = 0;
    const size_t cached = std::min(n, buffered_ - used_);
    if (cached) {
      std::memcpy(dst, buffer_ + used_, cached);
      used_ += cached;
      done = cached;
    }
    while (done < n && at_ < size_) {
      if (n - done >= sizeof buffer_) {
        const size_t got = ReadFile(dst + done, n - done);
        if (got == 0) break;
        done += got;
      } else {
        buffered_ = ReadFile(buffer_, sizeof buffer_);
        used_ = 0;
        if (buffered_ == 0) break;
        const size_t k = std::min(n - done, buffered_);
        std::memcpy(dst + done, buffer_, k);
        used_ = k;
        done += k;
      }
    }
    if (done > 0 && at_ == size_ && used_ == buffered_) damaged_ = !Verify();
    return done;
  }

  uint64_t Skip(uint64_t n) override {
    const uint64_t cached = std::min<uint64_t>(n, buffered_ - used_);
    used_ += static_cast<size_t>(cached);
    const uint64_t rest = std::min(n - cached, size_ - at_);
    at_ += rest;
    return cached + rest;
  }

  bool damaged() const override { return damaged_; }

 private:
  // Up to n bytes of what is left of the entry, from the file.
  size_t ReadFile(uint8_t* dst, size_t n) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(n, size_ - at_));
    size_t got = 0;
    while (got < want) {
      const ssize_t r = pread(fd_, dst + got, want - got, static_cast<off_t>(data_ + at_ + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    if (crc_upto_ == at_) {
      crc_ = Crc32(crc_, dst, got);
      crc_upto_ += got;
    }
    at_ += got;
    return got;
  }

  // Whether the entry's bytes match its CRC-32, reading those a skip passed
  // (in pieces of 256 KiB, or through the buffer, all handed out by now,
  // when there is no memory for them).
  bool Verify() {
    if (crc_upto_ < size_) {
      constexpr size_t kPiece = 256 * 1024;
      std::unique_ptr<uint8_t[]> big(new (std::nothrow) uint8_t[kPiece]);
      uint8_t* piece = big ? big.get() : buffer_;
      const size_t room = big ? kPiece : sizeof buffer_;
      while (crc_upto_ < size_) {
        const size_t k = static_cast<size_t>(std::min<uint64_t>(size_ - crc_upto_, room));
        if (!ReadAt(fd_, data_ + crc_upto_, piece, k)) return false;
        crc_ = Crc32(crc_, piece, k);
        crc_upto_ += k;
      }
    }
    return crc_ == crc_want_;
  }

  int fd_;
  uint64_t data_;
  uint64_t size_;
  uint64_t at_ = 0;        // the entry's next byte to read from the file
  uint64_t crc_upto_ = 0;  // crc_ is of the entry's bytes before this one
  uint32_t crc_ = 0;
  uint32_t crc_want_;
  bool damaged_ = false;
  size_t buffered_ = 0, used_ = 0;
  uint8_t buffer_[4096];
};

// A read-only stream over bytes in memory, for zipios++'s record readers.
class MemoryBuf : public std::streambuf {
 public:
  MemoryBuf(const uint8_t* data, size_t size) {
    char* p = const_cast<char*>(reinterpret_cast<const char*>(data));
    setg(p, p, p + size);
  }
  size_t consumed() const { return static_cast<size_t>(gptr() - eback()); }
};

// The offset of the data of `entry`, whose local header is read here: false
// unless the header has its signature, names the entry and gives its method,
// and it and the entry's compressed data lie before `end`.
bool EntryData(int fd, const ArchiveEntryInfo& entry, uint64_t end, uint64_t* data) {
  const uint64_t local = entry.header_offset;
  uint8_t head[kLocalLen + 256];
  const uint64_t name_len = entry.name.size();
  if (name_len > 0xffff || local >= end || kLocalLen + name_len > end - local) return false;
  std::vector<uint8_t> big;
  uint8_t* lh = head;
  if (kLocalLen + name_len > sizeof head) {
    big.resize(kLocalLen + name_len);
    lh = big.data();
  }
  if (!ReadAt(fd, local, lh, kLocalLen + name_len)) return false;
  if (Le32(lh) != kLocalSig || Le16(lh + 8) != entry.method || Le16(lh + 26) != name_len ||
      std::memcmp(lh + kLocalLen, entry.name.data(), name_len) != 0)
    return false;
  *data = local + kLocalLen + name_len + Le16(lh + 28);
  return *data <= end && entry.compressed_size <= end - *data;
}

// The end record and central directory of the file, checked to lie within
// it: what zipios++ reads them from.
struct Directory {
  std::vector<uint8_t> tail;  // the file's last bytes, holding the end record
  size_t end_at = 0;          // the end record's offset in tail
  uint64_t records_end = 0;   // where the end records start (ZIP64 or not)
  uint64_t count = 0;
  std::vector<uint8_t> records;  // the central directory
};

// The place, size and entry count of the central directory from the ZIP64
// end record, when the 20 bytes before the end record at end_pos are a
// ZIP64 locator that leads to one ending where the locator starts.
bool ReadZip64End(int fd, uint64_t end_pos, uint64_t* z64_pos, uint64_t* count, uint64_t* cdir_size,
                  uint64_t* cdir_off) {
  if (end_pos < kZip64LocatorLen + kZip64EndLen) return false;
  const uint64_t loc_pos = end_pos - kZip64LocatorLen;
  uint8_t loc[kZip64LocatorLen];
  if (!ReadAt(fd, loc_pos, loc, sizeof loc) || Le32(loc) != kZip64LocatorSig) return false;
  const uint64_t at = Le64(loc + 8);
  if (at > loc_pos || loc_pos - at < kZip64EndLen) return false;
  uint8_t rec[kZip64EndLen];
  if (!ReadAt(fd, at, rec, sizeof rec) || Le32(rec) != kZip64EndSig) return false;
  // The record's size counts what follows its first 12 bytes.
  if (Le64(rec + 4) != loc_pos - at - 12) return false;
  *z64_pos = at;
  *count = Le64(rec + 32);
  *cdir_size = Le64(rec + 40);
  *cdir_off = Le64(rec + 48);
  return true;
}

bool ReadDirectory(int fd, uint64_t file_size, Directory& d) {
  if (file_size < kEndLen) return false;
  // zipios++ takes the last end-of-central-directory signature in the file,
  // and reads the record and its comment without checking their length.
  const uint64_t tail_len = std::min<uint64_t>(file_size, kEndLen + 0xffff);
  const uint64_t tail_off = file_size - tail_len;
  d.tail.resize(tail_len);
  if (!ReadAt(fd, tail_off, d.tail.data(), d.tail.size())) return false;
  int64_t found = -1;
  for (int64_t i = static_cast<int64_t>(tail_len) - 4; i >= 0; --i) {
    if (Le32(&d.tail[i]) == kEndSig) {
      found = i;
      break;
    }
  }
  if (found < 0) {
    // A signature further back means a comment longer than the format
    // allows, which zipios++ would read past the end; refuse it too.
    return false;
  }
  d.end_at = static_cast<size_t>(found);
  const uint64_t end_pos = tail_off + static_cast<uint64_t>(found);
  if (end_pos + kEndLen > file_size) return false;
  const uint8_t* e = &d.tail[d.end_at];
  if (end_pos + kEndLen + Le16(e + 20) > file_size) return false;
  // The central directory ends where the end records start: the ZIP64 end
  // record and its locator, or the end record itself.
  uint64_t cdir_size = 0, cdir_off = 0;
  if (!ReadZip64End(fd, end_pos, &d.records_end, &d.count, &cdir_size, &cdir_off)) {
    d.records_end = end_pos;
    d.count = Le16(e + 10);
    cdir_size = Le32(e + 12);
    cdir_off = Le32(e + 16);
  }
  if (cdir_off > d.records_end || cdir_size != d.records_end - cdir_off) return false;
  d.records.resize(cdir_size);
  if (cdir_size && !ReadAt(fd, cdir_off, d.records.data(), d.records.size())) return false;
  // Each record lies within the directory: the count costs no more than
  // the directory's bytes.
  uint64_t at = 0;
  for (uint64_t i = 0; i < d.count; ++i) {
    if (at + kCentralLen > cdir_size) return false;
    const uint8_t* c = &d.records[at];
    if (Le32(c) != kCentralSig) return false;
    const uint64_t rec = kCentralLen + Le16(c + 28) + Le16(c + 30) + Le16(c + 32);
    if (at + rec > cdir_size) return false;
    at += rec;
  }
  return at == cdir_size;
}

// Puts the 64-bit values of the ZIP64 extra field (id 1) of a central record
// into those of size, packed and local whose 32-bit field held 0xFFFFFFFF;
// the field holds them in that order, and only those. False when one of them
// has no value there.
bool ReadZip64Extra(const uint8_t* extra, size_t len, uint64_t* size, uint64_t* packed, uint64_t* local) {
  uint64_t* wanted[] = {size, packed, local};
  const bool any = *size == kNoValue32 || *packed == kNoValue32 || *local == kNoValue32;
  if (!any) return true;
  for (size_t at = 0; at + 4 <= len;) {
    const uint16_t id = Le16(extra + at);
    const size_t n = Le16(extra + at + 2);
    if (n > len - at - 4) return false;
    if (id == kZip64ExtraId) {
      const uint8_t* v = extra + at + 4;
      size_t left = n;
      for (uint64_t* w : wanted) {
        if (*w != kNoValue32) continue;
        if (left < 8) return false;
        *w = Le64(v);
        v += 8;
        left -= 8;
      }
      return true;
    }
    at += 4 + n;
  }
  return false;
}

}  // namespace

Archive::~Archive() {
  if (fd_ >= 0) close(fd_);
}

bool Archive::IsFileAt(const std::string& path) const {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && IsFile(st);
}

bool Archive::IsFile(const struct stat& st) const {
  return st.st_dev == dev_ && st.st_ino == ino_ && static_cast<uint64_t>(st.st_size) == file_size_ &&
         st.st_mtim.tv_sec == mtime_.tv_sec && st.st_mtim.tv_nsec == mtime_.tv_nsec;
}

// zipios++ reads the end record and every directory record, from the bytes
// read above; local headers are read when their entry opens, so opening a
// large archive costs two reads of the file (four with ZIP64 end records).
std::shared_ptr<Archive> Archive::Open(const std::string& path) {
  try {
    auto a = std::make_shared<Archive>();
    struct stat st {};
    a->fd_ = OpenRegular(path, &st);
    if (a->fd_ < 0) return nullptr;
    a->file_size_ = static_cast<uint64_t>(st.st_size);
    a->dev_ = st.st_dev;
    a->ino_ = st.st_ino;
    a->mtime_ = st.st_mtim;
    Directory d;
    if (!ReadDirectory(a->fd_, a->file_size_, d)) return nullptr;
    a->data_end_ = d.records_end;
    a->path_ = path;
    zipios::EndOfCentralDirectory end;
    if (!end.read(d.tail, static_cast<int>(d.end_at)) || end.totalCount() != Le16(&d.tail[d.end_at] + 10))
      return nullptr;
    MemoryBuf buf(d.records.data(), d.records.size());
    std::istream in(&buf);
    a->entries_.reserve(d.count);
    a->index_.reserve(d.count);
    zipios::ZipCDirEntry cd;
    for (uint64_t i = 0; i < d.count; ++i) {
      // The record as it lies in the directory, for what zipios++ does not
      // read: the flags and the ZIP64 extra field. zipios++ reads each
      // record whole, so every record starts where the walk over them in
      // ReadDirectory found one.
      const size_t at = buf.consumed();
      if (d.records.size() - at < kCentralLen) return nullptr;
      const uint8_t* raw = d.records.data() + at;
      in >> cd;
      if (!in || !cd.isValid()) return nullptr;
      if (buf.consumed() - at != kCentralLen + Le16(raw + 28) + Le16(raw + 30) + Le16(raw + 32)) return nullptr;
      const int method = cd.getMethod();
      // zipios++ reads other methods as empty entries: they count as
      // missing, as encrypted entries do.
      const bool encrypted = (Le16(raw + 8) & kEncryptedFlags) != 0;
      if (encrypted || (method != zipios::STORED && method != zipios::DEFLATED)) {
        a->unreadable_.emplace(cd.getName(), encrypted ? kEncrypted : static_cast<uint32_t>(method));
        continue;
      }
      uint64_t size = cd.getSize();
      uint64_t packed = cd.getCompressedSize();
      uint64_t local = cd.getLocalHeaderOffset();
      if (!ReadZip64Extra(raw + kCentralLen + Le16(raw + 28), Le16(raw + 30), &size, &packed, &local)) continue;
      // The sizes must be possible for the data: readers size their buffers
      // by them. Deflate expands at most 1032 times. A header that cannot
      // lie before the end records makes the entry missing.
      if (local > d.records_end || d.records_end - local < kLocalLen || packed > d.records_end - local - kLocalLen)
        continue;
      if (method == zipios::STORED ? size != packed
                                   : packed < UINT64_MAX / kMaxDeflateRatio && size > packed * kMaxDeflateRatio + 64)
        continue;
      ArchiveEntryInfo info;
      info.name = cd.getName();
      info.header_offset = local;
      info.size = size;
      info.compressed_size = packed;
      info.crc = cd.getCrc();
      info.method = static_cast<uint16_t>(method);
      if (a->index_.emplace(info.name, a->entries_.size()).second) a->entries_.push_back(std::move(info));
    }
    if (buf.consumed() != d.records.size()) return nullptr;
    // A name with a readable entry is not missing.
    for (auto it = a->unreadable_.begin(); it != a->unreadable_.end();) {
      if (a->index_.count(it->first)) it = a->unreadable_.erase(it);
      else ++it;
    }
    return a;
  } catch (...) {
    return nullptr;
  }
}

const ArchiveEntryInfo* Archive::Find(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &entries_[it->second];
}

std::string Archive::WhyUnreadable(std::string_view name) const {
  auto it = unreadable_.find(name);
  if (it == unreadable_.end()) return {};
  if (it->second == kEncrypted) return "encrypted";
  return "compression method " + std::to_string(it->second);
}

std::unique_ptr<ArchiveEntryReader> Archive::OpenEntry(const ArchiveEntryInfo& entry) const {
  if (fd_ < 0) return nullptr;
  // The entry's data starts after its local header, read here (the archive
  // keeps no offset per entry).
  uint64_t data = 0;
  if (!EntryData(fd_, entry, data_end_, &data)) return nullptr;
  try {
    if (entry.method == zipios::STORED) return std::make_unique<StoredEntryReader>(fd_, data, entry);
    auto r = std::make_unique<InflateEntryReader>(fd_, data, entry);
    if (!r->ok()) return nullptr;
    return r;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace drelres
