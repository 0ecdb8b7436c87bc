// "drelres.StreamManager": the stream cache, the disk and the archives that
// stand in for directories.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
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

// Walks the directories of a path whose backslashes are already '/', deepest
// first: f(directory, entry name within it) for each; f returns true to stop.
// A directory is the text before the last '/' with one trailing '/' removed,
// and its entry is the rest after it and the '/' that follows: "a//b.txt"
// gives only the directory "a" with the entry "/b.txt".
template <class F>
bool ForEachArchiveDirectory(std::string_view p, F&& f) {
  for (std::string_view rest = p;;) {
    const size_t slash = rest.rfind('/');
    if (slash == std::string_view::npos) return false;
    std::string_view dir = p.substr(0, slash);
    if (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
    if (dir.empty()) return false;
    if (f(dir, p.substr(dir.size() + 1))) return true;
    rest = dir;
  }
}

class CStreamManager : public IStreamManager, public IStreamTurns {
 public:
  using Interfaces = drel::Interfaces<IStreamManager, IStreamTurns>;

  // Arms the exit hook that puts the write streams' files in place, before
  // anything that writes through the manager (an XML writer) can arm a hook
  // of its own: hooks run last registered first, so theirs run before it.
  CStreamManager();

  drel::InterfacePtr<drel::IByteSeq> CreateStreamBuffer() override;
  void AddSearchPath(const char* path) override;
  drel::InterfacePtr<IStream> OpenStream(const char* path, Mode mode) override;
  void CacheStream(IStream* stream, const char* path) override;
  void UncacheStream(IStream* stream) override;

  // The turns that the sound module lends (see IStreamTurns).
  bool TakeTurn(IStream* stream, drel::InterfacePtr<drel::IObject>& held) override;
  void KeepTurnsWith(IStreamTurns* keeper) override;

  // Lends `lent` to the cache under `path` (CacheStream), keeping what it
  // held there to be given back by TakeBack.
  void Lend(IStream* lent, const char* path);
  // Takes back a stream lent under `path`: the entry there holds again what
  // it held before, or goes when that was nothing or the game uncached it
  // meanwhile. When something else was cached there meanwhile, that stays
  // and `lent` is uncached as UncacheStream does.
  void TakeBack(const char* path, IStream* lent);

  // The archive lookup of OpenStream, under the archive lock.
  drel::InterfacePtr<IStream> FindInArchives(const char* path);
  // False when a directory of the path was not on disk when its archive was
  // opened and still is not (one stat of that directory): the path then
  // names no disk file, and OpenStream reads the archives without trying to
  // open it. A remembered directory found on disk again is forgotten.
  bool MayBeOnDisk(const char* path);
  // How many archives are open (tests).
  size_t OpenArchiveCount();

 private:
  static drel::InterfacePtr<IStream> OpenArchiveEntry(const SharedArchive& archive, std::string_view entry);

  std::map<std::string, drel::InterfacePtr<IStream>, std::less<>> cache_;
  // The keys of every cached stream by its identity, so that UncacheStream
  // finds the first of them in key order without a walk of the cache.
  std::unordered_multimap<const void*, std::string> cached_keys_;
  // The streams lent over (Lend) and not taken back yet, with what the cache
  // held under the path. That stream still counts as cached there for
  // UncacheStream: the game that uncaches it meanwhile does not get it back.
  struct LentOver {
    std::string path;
    const void* lent;
    drel::InterfacePtr<IStream> before;
  };
  std::vector<LentOver> lent_;
  std::mutex turns_lock_;
  drel::InterfacePtr<IStreamTurns> turn_keeper_;
  std::mutex archive_lock_;
  std::map<std::string, SharedArchive, ArchiveNameLess> archives_;
  // By exact name, the file read last that the name leads to where an
  // archive of another file is open under it (replaced or changed since
  // it opened, or a name in other letter case): searched in the second
  // pass, in place of reading that file again, while it is the file there.
  std::unordered_map<std::string, SharedArchive, NameHash, std::equal_to<>> replacements_;
  // Directories stood in for by an archive and not on disk when it was
  // opened, until a lookup finds them on disk (exact spelling, as the disk
  // compares names).
  std::unordered_set<std::string, NameHash, std::equal_to<>> absent_dirs_;
  std::string key_;  // scratch for archive names, under the lock
};

// The archive lookup tells on standard output of each entry it met but
// cannot read (encrypted, or compressed by another method than stored or
// deflated) while a resource manager with verboseOutput on lives: each such
// resource manager counts itself in (+1) and out (-1) here.
void CountVerboseResourceManager(int delta);

// drelres's component factory: short name and interface id to one reference.
drel::IObject* CreateComponent(const char* short_name, const drel::InterfaceId* iid);

}  // namespace drelres
