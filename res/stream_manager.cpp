#include "stream_manager.h"
#include "resource_manager.h"

#include <sys/stat.h>

#include <algorithm>

#include "drel/module.h"

namespace drelres {

namespace {
char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

bool ArchiveNameLess::operator()(std::string_view a, std::string_view b) const {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = static_cast<unsigned char>(FoldAscii(a[i]));
    const unsigned char y = static_cast<unsigned char>(FoldAscii(b[i]));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

std::vector<ArchiveCandidate> ArchiveCandidates(const char* path) {
  std::vector<ArchiveCandidate> out;
  if (!path) return out;
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  ForEachArchiveDirectory(p, [&](std::string_view dir, std::string_view entry) {
    for (const char* ext : kArchiveExtensions) out.push_back({std::string(dir) + ext, std::string(entry)});
    return false;
  });
  return out;
}

drel::InterfacePtr<drel::IByteSeq> CStreamManager::CreateStreamBuffer() {
  return drel::DrelObject<CStreamBuffer>::Create();
}

void CStreamManager::AddSearchPath(const char*) {}

drel::InterfacePtr<IStream> CStreamManager::OpenStream(const char* path, Mode mode) {
  if (!path) return {};
  // The cache comes before the mode: a cached stream serves every mode.
  if (!cache_.empty()) {
    auto it = cache_.find(std::string_view(path));
    if (it != cache_.end()) return it->second;
  }
  if (mode != OPEN_READ && mode != OPEN_WRITE) return {};
  if (mode == OPEN_READ && !MayBeOnDisk(path)) return FindInArchives(path);
  drel::InterfacePtr<CFileStream> file = drel::DrelObject<CFileStream>::Create();
  if (file && file->Open(path, mode)) return file;
  if (mode != OPEN_READ) return {};
  return FindInArchives(path);
}

bool CStreamManager::MayBeOnDisk(const char* path) {
  try {
    std::lock_guard<std::mutex> hold(archive_lock_);
    if (absent_dirs_.empty()) return true;
    std::string p(path);
    std::replace(p.begin(), p.end(), '\\', '/');
    return !ForEachArchiveDirectory(p, [&](std::string_view dir, std::string_view) {
      auto it = absent_dirs_.find(dir);
      if (it == absent_dirs_.end()) return false;
      if (!IsDirectory(*it)) return true;
      absent_dirs_.erase(it);  // made since: the disk comes first again
      return false;
    });
  } catch (...) {
    return true;
  }
}

void CStreamManager::CacheStream(IStream* stream, const char* path) {
  if (!stream || !path) return;
  try {
    cache_[path] = stream;
  } catch (...) {
  }
}

void CStreamManager::UncacheStream(IStream* stream) {
  if (!stream) return;
  const void* id = stream->GetIdentity();
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->second->GetIdentity() == id) {
      drel::InterfacePtr<IStream> dropped = std::move(it->second);
      cache_.erase(it);
      return;  // released after the map is consistent again
    }
  }
}

drel::InterfacePtr<IStream> CStreamManager::OpenArchiveEntry(const SharedArchive& archive, std::string_view entry) {
  drel::InterfacePtr<CArchiveEntryStream> s = drel::DrelObject<CArchiveEntryStream>::Create();
  if (!s || !s->Open(archive, entry)) return {};
  return s;
}

drel::InterfacePtr<IStream> CStreamManager::FindInArchives(const char* path) {
  try {
    if (!path) return {};
    std::string p(path);
    std::replace(p.begin(), p.end(), '\\', '/');
    std::lock_guard<std::mutex> hold(archive_lock_);
    drel::InterfacePtr<IStream> found;
    // First the archives already open, so an open archive higher up wins
    // over a deeper one that was never opened.
    ForEachArchiveDirectory(p, [&](std::string_view dir, std::string_view entry) {
      for (const char* ext : kArchiveExtensions) {
        key_.assign(dir);
        key_ += ext;
        auto it = archives_.find(key_);
        if (it == archives_.end()) continue;
        if ((found = OpenArchiveEntry(it->second, entry))) return true;
      }
      return false;
    });
    if (found) return found;
    // Then the disk, opening archives on the way.
    ForEachArchiveDirectory(p, [&](std::string_view dir, std::string_view entry) {
      for (const char* ext : kArchiveExtensions) {
        std::string name(dir);
        name += ext;
        SharedArchive a = Archive::Open(name);
        if (!a) continue;
        archives_.emplace(name, a);  // an open archive of that name is kept
        const std::string d(dir);
        if (!IsDirectory(d)) absent_dirs_.emplace(d);
        if ((found = OpenArchiveEntry(a, entry))) return true;
      }
      return false;
    });
    return found;
  } catch (...) {
  }
  return {};
}

size_t CStreamManager::OpenArchiveCount() {
  std::lock_guard<std::mutex> hold(archive_lock_);
  return archives_.size();
}

namespace {
const drel::ComponentEntry kComponents[] = {
    {"ResourceManager", &drel::MakeSingletonComponent<CResourceManager>},
    {"StreamManager", &drel::MakeSingletonComponent<CStreamManager>},
};
}  // namespace

drel::IObject* CreateComponent(const char* short_name, const drel::InterfaceId* iid) {
  return drel::CreateFromTable(kComponents, short_name, iid);
}

}  // namespace drelres
