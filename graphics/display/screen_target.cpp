// The screen render target: memory surfaces in the target's format, the
// restore handshake, the frame (queue, composition, the hand-over of whole
// frames to the display thread, presentation), profiler entries and
// cursors.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "display/pixel_formats.h"
#include "display/render_target.h"
#include "dreldisplay/cursor_file.h"
#include "drelpixel/pixel.h"
#include "objects.h"

namespace drelgraphics::display {

using dreldisplay::Display;

namespace {

constexpr uint32_t kRestoreTimer = 1;
constexpr int32_t kCursorSide = 32;
constexpr off_t kMaxCursorFile = 4 << 20;

const char* const kProfileEntries[] = {
    drel::profile::k8888Images, drel::profile::k565Images,  drel::profile::k555Images,
    drel::profile::kAPal8Images, drel::profile::kFinalBlit, drel::profile::kEmptyBuffer,
    drel::profile::kProfileGraph, drel::profile::kRenderTime,
};

// Writes one packed pixel value of `pixelBytes` bytes into every pixel of a
// rectangle of a surface (null: all of it).
void FillPacked(const drelpixel::PixelSurface& s, uint32_t pixelBytes, uint32_t value, const Rect* rect = nullptr) {
  const int32_t bytes = static_cast<int32_t>(pixelBytes);
  if (!s.data || bytes <= 0 || bytes > 4) return;
  const int64_t x0 = rect ? std::max<int64_t>(rect->x, 0) : 0, y0 = rect ? std::max<int64_t>(rect->y, 0) : 0;
  const int64_t x1 = rect ? std::min<int64_t>(int64_t(rect->x) + rect->width, s.width) : s.width;
  const int64_t y1 = rect ? std::min<int64_t>(int64_t(rect->y) + rect->height, s.height) : s.height;
  if (x0 >= x1 || y0 >= y1) return;
  uint8_t px[4];
  for (int i = 0; i < 4; ++i) px[i] = static_cast<uint8_t>(value >> (8 * i));
  uint8_t* row0 = s.data + y0 * s.stride + x0 * bytes;
  for (int64_t x = 0; x < x1 - x0; ++x) std::memcpy(row0 + x * bytes, px, size_t(bytes));
  const size_t n = size_t(x1 - x0) * size_t(bytes);
  for (int64_t y = 1; y < y1 - y0; ++y) std::memcpy(row0 + y * s.stride, row0, n);
}

// Copies parts of one surface into another of the same pixel size, cut to
// the smaller of the two.
void CopyParts(const uint8_t* from, int32_t fromStride, uint8_t* to, int32_t toStride, int32_t width, int32_t height,
               uint32_t bytes, const std::vector<dreldisplay::Rect>& parts) {
  for (const dreldisplay::Rect& r : parts) {
    const int64_t x0 = std::max<int64_t>(r.x, 0), y0 = std::max<int64_t>(r.y, 0);
    const int64_t x1 = std::min<int64_t>(int64_t(r.x) + r.w, width);
    const int64_t y1 = std::min<int64_t>(int64_t(r.y) + r.h, height);
    if (x0 >= x1 || y0 >= y1) continue;
    const size_t n = size_t(x1 - x0) * bytes;
    for (int64_t y = y0; y < y1; ++y)
      std::memcpy(to + y * toStride + x0 * int64_t(bytes), from + y * fromStride + x0 * int64_t(bytes), n);
  }
}

drelpixel::PixelSurface SurfaceOf(dreldisplay::MemorySurface& s, PixelFormat format) {
  if (s.empty()) return {};
  return drelpixel::PixelSurface(format, s.pixels.data(), s.width, s.height, s.stride, nullptr);
}

// The whole of a regular file, at most `limit` bytes.
bool ReadWholeFile(const char* path, std::vector<uint8_t>& out) {
  // Non-blocking, so that a FIFO cannot hold the open; it is refused below
  // (reads of a regular file ignore the flag).
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= kMaxCursorFile;
  if (ok) {
    out.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    out.resize(got);
    ok = got > 0;
  }
  ::close(fd);
  return ok;
}

}  // namespace

CDirectDrawRenderTarget::CDirectDrawRenderTarget() {
  title_ = "DREL DirectDraw Render Target";
  // Every write of the target's own to the back buffer is announced to the
  // frame (BackBufferChanged), so composition may leave alone what the back
  // buffer holds already.
  frame_.reuseBackBuffer(true);
}

CDirectDrawRenderTarget::~CDirectDrawRenderTarget() { Shutdown(); }

void CDirectDrawRenderTarget::OnLastReference() {
  if (shutDown_) return;
  Display& d = Display::Get();
  d.Send([this, &d] {
    if (customOwned_ && customCursor_) d.FreeCursor(customCursor_);
    customCursor_ = 0;
    customOwned_ = false;
    for (auto& c : cursorTable_) d.FreeCursor(c.second);
    cursorTable_.clear();
  });
  Shutdown();
}

dreldisplay::CursorId CDirectDrawRenderTarget::tableCursor(int32_t id) const {
  auto it = cursorTable_.find(id);
  return it == cursorTable_.end() ? 0 : it->second;
}

bool CDirectDrawRenderTarget::Create(int adapter, const VideoMode* mode, TargetType type) {
  if (!CRenderTarget::Create(adapter, mode, type)) return false;
  // 15-bit targets get 15-bit images from MNG files decoded as 5-6-5.
  if (mode_.format == PXL_X1R5G5B5) {
    auto handler = drel::CreateInstance<drelres::IResourceFormatHandler>("drelgraphics.MngHandler");
    if (auto mng = drel::Query<IMngHandler>(handler)) mng->SetLoadConversion(PXL_R5G6B5, PXL_X1R5G5B5);
  }
  return true;
}

// ---- parts of frames ----

void CDirectDrawRenderTarget::Parts::Reset(int32_t width, int32_t height) {
  width = std::max(width, 0);
  height = std::max(height, 0);
  if (width != width_ || height != height_) {
    width_ = width;
    height_ = height;
    grid_ = CDirtyRegionGrid(uint32_t(width_), uint32_t(height_));
  } else if (any_) {
    grid_.Clear();
  }
  all_ = any_ = false;
}

void CDirectDrawRenderTarget::Parts::SetAll() {
  if (any_) grid_.Clear();
  all_ = true;
  any_ = false;
}

void CDirectDrawRenderTarget::Parts::Add(const Parts& more) {
  if (all_ || more.empty()) return;
  if (more.all_ || more.width_ != width_ || more.height_ != height_) {
    SetAll();
    return;
  }
  const std::vector<uint32_t>& theirs = more.grid_.cells();
  for (size_t i = 0; i < theirs.size(); ++i) {
    if (theirs[i] == 0) continue;
    uint32_t c = grid_.cells()[i];
    CDirtyRegionGrid::Union(c, theirs[i]);
    grid_.SetCell(i, c);
  }
  any_ = true;
}

void CDirectDrawRenderTarget::Parts::Add(const std::vector<Rect>& more) {
  if (all_) return;
  for (const Rect& r : more) {
    if (r.width <= 0 || r.height <= 0) continue;
    grid_.Mark(&r);
    any_ = true;
  }
}

void CDirectDrawRenderTarget::Parts::MoveTo(Parts& to) {
  to.Reset(width_, height_);
  std::swap(grid_, to.grid_);
  std::swap(all_, to.all_);
  std::swap(any_, to.any_);
}

std::vector<dreldisplay::Rect> CDirectDrawRenderTarget::Parts::Rects() const {
  if (all_) return {dreldisplay::Rect{0, 0, width_, height_}};
  std::vector<Rect> rects;
  if (any_) grid_.ToRects(rects);
  std::vector<dreldisplay::Rect> out;
  out.reserve(rects.size());
  for (const Rect& r : rects) {
    const int32_t w = std::min(r.width, width_ - r.x), h = std::min(r.height, height_ - r.y);
    if (w > 0 && h > 0) out.push_back(dreldisplay::Rect{r.x, r.y, w, h});
  }
  return out;
}

// ---- surfaces (display thread) ----

bool CDirectDrawRenderTarget::CreateSurfaces() {
  Display& d = Display::Get();
  if (!IsTargetFormat(mode_.format)) return false;
  dreldisplay::FormatDesc desc;
  PixelFormatToDDPixelFormat(&desc, mode_.format);
  const int32_t w = static_cast<int32_t>(mode_.width), h = static_cast<int32_t>(mode_.height);
  if (w <= 0 || h <= 0 || mode_.width > INT32_MAX || mode_.height > INT32_MAX) return false;
  // Full screen switches the display to a listed mode of the target's size.
  if (!windowed_.load() && !d.ApplySpec(window_, Spec(false))) return false;
  surfaceLost_.store(false);
  bool ok = d.AcquireSurface(window_);
  if (ok) {
    std::lock_guard<std::mutex> l(back_.lock);
    ok = back_.Allocate(desc, w, h);
  }
  if (ok) {
    std::lock_guard<std::mutex> l(front_.lock);
    ok = front_.Allocate(desc, w, h);
  }
  ok = ok && frame_.InitCache(mode_.format);
  if (!ok) {
    frame_.ClearCache();
    ReleaseSurfaces();
    return false;
  }
  surfaces_.store(true);
  windowSeen_.store(d.WindowsSeen());
  ClearSurfaces();
  Lend();
  return true;
}

void CDirectDrawRenderTarget::ReleaseSurfaces() {
  frame_.ClearCache();
  surfaces_.store(false);
  Display::Get().EndLoan(window_);
  {
    std::lock_guard<std::mutex> l(loanMu_);
    loan_.reset();
  }
  {
    std::lock_guard<std::mutex> l(back_.lock);
    back_.Free();
  }
  std::lock_guard<std::mutex> l(front_.lock);
  front_.Free();
}

void CDirectDrawRenderTarget::Lend() {
  dreldisplay::FormatDesc desc;
  PixelFormatToDDPixelFormat(&desc, mode_.format);
  auto loan = Display::Get().LendSurface(window_, desc, static_cast<int32_t>(mode_.width),
                                         static_cast<int32_t>(mode_.height));
  std::lock_guard<std::mutex> l(loanMu_);
  loan_ = std::move(loan);
}

std::shared_ptr<dreldisplay::SurfaceLoan> CDirectDrawRenderTarget::CurrentLoan() {
  std::lock_guard<std::mutex> l(loanMu_);
  return loan_;
}

bool CDirectDrawRenderTarget::windowSurfaceLent() {
  const std::shared_ptr<dreldisplay::SurfaceLoan> loan = CurrentLoan();
  return loan && loan->valid.load();
}

bool CDirectDrawRenderTarget::RestoreSurfaces() {
  frame_.ClearCache();
  surfaceLost_.store(false);
  if (!Display::Get().AcquireSurface(window_)) {
    surfaceLost_.store(true);
    return false;
  }
  ClearSurfaces();
  Lend();
  frame_.InitCache(mode_.format);
  return true;
}

void CDirectDrawRenderTarget::ClearSurfaces() {
  // The window goes on showing what it showed until the next frame, which
  // is presented whole; a larger window than the target keeps the clear
  // colour around it.
  Display::Get().FillSurface(window_, drelgraphics::PackColor(clearColor_));
  const uint32_t packed = PackColor(mode_.format, &clearColor_);
  {
    std::lock_guard<std::mutex> l(back_.lock);
    FillPacked(SurfaceOf(back_, mode_.format), back_.format.bitCount / 8, packed);
  }
  frame_.BackBufferChanged();
  refilled_.store(true);  // the script thread's knowledge of the surfaces is void
  {
    std::lock_guard<std::mutex> p(presentMu_);
    pending_.Reset(back_.width, back_.height);
    pending_.SetAll();
    taken_.Reset(back_.width, back_.height);
    toShow_.Reset(back_.width, back_.height);
    windowBroken_ = false;
  }
  windowHasFrame_ = false;
}

void CDirectDrawRenderTarget::FillState::Mark(const std::vector<Rect>& rects, int32_t width, int32_t height) {
  // Many small parts are kept as their bounds: a clear fills a little more.
  constexpr size_t kMostParts = 64;
  if (!known) return;
  for (const Rect& r : rects) {
    if (r.width <= 0 || r.height <= 0) continue;
    if (r.x <= 0 && r.y <= 0 && int64_t(r.x) + r.width >= width && int64_t(r.y) + r.height >= height) {
      known = false;  // all of it: the next clear fills everything anyway
      marked.clear();
      return;
    }
    marked.push_back(r);
  }
  if (marked.size() <= kMostParts) return;
  int64_t l = INT64_MAX, t = INT64_MAX, rt = INT64_MIN, b = INT64_MIN;
  for (const Rect& r : marked) {
    l = std::min<int64_t>(l, r.x);
    t = std::min<int64_t>(t, r.y);
    rt = std::max<int64_t>(rt, int64_t(r.x) + r.width);
    b = std::max<int64_t>(b, int64_t(r.y) + r.height);
  }
  l = std::max<int64_t>(l, 0);
  t = std::max<int64_t>(t, 0);
  rt = std::min<int64_t>(rt, width);
  b = std::min<int64_t>(b, height);
  marked.assign(1, Rect{int32_t(l), int32_t(t), int32_t(std::max<int64_t>(rt - l, 0)),
                        int32_t(std::max<int64_t>(b - t, 0))});
}

void CDirectDrawRenderTarget::ClearBack(const drelpixel::PixelSurface& pixels, Parts& filled) {
  if (refilled_.exchange(false)) backFill_ = FillState{};
  // Only what was written since the last clear in the same colour is
  // filled again: everything else holds that colour still.
  const uint32_t packed = PackColor(mode_.format, &clearColor_);
  const bool whole = !backFill_.known || backFill_.value != packed;
  const uint32_t bytes = back_.format.bitCount / 8;
  if (whole) {
    FillPacked(pixels, bytes, packed);
    filled.SetAll();
  } else {
    for (const Rect& r : backFill_.marked) FillPacked(pixels, bytes, packed, &r);
    filled.Add(backFill_.marked);
  }
  if (whole || !backFill_.marked.empty()) frame_.BackBufferChanged();
  backFill_ = FillState{true, packed, {}};
}

bool CDirectDrawRenderTarget::BeginComposing(drelpixel::PixelSurface& pixels) {
  if (DisplayElsewhere()) {
    // A forked child: the window surface and the hand-over's state are
    // the parent's display thread's, which may have held their locks at
    // the fork, and the surface may be memory shared with the parent (an
    // X server's). Frames are composed in the back buffer, and shown
    // nowhere.
    if (!surfaces_.load() || !RestoreIfLost() || back_.empty()) return false;
    if (!windowSeen_.load() && !backInChild_) {
      backInChild_ = true;
      // What the frame and the clears knew was the window surface's.
      backFill_ = FillState{};
      frame_.BackBufferChanged();
    }
    pixels = SurfaceOf(back_, mode_.format);
    return true;
  }
  // A window surface that is lent and seen by nobody (a headless driver's)
  // is composed into straight: no present shows it meanwhile, and a frame
  // not shown before the next one begins is simply passed over. Frames
  // for a window that is seen go through the back buffer, so that each
  // reaches the window whole.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!surfaces_.load() || !RestoreIfLost()) return false;
    const std::shared_ptr<dreldisplay::SurfaceLoan> loan = windowSeen_.load() ? nullptr : CurrentLoan();
    if (!loan) break;
    {
      std::unique_lock<std::mutex> p(presentMu_);
      WaitSoon(p, [this] { return !displayOnSurface_; });  // a show or a repaint under way
      scriptComposing_ = true;
    }
    // The display thread replaces the surface only between frames.
    std::unique_lock<std::mutex> l(loan->lock);
    if (loan->valid) {
      const dreldisplay::SurfaceMemory& m = loan->memory;
      composing_ = std::move(l);
      pixels = drelpixel::PixelSurface(mode_.format, m.data, m.width, m.height, m.stride, nullptr);
      return true;
    }
    l.unlock();
    {
      std::lock_guard<std::mutex> p(presentMu_);
      scriptComposing_ = false;
    }
    PresentChanged();
    surfaceLost_.store(true);
  }
  if (!surfaces_.load() || surfaceLost_.load() || back_.empty()) return false;
  pixels = SurfaceOf(back_, mode_.format);
  return true;
}

