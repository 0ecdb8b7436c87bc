// The frame: RenderImage's queue and its composition into the back buffer.
//
// Composition mixes two ways of drawing. Images of the surface cache (the
// module's own opaque display-format images) drawn at alpha exactly 1.0 and
// unmirrored are copied straight into the back buffer wherever no software
// drawing touches the screen. Everything else is drawn by the pixel engine
// into the composition surface, only inside the dirty rectangles of a grid
// of 32 x 32-pixel cells; when more than 80 per cent of the grid is dirty
// the whole frame is drawn in software. The screen target's composition
// surface is its back buffer, drawn in queue order under the back buffer's
// lock; a separate composition surface is copied to the back buffer
// afterwards (its dirty rectangles, or whole).
#include "display/frame.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <type_traits>

#include "display/dirty_grid.h"
#include "display/surface_cache.h"
#include "drel/failures.h"
#include "objects.h"

namespace drelgraphics::display {

using drel::InterfacePtr;
using drelpixel::PixelSurface;

namespace {

constexpr uint32_t kDirtyOutline = 0x00FF4040u;
constexpr uint32_t kCleanOutline = 0x004040FFu;
// Coverage above this share of the grid switches to whole-frame drawing.
constexpr int kPartialCoverageLimit = 80;
// Copies that hide earlier ones are looked for only among this many, and a
// part is cut into at most about this many pieces.
constexpr size_t kMostCovers = 64;
constexpr size_t kMostPieces = 16;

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

// Adds the parts of a that o does not cover to out: a itself, or up to four
// rectangles (the bands above and below o, then left and right of it).
void Subtract(const Rect& a, const Rect& o, std::vector<Rect>& out) {
  Rect in;
  if (!Intersect(a, o, in)) {
    out.push_back(a);
    return;
  }
  const int32_t aBottom = a.y + a.height, inBottom = in.y + in.height;
  if (in.y > a.y) out.push_back(Rect{a.x, a.y, a.width, in.y - a.y});
  if (aBottom > inBottom) out.push_back(Rect{a.x, inBottom, a.width, aBottom - inBottom});
  if (in.x > a.x) out.push_back(Rect{a.x, in.y, in.x - a.x, in.height});
  const int32_t aRight = a.x + a.width, inRight = in.x + in.width;
  if (aRight > inRight) out.push_back(Rect{inRight, in.y, aRight - inRight, in.height});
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

// An image's pixels as they are now. The module's own images are read
// without a lock, which would count as a possible write of their pixels;
// others through their lock. No pixels when the image's bytes do not hold
// its rows (an image implemented elsewhere may say anything about itself).
class ImagePixels {
 public:
  explicit ImagePixels(IImage* image) {
    CImage* own = dynamic_cast<CImage*>(image);
    if (own && !drelpixel::IsPalettized(own->pixelFmt())) {
      surface_ = PixelSurface(own->pixelFmt(), const_cast<uint8_t*>(own->PeekPixels()), own->width(),
                              own->height(), own->stride(), nullptr);
      return;
    }
    locked_.emplace(image);
    surface_ = *locked_;
    const int64_t bytesPerPixel = drelpixel::BitsPerPixel(surface_.format) / 8;
    InterfacePtr<drel::IByteSeq> bytes = image->imgData();
    const int64_t size = bytes ? int64_t(bytes->Size()) : 0;
    const int64_t rowBytes = int64_t(surface_.width) * bytesPerPixel;
    if (!surface_.data || bytesPerPixel == 0 || surface_.width <= 0 || surface_.height <= 0 ||
        surface_.stride < rowBytes || (int64_t(surface_.height) - 1) * surface_.stride + rowBytes > size)
      surface_.data = nullptr;
  }
  const PixelSurface& surface() const { return surface_; }

 private:
  std::optional<drelpixel::CImageSurface> locked_;
  PixelSurface surface_;
};

// What one copy of a cached entry writes: the entry (made anew when its
// image announces a change), the count of its pixels' possible writes, its
// pixels' place and shape, and the rectangles.
uint64_t Mix(uint64_t h, uint64_t v) {
  uint64_t z = h ^ (v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2));
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

uint64_t CopyHash(const RenderQueueEntry& e, const SurfaceCacheEntry& entry, CImage& image) {
  const uint64_t values[] = {entry.serial,
                             image.pixelGeneration(),
                             uint64_t(reinterpret_cast<uintptr_t>(image.PeekPixels())),
                             uint64_t(uint32_t(image.width())) << 32 | uint32_t(image.height()),
                             uint64_t(uint32_t(image.stride())) << 32 | uint32_t(image.pixelFmt()),
                             uint64_t(uint32_t(e.dst.x)) << 32 | uint32_t(e.dst.y),
                             uint64_t(uint32_t(e.dst.width)) << 32 | uint32_t(e.dst.height),
                             uint64_t(uint32_t(e.src.x)) << 32 | uint32_t(e.src.y),
                             uint64_t(uint32_t(e.src.width)) << 32 | uint32_t(e.src.height)};
  uint64_t h = 0x8A5CD789635D2DFFull;
  for (uint64_t v : values) h = Mix(h, v);
  return h;
}

// Empties a queue whose entries may hold the last reference to a script's
// image: the entries leave the queue before they are released, since a
// finalizer the release runs may queue again (what it queues is dropped in
// the next round).
void DropEntries(std::vector<RenderQueueEntry>& queue) {
  while (!queue.empty()) {
    std::vector<RenderQueueEntry> dropped;
    dropped.swap(queue);
  }
}

void OutlineRect(const PixelSurface& s, const Rect& r, uint32_t colour) {
  const int32_t r1 = int32_t(int64_t(r.x) + r.width - 1), b1 = int32_t(int64_t(r.y) + r.height - 1);
  const ScreenPoint points[5] = {{r.x, r.y}, {r1, r.y}, {r1, b1}, {r.x, b1}, {r.x, r.y}};
  drelpixel::DrawLines(s, points, 5, GEOMTYPE_LINE_STRIP, colour);
}

}  // namespace

LentPalette::LentPalette(IImageBase* image, IPalette* palette) {
  if (!image) return;
  const PixelFormat f = image->pixelFmt();
  if ((f == PXL_PAL8 || f == PXL_APAL8) && !image->palette()) {
    image_ = image;
    image_->palette(palette);
  }
}

LentPalette::~LentPalette() {
  if (!image_) return;
  // A script's image may raise here too, where nobody can receive it.
  drel::FailureCollector failures;
  failures.Run([&] { image_->palette(nullptr); }, image_);
  failures.ReportAll();
}

std::unique_lock<std::mutex> LockSoon(std::mutex& m, bool orGiveUp) {
  // At most about a present's copy of a small frame.
  constexpr auto kSpin = std::chrono::microseconds(50);
  std::chrono::steady_clock::time_point until{};
  for (uint32_t i = 0;; ++i) {
    if (m.try_lock()) return std::unique_lock<std::mutex>(m, std::adopt_lock);
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    if (i % 32 != 0) continue;
    const auto now = std::chrono::steady_clock::now();
    if (i == 0) until = now + kSpin;
    else if (now >= until) break;
  }
  if (orGiveUp) return std::unique_lock<std::mutex>(m, std::defer_lock);
  return std::unique_lock<std::mutex>(m);
}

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

