#include "stream_manager.h"
#include "resource_manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "drel/module.h"

namespace drelres {

namespace {
std::atomic<int> g_verbose_resource_managers{0};

char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

void CountVerboseResourceManager(int delta) { g_verbose_resource_managers.fetch_add(delta, std::memory_order_relaxed); }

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

CStreamManager::CStreamManager() { CFileStream::ArmExitHook(); }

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
  drel::InterfacePtr<IStream> replaced;  // released once the cache is consistent again
  try {
    auto key = cached_keys_.emplace(stream->GetIdentity(), path);
    auto it = cache_.find(std::string_view(path));
    if (it == cache_.end()) {
      try {
        cache_.emplace(path, stream);
      } catch (...) {
        cached_keys_.erase(key);
        throw;
      }
      return;
    }
    auto [first, last] = cached_keys_.equal_range(it->second->GetIdentity());
    for (auto at = first; at != last; ++at) {
      if (at != key && at->second == it->first) {
        cached_keys_.erase(at);
        break;
      }
    }
    replaced = std::move(it->second);
    it->second = stream;
  } catch (...) {
  }
}

void CStreamManager::UncacheStream(IStream* stream) {
  if (!stream) return;
  auto [first, last] = cached_keys_.equal_range(stream->GetIdentity());
  auto pick = first;  // the first of its keys in key order
  for (auto at = first; at != last; ++at)
    if (at->second < pick->second) pick = at;
  // A path where a preload's stream is lent over it counts among its keys:
  // uncached there, it is not given back.
  LentOver* over = nullptr;
  for (LentOver& l : lent_)
    if (l.before && l.before->GetIdentity() == stream->GetIdentity() && (!over || l.path < over->path)) over = &l;
  if (over && (first == last || over->path < pick->second)) {
    drel::InterfacePtr<IStream> dropped = std::move(over->before);
    return;
  }
  if (first == last) return;
  auto it = cache_.find(pick->second);
  cached_keys_.erase(pick);
  if (it == cache_.end()) return;
  drel::InterfacePtr<IStream> dropped = std::move(it->second);
  cache_.erase(it);
}  // released after the cache is consistent again

void CStreamManager::Lend(IStream* lent, const char* path) {
  if (!lent || !path) return;
  try {
    auto it = cache_.find(std::string_view(path));
    lent_.push_back({path, lent->GetIdentity(), it == cache_.end() ? nullptr : it->second});
  } catch (...) {
    return;  // not lent: the handler reads the name as it stands
  }
  CacheStream(lent, path);
}

void CStreamManager::TakeBack(const char* path, IStream* lent) {
  if (!lent || !path) return;
  drel::InterfacePtr<IStream> before;
  for (auto at = lent_.rbegin(); at != lent_.rend(); ++at) {
    if (at->lent == lent->GetIdentity() && at->path == path) {
      before = std::move(at->before);
      lent_.erase(std::next(at).base());
      break;
    }
  }
  auto it = cache_.find(std::string_view(path));
  if (it == cache_.end() || it->second->GetIdentity() != lent->GetIdentity()) {
    UncacheStream(lent);
    return;
  }
  if (before) {
    CacheStream(before.get(), path);
    return;
  }
  auto [first, last] = cached_keys_.equal_range(lent->GetIdentity());
  for (auto at = first; at != last; ++at) {
    if (at->second == it->first) {
      cached_keys_.erase(at);
      break;
    }
  }
  drel::InterfacePtr<IStream> dropped = std::move(it->second);
  cache_.erase(it);
}  // released after the cache is consistent again

bool CStreamManager::TakeTurn(IStream* stream, drel::InterfacePtr<drel::IObject>& held) {
  held.reset();
  drel::InterfacePtr<IStreamTurns> keeper;
  {
    std::lock_guard<std::mutex> hold(turns_lock_);
    keeper = turn_keeper_;
  }
  return !keeper || !stream || keeper->TakeTurn(stream, held);
}

void CStreamManager::KeepTurnsWith(IStreamTurns* keeper) {
  if (keeper && keeper->GetIdentity() == static_cast<IStreamManager*>(this)->GetIdentity()) return;
  drel::InterfacePtr<IStreamTurns> dropped;  // released outside the lock
  std::lock_guard<std::mutex> hold(turns_lock_);
  dropped = std::move(turn_keeper_);
  turn_keeper_ = keeper;
}

drel::InterfacePtr<IStream> CStreamManager::OpenArchiveEntry(const SharedArchive& archive, std::string_view entry) {
  drel::InterfacePtr<CArchiveEntryStream> s = drel::DrelObject<CArchiveEntryStream>::Create();
  if (!s || !s->Open(archive, entry)) return {};
  return s;
}

drel::InterfacePtr<IStream> CStreamManager::FindInArchives(const char* path) {
  std::vector<std::string> notes;  // entries met that cannot be read, each told once
  drel::InterfacePtr<IStream> found;
  try {
    if (!path) return {};
    std::string p(path);
    std::replace(p.begin(), p.end(), '\\', '/');
    const bool verbose = g_verbose_resource_managers.load(std::memory_order_relaxed) > 0;
    auto open_entry = [&](const SharedArchive& a, std::string_view entry) {
      drel::InterfacePtr<IStream> s = OpenArchiveEntry(a, entry);
      if (!s && verbose) {
        const std::string why = a->WhyUnreadable(entry);
        if (!why.empty()) {
          std::string note = "CStreamManager cannot read ";
          note.append(entry).append(" in ").append(a->path()).append(": ").append(why);
          if (std::find(notes.begin(), notes.end(), note) == notes.end()) notes.push_back(std::move(note));
        }
      }
      return s;
    };
    std::lock_guard<std::mutex> hold(archive_lock_);
    // First the archives already open, so an open archive higher up wins
    // over a deeper one that was never opened.
    ForEachArchiveDirectory(p, [&](std::string_view dir, std::string_view entry) {
      for (const char* ext : kArchiveExtensions) {
        key_.assign(dir);
        key_ += ext;
        auto it = archives_.find(key_);
        if (it == archives_.end()) continue;
        if ((found = open_entry(it->second, entry))) return true;
      }
      return false;
    });
    // Then the disk, opening archives on the way. An archive open under the
    // name (in any letter case) that read the very file the name leads to,
    // unchanged since, was searched by the first pass: its file is not read
    // again. A file put in its place or changed since, or another file whose
    // name differs in letter case, is searched here in its turn (the map
    // keeps the archive it has, which serves what it holds): it is read
    // once, and kept to serve later lookups while it is the file there.
    if (!found) {
      ForEachArchiveDirectory(p, [&](std::string_view dir, std::string_view entry) {
        for (const char* ext : kArchiveExtensions) {
          std::string name(dir);
          name += ext;
          if (auto open = archives_.find(name); open != archives_.end()) {
            struct stat st {};
            if (stat(name.c_str(), &st) != 0) continue;
            if (open->second->IsFile(st)) continue;
            if (auto later = replacements_.find(name); later != replacements_.end()) {
              if (later->second->IsFile(st)) {
                if ((found = open_entry(later->second, entry))) return true;
                continue;
              }
            }
          }
          SharedArchive a = Archive::Open(name);
          if (!a) continue;
          // An open archive of that name is kept; the file that took its
          // place stands beside it (the one read last).
          if (!archives_.emplace(name, a).second) replacements_[name] = a;
          const std::string d(dir);
          if (!IsDirectory(d)) absent_dirs_.emplace(d);
          if ((found = open_entry(a, entry))) return true;
        }
        return false;
      });
    }
  } catch (...) {
  }
  for (const std::string& note : notes) std::printf("%s\n", note.c_str());
  if (!notes.empty()) std::fflush(stdout);
  return found;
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
