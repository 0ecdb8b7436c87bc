#include "archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <istream>

#include <zipios++/zipfile.h>
#include <zipios++/zipinputstream.h>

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

class ZipiosEntryReader final : public ArchiveEntryReader {
 public:
  ZipiosEntryReader(const std::string& path, uint64_t offset)
      : in_(path, static_cast<std::streampos>(static_cast<std::streamoff>(offset))) {}

  size_t Read(uint8_t* dst, size_t n) override {
    if (failed_) return 0;
    size_t done = 0;
    try {
      std::streambuf* sb = in_.rdbuf();
      while (done < n) {
        const std::streamsize want =
            static_cast<std::streamsize>(std::min<size_t>(n - done, size_t(1) << 30));
        const std::streamsize got = sb->sgetn(reinterpret_cast<char*>(dst + done), want);
        if (got <= 0) break;
        done += static_cast<size_t>(got);
      }
    } catch (...) {
      failed_ = true;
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

  bool good() const { return static_cast<bool>(in_.rdbuf()); }

 private:
  zipios::ZipInputStream in_;
  bool failed_ = false;
};

}  // namespace

bool ZipLayoutIsSound(int fd, uint64_t file_size) {
  if (file_size < kEndLen || file_size > kMaxArchiveSize) return false;
  // zipios++ takes the last end-of-central-directory signature in the file,
  // and reads the record and its comment without checking their length.
  const uint64_t tail_len = std::min<uint64_t>(file_size, kEndLen + 0xffff);
  const uint64_t tail_off = file_size - tail_len;
  std::vector<uint8_t> tail(tail_len);
  if (!ReadAt(fd, tail_off, tail.data(), tail.size())) return false;
  int64_t found = -1;
  for (int64_t i = static_cast<int64_t>(tail_len) - 4; i >= 0; --i) {
    if (Le32(&tail[i]) == kEndSig) {
      found = i;
      break;
    }
  }
  if (found < 0) {
    // A signature further back means a comment longer than the format
    // allows, which zipios++ would read past the end; refuse it too.
    return false;
  }
  const uint64_t end_pos = tail_off + static_cast<uint64_t>(found);
  if (end_pos + kEndLen > file_size) return false;
  const uint8_t* e = &tail[found];
  if (end_pos + kEndLen + Le16(e + 20) > file_size) return false;
  const uint32_t count = Le16(e + 10);
  const uint64_t cdir_size = Le32(e + 12);
  const uint64_t cdir_off = Le32(e + 16);
  if (cdir_off > end_pos || cdir_size != end_pos - cdir_off) return false;

  std::vector<uint8_t> cdir(cdir_size);
  if (cdir_size && !ReadAt(fd, cdir_off, cdir.data(), cdir.size())) return false;
  uint64_t at = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (at + kCentralLen > cdir_size) return false;
    const uint8_t* c = &cdir[at];
    if (Le32(c) != kCentralSig) return false;
    const uint64_t csize = Le32(c + 20);
    const uint64_t rec = kCentralLen + Le16(c + 28) + Le16(c + 30) + Le16(c + 32);
    const uint64_t local = Le32(c + 42);
    if (at + rec > cdir_size) return false;
    at += rec;
    uint8_t lh[kLocalLen];
    if (local + kLocalLen > end_pos || !ReadAt(fd, local, lh, sizeof lh)) return false;
    if (Le32(lh) != kLocalSig) return false;
    const uint64_t data = local + kLocalLen + Le16(lh + 26) + Le16(lh + 28);
    if (data > end_pos || csize > end_pos - data) return false;
  }
  return at == cdir_size;
}

std::shared_ptr<Archive> Archive::Open(const std::string& path) {
  uint64_t size = 0;
  {
    int fd = OpenRegular(path, &size);
    if (fd < 0) return nullptr;
    FileCloser closer(fd);
    if (!ZipLayoutIsSound(fd, size)) return nullptr;
  }
  try {
    auto a = std::make_shared<Archive>();
    a->path_ = path;
    zipios::ZipFile zf(path);
    if (!zf.isValid()) return nullptr;
    zipios::ConstEntries list = zf.entries();
    a->entries_.reserve(list.size());
    for (const auto& ep : list) {
      const auto* cd = dynamic_cast<const zipios::ZipCDirEntry*>(ep.get());
      if (!cd) continue;
      const int method = cd->getMethod();
      // zipios++ reads other methods as empty entries: they count as missing.
      if (method != zipios::STORED && method != zipios::DEFLATED) continue;
      // The sizes must be possible for the data: readers size their buffers
      // by them. Deflate expands at most 1032 times.
      const uint64_t size = cd->getSize();
      const uint64_t packed = cd->getCompressedSize();
      if (method == zipios::STORED ? size != packed : size > packed * kMaxDeflateRatio + 64) continue;
      ArchiveEntryInfo info;
      info.name = cd->getName();
      info.header_offset = cd->getLocalHeaderOffset();
      info.size = size;
      info.compressed_size = packed;
      info.method = static_cast<uint16_t>(method);
      if (a->index_.emplace(info.name, a->entries_.size()).second) a->entries_.push_back(std::move(info));
    }
    return a;
  } catch (...) {
    return nullptr;
  }
}

const ArchiveEntryInfo* Archive::Find(const std::string& name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &entries_[it->second];
}

std::unique_ptr<ArchiveEntryReader> Archive::OpenEntry(const std::string& archive_path,
                                                      const ArchiveEntryInfo& entry) {
  // ZipFile::getInputStream of this zipios++ hands out the data of the entry
  // after the one asked for (and throws for the last one): the entry is
  // opened at its own local header instead.
  try {
    auto r = std::make_unique<ZipiosEntryReader>(archive_path, entry.header_offset);
    if (!r->good()) return nullptr;
    return r;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace drelres