void CDirectDrawRenderTarget::BlitDirtyRect(const Rect* rect) {
  // The window surface holds the last frame presented, whole: it is shown
  // again as it is. Before the first frame since the surfaces were made the
  // window keeps what it shows.
  if (!rect || !surfaces_.load() || surfaceLost_.load() || !windowHasFrame_) return;
  {
    std::unique_lock<std::mutex> p(presentMu_);
    if (scriptComposing_) {
      // A frame is composed in the window surface: its present repaints.
      toShow_.Add(std::vector<Rect>{*rect});
      return;
    }
    if (windowBroken_) return;
    WaitSoon(p, [this] { return !scriptOnSurface_; });  // a copy of a frame into it
    displayOnSurface_ = true;
  }
  const bool ok = Display::Get().Repaint(window_, {dreldisplay::Rect{rect->x, rect->y, rect->width, rect->height}});
  {
    std::lock_guard<std::mutex> p(presentMu_);
    displayOnSurface_ = false;
  }
  PresentChanged();
  if (!ok) surfaceLost_.store(true);
}

// ---- the hand-over of frames ----

template <class Ready>
void CDirectDrawRenderTarget::WaitSoon(std::unique_lock<std::mutex>& p, Ready ready, std::chrono::microseconds spin) {
  // The other thread holds it up for a copy or a present at most: a moment
  // of spinning costs less than sleeping and being woken. The spin watches
  // the count of changes rather than taking the lock, which the other
  // thread needs to make the change.
  const auto until = std::chrono::steady_clock::now() + spin;
  while (!ready()) {
    const uint64_t seen = presentChanges_.load(std::memory_order_acquire);
    p.unlock();
    bool changed = false;
    for (uint32_t i = 1;; ++i) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      if (presentChanges_.load(std::memory_order_acquire) != seen) {
        changed = true;
        break;
      }
      if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
    }
    p.lock();
    if (!changed) break;
  }
  presentCv_.wait(p, ready);
}

