// The frame: RenderImage's queue and its composition into the back buffer.
//
// Composition mixes two ways of drawing. Images of the surface cache (the
// module's own opaque display-format images) drawn at alpha exactly 1.0 and
// unmirrored are copied straight into the back buffer wherever no software
// drawing touches the screen. Everything else is drawn by the pixel engine
// into the composition surface, only inside the dirty rectangles of a grid
// of 32 x 32-pixel cells, which are then copied to the back buffer; when
// more than 80 per cent of the grid is dirty the whole frame is drawn in
// software and copied whole.
#include "display/frame.h"

#include <algorithm>
#include <cstdlib>

#include "display/dirty_grid.h"
#include "display/surface_cache.h"

namespace drelgraphics::display {

using drel::InterfacePtr;
using drelpixel::PixelSurface;

namespace {

constexpr uint32_t kDirtyOutline = 0x00FF4040u;
constexpr uint32_t kCleanOutline = 0x004040FFu;
// Coverage above this share of the grid switches to whole-frame drawing.
constexpr int kPartialCoverageLimit = 80;

int32_t AbsSaturated(int32_t v) { return v == INT32_MIN ? INT32_MAX : std::abs(v); }

bool SameRect(const Rect& a, const Rect& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// The intersection of two rectangles; false when it is empty.
bool Intersect(const Rect& a, const Rect& b, Rect& out) {
  const int64_t l = std::max<int64_t>(a.x, b.x), t = std::max<int64_t>(a.y, b.y);
  const int64_t r = std::min<int64_t>(int64_t(a.x) + a.width, int64_t(b.x) + b.width);
  const int64_t btm = std::min<int64_t>(int64_t(a.y) + a.height, int64_t(b.y) + b.height);
  if (l >= r || t >= btm) return false;
  out = Rect{int32_t(l), int32_t(t), int32_t(r - l), int32_t(btm - t)};
  return true;
}

// The part of an entry's source that lands on the destination part `part`.
Rect SourceOf(const RenderQueueEntry& e, const Rect& part) {
  const int64_t dx = int64_t(part.x) - e.dst.x, dy = int64_t(part.y) - e.dst.y;
  return Rect{int32_t(e.src.x + dx), int32_t(e.src.y + dy), int32_t(e.src.width - dx), int32_t(e.src.height - dy)};
}

const char* ProfileEntryOf(PixelFormat format) {
  switch (format) {
    case PXL_A8R8G8B8: return drel::profile::k8888Images;
    case PXL_R5G6B5: return drel::profile::k565Images;
    case PXL_X1R5G5B5: return drel::profile::k555Images;
    case PXL_APAL8: return drel::profile::kAPal8Images;
    default: return nullptr;
  }
}

// Times one entry's drawing under its format's profile entry.
class EntryTiming {
 public:
  EntryTiming(drel::IProfiler* profiler, IImageBase* image)
      : profiler_(profiler), name_(profiler ? ProfileEntryOf(image->pixelFmt()) : nullptr) {
    if (name_) profiler_->StartTiming(name_);
  }
  ~EntryTiming() {
    if (name_) profiler_->StopTiming(name_);
  }
  EntryTiming(const EntryTiming&) = delete;
  EntryTiming& operator=(const EntryTiming&) = delete;

 private:
  drel::IProfiler* profiler_;
  const char* name_;
};

// An image's pixels as they are now; no pixels when the image's bytes do
// not hold its rows (an image implemented outside this module may say
// anything about itself).
class ImagePixels {
 public:
  explicit ImagePixels(IImage* image) : surface(image) {
    const int64_t bytesPerPixel = drelpixel::BitsPerPixel(surface.format) / 8;
    InterfacePtr<drel::IByteSeq> bytes = image->imgData();
    const int64_t size = bytes ? int64_t(bytes->Size()) : 0;
    const int64_t rowBytes = int64_t(surface.width) * bytesPerPixel;
    if (!surface.data || bytesPerPixel == 0 || surface.width <= 0 || surface.height <= 0 ||
        surface.stride < rowBytes || (int64_t(surface.height) - 1) * surface.stride + rowBytes > size)
      surface.data = nullptr;
  }
  drelpixel::CImageSurface surface;
};

// A palettised image without a palette of its own borrows the one the
// target had when the image was queued, for the time of its drawing.
class LentPalette {
 public:
  explicit LentPalette(const RenderQueueEntry& e) {
    const PixelFormat f = e.image->pixelFmt();
    if ((f == PXL_PAL8 || f == PXL_APAL8) && !e.image->palette()) {
      image_ = e.image.get();
      image_->palette(e.palette.get());
    }
  }
  ~LentPalette() {
    if (image_) image_->palette(nullptr);
  }
  LentPalette(const LentPalette&) = delete;
  LentPalette& operator=(const LentPalette&) = delete;

 private:
  IImageBase* image_ = nullptr;
};

void OutlineRect(const PixelSurface& s, const Rect& r, uint32_t colour) {
  const int32_t r1 = int32_t(int64_t(r.x) + r.width - 1), b1 = int32_t(int64_t(r.y) + r.height - 1);
  const ScreenPoint points[5] = {{r.x, r.y}, {r1, r.y}, {r1, b1}, {r.x, b1}, {r.x, r.y}};
  drelpixel::DrawLines(s, points, 5, GEOMTYPE_LINE_STRIP, colour);
}

}  // namespace

// Rectangles of one kind (dirty or clean), cut to the frame and bucketed by
// the grid rows they cross, so an entry meets only the rectangles of its
// own rows.
class CFrame::RectIndex {
 public:
  void Build(const std::vector<Rect>& rects, int32_t width, int32_t height) {
    rects_.clear();
    for (const Rect& r : rects) {
      Rect cut;
      if (Intersect(r, Rect{0, 0, width, height}, cut)) rects_.push_back(cut);
    }
    rows_ = uint32_t((int64_t(height) + CDirtyRegionGrid::kCell - 1) / CDirtyRegionGrid::kCell);
    start_.assign(size_t(rows_) + 1, 0);
    for (const Rect& r : rects_)
      for (uint32_t row = First(r); row <= Last(r); ++row) ++start_[row + 1];
    for (uint32_t i = 0; i < rows_; ++i) start_[i + 1] += start_[i];
    items_.resize(start_[rows_]);
    fill_.assign(start_.begin(), start_.end() - 1);
    for (uint32_t k = 0; k < rects_.size(); ++k)
      for (uint32_t row = First(rects_[k]); row <= Last(rects_[k]); ++row) items_[fill_[row]++] = k;
  }
  void Clear() {
    rects_.clear();
    rows_ = 0;
  }

