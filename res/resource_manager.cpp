#include "resource_manager.h"
#include "stream_manager.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>

#include "drel/failures.h"

namespace drelres {

namespace {

void ReportToStderr(IResourceNotificationSink*, std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "a resource notification sink failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "a resource notification sink failed\n");
  }
}

SinkFailureReporter g_reporter = &ReportToStderr;

// Runs `done` when the scope ends, also by an exception.
template <class F>
class AtScopeEnd {
 public:
  explicit AtScopeEnd(F f) : f_(std::move(f)) {}
  ~AtScopeEnd() { f_(); }
  AtScopeEnd(const AtScopeEnd&) = delete;
  AtScopeEnd& operator=(const AtScopeEnd&) = delete;

 private:
  F f_;
};

}  // namespace

void SetSinkFailureReporter(SinkFailureReporter reporter) {
  g_reporter = reporter ? reporter : &ReportToStderr;
}

std::string NormalizeSlashes(const char* locator) {
  std::string s = locator ? locator : "";
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

bool LocatorExtension(const std::string& normalized, std::string& ext) {
  const size_t slash = normalized.rfind('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = normalized.rfind('.');
  if (dot == std::string::npos || dot < start) return false;
  ext = normalized.substr(dot);
  return true;
}

// ---------------------------------------------------------------------------
// The cache

void CResourceCache::Notify(IResource* resource, ResourceNotification code) {
  if (!resource) return;
  if (code == RES_FREED) {
    const char* loc = resource->locator();
    if (loc && *loc) {
      if (owner_ && owner_->verboseOutput()) {
        std::printf("Removing %s from cache\n", loc);
        std::fflush(stdout);
      }
      auto it = entries_.find(loc);
      if (it != entries_.end()) Drop(it);
    }
    // A resource whose locator changed since it was filed is still found by
    // its address, so no entry outlives its resource.
    for (auto at = by_address_.find(resource); at != by_address_.end(); at = by_address_.find(resource))
      Drop(at->second);
    return;
  }
  if (code == RES_CREATED) {
    const char* loc = resource->locator();
    if (!loc || !*loc) return;
    auto it = entries_.find(loc);
    if (it != entries_.end() && Alive(it->second)) return;  // an existing entry stays
    const void* identity = resource->GetIdentity();
    File(loc, Entry{resource, identity, DrelIdentityToken(identity)});
  }
}

bool CResourceCache::Alive(const Entry& e) { return DrelIdentityFromToken(e.token) == e.identity; }

void CResourceCache::File(const std::string& locator, const Entry& e) {
  auto it = entries_.find(locator);
  if (it != entries_.end()) Drop(it);
  it = entries_.emplace(locator, e).first;
  try {
    by_address_.emplace(e.resource, it);
  } catch (...) {
    entries_.erase(it);  // unfiled rather than filed where a release cannot find it
  }
}

CResourceCache::Entries::iterator CResourceCache::Drop(Entries::iterator it) {
  auto [first, last] = by_address_.equal_range(it->second.resource);
  for (auto at = first; at != last; ++at) {
    if (at->second == it) {
      by_address_.erase(at);
      break;
    }
  }
  return entries_.erase(it);
}

void CResourceCache::PurgeDead() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (Alive(it->second)) ++it;
    else it = Drop(it);
  }
}

IResource* CResourceCache::Find(const std::string& locator) {
  auto it = entries_.find(locator);
  if (it == entries_.end()) return nullptr;
  if (!Alive(it->second)) {
    Drop(it);
    return nullptr;
  }
  return it->second.resource;
}

size_t CResourceCache::Count() {
  PurgeDead();
  return entries_.size();
}

int64_t CResourceCache::TotalBytes() {
  PurgeDead();
  // A script's size may announce RES_FREED (its own or another's) or drop
  // the last reference to another cached resource: the sum walks a snapshot
  // that holds every resource until it ends, and counts a resource only
  // while its entry is still in the cache, before and after its size is
  // read.
  std::vector<std::pair<std::string, drel::InterfacePtr<IResource>>> held;
  held.reserve(entries_.size());
  for (const auto& [loc, e] : entries_) held.emplace_back(loc, e.resource);
  auto cached = [this](const std::string& loc, IResource* r) {
    auto it = entries_.find(loc);
    return it != entries_.end() && it->second.resource == r;
  };
  int64_t sum = 0;
  for (const auto& [loc, resource] : held) {
    if (!cached(loc, resource.get())) continue;
    const int32_t size = resource->size();
    if (cached(loc, resource.get())) sum += size;
  }
  return sum;
}