void CDirectDrawRenderTarget::PresentChanged() {
  presentChanges_.fetch_add(1, std::memory_order_release);
  presentCv_.notify_all();
}

void CDirectDrawRenderTarget::HandOver(bool composed, const Parts& changed) {
  if (DisplayElsewhere()) {
    // No display thread here takes a frame: nothing is handed over, and
    // nothing waits for a present. (A fork made from inside a composition
    // in the window surface leaves its lock to this thread.)
    if (composing_.owns_lock()) composing_ = std::unique_lock<std::mutex>();
    return;
  }
  if (composing_.owns_lock()) {
    // Composed in the window surface: it only has to be shown.
    composing_.unlock();
    composing_ = std::unique_lock<std::mutex>();
    bool show = false;
    {
      std::lock_guard<std::mutex> p(presentMu_);
      scriptComposing_ = false;
      windowBroken_ = !composed;
      if (composed) {
        toShow_.Add(pending_);
        pending_.Reset(back_.width, back_.height);
        toShow_.Add(changed);
        show = !toShow_.empty();
      } else {
        pending_.SetAll();  // nothing of the window surface is shown until the next frame
      }
    }
    PresentChanged();
    if (show) PostPresent();
    return;
  }
  std::unique_lock<std::mutex> p(presentMu_);
  if (!composed) {
    // What a failed composition wrote goes with the next frame.
    pending_.SetAll();
    return;
  }
  Parts& parts = handing_;
  pending_.MoveTo(parts);
  parts.Add(changed);
  if (parts.empty()) return;
  // A window that is seen takes frames at its own pace: while the frame
  // before waits for a present to take it (behind the one under way), this
  // one waits too, so that the script composes no frames that nobody sees.
  // The lock is let go before the interpreter lock is taken back, and taken
  // again after it (the display thread's presents need it meanwhile, and a
  // child forked meanwhile would find it held).
  const auto paced = [this] { return (taken_.empty() && toShow_.empty()) || !presentQueued_.load(); };
  if (windowSeen_.load())
    while (!paced()) {
      dreldisplay::WaitOutside([&] {
        // The display thread takes it within a present: uncapped loops wait
        // here once a frame, and a sleep and wake-up would cost more than
        // the present itself.
        constexpr auto kPresentSpin = std::chrono::microseconds(100);
        WaitSoon(p, paced, kPresentSpin);
        p.unlock();
      });
      LockOutside(p);
    }
  const std::shared_ptr<dreldisplay::SurfaceLoan> loan = CurrentLoan();
  // A present's copy out of the front buffer goes first.
  WaitSoon(p, [this] { return !displayOnFront_; });
  const int32_t w = back_.width, h = back_.height;
  const uint32_t bytes = back_.format.bitCount / 8;
  if (loan && !displayOnSurface_) {
    // Nothing shows the window surface: the frame goes straight into it,
    // also where the front buffer holds a frame not shown yet.
    parts.Add(taken_);
    taken_.Reset(w, h);
    scriptOnSurface_ = true;
    p.unlock();
    bool copied = false;
    {
      std::lock_guard<std::mutex> l(loan->lock);
      if (loan->valid) {
        const dreldisplay::SurfaceMemory& m = loan->memory;
        CopyParts(back_.pixels.data(), back_.stride, m.data, m.stride, std::min(w, m.width), std::min(h, m.height),
                  bytes, parts.Rects());
        copied = true;
      }
    }
    p.lock();
    scriptOnSurface_ = false;
    if (copied) toShow_.Add(parts);
    else pending_.Add(parts);  // the surface is lost: the restore shows the next frame whole
  } else {
    // A present shows the window surface (or converts from the front
    // buffer): the frame goes to the front buffer, and the present after
    // it copies it on.
    scriptOnFront_ = true;
    p.unlock();
    CopyParts(back_.pixels.data(), back_.stride, front_.pixels.data(), front_.stride, w, h, bytes, parts.Rects());
    p.lock();
    scriptOnFront_ = false;
    taken_.Add(parts);
  }
  p.unlock();
  PresentChanged();
  PostPresent();
}