  const std::vector<Rect>& rects() const { return rects_; }

  // Calls f(part) for every non-empty intersection of r with a rectangle;
  // stops early when f returns false.
  template <class F>
  void ForEach(const Rect& r, F&& f) const {
    if (rects_.empty() || r.width <= 0 || r.height <= 0) return;
    const int64_t bottom = int64_t(r.y) + r.height - 1;
    if (bottom < 0) return;
    const int64_t r0 = std::max<int64_t>(r.y, 0) / CDirtyRegionGrid::kCell;
    const int64_t r1 = std::min<int64_t>(bottom / CDirtyRegionGrid::kCell, int64_t(rows_) - 1);
    for (int64_t row = r0; row <= r1; ++row) {
      for (uint32_t i = start_[row]; i < start_[row + 1]; ++i) {
        const Rect& c = rects_[items_[i]];
        if (std::max<int64_t>(r0, First(c)) != row) continue;  // met in an earlier row
        Rect part;
        if (Intersect(r, c, part) && !f(part)) return;
      }
    }
  }
  bool Touches(const Rect& r) const {
    bool any = false;
    ForEach(r, [&](const Rect&) { return !(any = true); });
    return any;
  }

 private:
  static uint32_t First(const Rect& r) { return uint32_t(r.y / CDirtyRegionGrid::kCell); }
  static uint32_t Last(const Rect& r) { return uint32_t((int64_t(r.y) + r.height - 1) / CDirtyRegionGrid::kCell); }