// ---------------------------------------------------------------------------
// The manager

CResourceManager::CResourceManager() : cache_(drel::DrelObject<CResourceCache>::Create()) {
  if (cache_) AddSink(cache_.get());
  if (verbose_) CountVerboseResourceManager(1);
}

CResourceManager::~CResourceManager() {
  if (verbose_) CountVerboseResourceManager(-1);
  DetachEventManager();
  stream_manager_.reset();
  preload_.clear();
  if (cache_) cache_->SetOwner(nullptr);
  cache_.reset();
  buffered_.clear();
  sinks_.clear();
  handlers_.clear();
}

void CResourceManager::verboseOutput(bool on) {
  if (on != verbose_) CountVerboseResourceManager(on ? 1 : -1);
  verbose_ = on;
}

void CResourceManager::DetachEventManager() {
  drel::InterfacePtr<drelevents::IEventManager> em = std::move(event_manager_);
  if (em) em->UnregisterEventSource(static_cast<drelevents::IEventSource*>(this));
}

bool CResourceManager::Init() {
  if (initialised_) return true;
  // Set first: the event manager asks for this object from its own Init.
  initialised_ = true;
  if (cache_) cache_->SetOwner(this);
  drel::InterfacePtr<drelevents::IEventManager> em =
      drel::CreateInstance<drelevents::IEventManager>("drelevents.EventManager");
  if (em) {
    event_manager_ = em;
    em->RegisterEventSource(static_cast<drelevents::IEventSource*>(this));
    handled_ = true;
  }
  stream_manager_ = drel::CreateInstance<IStreamManager>("drelres.StreamManager");
  if (!stream_manager_ || !cache_) {
    initialised_ = false;
    return false;
  }
  return true;
}

drel::InterfacePtr<IResourceFormatHandler> CResourceManager::FindFormatHandler(const char* locator) {
  if (!locator) return {};
  std::string ext;
  if (!LocatorExtension(NormalizeSlashes(locator), ext)) return {};
  auto it = handlers_.find(ext.substr(1));
  return it == handlers_.end() ? nullptr : it->second;
}

drel::InterfacePtr<IStream> CResourceManager::MemoryStreamOver(CPreloadBuffer* buffer) {
  drel::InterfacePtr<CMemoryStream> mem = drel::DrelObject<CMemoryStream>::Create();
  if (!mem || !mem->Attach(buffer)) return {};
  return mem;
}

void CResourceManager::LendToCache(IStream* mem, const std::string& locator) {
  if (!stream_manager_ || !mem) return;
  if (auto* own = dynamic_cast<CStreamManager*>(stream_manager_.get())) own->Lend(mem, locator.c_str());
  else stream_manager_->CacheStream(mem, locator.c_str());
}

void CResourceManager::GiveBack(IStream* mem, const std::string& locator) {
  if (!stream_manager_ || !mem) return;
  if (auto* own = dynamic_cast<CStreamManager*>(stream_manager_.get())) own->TakeBack(locator.c_str(), mem);
  else stream_manager_->UncacheStream(mem);
}

std::string CResourceManager::NoResourceReason(const std::string& locator) {
  return FindFormatHandler(locator.c_str()) ? "its handler made no resource of it" : "no handler serves its extension";
}

void CResourceManager::ReportUnserved(const std::string& locator, const std::string& why) {
  if (!verbose_) return;
  std::fprintf(stderr, "CResourceManager cannot preload %s: %s\n", locator.c_str(), why.c_str());
  std::fflush(stderr);
}

namespace {
constexpr const char* kReadFailed = "its stream reported a failed read (a damaged file)";

std::string Delivered(IStream* stream, uint32_t got, uint32_t size) {
  auto* file = dynamic_cast<CFileStream*>(stream);
  if (file && file->lost()) return "its file was gone, replaced or could not be opened again when its turn came";
  return "its stream delivered " + std::to_string(got) + " of its " + std::to_string(size) + " bytes";
}
}  // namespace