void CDirectDrawRenderTarget::PostPresent() {
  if (presentQueued_.exchange(true)) return;  // one present waits already: it shows this frame too
  // A window that nobody sees is shown at the display thread's next wake-up
  // within a millisecond rather than waking it for every frame.
  constexpr auto kUnseenWithin = std::chrono::microseconds(1000);
  const auto within = windowSeen_.load() ? std::chrono::microseconds(0) : kUnseenWithin;
  if (!Display::Get().PostWithin([this] { Present(); }, within)) presentQueued_.store(false);
}

void CDirectDrawRenderTarget::Present() {
  {
    std::lock_guard<std::mutex> p(presentMu_);
    presentQueued_.store(false);
  }
  PresentChanged();  // a frame that waits for this present may see it gone
  if (!surfaces_.load() || surfaceLost_.load()) return;
  const std::shared_ptr<dreldisplay::SurfaceLoan> loan = loan_;  // this thread sets it
  Parts &fromFront = presentFront_, &show = presentShow_;
  {
    std::unique_lock<std::mutex> p(presentMu_);
    // A frame composed in the window surface right now, or one that failed
    // there, is not shown: the next frame's end presents again.
    if (scriptComposing_ || windowBroken_) return;
    WaitSoon(p, [this] { return !scriptOnSurface_ && !scriptOnFront_; });
    taken_.MoveTo(fromFront);
    toShow_.MoveTo(show);
    if (fromFront.empty() && show.empty()) return;
    displayOnSurface_ = true;
    displayOnFront_ = !fromFront.empty();
  }
  PresentChanged();  // the frame is taken: the next may come
  // Lets the script thread copy into the front buffer, then the window
  // surface again, at the latest when this returns.
  struct Presenting {
    CDirectDrawRenderTarget& t;
    bool front = true, surface = true;
    void Done(bool frontOnly) {
      {
        std::lock_guard<std::mutex> p(t.presentMu_);
        if (front) t.displayOnFront_ = false;
        front = false;
        if (!frontOnly && surface) t.displayOnSurface_ = false;
        if (!frontOnly) surface = false;
      }
      t.PresentChanged();
    }
    ~Presenting() {
      if (front || surface) Done(false);
    }
  } presenting{*this};
  Display& d = Display::Get();
  // The window shows its surface from the first frame on it, which comes
  // whole.
  const bool fresh = !windowHasFrame_;
  bool ok = true;
  Parts& shown = show;
  shown.Add(fromFront);
  if (loan) {
    std::lock_guard<std::mutex> l(loan->lock);
    if (!loan->valid) {
      ok = false;
    } else {
      const dreldisplay::SurfaceMemory& m = loan->memory;
      if (!fromFront.empty())
        CopyParts(front_.pixels.data(), front_.stride, m.data, m.stride, std::min(front_.width, m.width),
                  std::min(front_.height, m.height), front_.format.bitCount / 8, fromFront.Rects());
      presenting.Done(true);
      ok = d.ShowSurface(window_, shown.Rects());
    }
  } else {
    // A whole frame is compared with what the window shows; parts are
    // converted as they are.
    ok = d.Present(window_, front_.view(), shown.Rects(), shown.all() && !fresh);
    // A window larger than its target shows the clear colour around the
    // first frame.
    if (ok && fresh) ok = d.Repaint(window_, {dreldisplay::Rect{0, 0, INT32_MAX, INT32_MAX}});
  }
  if (!ok) {
    surfaceLost_.store(true);
    return;
  }
  if (shown.all()) windowHasFrame_ = true;
}

