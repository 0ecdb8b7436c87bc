// The screen render target: memory surfaces in the target's format, the
// restore handshake, the frame (queue, composition, presentation), profiler
// entries and cursors.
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
  ok = ok && frame_.InitCache(mode_.format);
  if (!ok) {
    frame_.ClearCache();
    std::lock_guard<std::mutex> l(back_.lock);
    back_.Free();
    return false;
  }
  surfaces_.store(true);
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
  std::lock_guard<std::mutex> l(back_.lock);
  back_.Free();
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

bool CDirectDrawRenderTarget::drawsIntoWindow() {
  const std::shared_ptr<dreldisplay::SurfaceLoan> loan = CurrentLoan();
  if (!loan) return false;
  std::lock_guard<std::mutex> l(loan->lock);
  return loan->valid;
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
  Display::Get().FillSurface(window_, drelgraphics::PackColor(clearColor_));
  const uint32_t packed = PackColor(mode_.format, &clearColor_);
  {
    std::lock_guard<std::mutex> l(back_.lock);
    FillPacked(SurfaceOf(back_, mode_.format), back_.format.bitCount / 8, packed);
  }
  frame_.BackBufferChanged();
  refilled_.store(true);  // the script thread's knowledge of the surfaces is void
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

bool CDirectDrawRenderTarget::BeginDrawing(Drawing& d) {
  // A lent surface that the display thread took back (the window was
  // resized or changed mode) is restored and lent again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!surfaces_.load() || !RestoreIfLost()) return false;
    const std::shared_ptr<dreldisplay::SurfaceLoan> loan = CurrentLoan();
    if (!loan) break;
    std::unique_lock<std::mutex> l = LockSoon(loan->lock);
    if (loan->valid) {
      const dreldisplay::SurfaceMemory& m = loan->memory;
      d.lock = std::move(l);
      d.backLock = nullptr;
      d.pixels = drelpixel::PixelSurface(mode_.format, m.data, m.width, m.height, m.stride, nullptr);
      d.bytes = m.format.bitCount / 8;
      return true;
    }
    l.unlock();
    surfaceLost_.store(true);
  }
  if (!surfaces_.load() || surfaceLost_.load() || CurrentLoan()) return false;
  d.backLock = &back_.lock;
  d.pixels = SurfaceOf(back_, mode_.format);
  d.bytes = back_.format.bitCount / 8;
  return d.pixels.data != nullptr;
}

bool CDirectDrawRenderTarget::ClearBack(std::vector<Rect>& filled, bool& ok) {
  filled.clear();
  Drawing d;
  ok = BeginDrawing(d);
  if (!ok) return false;
  if (refilled_.exchange(false)) backFill_ = FillState{};
  // Only what was written since the last clear in the same colour is
  // filled again: everything else holds that colour still.
  const uint32_t packed = PackColor(mode_.format, &clearColor_);
  const bool whole = !backFill_.known || backFill_.value != packed;
  if (!whole) filled = backFill_.marked;
  {
    std::unique_lock<std::mutex> l;
    if (d.backLock) l = std::unique_lock<std::mutex>(*d.backLock);
    if (whole) FillPacked(d.pixels, d.bytes, packed);
    for (const Rect& r : filled) FillPacked(d.pixels, d.bytes, packed, &r);
  }
  if (whole || !filled.empty()) frame_.BackBufferChanged();
  backFill_ = FillState{true, packed, {}};
  return whole;
}

void CDirectDrawRenderTarget::BlitDirtyRect(const Rect* rect) {
  if (!rect || !surfaces_.load() || surfaceLost_.load()) return;
  if (const std::shared_ptr<dreldisplay::SurfaceLoan> loan = loan_) {
    // The window surface holds the frame already; while the script thread
    // draws into it, the part waits for the frame's own present.
    const std::unique_lock<std::mutex> l = LockSoon(loan->lock, true);
    if (!l.owns_lock()) {
      const std::vector<Rect> part{*rect};
      PostPresent(&part);
      return;
    }
    const std::vector<dreldisplay::Rect> part{dreldisplay::Rect{rect->x, rect->y, rect->width, rect->height}};
    if (!loan->valid || !Display::Get().ShowSurface(window_, part)) surfaceLost_.store(true);
    return;
  }
  std::lock_guard<std::mutex> l(back_.lock);
  if (back_.empty()) return;
  Display::Get().Present(window_, back_.view(), dreldisplay::Rect{rect->x, rect->y, rect->width, rect->height});
}