drel::InterfacePtr<IStream> CResourceManager::FinishEntry(PreloadEntry& e, bool& read_failed) {
  // The rest in parts that each stream takes in one exchange: every Read
  // opens one window of the preload buffer right after its committed bytes.
  read_failed = false;
  for (uint32_t c = e.buffer->CommittedSize(); c < e.size;) {
    const uint32_t ask = std::min(e.size - c, kFirstReadStep);
    bool whole = false;
    {
      // Stream sounds may read this stream meanwhile (the stream cache's).
      StreamTurnHold turn(stream_manager_.get(), e.stream.get());
      whole = turn && e.stream->Read(e.buffer.get(), ask);
    }
    const uint32_t now = e.buffer->CommittedSize();
    if (ReadReportedFailure(whole, ask, now - c)) {
      read_failed = true;
      return {};
    }
    if (now == c) break;  // nothing more arrives: damaged or truncated
    c = now;
  }
  if (e.buffer->CommittedSize() != e.size) return {};
  return MemoryStreamOver(e.buffer.get());
}

drel::InterfacePtr<IResource> CResourceManager::LoadResource(const char* locator, bool consult_queue) {
  if (!locator) return {};
  drel::InterfacePtr<IResourceFormatHandler> handler = FindFormatHandler(locator);
  if (!handler) return {};
  drel::InterfacePtr<CResourceManager> keep(this);

  if (cache_) {
    // Held while its Clone runs: the cache holds no reference.
    if (drel::InterfacePtr<IResource> hit = cache_->Find(locator)) {
      if (verbose_) {
        std::printf("CResourceManager found resource %s in cache\n", locator);
        std::fflush(stdout);
      }
      return hit->Clone(CLONE_STATE);
    }
  }

  PreloadEntry entry;
  bool finishing = false;
  if (consult_queue && !preload_.empty()) {
    auto maybe = maybe_queued_.find(locator);
    if (maybe != maybe_queued_.end()) {
      for (auto it = preload_.begin(); it != preload_.end(); ++it) {
        if (it->locator == locator) {
          entry = std::move(*it);
          preload_.erase(it);
          finishing = true;
          break;
        }
      }
      if (!finishing) maybe_queued_.erase(maybe);
    }
  }
  if (!finishing) return handler->Load(locator);

  drel::InterfacePtr<IStream> mem;
  drel::InterfacePtr<IResource> served;
  std::string why = "its stream's Read raised";
  // The handle is served whatever happens below: null unless a resource was
  // made from the preloaded bytes.
  AtScopeEnd serve([&] {
    GiveBack(mem.get(), entry.locator);
    entry.handle->SetResource(served.get());
    if (!served) ReportUnserved(entry.locator, why);
  });
  bool read_failed = false;
  mem = FinishEntry(entry, read_failed);
  why = mem           ? "its handler raised"
        : read_failed ? kReadFailed
                      : Delivered(entry.stream.get(), entry.buffer->CommittedSize(), entry.size);
  // A stream that delivered less than its size leaves nothing in memory: the
  // handler then reads the locator the ordinary way.
  LendToCache(mem.get(), entry.locator);
  drel::InterfacePtr<IResource> res = handler->Load(locator);
  if (mem) {
    served = res;
    if (!res) why = NoResourceReason(entry.locator);
  }
  return res;
}

drel::InterfacePtr<IResource> CResourceManager::Load(const char* locator) { return LoadResource(locator, true); }

drel::InterfacePtr<IResource> CResourceManager::LoadStream(const char* locator) {
  drel::InterfacePtr<IResourceFormatHandler> handler = FindFormatHandler(locator);
  if (!handler) return {};
  return handler->LoadStream(locator);
}

bool CResourceManager::Save(IResource* resource, const char* locator) {
  drel::InterfacePtr<IResourceFormatHandler> handler = FindFormatHandler(locator);
  if (!handler) return false;
  return handler->Save(resource, locator);
}

void CResourceManager::AddSink(IResourceNotificationSink* sink) {
  sinks_.push_back(SinkEntry{drel::InterfacePtr<IResourceNotificationSink>(sink), ++sink_serial_});
}

void CResourceManager::Advise(IResourceNotificationSink* sink) {
  if (sink) AddSink(sink);
}

