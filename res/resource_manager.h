// "drelres.ResourceManager": format handlers by extension, the resource
// cache, notification sinks, resource events and the preload queue.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "drelevents/events.h"
#include "drelres/resource.h"
#include "streams.h"

namespace drelres {

class CResourceManager;

// Reports a sink's failure caught inside Notify. The Python binding installs
// one that reports the Python error as unraisable; without it the failure is
// written to standard error.
using SinkFailureReporter = void (*)(IResourceNotificationSink* sink, std::exception_ptr error);
void SetSinkFailureReporter(SinkFailureReporter reporter);

// The resources loaded so far, by exact locator; holds no references. Each
// entry lives from its resource's RES_CREATED to its RES_FREED.
class CResourceCache : public IResourceNotificationSink {
 public:
  using Interfaces = drel::Interfaces<IResourceNotificationSink>;

  void Notify(IResource* resource, ResourceNotification code) override;

  void SetOwner(CResourceManager* owner) { owner_ = owner; }
  IResource* Find(const std::string& locator);
  // Sum of the cached resources' sizes.
  int64_t TotalBytes();
  size_t Count();

 private:
  // A resource is filed with its identity token, so that one destroyed
  // without its RES_FREED (a script's resource) is forgotten, never used.
  struct Entry {
    IResource* resource;
    const void* identity;
    uint32_t token;
  };
  using Entries = std::map<std::string, Entry>;
  static bool Alive(const Entry& e);
  void PurgeDead();
  // Files or replaces the entry of a locator; drops an entry. Both keep the
  // index by address in step with the entries.
  void File(const std::string& locator, const Entry& e);
  Entries::iterator Drop(Entries::iterator it);

  Entries entries_;
  // Every entry by its resource's address (one address may have several: a
  // resource filed under two locators, a dead one's address reused), so
  // that a final release finds its entries without a walk of the cache.
  std::unordered_multimap<const IResource*, Entries::iterator> by_address_;
  CResourceManager* owner_ = nullptr;
};

// What a Preload request hands back; served once the preload completes.
class CPreloadHandle : public IPreloadHandle, public IPreloadOutcome {
 public:
  using Interfaces = drel::Interfaces<IPreloadHandle, IPreloadOutcome>;

  bool isLoaded() override { return static_cast<bool>(resource_); }
  drel::InterfacePtr<IResource> GetResource() override { return resource_; }
  bool failed() override { return failed_; }
  // Serves the handle; served with null, its preload failed.
  void SetResource(IResource* resource) {
    resource_ = resource;
    failed_ = !resource;
  }

 private:
  drel::InterfacePtr<IResource> resource_;
  bool failed_ = false;
};

// One queued preload.
struct PreloadEntry {
  drel::InterfacePtr<CPreloadHandle> handle;
  drel::InterfacePtr<IStream> stream;
  uint32_t size = 0;
  drel::InterfacePtr<CPreloadBuffer> buffer;
  std::string locator;
};

class CResourceManager : public IResourceManager, public drelevents::IEventSource {
 public:
  using Interfaces = drel::Interfaces<IResourceManager, drelevents::IEventSource>;

  // Largest piece one preloading step reads.
  static constexpr uint32_t kPreloadStep = 4096;

  CResourceManager();
  ~CResourceManager();
  CResourceManager(const CResourceManager&) = delete;
  CResourceManager& operator=(const CResourceManager&) = delete;

  // Runs on every request for the component; false when the stream manager
  // is missing (the next request tries again).
  bool Init();

  // IResourceManager
  drel::InterfacePtr<IResource> Load(const char* locator) override;
  drel::InterfacePtr<IResource> LoadStream(const char* locator) override;
  drel::InterfacePtr<IPreloadHandle> Preload(const char* locator) override;
  void FlushPreloadQueue() override;
  bool Save(IResource* resource, const char* locator) override;
  void Advise(IResourceNotificationSink* sink) override;
  void Unadvise(IResourceNotificationSink* sink) override;
  void Notify(IResource* resource, ResourceNotification code) override;
  bool RegisterFormatHandler(IResourceFormatHandler* handler) override;
  bool UnregisterFormatHandler(const char* format) override;
  int32_t cacheBytes() override;
  int32_t NumPreloadElements() override;
  void ProcessPreloading() override;
  void verboseOutput(bool on) override;
  bool verboseOutput() override { return verbose_; }

