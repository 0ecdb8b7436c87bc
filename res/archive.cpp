#include "archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <istream>
#include <memory>
#include <streambuf>
#include <unordered_map>
#include <vector>

#include <zipios++/ziphead.h>
#include <zlib.h>

namespace drelres {
namespace {

constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint64_t kEndLen = 22;
constexpr uint64_t kCentralLen = 46;
constexpr uint64_t kLocalLen = 30;
constexpr uint64_t kMaxDeflateRatio = 1032;
// zipios++ keeps offsets in int.
constexpr uint64_t kMaxArchiveSize = 0x7fffffff;

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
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
int OpenRegular(const std::string& path, uint64_t* size) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  *size = static_cast<uint64_t>(st.st_size);
  return fd;
}

// Deflated entries: the raw deflate data inflated by zlib straight into the
// reader's buffer, fed from the archive file in pieces of up to 64 KiB.
class InflateEntryReader final : public ArchiveEntryReader {
 public:
  InflateEntryReader(int fd, uint64_t data_offset, uint64_t compressed)
      : fd_(fd), at_(data_offset), left_(compressed), in_size_(std::min<uint64_t>(compressed, 64 * 1024)) {
    in_ = std::make_unique<uint8_t[]>(std::max<size_t>(in_size_, 1));
    ok_ = inflateInit2(&zs_, -MAX_WBITS) == Z_OK;
  }
  ~InflateEntryReader() override {
    if (ok_) inflateEnd(&zs_);
  }
  InflateEntryReader(const InflateEntryReader&) = delete;
  InflateEntryReader& operator=(const InflateEntryReader&) = delete;

  bool ok() const { return ok_; }

  // Stops at the end of the deflate data, and for good at damaged data or
  // compressed bytes that end before it.
  size_t Read(uint8_t* dst, size_t n) override {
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
    return done;
  }

  uint64_t Skip(uint64_t n) override {
    uint8_t scratch[16384];
    uint64_t done = 0;
    while (done < n) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(n - done, sizeof scratch));
      const size_t got = Read(scratch, want);
      done += got;
      if (got < want) break;
    }
    return done;
  }

 private:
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
  size_t in_size_;
  std::unique_ptr<uint8_t[]> in_;
  z_stream zs_{};
  bool ok_ = false;
  bool ended_ = false;
};

// Stored entries: the data as it lies in the archive file. Small reads come
// from a buffer of 4 KiB, large ones straight from the file.
class StoredEntryReader final : public ArchiveEntryReader {
 public:
  StoredEntryReader(int fd, uint64_t data_offset, uint64_t size) : fd_(fd), at_(data_offset), left_(size) {}