  std::vector<Rect> rects_;
  uint32_t rows_ = 0;
  std::vector<uint32_t> start_, fill_, items_;
};

CFrame::CFrame()
    : cache_(std::make_unique<CSurfaceCache>()),
      dirty_(std::make_unique<RectIndex>()),
      clean_(std::make_unique<RectIndex>()) {}
CFrame::~CFrame() = default;

bool CFrame::InitCache(PixelFormat displayFormat) { return cache_->Init(displayFormat); }
void CFrame::ClearCache() { cache_->Clear(); }
void CFrame::ClearQueue() { queue_.clear(); }

void CFrame::Queue(IImageBase* image, IPalette* targetPalette, float alpha, const Rect* dst,
                   const Rect* src, int32_t targetWidth, int32_t targetHeight) {
  // A NaN alpha is queued.
  if (!image || static_cast<double>(alpha) - 0.001 < 0) return;
  const int32_t imageWidth = image->width(), imageHeight = image->height();
  const Rect requestedDst = dst ? *dst : Rect{0, 0, targetWidth, targetHeight};
  const Rect requestedSrc = src ? *src : Rect{0, 0, imageWidth, imageHeight};
  const bool flipX = requestedDst.width < 0, flipY = requestedDst.height < 0;
  Rect d{requestedDst.x, requestedDst.y, AbsSaturated(requestedDst.width), AbsSaturated(requestedDst.height)};
  Rect s = requestedSrc;
  // Run-length images are drawn unmirrored, so they are clipped unmirrored.
  const bool mirrors = static_cast<bool>(drel::Query<IImage>(image));
  drelpixel::ClipBlitRects(d, targetWidth, targetHeight, s, imageWidth, imageHeight, flipX && mirrors,
                           flipY && mirrors);
  if (d.width <= 0 || d.height <= 0) return;
  const bool clipped = !SameRect(d, requestedDst) || !SameRect(s, requestedSrc);
  queue_.push_back(RenderQueueEntry{InterfacePtr<IImageBase>(image), InterfacePtr<IPalette>(targetPalette), d, s,
                                    alpha, flipX, flipY, clipped});
}

void CFrame::DrawSoftware(const PixelSurface& target, const RenderQueueEntry& e, bool whole) const {
  if (!target.data) return;
  if (!whole && !dirty_->Touches(e.dst)) return;
  const LentPalette lent(e);
  if (InterfacePtr<IImage> image = drel::Query<IImage>(e.image.get())) {
    const ImagePixels px(image.get());
    if (whole) {
      drelpixel::Blit(target, px.surface, drelpixel::BLIT_COMPOSITE, e.alpha, &e.dst, &e.src, e.flipX, e.flipY);
      return;
    }
    dirty_->ForEach(e.dst, [&](const Rect& part) {
      const Rect s = SourceOf(e, part);
      drelpixel::Blit(target, px.surface, drelpixel::BLIT_COMPOSITE, e.alpha, &part, &s, false, false);
      return true;
    });
  } else if (InterfacePtr<ICompressedImage> rle = drel::Query<ICompressedImage>(e.image.get())) {
    // Run-length images are never mirrored. The whole-image path only for
    // an unclipped entry of the whole image as it is now.
    if (whole) {
      const bool wholeImage = !e.clipped && e.src.x == 0 && e.src.y == 0 && e.src.width == rle->width() &&
                              e.src.height == rle->height();
      drelpixel::BlitRle(target, rle.get(), e.alpha, &e.dst, &e.src, !wholeImage);
      return;
    }
    dirty_->ForEach(e.dst, [&](const Rect& part) {
      const Rect s = SourceOf(e, part);
      drelpixel::BlitRle(target, rle.get(), e.alpha, &part, &s, true);
      return true;
    });
  }
}

void CFrame::CopyToBack(const PixelSurface& back, const RenderQueueEntry& e) const {
  if (!back.data) return;
  InterfacePtr<IImage> image = drel::Query<IImage>(e.image.get());
  if (!image) return;
  // The image's pixels as they are now, cut to its size as it is now.
  const ImagePixels px(image.get());
  clean_->ForEach(e.dst, [&](const Rect& part) {
    const Rect s = SourceOf(e, part);
    drelpixel::Blit(back, px.surface, drelpixel::BLIT_COPY, 1.0f, &part, &s, false, false);
    return true;
  });
}

void CFrame::Compose(const PixelSurface& back, const PixelSurface& composition, bool displayDirtyRects,
                     drel::IProfiler* profiler, std::mutex* backLock) {
  const int32_t width = std::max(composition.width, 0), height = std::max(composition.height, 0);

  // Marking: every entry that is not copied straight to the back buffer
  // marks its destination.
  CDirtyRegionGrid grid{uint32_t(width), uint32_t(height)};
  fast_.assign(queue_.size(), 0);
  for (size_t i = 0; i < queue_.size(); ++i) {
    const RenderQueueEntry& e = queue_[i];
    const bool fast = !e.flipX && !e.flipY && e.alpha == 1.0f && back.format == composition.format &&
                      back.format == cache_->displayFormat() && cache_->GetSurface(e.image.get());
    if (fast)
      fast_[i] = 1;
    else
      grid.Mark(&e.dst);
  }
  stats_ = ComposeStats{};
  stats_.coverage = grid.CoveragePercent();
  const bool partial = stats_.coverage <= kPartialCoverageLimit;
  stats_.partial = partial;
  if (partial) {
    grid.ToRects(rects_);
    dirty_->Build(rects_, width, height);
    grid.Invert();
    grid.ToRects(rects_);
    clean_->Build(rects_, width, height);
  } else {
    dirty_->Clear();
    clean_->Clear();
  }
  stats_.dirtyRects = dirty_->rects().size();
  stats_.cleanRects = clean_->rects().size();

  // Drawing. When the composition surface is the back buffer itself, each
  // entry's copies and its software drawing go in queue order under the
  // lock; otherwise software drawing fills the composition surface first
  // and the back buffer is written afterwards in one stretch.
  const bool shared = back.data == composition.data;
  std::unique_lock<std::mutex> lock;
  if (shared && backLock) lock = std::unique_lock<std::mutex>(*backLock);
  for (size_t i = 0; i < queue_.size(); ++i) {
    const RenderQueueEntry& e = queue_[i];
    const EntryTiming timing(profiler, e.image.get());
    if (shared && partial && fast_[i]) {
      CopyToBack(back, e);
      ++stats_.fastEntries;
    }
    DrawSoftware(composition, e, !partial || e.flipX || e.flipY);
  }
  if (!shared) {
    if (backLock) lock = std::unique_lock<std::mutex>(*backLock);
    if (partial) {
      for (size_t i = 0; i < queue_.size(); ++i) {
        if (!fast_[i]) continue;
        const RenderQueueEntry& e = queue_[i];
        const EntryTiming timing(profiler, e.image.get());
        CopyToBack(back, e);
        ++stats_.fastEntries;
      }
    }
  }

  // The final copy of what software drew.
  if (profiler) profiler->StartTiming(drel::profile::kFinalBlit);
  if (!shared) {
    if (partial) {
      for (const Rect& r : dirty_->rects())
        drelpixel::Blit(back, composition, drelpixel::BLIT_COPY, 1.0f, &r, &r, false, false);
    } else {
      drelpixel::Blit(back, composition, drelpixel::BLIT_COPY, 1.0f, nullptr, nullptr, false, false);
    }
  }
  if (profiler) profiler->StopTiming(drel::profile::kFinalBlit);

  if (displayDirtyRects && back.data) {
    if (partial) {
      for (const Rect& r : dirty_->rects()) OutlineRect(back, r, kDirtyOutline);
      for (const Rect& r : clean_->rects()) OutlineRect(back, r, kCleanOutline);
    } else {
      OutlineRect(back, Rect{0, 0, width, height}, kDirtyOutline);
    }
  }
  if (lock.owns_lock()) lock.unlock();
  // Releasing the entries may free images, whose announcements reach the
  // cache.
  queue_.clear();
}

}  // namespace drelgraphics::display