  // IEventSource
  uint32_t id() override { return 0; }
  uint32_t eventClass() override { return drelevents::CLASS_RESOURCE; }
  const char* description() override { return "ResourceManager"; }
  void handled(bool h) override { handled_ = h; }
  bool handled() override { return handled_; }
  void flags(uint32_t f) override { flags_ = f; }
  uint32_t flags() override { return flags_; }
  uint32_t QueueBufferedEvents() override;

  // The handler for a locator's extension (backslashes count as '/'), or null.
  drel::InterfacePtr<IResourceFormatHandler> FindFormatHandler(const char* locator);
  CResourceCache* cache() { return cache_.get(); }
  size_t BufferedEventCount() const { return buffered_.size(); }
  // Unregisters from the event manager and drops it, which breaks the
  // reference cycle between the two managers (tests, shutdown).
  void DetachEventManager();

 private:
  drel::InterfacePtr<IResource> LoadResource(const char* locator, bool consult_queue);
  // Reads the rest of a queued entry at once; the memory stream over its
  // bytes, or null when the stream delivered less than its size or a read
  // reported a failure (`read_failed`).
  drel::InterfacePtr<IStream> FinishEntry(PreloadEntry& entry, bool& read_failed);
  drel::InterfacePtr<IStream> MemoryStreamOver(CPreloadBuffer* buffer);
  // Lends a finished preload's memory stream to the stream cache under its
  // locator while its handler loads it; GiveBack puts back what the cache
  // held there (the game's own stream), unless the game changed it since.
  void LendToCache(IStream* mem, const std::string& locator);
  void GiveBack(IStream* mem, const std::string& locator);
  // Why a finished preload of `locator` gave no resource: no handler for
  // it, or its handler made none.
  std::string NoResourceReason(const std::string& locator);
  // With verboseOutput on, tells on stderr why a preload cannot be served.
  void ReportUnserved(const std::string& locator, const std::string& why);
  void AddSink(IResourceNotificationSink* sink);
  // True while the sink entry of that serial is still in the list.
  bool StillAdvised(uint64_t serial) const;

  // One Advise: the sink and a serial number that tells entries apart (the
  // same sink may be advised twice).
  struct SinkEntry {
    drel::InterfacePtr<IResourceNotificationSink> sink;
    uint64_t serial;
  };

  std::map<std::string, drel::InterfacePtr<IResourceFormatHandler>> handlers_;
  std::vector<SinkEntry> sinks_;
  uint64_t sink_serial_ = 0;    // of the last Advise
  uint64_t sinks_removed_ = 0;  // Unadvise calls that removed an entry
  std::deque<drelevents::Event> buffered_;
  drel::InterfacePtr<CResourceCache> cache_;
  std::deque<PreloadEntry> preload_;
  // Every locator queued, and some that left the queue since (until a Load
  // walks the queue for them in vain, or the queue empties): a Load of a
  // locator not queued does not walk the queue.
  std::unordered_set<std::string> maybe_queued_;
  bool handled_ = false;
  uint32_t flags_ = 0;
  drel::InterfacePtr<drelevents::IEventManager> event_manager_;
  drel::InterfacePtr<IStreamManager> stream_manager_;
  bool initialised_ = false;
  bool verbose_ = true;
};

// Turns backslashes into '/'.
std::string NormalizeSlashes(const char* locator);
// The extension of a locator's last component with its dot ("" for "file."),
// or false when that component has no dot.
bool LocatorExtension(const std::string& normalized, std::string& ext);

}  // namespace drelres
