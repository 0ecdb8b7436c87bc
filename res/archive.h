// The ZIP archives that stand in for directories, behind an interface of our
// own. zipios++ reads the central directory; entry data is read from the
// archive file and deflated entries are inflated by zlib. No zipios++ type
// or exception leaves archive.cpp.
#pragma once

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
  uint16_t method = 0;           // 0 stored, 8 deflated; others are unreadable
};

// The decompressed bytes of one entry, from its first byte on.
class ArchiveEntryReader {
 public:
  virtual ~ArchiveEntryReader() = default;
  // Copies up to n bytes; fewer only at the end of the entry data or where
  // the data is damaged. Never throws.
  virtual size_t Read(uint8_t* dst, size_t n) = 0;
  // Discards up to n bytes; the count discarded.
  virtual uint64_t Skip(uint64_t n) = 0;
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
  // cannot be read or is not a ZIP archive that zipios++ accepts.
  static std::shared_ptr<Archive> Open(const std::string& path);

  const std::string& path() const { return path_; }
  // The entry of exactly that name (the first one when the archive holds the
  // name twice); null when there is none or its method cannot be read.
  const ArchiveEntryInfo* Find(std::string_view name) const;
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
  uint64_t data_end_ = 0;  // where the end record starts: entry headers and data lie before
  std::vector<ArchiveEntryInfo> entries_;
  std::unordered_map<std::string, size_t, NameHash, std::equal_to<>> index_;
};

// A counted handle to an open archive: the archive lives while the map of
// open archives or an entry stream holds it.
using SharedArchive = std::shared_ptr<const Archive>;

}  // namespace drelres