  // Calls f(part) (or f(part, index of the rectangle)) for every non-empty
  // intersection of r with a rectangle; stops early when f returns false.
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
        if (!Intersect(r, c, part)) continue;
        if constexpr (std::is_invocable_v<F, const Rect&, uint32_t>) {
          if (!f(part, items_[i])) return;
        } else {
          if (!f(part)) return;
        }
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
      clean_(std::make_unique<RectIndex>()),
      copy_(std::make_unique<RectIndex>()) {}
CFrame::~CFrame() = default;

void CFrame::reuseBackBuffer(bool on) {
  reuse_ = on;
  BackBufferChanged();
}

void CFrame::BackBufferChanged() {
  keptSig_.clear();
  keptBox_.clear();
  keptBase_.clear();
  keptPart_.clear();
}

bool CFrame::InitCache(PixelFormat displayFormat) { return cache_->Init(displayFormat); }
void CFrame::ClearCache() { cache_->Clear(); }
void CFrame::ClearQueue() { DropEntries(queue_); }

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
  WithLentPalette(e.image.get(), e.palette.get(), [&] { DrawLent(target, e, whole); });
}

void CFrame::DrawLent(const PixelSurface& target, const RenderQueueEntry& e, bool whole) const {
  if (InterfacePtr<IImage> image = drel::Query<IImage>(e.image.get())) {
    const ImagePixels px(image.get());
    if (whole) {
      drelpixel::Blit(target, px.surface(), drelpixel::BLIT_COMPOSITE, e.alpha, &e.dst, &e.src, e.flipX, e.flipY);
      return;
    }
    dirty_->ForEach(e.dst, [&](const Rect& part) {
      const Rect s = SourceOf(e, part);
      drelpixel::Blit(target, px.surface(), drelpixel::BLIT_COMPOSITE, e.alpha, &part, &s, false, false);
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

void CFrame::CopyToBack(const PixelSurface& back, size_t index, CImage& image) {
  const RenderQueueEntry& e = composing_[index];
  if (!back.data) return;
  const auto later = std::upper_bound(covers_.begin(), covers_.end(), uint32_t(index));
  // The image's pixels as they are now, cut to its size as it is now (a
  // cached image is never palettised).
  const PixelSurface px(image.pixelFmt(), const_cast<uint8_t*>(image.PeekPixels()), image.width(), image.height(),
                        image.stride(), nullptr);
  copy_->ForEach(e.dst, [&](const Rect& part, uint32_t k) {
    // The part less what later copies write whole.
    pieces_.assign(1, part);
    for (auto it = later; it != covers_.end() && !pieces_.empty() && pieces_.size() <= kMostPieces; ++it) {
      const Rect& o = composing_[*it].dst;
      if (o.x >= part.x + part.width || part.x >= o.x + o.width || o.y >= part.y + part.height ||
          part.y >= o.y + o.height)
        continue;  // nowhere near
      spare_.clear();
      for (const Rect& p : pieces_) Subtract(p, o, spare_);
      pieces_.swap(spare_);
    }
    for (const Rect& piece : pieces_) {
      const Rect s = SourceOf(e, piece);
      drelpixel::Blit(back, px, drelpixel::BLIT_COPY, 1.0f, &piece, &s, false, false);
    }
    Rect& box = copied_[k];
    if (box.width <= 0) {
      box = part;
    } else {
      const int32_t l = std::min(box.x, part.x), t = std::min(box.y, part.y);
      const int32_t r = std::max(box.x + box.width, part.x + part.width);
      const int32_t b = std::max(box.y + box.height, part.y + part.height);
      box = Rect{l, t, r - l, b - t};
    }
    return true;
  });
}

void CFrame::Compose(const PixelSurface& back, const PixelSurface& composition, bool displayDirtyRects,
                     drel::IProfiler* profiler, std::mutex* backLock) {
  const int32_t width = std::max(composition.width, 0), height = std::max(composition.height, 0);

  // The queue as it stands; images implemented in scripts may queue more
  // while they are drawn, which this frame drops. The entries are let go
  // when composition ends, also when a script's accessor raises in its
  // middle; releasing them may free images, whose announcements reach the
  // cache.
  composing_.swap(queue_);
  queue_.clear();
  struct LetGo {
    CFrame& frame;
    ~LetGo() {
      frame.composing_.clear();
      DropEntries(frame.queue_);
    }
  } const letGo{*this};

  // Marking: every entry that is not copied straight to the back buffer
  // marks its destination.
  CDirtyRegionGrid grid{uint32_t(width), uint32_t(height)};
  fast_.assign(composing_.size(), nullptr);
  opHash_.assign(composing_.size(), 0);
  covers_.clear();
  for (size_t i = 0; i < composing_.size(); ++i) {
    const RenderQueueEntry& e = composing_[i];
    const SurfaceCacheEntry* entry = nullptr;
    if (!e.flipX && !e.flipY && e.alpha == 1.0f && back.format == composition.format &&
        back.format == cache_->displayFormat())
      entry = cache_->GetSurface(e.image.get());
    if (!entry) {
      grid.Mark(&e.dst);
      continue;
    }
    // The cache takes only the module's own images.
    CImage* own = dynamic_cast<CImage*>(e.image.get());
    if (!own) {
      grid.Mark(&e.dst);
      continue;
    }
    fast_[i] = own;
    if (reuse_) opHash_[i] = CopyHash(e, *entry, *own);
    // A copy writes every pixel of its destination when its source lies
    // within the image: what an earlier copy would write there is skipped.
    if (int64_t(e.src.x) >= 0 && int64_t(e.src.y) >= 0 && int64_t(e.src.x) + e.src.width <= own->width() &&
        int64_t(e.src.y) + e.src.height <= own->height() && e.src.width == e.dst.width &&
        e.src.height == e.dst.height)
      covers_.push_back(uint32_t(i));
  }
  if (covers_.size() > kMostCovers) covers_.clear();
  stats_ = ComposeStats{};
  stats_.coverage = grid.CoveragePercent();
  const bool partial = stats_.coverage <= kPartialCoverageLimit;
  stats_.partial = partial;

  // What the back buffer holds from the last frame, cell by cell.
  const size_t cells = grid.cells().size();
  const BackShape shape{back.data, back.width, back.height, back.stride, back.format};
  if (!reuse_ || !(shape == keptBack_) || keptSig_.size() != cells) {
    keptSig_.assign(cells, 0);
    keptBox_.assign(cells, 0);
    keptBase_.assign(cells, 0);
    keptPart_.assign(cells, 0);
  }
  keptBack_ = shape;

  if (partial) {
    grid.ToRects(rects_);
    dirty_->Build(rects_, width, height);
    marks_ = grid.cells();
    grid.Invert();
    if (displayDirtyRects) {
      grid.ToRects(rects_);
      clean_->Build(rects_, width, height);
    } else {
      clean_->Clear();
    }
    if (reuse_) {
      // A cell whose copies are the ones of the last frame holds their
      // result already, except where the last frame's software drawing
      // went: copies in the same order of the same pixels give the same
      // pixels again. Only that part is copied again.
      //
      // A copy that covers a whole cell decides all of its pixels: it and
      // what follows it make the cell. A cell whose last such copy (its
      // base) is the last frame's differs from it only inside the boxes of
      // the copies after the base, this frame's and the last frame's, and
      // inside the last frame's software drawing; only those boxes are
      // copied again.
      constexpr uint64_t kSigSeed = 0x243F6A8885A308D3ull, kNoBase = 0x13198A2E03707344ull;
      cellSig_.assign(cells, kSigSeed);
      baseSig_.assign(cells, kNoBase);
      partBox_.assign(cells, 0);
      constexpr int64_t kCell = CDirtyRegionGrid::kCell;
      const int64_t cols = grid.cols(), rows = grid.rows();
      for (size_t i = 0; i < composing_.size(); ++i) {
        if (!fast_[i]) continue;
        const Rect& d = composing_[i].dst;
        const int64_t c0 = std::max<int64_t>(d.x, 0) / kCell;
        const int64_t r0 = std::max<int64_t>(d.y, 0) / kCell;
        const int64_t c1 = std::min<int64_t>((int64_t(d.x) + d.width - 1) / kCell, cols - 1);
        const int64_t r1 = std::min<int64_t>((int64_t(d.y) + d.height - 1) / kCell, rows - 1);
        for (int64_t r = r0; r <= r1; ++r) {
          const int64_t top = r * kCell, cellH = std::min<int64_t>(kCell, height - top);
          const int64_t ys = std::max<int64_t>(d.y - top, 0);
          const int64_t ye = std::min<int64_t>(int64_t(d.y) + d.height - top, cellH);
          for (int64_t c = c0; c <= c1; ++c) {
            const size_t k = size_t(r * cols + c);
            // The copies' hashes are well mixed already: one multiply keeps
            // their order.
            cellSig_[k] = (cellSig_[k] ^ opHash_[i]) * 0x9E3779B97F4A7C15ull + 1;
            const int64_t left = c * kCell, cellW = std::min<int64_t>(kCell, width - left);
            const int64_t xs = std::max<int64_t>(d.x - left, 0);
            const int64_t xe = std::min<int64_t>(int64_t(d.x) + d.width - left, cellW);
            if (xs >= xe || ys >= ye) continue;
            if (xs == 0 && ys == 0 && xe == cellW && ye == cellH) {
              baseSig_[k] = Mix(kNoBase, opHash_[i]);
              partBox_[k] = 0;
            } else {
              CDirtyRegionGrid::Union(partBox_[k],
                                      CDirtyRegionGrid::Word(uint32_t(xs), uint32_t(ys), uint32_t(xe), uint32_t(ye)));
            }
          }
        }
      }
      for (size_t c = 0; c < cells; ++c) {
        if (keptSig_[c] != 0 && keptSig_[c] == cellSig_[c]) {
          grid.SetCell(c, keptBox_[c]);
          ++stats_.reusedCells;
        } else if (keptSig_[c] != 0 && keptBase_[c] == baseSig_[c]) {
          uint32_t box = keptBox_[c];
          CDirtyRegionGrid::Union(box, keptPart_[c]);
          CDirtyRegionGrid::Union(box, partBox_[c]);
          grid.SetCell(c, box);
        }
        // Afterwards the cell holds this frame's copies except inside its
        // dirty box, which the final copy writes.
        keptSig_[c] = displayDirtyRects ? 0 : cellSig_[c];
        keptBase_[c] = baseSig_[c];
        keptPart_[c] = partBox_[c];
        keptBox_[c] = CDirtyRegionGrid::CoversPixels(marks_[c]) ? marks_[c] : 0;
      }
    }
    grid.ToRects(rects_);
    copy_->Build(rects_, width, height);
  } else {
    dirty_->Clear();
    clean_->Clear();
    copy_->Clear();
    BackBufferChanged();
  }
  if (!back.data) BackBufferChanged();
  stats_.dirtyRects = dirty_->rects().size();
  stats_.cleanRects = clean_->rects().size();

  // Drawing. When the composition surface is the back buffer itself, each
  // entry's copies and its software drawing go in queue order under the
  // lock; otherwise software drawing fills the composition surface first
  // and the back buffer is written afterwards in one stretch.
  const bool shared = back.data == composition.data;
  copied_.assign(copy_->rects().size(), Rect{0, 0, 0, 0});
  std::unique_lock<std::mutex> lock;
  if (shared && backLock) lock = LockSoon(*backLock);
  for (size_t i = 0; i < composing_.size(); ++i) {
    const RenderQueueEntry& e = composing_[i];
    const EntryTiming timing(profiler, e.image.get());
    if (shared && partial && fast_[i]) {
      CopyToBack(back, i, *fast_[i]);
      ++stats_.fastEntries;
    }
    DrawSoftware(composition, e, !partial || e.flipX || e.flipY);
  }
  if (!shared) {
    if (backLock) lock = LockSoon(*backLock);
    if (partial) {
      for (size_t i = 0; i < composing_.size(); ++i) {
        if (!fast_[i]) continue;
        const RenderQueueEntry& e = composing_[i];
        const EntryTiming timing(profiler, e.image.get());
        CopyToBack(back, i, *fast_[i]);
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

  written_.clear();
  if (partial) {
    written_ = dirty_->rects();
    for (const Rect& r : copied_)
      if (r.width > 0) written_.push_back(r);
    written_.insert(written_.end(), clean_->rects().begin(), clean_->rects().end());
  } else if (width > 0 && height > 0) {
    written_.push_back(Rect{0, 0, width, height});
  }
}

}  // namespace drelgraphics::display