void CDirectDrawRenderTarget::Present() {
  presentQueued_.store(false);
  std::vector<dreldisplay::Rect> rects;
  bool all;
  {
    std::lock_guard<std::mutex> p(presentMu_);
    rects.swap(pending_);
    all = pendingAll_;
    pendingAll_ = false;
  }
  if (!surfaces_.load() || surfaceLost_.load()) return;
  // The script thread holds the lock for a whole composition, in which a
  // script's image may run code that waits for this thread (a cursor
  // change): this thread does not wait for it. The parts go back to the
  // list, and the present that the frame's end posts shows them.
  const std::shared_ptr<dreldisplay::SurfaceLoan> loan = loan_;  // this thread sets it
  const std::unique_lock<std::mutex> l = LockSoon(loan ? loan->lock : back_.lock, true);
  if (!l.owns_lock()) {
    std::lock_guard<std::mutex> p(presentMu_);
    if (all) {
      pendingAll_ = true;
      pending_.clear();
    } else if (!pendingAll_) {
      pending_.insert(pending_.end(), rects.begin(), rects.end());
    }
    return;
  }
  if (loan) {
    // The frame is in the window surface already: it is only shown.
    if (!loan->valid) {
      surfaceLost_.store(true);
      return;
    }
    if (all) rects.assign(1, dreldisplay::Rect{0, 0, loan->memory.width, loan->memory.height});
    if (!rects.empty() && !Display::Get().ShowSurface(window_, rects)) surfaceLost_.store(true);
    return;
  }
  if (back_.empty()) return;
  if (all) rects.assign(1, dreldisplay::Rect{0, 0, back_.width, back_.height});
  if (rects.empty()) return;
  // A whole frame (after a clear) is compared with what the window shows;
  // the parts composition wrote are copied as they are.
  if (!Display::Get().Present(window_, back_.view(), rects, all)) surfaceLost_.store(true);
}

void CDirectDrawRenderTarget::PostPresent(const std::vector<Rect>* written) {
  {
    // Many small parts cost more than one copy of everything.
    constexpr size_t kMostParts = 256;
    std::lock_guard<std::mutex> p(presentMu_);
    if (!written || pending_.size() + written->size() > kMostParts) {
      pendingAll_ = true;
      pending_.clear();
    } else if (!pendingAll_) {
      for (const Rect& r : *written) pending_.push_back(dreldisplay::Rect{r.x, r.y, r.width, r.height});
    }
  }
  if (presentQueued_.exchange(true)) return;  // one present waits already: it shows this frame too
  // The present waits up to this long for the display thread's own next
  // wake-up rather than waking it; after a present that thread sleeps at
  // most this long, so frames that follow closely are shown together
  // without a wake-up each.
  constexpr auto kPresentsApart = std::chrono::microseconds(1000);
  if (!Display::Get().PostWithin([this] { Present(); }, kPresentsApart)) presentQueued_.store(false);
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
  if (clearFlags & CLEAR_BACK) {
    std::vector<Rect> filled;
    bool ok = false;
    const bool whole = ClearBack(filled, ok);
    if (!ok) {
      frameBegun_.store(false);
      if (profiling_ && profiler_) profiler_->StopTiming(drel::profile::kRenderTime);
      return false;
    }
    std::lock_guard<std::mutex> p(presentMu_);
    if (whole) {
      pendingAll_ = true;  // the whole back buffer changed
      pending_.clear();
    } else if (!pendingAll_) {
      for (const Rect& r : filled) pending_.push_back(dreldisplay::Rect{r.x, r.y, r.width, r.height});
    }
  }
  return true;
}

void CDirectDrawRenderTarget::RenderImage(IImageBase* image, float alpha, const Rect* dst, const Rect* src) {
  // Also from inside the target's own operations (the profile graph,
  // scripts' images): the frame keeps what is queued during composition
  // out of the frame being composed.
  std::optional<COperationGate::Scope> scope;
  if (!gate_.heldHere()) scope.emplace(gate_);
  if (!frameBegun_.load()) return;
  frame_.Queue(image, palette_.get(), alpha, dst, src, static_cast<int32_t>(mode_.width),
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
      if (profiler) profiler->StopTiming(drel::profile::kRenderTime);
    }
  } const end{*this, profiler};
  if (graph_.shown()) graph_.Draw(this, profiling_);
  Drawing d;
  const bool ready = BeginDrawing(d);
  if (ready) {
    if (profiler) profiler->StartTiming(drel::profile::kEmptyBuffer);
    // Software drawing goes straight into the surface drawn into, under its
    // lock (held already for a lent window surface, which must not be taken
    // back meanwhile). Until composition has said what it wrote (it may
    // fail half way), the next clear fills everything.
    const bool known = backFill_.known;
    backFill_.known = false;
    frame_.Compose(d.pixels, d.pixels, dirtyRects_, profiler, d.backLock);
    if (d.lock.owns_lock()) d.lock.unlock();
    backFill_.known = known;
    const int32_t w = static_cast<int32_t>(mode_.width), h = static_cast<int32_t>(mode_.height);
    backFill_.Mark(frame_.writtenRects(), w, h);
    if (profiler) profiler->StopTiming(drel::profile::kEmptyBuffer);
    PostPresent(&frame_.writtenRects());
  }
  return ready;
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

void CDirectDrawRenderTarget::SetWindowCursor() {
  Display::Get().ShowCursor(cursorVisible_ ? customCursor_ : 0, cursorVisible_);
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
