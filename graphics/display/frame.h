// One frame of the screen render target as composition sees it: the queue of
// images that RenderImage collected, the cache of display-format images, and
// the composition of the queue into the back buffer.
//
// The render target owns the window, its surfaces and the threads; it hands
// this class plain memory surfaces. The surface cache is initialised and
// cleared on the display thread while the script thread waits; everything
// else runs on the script thread.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "drel/core.h"
#include "drel/failures.h"
#include "drelgraphics/display.h"
#include "drelgraphics/image.h"
#include "drelpixel/pixel.h"

namespace drelgraphics {
class CImage;
}  // namespace drelgraphics

namespace drelgraphics::display {

// One queued image; copying adds references, destruction releases them.
struct RenderQueueEntry {
  drel::InterfacePtr<IImageBase> image;
  drel::InterfacePtr<IPalette> palette;  // the target's palette when queued
  Rect dst;                              // after clipping, positive size
  Rect src;                              // after clipping
  float alpha;
  bool flipX;
  bool flipY;
  bool clipped;  // clipping changed the requested rectangles
};

class CSurfaceCache;

// A palettised image without a palette of its own borrows a palette for the
// time of a drawing or a compression (the target's, the one it had when the
// image was queued on the screen; an animation's), and gives it back
// however that ends.
class LentPalette {
 public:
  LentPalette(IImageBase* image, IPalette* palette);
  ~LentPalette();
  LentPalette(const LentPalette&) = delete;
  LentPalette& operator=(const LentPalette&) = delete;

 private:
  IImageBase* image_ = nullptr;  // held by the drawing's caller
};

// Runs work() with the palette lent to the image. What a script raises in
// it is set aside while the palette goes back (which may call the image's
// own script), and raised after.
template <class F>
void WithLentPalette(IImageBase* image, IPalette* palette, F&& work) {
  drel::FailureCollector failures;
  {
    std::optional<LentPalette> lent;
    failures.Run([&] {
      lent.emplace(image, palette);
      work();
    });
  }
  failures.Rethrow();
}

// Locks a mutex that its other user holds only for a short copy (the back
// buffer's, between composition and presentation): waiting a moment for it
// costs less than sleeping and being woken. With `orGiveUp`, gives up after
// that moment instead of sleeping (the lock returned does not own it).
std::unique_lock<std::mutex> LockSoon(std::mutex& m, bool orGiveUp = false);

// What the last composition did, for tests and measurements.
struct ComposeStats {
  bool partial = true;     // dirty cells only; false: the whole frame in software
  int coverage = 0;        // dirty share of the grid, in percent
  size_t fastEntries = 0;  // entries copied straight into the back buffer
  size_t dirtyRects = 0;
  size_t cleanRects = 0;
  size_t reusedCells = 0;  // cells whose copies the back buffer already held
};

class CFrame {
 public:
  CFrame();
  ~CFrame();
  CFrame(const CFrame&) = delete;
  CFrame& operator=(const CFrame&) = delete;

  // The cache of display-format images, rebuilt whenever the target's
  // surfaces are made or restored. False leaves nothing cached.
  bool InitCache(PixelFormat displayFormat);
  void ClearCache();

  // RenderImage once a frame is begun: ignores a null image and alpha below
  // 0.001, resolves null rectangles, mirrors negative sizes, clips to the
  // target and the image and queues what is left.
  void Queue(IImageBase* image, IPalette* targetPalette, float alpha, const Rect* dst,
             const Rect* src, int32_t targetWidth, int32_t targetHeight);
  const std::vector<RenderQueueEntry>& queue() const { return queue_; }
  void ClearQueue();

  // Composes the queue into `back` (through `composition` where software
  // draws; the two may be the same memory) and empties the queue. Both
  // surfaces are the target's size and, for the straight copies, its
  // format. `backLock`, when given, is held from the first write of the back
  // buffer to the last (software drawing into a separate composition
  // surface comes first), so the display thread's expose copy never reads a
  // half-written frame. A null profiler times nothing.
  void Compose(const drelpixel::PixelSurface& back, const drelpixel::PixelSurface& composition,
               bool displayDirtyRects, drel::IProfiler* profiler, std::mutex* backLock);

  // Lets Compose leave alone the cells of the back buffer that would get
  // the same copies as in the previous frame (the same cached images at the
  // same places, their pixels unchanged), since the back buffer holds them
  // already. Only for a render target that calls BackBufferChanged after
  // every write of its own to the back buffer (a clear, a restore, new
  // surfaces). Off (the default), every clean rectangle is copied again
  // each frame.
  void reuseBackBuffer(bool on);
  bool reuseBackBuffer() const { return reuse_; }
  void BackBufferChanged();
  // The parts of the back buffer the last Compose wrote: the dirty
  // rectangles, the parts cached entries were copied to and the outlined
  // rectangles, or the whole frame after whole-frame drawing.
  const std::vector<Rect>& writtenRects() const { return written_; }

  CSurfaceCache& cache() { return *cache_; }
  const ComposeStats& lastStats() const { return stats_; }

 private:
  class RectIndex;
  // Software drawing of one entry into the composition surface: whole, or
  // only inside the dirty rectangles.
  void DrawSoftware(const drelpixel::PixelSurface& target, const RenderQueueEntry& e, bool whole) const;
  void DrawLent(const drelpixel::PixelSurface& target, const RenderQueueEntry& e, bool whole) const;
  // The copies of a cached entry into the clean rectangles of the back buffer.
  // The bounds of what it copies into each copy rectangle grow in copied_.
  void CopyToBack(const drelpixel::PixelSurface& back, size_t index, CImage& image);

  std::vector<RenderQueueEntry> queue_;
  std::unique_ptr<CSurfaceCache> cache_;
  // Working state of Compose, kept to reuse its memory.
  std::unique_ptr<RectIndex> dirty_;  // software drawing and the final copy
  std::unique_ptr<RectIndex> clean_;  // the outlines of the clean part
  std::unique_ptr<RectIndex> copy_;   // copies of cached entries
  std::vector<Rect> rects_;
  std::vector<CImage*> fast_;        // per entry: the image copied straight to the back buffer, or null
  std::vector<uint64_t> opHash_;     // per copied entry: what it copies
  std::vector<uint32_t> covers_;     // copied entries that write all of their destination, in order
  std::vector<Rect> pieces_, spare_;
  std::vector<RenderQueueEntry> composing_;  // the queue while it is composed
  std::vector<uint32_t> marks_;      // per cell: the dirty box
  std::vector<uint64_t> cellSig_;    // per cell: the copies this frame makes there
  // Per cell, the copies whose result the back buffer holds there from the
  // last frame (0: not known) except inside the box the last frame's
  // software drawing went to, and the back buffer that holds it.
  std::vector<uint64_t> keptSig_;
  std::vector<uint32_t> keptBox_;
  // Per cell: the last copy that covers all of it (its base) and the box
  // of the copies after it, this frame's and the kept ones of the last.
  std::vector<uint64_t> baseSig_, keptBase_;
  std::vector<uint32_t> partBox_, keptPart_;
  struct BackShape {
    uint8_t* data = nullptr;
    int32_t width = 0, height = 0, stride = 0;
    PixelFormat format = PXL_UNKNOWN;
    bool operator==(const BackShape&) const = default;
  } keptBack_;
  bool reuse_ = false;
  std::vector<Rect> written_;
  std::vector<Rect> copied_;  // per copy rectangle: the bounds of what was copied there
  ComposeStats stats_;
};

}  // namespace drelgraphics::display