// ---- the restore handshake ----

void CDirectDrawRenderTarget::ServiceSurfaceRestore() {
  std::unique_lock<std::mutex> l(restoreMu_);
  if (!restoreWaiting_ || !restorePending_.load() || restoring_) return;
  restoring_ = true;
  l.unlock();
  const bool ok = RestoreSurfaces();
  l.lock();
  restoring_ = false;
  if (ok) {
    restorePending_.store(false);
    restoreDone_ = true;
    Display::Get().KillTimer(window_, kRestoreTimer);
  }
  restoreCv_.notify_all();
}

bool CDirectDrawRenderTarget::RestoreIfLost() {
  // Only the parent's display thread could restore the surfaces of a
  // forked child's target: the child's frames fail while they are lost, or
  // while a restore was under way at the fork.
  if (DisplayElsewhere()) return !surfaceLost_.load() && !restorePending_.load();
  // A lent surface that the display thread took back (the window was
  // resized or changed mode) is lost too.
  if (const std::shared_ptr<dreldisplay::SurfaceLoan> loan = CurrentLoan())
    if (!loan->valid.load()) surfaceLost_.store(true);
  if (!surfaceLost_.load()) return true;
  Display& d = Display::Get();
  {
    std::lock_guard<std::mutex> l(restoreMu_);
    restorePending_.store(true);
    restoreWaiting_ = true;
    restoreDone_ = false;
  }
  const dreldisplay::WindowId id = window_;
  const uint32_t retry = static_cast<uint32_t>(restoreRetry.count());
  const bool posted = d.Post([this, &d, id, retry] {
    d.SetTimer(id, kRestoreTimer, retry);  // a failed restore is tried again while we wait
    ServiceSurfaceRestore();
  });
  bool ok = false;
  dreldisplay::WaitOutside([&] {
    std::unique_lock<std::mutex> l(restoreMu_);
    if (posted) restoreCv_.wait_for(l, restoreWait, [this] { return restoreDone_; });
    restoreCv_.wait(l, [this] { return !restoring_; });  // never leave a restore half done
    restoreWaiting_ = false;
    ok = restoreDone_;
    restoreDone_ = false;
  });
  if (!ok) d.Post([&d, id] { d.KillTimer(id, kRestoreTimer); });
  return ok;
}

