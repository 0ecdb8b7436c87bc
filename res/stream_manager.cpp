#include "stream_manager.h"
#include "resource_manager.h"

#include <algorithm>

#include "drel/module.h"

namespace drelres {

namespace {
char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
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
  // D: the path without its last component, then one trailing '/' removed.
  auto parent = [](const std::string& s) {
    const size_t slash = s.rfind('/');
    if (slash == std::string::npos) return std::string();
    std::string d = s.substr(0, slash + 1);
    d.pop_back();
    return d;
  };
  for (std::string d = parent(p); !d.empty(); d = parent(d)) {
    // The entry is the rest of the path after D and the '/' that follows.
    const std::string entry = p.substr(std::min(p.size(), d.size() + 1));
    for (const char* ext : kArchiveExtensions) out.push_back({d + ext, entry});
  }
  return out;
}

drel::InterfacePtr<drel::IByteSeq> CStreamManager::CreateStreamBuffer() {
  return drel::DrelObject<CStreamBuffer>::Create();
}

void CStreamManager::AddSearchPath(const char*) {}

drel::InterfacePtr<IStream> CStreamManager::OpenStream(const char* path, Mode mode) {
  if (!path) return {};
  // The cache comes before the mode: a cached stream serves every mode.
  auto it = cache_.find(path);
  if (it != cache_.end()) return it->second;
  if (mode != OPEN_READ && mode != OPEN_WRITE) return {};
  drel::InterfacePtr<CFileStream> file = drel::DrelObject<CFileStream>::Create();
  if (file && file->Open(path, mode)) return file;
  if (mode != OPEN_READ) return {};
  return FindInArchives(path);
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

drel::InterfacePtr<IStream> CStreamManager::OpenArchiveEntry(const SharedArchive& archive,
                                                             const std::string& entry) {
  drel::InterfacePtr<CArchiveEntryStream> s = drel::DrelObject<CArchiveEntryStream>::Create();
  if (!s || !s->Open(archive, entry)) return {};
  return s;
}

drel::InterfacePtr<IStream> CStreamManager::FindInArchives(const char* path) {
  try {
    const std::vector<ArchiveCandidate> candidates = ArchiveCandidates(path);
    if (candidates.empty()) return {};
    std::lock_guard<std::mutex> hold(archive_lock_);
    // First the archives already open, so an open archive higher up wins
    // over a deeper one that was never opened.
    for (const ArchiveCandidate& c : candidates) {
      auto it = archives_.find(c.archive);
      if (it == archives_.end()) continue;
      if (auto s = OpenArchiveEntry(it->second, c.entry)) return s;
    }
    // Then the disk, opening archives on the way.
    for (const ArchiveCandidate& c : candidates) {
      SharedArchive a = Archive::Open(c.archive);
      if (!a) continue;
      archives_.emplace(c.archive, a);  // an open archive of that name is kept
      if (auto s = OpenArchiveEntry(a, c.entry)) return s;
    }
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