  size_t Read(uint8_t* dst, size_t n) override {
    size_t done = 0;
    const size_t cached = std::min(n, buffered_ - used_);
    if (cached) {
      std::memcpy(dst, buffer_ + used_, cached);
      used_ += cached;
      done = cached;
    }
    while (done < n && left_ > 0) {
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
    return done;
  }

  uint64_t Skip(uint64_t n) override {
    const uint64_t cached = std::min<uint64_t>(n, buffered_ - used_);
    used_ += static_cast<size_t>(cached);
    const uint64_t rest = std::min(n - cached, left_);
    at_ += rest;
    left_ -= rest;
    return cached + rest;
  }

 private:
  // Up to n bytes of what is left of the entry, from the file.
  size_t ReadFile(uint8_t* dst, size_t n) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(n, left_));
    size_t got = 0;
    while (got < want) {
      const ssize_t r = pread(fd_, dst + got, want - got, static_cast<off_t>(at_ + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    at_ += got;
    left_ -= got;
    return got;
  }

  int fd_;
  uint64_t at_;
  uint64_t left_;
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
  uint64_t end_pos = 0;       // and in the file
  uint32_t count = 0;
  std::vector<uint8_t> records;  // the central directory
};

bool ReadDirectory(int fd, uint64_t file_size, Directory& d) {
  if (file_size < kEndLen || file_size > kMaxArchiveSize) return false;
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
  d.end_pos = tail_off + static_cast<uint64_t>(found);
  if (d.end_pos + kEndLen > file_size) return false;
  const uint8_t* e = &d.tail[d.end_at];
  if (d.end_pos + kEndLen + Le16(e + 20) > file_size) return false;
  d.count = Le16(e + 10);
  const uint64_t cdir_size = Le32(e + 12);
  const uint64_t cdir_off = Le32(e + 16);
  if (cdir_off > d.end_pos || cdir_size != d.end_pos - cdir_off) return false;
  d.records.resize(cdir_size);
  if (cdir_size && !ReadAt(fd, cdir_off, d.records.data(), d.records.size())) return false;
  uint64_t at = 0;
  for (uint32_t i = 0; i < d.count; ++i) {
    if (at + kCentralLen > cdir_size) return false;
    const uint8_t* c = &d.records[at];
    if (Le32(c) != kCentralSig) return false;
    const uint64_t rec = kCentralLen + Le16(c + 28) + Le16(c + 30) + Le16(c + 32);
    if (at + rec > cdir_size) return false;
    at += rec;
  }
  return at == cdir_size;
}

}  // namespace

Archive::~Archive() {
  if (fd_ >= 0) close(fd_);
}

// zipios++ reads the end record and every directory record, from the bytes
// read above; local headers are read when their entry opens, so opening a
// large archive costs two reads of the file.
std::shared_ptr<Archive> Archive::Open(const std::string& path) {
  try {
    auto a = std::make_shared<Archive>();
    a->fd_ = OpenRegular(path, &a->file_size_);
    if (a->fd_ < 0) return nullptr;
    Directory d;
    if (!ReadDirectory(a->fd_, a->file_size_, d)) return nullptr;
    a->data_end_ = d.end_pos;
    a->path_ = path;
    zipios::EndOfCentralDirectory end;
    if (!end.read(d.tail, static_cast<int>(d.end_at)) || end.totalCount() != d.count) return nullptr;
    MemoryBuf buf(d.records.data(), d.records.size());
    std::istream in(&buf);
    a->entries_.reserve(d.count);
    a->index_.reserve(d.count);
    zipios::ZipCDirEntry cd;
    for (uint32_t i = 0; i < d.count; ++i) {
      in >> cd;
      if (!in || !cd.isValid()) return nullptr;
      const int method = cd.getMethod();
      // zipios++ reads other methods as empty entries: they count as missing.
      if (method != zipios::STORED && method != zipios::DEFLATED) continue;
      // The sizes must be possible for the data: readers size their buffers
      // by them. Deflate expands at most 1032 times.
      const uint64_t size = cd.getSize();
      const uint64_t packed = cd.getCompressedSize();
      if (method == zipios::STORED ? size != packed : size > packed * kMaxDeflateRatio + 64) continue;
      const uint64_t local = cd.getLocalHeaderOffset();
      // A header that cannot lie before the end record makes the entry missing.
      if (local + kLocalLen > d.end_pos || packed > d.end_pos - local - kLocalLen) continue;
      ArchiveEntryInfo info;
      info.name = cd.getName();
      info.header_offset = local;
      info.size = size;
      info.compressed_size = packed;
      info.method = static_cast<uint16_t>(method);
      if (a->index_.emplace(info.name, a->entries_.size()).second) a->entries_.push_back(std::move(info));
    }
    if (buf.consumed() != d.records.size()) return nullptr;
    return a;
  } catch (...) {
    return nullptr;
  }
}

const ArchiveEntryInfo* Archive::Find(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &entries_[it->second];
}

std::unique_ptr<ArchiveEntryReader> Archive::OpenEntry(const ArchiveEntryInfo& entry) const {
  if (fd_ < 0) return nullptr;
  // The entry's data starts after its local header, read here (the archive
  // keeps no offset per entry).
  uint64_t data = 0;
  if (!EntryData(fd_, entry, data_end_, &data)) return nullptr;
  try {
    if (entry.method == zipios::STORED) return std::make_unique<StoredEntryReader>(fd_, data, entry.size);
    auto r = std::make_unique<InflateEntryReader>(fd_, data, entry.compressed_size);
    if (!r->ok()) return nullptr;
    return r;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace drelres