// ---- the frame (script thread) ----

bool CDirectDrawRenderTarget::RenderBegin(int32_t clearFlags) {
  const COperationGate::Scope scope(gate_);
  if (!scope.entered()) return false;
  if (profiling_ && profiler_) profiler_->StartTiming(drel::profile::kRenderTime);
  if (!surfaces_.load() || !RestoreIfLost()) {
    // No surfaces to draw on: the frame is skipped and the next call asks again.
    if (profiling_ && profiler_ && !frameBegun_.load()) profiler_->StopTiming(drel::profile::kRenderTime);
    return false;
  }
  if (frameBegun_.load()) return true;
  frameBegun_.store(true);
  // The back buffer is cleared when the frame ends: until then it holds the
  // last frame, which a present may still have to copy.
  clearPending_ = (clearFlags & CLEAR_BACK) != 0;
  return true;
}

void CDirectDrawRenderTarget::RenderImage(IImageBase* image, float alpha, const Rect* dst, const Rect* src) {
  // Also from inside the target's own operations (the profile graph,
  // scripts' images): the frame keeps what is queued during composition
  // out of the frame being composed.
  std::optional<COperationGate::Scope> scope;
  if (!gate_.heldHere()) scope.emplace(gate_);
  if (!frameBegun_.load()) return;
  // The palette the target has now goes with the image, held: the image's
  // accessors, which queuing reads, may set another.
  const drel::InterfacePtr<IPalette> palette = palette_;
  frame_.Queue(image, palette.get(), alpha, dst, src, static_cast<int32_t>(mode_.width),
               static_cast<int32_t>(mode_.height));
}

