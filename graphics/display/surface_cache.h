// The surface cache: the display-format images that frame composition copies
// straight into the back buffer wherever no software drawing touches the
// screen, ordered by their resource priority and by use.
//
// Only the module's own announcing images are taken (those the graphics
// system makes announce RES_FREED from their final Release), and entries are
// keyed by the core's identity tokens, which are not reused soon after an
// object dies: an entry can never be mistaken for a new image at the same
// address. The cache keeps no pixels and holds no reference to images: the
// copy reads the image's current pixels, so nothing cached goes stale when a
// script writes pixels without announcing it. The sink advised to the
// resource manager drops an image's entry on RES_MODIFIED and RES_FREED.
//
// Init and Clear run on the display thread while the script thread waits;
// lookups and notifications run on the script thread.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <unordered_map>
#include <vector>

#include "drel/object.h"
#include "drelgraphics/image.h"
#include "drelres/resource.h"

namespace drelgraphics::display {

struct SurfaceCacheEntry {
  uint32_t token;     // identity token of the image
  int32_t priority;   // section it sits in; outside 0..4 after every section
  uint64_t serial;    // new for every entry ever made: a dropped and re-made
                      // entry (RES_MODIFIED) is told from the old one
};

// The entries: one marker per priority section, PRIORITY_LOWEST first, the
// entries of each priority just before its marker, the most recently used
// last; entries of any other priority value after the last marker.
class CSurfaceCacheSink : public drelres::IResourceNotificationSink {
 public:
  using Interfaces = drel::Interfaces<drelres::IResourceNotificationSink>;
  CSurfaceCacheSink();

  bool advised = false;

  // A new entry for the image; null while not advised (nothing is cached).
  const SurfaceCacheEntry* Add(IImageBase* image, uint32_t token);
  // The image's entry, moved to the end of its current priority's section;
  // null when absent.
  const SurfaceCacheEntry* Find(IImageBase* image, uint32_t token);
  void Remove(uint32_t token);
  // Drops every entry.
  void Reset();
  size_t size() const { return index_.size(); }
  // Tokens from the lowest section to the highest, for inspection.
  std::vector<uint32_t> Order() const;

  void Notify(drelres::IResource* resource, drelres::ResourceNotification code) override;

 private:
  struct Node {
    bool marker;
    SurfaceCacheEntry entry;
  };
  using List = std::list<Node>;
  List::iterator Place(int32_t priority);

  List list_;
  std::array<List::iterator, 5> markers_;
  std::unordered_map<uint32_t, List::iterator> index_;
};

class CSurfaceCache {
 public:
  CSurfaceCache();
  ~CSurfaceCache();
  CSurfaceCache(const CSurfaceCache&) = delete;
  CSurfaceCache& operator=(const CSurfaceCache&) = delete;

  // Starts an empty cache for the display format, advised to the resource
  // manager when there is one; the previous sink is cleared first.
  bool Init(PixelFormat displayFormat);
  void Clear();
  PixelFormat displayFormat() const { return displayFormat_; }

  // The image's entry when composition may copy it to the back buffer: one
  // of the module's own announcing images whose current pixel format is the
  // display format, without alpha and without palette. Made on first use.
  const SurfaceCacheEntry* GetSurface(IImageBase* image);

  CSurfaceCacheSink* sink() const { return sink_.get(); }

 private:
  PixelFormat displayFormat_ = PXL_UNKNOWN;
  drel::InterfacePtr<CSurfaceCacheSink> sink_;
  drel::InterfacePtr<drelres::IResourceManager> manager_;
};

// The module's own announcing images: the only ones the cache takes.
bool IsAnnouncingImage(drelres::IResource* resource);

}  // namespace drelgraphics::display
