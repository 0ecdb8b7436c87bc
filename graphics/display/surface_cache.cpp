// The surface cache and its notification sink.
#include "display/surface_cache.h"

#include <atomic>
#include <iterator>

#include "drel/core.h"
#include "drelpixel/pixel.h"
#include "objects.h"

namespace drelgraphics::display {

using drel::InterfacePtr;

namespace {
// Process-wide counter shared by every sink; it is pre-incremented, so the first entry gets serial
// 1 and serial 0 appears only on marker nodes.
std::atomic<uint64_t> g_serial{0};
}  // namespace

bool IsAnnouncingImage(drelres::IResource* resource) {
  return resource && dynamic_cast<Announced<CImage>*>(resource) != nullptr;
}

// ---- CSurfaceCacheSink ----

CSurfaceCacheSink::CSurfaceCacheSink() { Reset(); }

// Each priority slot gets one marker node, appended in ascending order (M0, M1, M2…). Entries of
// priority p sit just before marker p, so Order() lists them by ascending priority.
void CSurfaceCacheSink::Reset() {
  list_.clear();
  index_.clear();
  for (int32_t p = 0; p < int32_t(markers_.size()); ++p)
    markers_[p] = list_.insert(list_.end(), Node{true, SurfaceCacheEntry{0, p, 0}});
}

// A priority outside the marker range, such as -1, maps to the list end, after every marker.
CSurfaceCacheSink::List::iterator CSurfaceCacheSink::Place(int32_t priority) {
  return priority >= 0 && priority < int32_t(markers_.size()) ? markers_[priority] : list_.end();
}

const SurfaceCacheEntry* CSurfaceCacheSink::Add(IImageBase* image, uint32_t token) {
  // A sink that was never advised caches nothing, so GetSurface then always returns null.
  if (!advised || !image || token == 0) return nullptr;
  // A repeated token is not inserted twice; Find moves the existing entry and updates its
  // priority.
  if (index_.count(token)) return Find(image, token);
  const int32_t priority = int32_t(image->priority());
  // Inserting before the marker puts the new entry last in its priority group, with a fresh
  // serial.
  auto it = list_.insert(Place(priority), Node{false, SurfaceCacheEntry{token, priority, ++g_serial}});
  index_.emplace(token, it);
  return &it->entry;
}

const SurfaceCacheEntry* CSurfaceCacheSink::Find(IImageBase* image, uint32_t token) {
  auto found = index_.find(token);
  if (found == index_.end()) return nullptr;
  const List::iterator it = found->second;
  const int32_t priority = int32_t(image->priority());
  const List::iterator place = Place(priority);
  // An entry already directly before its marker stays put. Otherwise it moves to the tail of its
  // current priority group, even if its priority changed.
  if (std::next(it) != place) list_.splice(place, list_, it);
  it->entry.priority = priority;
  return &it->entry;
}

void CSurfaceCacheSink::Remove(uint32_t token) {
  auto found = index_.find(token);
  if (found == index_.end()) return;
  list_.erase(found->second);
  index_.erase(found);
}

std::vector<uint32_t> CSurfaceCacheSink::Order() const {
  std::vector<uint32_t> tokens;
  for (const Node& n : list_)
    if (!n.marker) tokens.push_back(n.entry.token);
  return tokens;
}

void CSurfaceCacheSink::Notify(drelres::IResource* resource, drelres::ResourceNotification code) {
  // Modified or freed images lose their entry, so the next GetSurface adds them again with a new
  // serial.
  if (code != drelres::RES_MODIFIED && code != drelres::RES_FREED) return;
  // Only the module's own images are ever cached; nothing else is looked up.
  if (index_.empty() || !IsAnnouncingImage(resource)) return;
  Remove(DrelIdentityToken(resource->GetIdentity()));
}

// ---- CSurfaceCache ----

CSurfaceCache::CSurfaceCache() = default;
CSurfaceCache::~CSurfaceCache() { Clear(); }

bool CSurfaceCache::Init(PixelFormat displayFormat) {
  Clear();
  InterfacePtr<CSurfaceCacheSink> sink = drel::DrelObject<CSurfaceCacheSink>::Create();
  // Init still succeeds if no manager is created, but the sink stays unadvised.
  if (!sink) return false;
  // The manager advised is the one unadvised, even if another stands in
  // for it by then.
  manager_ = drel::CreateInstance<drelres::IResourceManager>("drelres.ResourceManager");
  if (manager_) {
    manager_->Advise(sink.get());
    sink->advised = true;
  }
  sink_ = sink;
  displayFormat_ = displayFormat;
  return true;
}

void CSurfaceCache::Clear() {
  displayFormat_ = PXL_UNKNOWN;
  if (!sink_) return;
  sink_->Reset();
  // The sink is unadvised before both references are released, so the manager no longer holds it.
  if (sink_->advised && manager_) manager_->Unadvise(sink_.get());
  sink_->advised = false;
  sink_.reset();
  manager_.reset();
}

const SurfaceCacheEntry* CSurfaceCache::GetSurface(IImageBase* image) {
  if (!image || !sink_ || !IsAnnouncingImage(image)) return nullptr;
  // Checked on every lookup: the copy reads the image as it is now.
  const PixelFormat format = image->pixelFmt();
  // A cache hit requires the image's format to equal the display format, with no alpha and no
  // palette.
  if (format == PXL_UNKNOWN || format != displayFormat_ || drelpixel::HasAlpha(format) ||
      drelpixel::IsPalettized(format))
    return nullptr;
  const uint32_t token = DrelIdentityToken(image->GetIdentity());
  if (const SurfaceCacheEntry* hit = sink_->Find(image, token)) return hit;
  return sink_->Add(image, token);
}

}  // namespace drelgraphics::display