bool CDirectDrawRenderTarget::RenderEnd() {
  const COperationGate::Scope scope(gate_);
  if (!scope.entered() || !frameBegun_.load()) return false;
  drel::IProfiler* profiler = profiling_ ? profiler_.get() : nullptr;
  // The frame ends also when a script's object raises in its middle (an
  // image's accessor read during composition): the next RenderBegin begins
  // a new one.
  struct FrameEnd {
    CDirectDrawRenderTarget& target;
    drel::IProfiler* profiler;
    ~FrameEnd() {
      target.frame_.ClearQueue();
      target.frameBegun_.store(false);
      target.clearPending_ = false;
      if (profiler) profiler->StopTiming(drel::profile::kRenderTime);
    }
  } const end{*this, profiler};
  if (graph_.shown()) graph_.Draw(this, profiling_);
  drelpixel::PixelSurface pixels;
  if (!BeginComposing(pixels)) return false;
  // A composition that fails half way hands nothing over.
  struct Writing {
    CDirectDrawRenderTarget& target;
    bool done = false;
    ~Writing() {
      if (!done) target.HandOver(false, Parts{});
    }
  } writing{*this};
  Parts& changed = changed_;
  changed.Reset(pixels.width, pixels.height);
  if (clearPending_) ClearBack(pixels, changed);
  if (profiler) profiler->StartTiming(drel::profile::kEmptyBuffer);
  // Until composition has said what it wrote (it may fail half way), the
  // next clear fills everything.
  const bool known = backFill_.known;
  backFill_.known = false;
  frame_.Compose(pixels, pixels, dirtyRects_, profiler, nullptr);
  backFill_.known = known;
  const int32_t w = static_cast<int32_t>(mode_.width), h = static_cast<int32_t>(mode_.height);
  backFill_.Mark(frame_.writtenRects(), w, h);
  if (profiler) profiler->StopTiming(drel::profile::kEmptyBuffer);
  changed.Add(frame_.writtenRects());
  writing.done = true;
  HandOver(true, changed);
  return true;
}