void CResourceManager::Unadvise(IResourceNotificationSink* sink) {
  if (!sink) return;
  for (auto it = sinks_.begin(); it != sinks_.end(); ++it) {
    if (it->sink.get() == sink) {
      drel::InterfacePtr<IResourceNotificationSink> dropped = std::move(it->sink);
      sinks_.erase(it);
      ++sinks_removed_;
      return;  // released once the list is consistent again
    }
  }
}

bool CResourceManager::StillAdvised(uint64_t serial) const {
  for (const SinkEntry& s : sinks_)
    if (s.serial == serial) return true;
  return false;
}

void CResourceManager::Notify(IResource* resource, ResourceNotification code) {
  drel::InterfacePtr<CResourceManager> keep(this);
  // A snapshot: sinks may advise or unadvise sinks from their Notify. One
  // unadvised meanwhile is not called; one advised meanwhile waits for the
  // next notification.
  const std::vector<SinkEntry> sinks = sinks_;
  const uint64_t removed = sinks_removed_;
  // A sink's error is reported and the walk goes on; a quit request is
  // raised to the caller once every sink was told.
  drel::FailureCollector quits([](const std::exception_ptr& error, drel::IObject* sink) {
    g_reporter(static_cast<IResourceNotificationSink*>(sink), error);
  });
  for (const SinkEntry& s : sinks) {
    if (sinks_removed_ != removed && !StillAdvised(s.serial)) continue;
    quits.Run([&] { s.sink->Notify(resource, code); }, s.sink.get());
  }
  if (handled_) {
    drelevents::Event e{};
    e.eventClass = drelevents::CLASS_RESOURCE;
    e.eventType = static_cast<uint32_t>(code);
    e.value = 1.0f;
    e.deviceID = resource ? drel::IdentityToken(resource) : 0;
    e.elementID = 0;
    buffered_.push_back(e);
  }
  quits.Rethrow();
}

uint32_t CResourceManager::QueueBufferedEvents() {
  // Asked on every pass of the loop that drains the queue: most find none.
  if (buffered_.empty()) return 0;
  drel::InterfacePtr<drelevents::IEventManager> em = event_manager_;
  if (!em) {
    // Nobody to hand them to.
    buffered_.clear();
    return 0;
  }
  const size_t n = buffered_.size();
  for (size_t i = 0; i < n && !buffered_.empty(); ++i) {
    const drelevents::Event e = buffered_.front();
    buffered_.pop_front();
    em->QueueEvent(&e);
  }
  return static_cast<uint32_t>(n);
}

bool CResourceManager::RegisterFormatHandler(IResourceFormatHandler* handler) {
  if (!handler) return false;
  const char* format = handler->format();
  if (!format) return false;
  handlers_[format] = handler;
  return true;
}

bool CResourceManager::UnregisterFormatHandler(const char* format) {
  if (!format) return false;
  auto it = handlers_.find(format);
  if (it == handlers_.end()) return false;
  drel::InterfacePtr<IResourceFormatHandler> dropped = std::move(it->second);
  handlers_.erase(it);
  return true;
}

