// "drelres.StreamManager": the stream cache, the disk and the archives that
// stand in for directories.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "archive.h"
#include "drelres/stream.h"
#include "streams.h"

namespace drelres {

// Archive names compare without regard to ASCII letter case over their
// common length; when that is equal the shorter name comes first.
struct ArchiveNameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

// The extensions of a directory's archive, tried in this order.
inline constexpr const char* kArchiveExtensions[] = {".tl", ".zip"};

// One place an entry may be found: an archive file and the entry's name in it.
struct ArchiveCandidate {
  std::string archive;
  std::string entry;
};
// The candidates for a path, deepest directory first, each directory with
// every extension; backslashes count as '/'.
std::vector<ArchiveCandidate> ArchiveCandidates(const char* path);

class CStreamManager : public IStreamManager {
 public:
  using Interfaces = drel::Interfaces<IStreamManager>;

  drel::InterfacePtr<drel::IByteSeq> CreateStreamBuffer() override;
  void AddSearchPath(const char* path) override;
  drel::InterfacePtr<IStream> OpenStream(const char* path, Mode mode) override;
  void CacheStream(IStream* stream, const char* path) override;
  void UncacheStream(IStream* stream) override;

  // The archive lookup of OpenStream, under the archive lock.
  drel::InterfacePtr<IStream> FindInArchives(const char* path);
  // How many archives are open (tests).
  size_t OpenArchiveCount();

 private:
  static drel::InterfacePtr<IStream> OpenArchiveEntry(const SharedArchive& archive, const std::string& entry);

  std::map<std::string, drel::InterfacePtr<IStream>> cache_;
  std::mutex archive_lock_;
  std::map<std::string, SharedArchive, ArchiveNameLess> archives_;
};

// drelres's component factory: short name and interface id to one reference.
drel::IObject* CreateComponent(const char* short_name, const drel::InterfaceId* iid);

}  // namespace drelres