void CDirectDrawRenderTarget::profilingEnabled(bool on) {
  if (on != profiling_ && profiler_) {
    for (const char* name : kProfileEntries) {
      if (on) profiler_->AddEntry(name);
      else profiler_->RemoveEntry(name);
    }
  }
  profiling_ = on;
}

// ---- cursors ----

// The window's own cursor: shown while the pointer is over the window (or
// it has the focus), whatever other windows set.
void CDirectDrawRenderTarget::SetWindowCursor() {
  Display::Get().ShowCursor(window_, cursorVisible_ ? customCursor_ : 0, cursorVisible_);
}

void CDirectDrawRenderTarget::SetCursorId(dreldisplay::CursorId cursor, bool owned) {
  Display& d = Display::Get();
  if (customOwned_ && customCursor_ && customCursor_ != cursor) d.FreeCursor(customCursor_);
  customCursor_ = cursor;
  customOwned_ = owned;
  SetWindowCursor();
}

void CDirectDrawRenderTarget::SetCursor(int32_t hotX, int32_t hotY, IImage* image) {
  cursorImage_ = image;
  std::vector<uint32_t> argb;
  if (image) {
    // The image cut at 32 x 32; only pixels of alpha 255 stay visible.
    argb.assign(size_t(kCursorSide) * kCursorSide, 0);
    drelpixel::PixelSurface dst(PXL_A8R8G8B8, reinterpret_cast<uint8_t*>(argb.data()), kCursorSide, kCursorSide,
                                kCursorSide * 4, nullptr);
    drelpixel::FillRect(dst, 0, nullptr);
    {
      drelpixel::CImageSurface src(image);
      drelpixel::Blit(dst, src, drelpixel::BLIT_COPY, 1.0f, nullptr, nullptr, false, false);
    }
    for (uint32_t& p : argb)
      if ((p >> 24) != 0xFF) p = 0;
  }
  Display& d = Display::Get();
  d.Send([&] {
    dreldisplay::CursorId c = 0;
    if (image) c = d.CreateCursor(argb.data(), kCursorSide, kCursorSide, hotX, hotY);
    SetCursorId(c, image != nullptr);
  });
}

bool CDirectDrawRenderTarget::LoadCursorFile(const char* path, int32_t id) {
  if (!path) return false;
  std::vector<uint8_t> bytes;
  dreldisplay::CursorImage img;
  if (!ReadWholeFile(path, bytes) || !dreldisplay::ReadCursorFile(bytes.data(), bytes.size(), img)) return false;
  Display& d = Display::Get();
  bool made = false;
  d.Send([&] {
    // A driver without cursors makes none: the table keeps what it held.
    const dreldisplay::CursorId c = d.CreateCursor(img.argb.data(), img.width, img.height, img.hotX, img.hotY);
    if (c == 0) return;
    made = true;
    auto it = cursorTable_.find(id);
    if (it != cursorTable_.end()) {
      // The cursor loaded before under this id goes; if it was the current
      // one, the new one takes its place.
      const bool current = !customOwned_ && customCursor_ == it->second && it->second != 0;
      d.FreeCursor(it->second);
      if (current) {
        customCursor_ = c;
        SetWindowCursor();
      }
    }
    cursorTable_[id] = c;
  });
  return made;
}

void CDirectDrawRenderTarget::SetCursorByID(int32_t id) {
  Display::Get().Send([this, id] {
    auto it = cursorTable_.find(id);
    if (it != cursorTable_.end()) SetCursorId(it->second, false);
    else SetWindowCursor();
  });
}

}  // namespace drelgraphics::display