int32_t CResourceManager::cacheBytes() {
  const int64_t sum = cache_ ? cache_->TotalBytes() : 0;
  if (sum > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (sum < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(sum);
}

// ---------------------------------------------------------------------------
// Preloading

drel::InterfacePtr<IPreloadHandle> CResourceManager::Preload(const char* locator) {
  if (!locator || !stream_manager_) return {};
  PreloadEntry e;
  e.handle = drel::DrelObject<CPreloadHandle>::Create();
  if (!e.handle) return {};
  e.stream = stream_manager_->OpenStream(locator, OPEN_READ);
  if (!e.stream) return ReportUnserved(locator, "it cannot be opened"), nullptr;
  uint64_t size = 0;
  {
    StreamTurnHold turn(stream_manager_.get(), e.stream.get());
    if (!turn) return ReportUnserved(locator, "its stream's turn cannot be had"), nullptr;
    size = e.stream->size();
  }
  if (size > std::numeric_limits<uint32_t>::max())
    return ReportUnserved(locator, "its " + std::to_string(size) + " bytes are beyond 4 GB"), nullptr;
  e.size = static_cast<uint32_t>(size);
  e.buffer = drel::DrelObject<CPreloadBuffer>::Create();
  if (!e.buffer || !e.buffer->Allocate(e.size))
    return ReportUnserved(locator, "no memory for its " + std::to_string(size) + " bytes"), nullptr;
  e.locator = locator;
  // A disk file opened for this preload alone holds no descriptor while it
  // waits: a long queue keeps no files open.
  if (auto* file = dynamic_cast<drel::DrelObject<CFileStream>*>(e.stream.get()); file && file->RefCount() == 1)
    file->Park();
  drel::InterfacePtr<IPreloadHandle> out(e.handle.get());
  try {
    if (preload_.empty() && !maybe_queued_.empty()) maybe_queued_.clear();  // what left since
    maybe_queued_.insert(e.locator);
  } catch (...) {
    return ReportUnserved(locator, "no memory to queue it"), nullptr;
  }
  preload_.push_back(std::move(e));
  return out;
}

void CResourceManager::FlushPreloadQueue() {
  std::deque<PreloadEntry> dropped;
  dropped.swap(preload_);
  for (PreloadEntry& e : dropped) e.handle->SetResource(nullptr);  // never served: failed
}

int32_t CResourceManager::NumPreloadElements() {
  const size_t n = preload_.size();
  return n > static_cast<size_t>(std::numeric_limits<int32_t>::max()) ? std::numeric_limits<int32_t>::max()
                                                                       : static_cast<int32_t>(n);
}

namespace {
// Takes the entry with that handle out of the queue; false when it is gone
// already (a script's stream flushed the queue from its Read).
bool TakeOut(std::deque<PreloadEntry>& queue, const CPreloadHandle* handle) {
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    if (it->handle.get() == handle) {
      PreloadEntry gone = std::move(*it);
      queue.erase(it);
      return true;
    }
  }
  return false;
}
}  // namespace

void CResourceManager::ProcessPreloading() {
  if (preload_.empty()) return;
  drel::InterfacePtr<CResourceManager> keep(this);
  const PreloadEntry e = preload_.front();
  const uint32_t c = e.buffer->CommittedSize();
  const uint32_t n = std::min(e.size - c, kPreloadStep);
  // A script's stream may finish this preload from its Read (a Load of the
  // locator), step it further or flush the queue: only an entry still
  // queued afterwards is served here, so a handle is served once and a
  // flushed one never.
  bool whole = false;
  try {
    // Stream sounds may read this stream meanwhile (the stream cache's):
    // it is read in its turn, and they leave it where it stood.
    StreamTurnHold turn(stream_manager_.get(), e.stream.get());
    whole = turn && e.stream->Read(e.buffer.get(), n);
  } catch (...) {
    // A failing stream of a script ends its preload, as a stall does.
    if (TakeOut(preload_, e.handle.get())) {
      e.handle->SetResource(nullptr);
      ReportUnserved(e.locator, "its stream's Read raised");
    }
    throw;
  }
  const uint32_t now = e.buffer->CommittedSize();
  if (ReadReportedFailure(whole, n, now - c)) {
    // The bytes are in, but the stream says they are not the file's (a
    // damaged archive entry): never a resource.
    if (TakeOut(preload_, e.handle.get())) {
      e.handle->SetResource(nullptr);
      ReportUnserved(e.locator, kReadFailed);
    }
    return;
  }
  if (now != e.size) {
    // A step that brings nothing while bytes remain would stall the queue
    // for ever (a truncated file, a damaged entry): the preload is dropped
    // and its handle served null.
    if (now == c && TakeOut(preload_, e.handle.get())) {
      e.handle->SetResource(nullptr);
      ReportUnserved(e.locator, Delivered(e.stream.get(), now, e.size));
    }
    return;
  }
  if (!TakeOut(preload_, e.handle.get())) return;
  drel::InterfacePtr<IStream> mem = MemoryStreamOver(e.buffer.get());
  if (!mem) {
    e.handle->SetResource(nullptr);
    ReportUnserved(e.locator, "no memory for its stream");
    return;
  }
  if (event_manager_) event_manager_->SuspendLocalTime();
  drel::InterfacePtr<IResource> res;
  bool loaded = false;
  AtScopeEnd serve([&] {
    GiveBack(mem.get(), e.locator);
    e.handle->SetResource(res.get());
    if (!res) ReportUnserved(e.locator, loaded ? NoResourceReason(e.locator) : "its handler raised");
  });
  LendToCache(mem.get(), e.locator);
  res = LoadResource(e.locator.c_str(), false);
  loaded = true;
}

}  // namespace drelres
