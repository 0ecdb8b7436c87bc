// The ZIP archives that stand in for directories, behind an interface of our
// own. zipios++ reads the central directory's records; the ZIP64 end records
// and extra fields, which it does not know, are read here. Entry data is read
// from the archive file, deflated entries are inflated by zlib, and every
// entry's CRC-32 is checked as it is read. No zipios++ type or exception
// leaves archive.cpp.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace drelres {

// What an entry stream needs of an entry, copied out of the central
// directory so that nothing of zipios++ is shared between threads.
struct ArchiveEntryInfo {
  std::string name;
  uint64_t header_offset = 0;    // offset of the entry's local header
  uint64_t size = 0;             // uncompressed size
  uint64_t compressed_size = 0;
  uint32_t crc = 0;              // CRC-32 of the uncompressed bytes
  uint16_t method = 0;           // 0 stored, 8 deflated; others are unreadable
};

// The decompressed bytes of one entry, from its first byte on.
class ArchiveEntryReader {
 public:
  virtual ~ArchiveEntryReader() = default;
  // Copies up to n bytes, never past the entry's size; fewer only at its
  // end or where the data is damaged. Never throws.
  virtual size_t Read(uint8_t* dst, size_t n) = 0;
  // Discards up to n bytes; the count discarded.
  virtual uint64_t Skip(uint64_t n) = 0;
  // True once a Read handed out the entry's last byte and the entry's bytes
  // do not match its CRC-32. A stored entry checks the bytes it skipped
  // then, reading them from the file; a deflated one inflated them anyway.
  virtual bool damaged() const = 0;
};

// Lookups by a name that is not a std::string.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

// One opened ZIP file: its entries by exact name. The file stays open while
// the archive lives; every entry reader reads it at its own positions.
class Archive {
 public:
  Archive() = default;
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;
  ~Archive();

  // Reads the central directory of the file at path; null when the file
  // cannot be read or is not a ZIP archive that zipios++ accepts. The
  // directory's place and size come from the ZIP64 end record when a locator
  // just before the end record leads to one that ends where it starts.
  static std::shared_ptr<Archive> Open(const std::string& path);

  const std::string& path() const { return path_; }
  // True when path names the file this archive read, unchanged since: the
  // same file (device and inode), size and modification time.
  bool IsFileAt(const std::string& path) const;
  // The same, for a file whose stat the caller holds.
  bool IsFile(const struct stat& st) const;
  // The entry of exactly that name (the first readable one when the archive
  // holds the name twice); null when there is none or it cannot be read:
  // another method than stored or deflated, encrypted (flag bit 0 or 6), a
  // size its data cannot reach, a 32-bit size or offset field of 0xFFFFFFFF
  // whose ZIP64 extra field lacks the value.
  const ArchiveEntryInfo* Find(std::string_view name) const;
  // Why an entry of that name and no readable one is missing, when it is
  // encrypted or compressed by a method other than stored and deflated
  // ("encrypted", "compression method 12"); empty otherwise.
  std::string WhyUnreadable(std::string_view name) const;
  // Every readable entry, in central-directory order.
  const std::vector<ArchiveEntryInfo>& entries() const { return entries_; }

  // A new reader at the entry's first byte, or null (also when the entry's
  // local header does not name it with its method, or the header or data do
  // not lie before the end record). Stored entries are read straight from
  // their data in the archive file; deflated ones are inflated by zlib, fed
  // from the archive file in large pieces.
  // Safe to call from any thread; a reader must not outlive its archive.
  std::unique_ptr<ArchiveEntryReader> OpenEntry(const ArchiveEntryInfo& entry) const;

 private:
  std::string path_;
  int fd_ = -1;
  uint64_t file_size_ = 0;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  timespec mtime_{};
  uint64_t data_end_ = 0;  // where the end records start: entry headers and data lie before
  std::vector<ArchiveEntryInfo> entries_;
  std::unordered_map<std::string, size_t, NameHash, std::equal_to<>> index_;
  // Encrypted entries and those of other methods: the method, or kEncrypted.
  static constexpr uint32_t kEncrypted = 0x10000;
  std::unordered_map<std::string, uint32_t, NameHash, std::equal_to<>> unreadable_;
};

// A counted handle to an open archive: the archive lives while the map of
// open archives or an entry stream holds it.
using SharedArchive = std::shared_ptr<const Archive>;

}  // namespace drelres
