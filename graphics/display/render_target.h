// Render targets on the screen: the base class that holds a target's state,
// owns its window on the display thread and reports window events as an
// event source, and the screen target with its memory surfaces, frame and
// presentation.
//
// Two threads use a target. The script thread runs every interface
// operation, creation, polling and destruction; the display thread runs the
// window's messages and creates, releases and restores the surfaces. They
// meet through synchronous requests (creation, mode change, cursor changes,
// destruction), the restore handshake (a posted request and a bounded wait)
// and the hand-over of finished frames: the script thread composes into a
// back buffer and, once a frame is whole, copies what it changed into the
// window surface (or a front buffer the display thread copies on), which
// the display thread then shows. A window that nobody sees (a headless
// driver's) has frames composed straight into its surface, which nothing
// shows meanwhile. The window is only ever shown whole frames, and repaints
// show its surface as it is.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "display/dirty_grid.h"
#include "display/frame.h"
#include "display/input_devices.h"
#include "display/profile_graph.h"
#include "drel/core.h"
#include "dreldisplay/display.h"
#include "drelevents/events.h"
#include "drelgraphics/display.h"
#include "drelgraphics/graphics.h"

namespace drelgraphics::display {

// The projection a target starts with: a left-handed perspective with a
// vertical field of view of 1.570795 radians, aspect height / width, near
// plane 5 and far plane 1000.
drelscene::Matrix DefaultProjection(uint32_t width, uint32_t height);

// Takes `lock` (a mutex, or a unique_lock of one) on a thread that may hold
// the interpreter lock. It is waited for with the interpreter lock released
// and taken only once that lock is back: the thread never holds it while it
// waits for the interpreter lock, so a child that the thread holding the
// interpreter lock forks meanwhile finds it free.
template <class Lockable>
void LockOutside(Lockable& lock) {
  while (!lock.try_lock())
    dreldisplay::WaitOutside([&lock] {
      lock.lock();
      lock.unlock();
    });
}

// The frame and mode operations of a target, one at a time. They can let
// other code run in their middle: a script's image read during composition
// runs Python, which may switch to another Python thread, and waits for the
// display thread release the interpreter lock. A second thread waits its
// turn (with the interpreter lock released); the same thread calling back
// from inside one of them is refused, since the surfaces and the frame are
// in use.
class COperationGate {
 public:
  COperationGate() = default;
  ~COperationGate();
  COperationGate(const COperationGate&) = delete;
  COperationGate& operator=(const COperationGate&) = delete;
  class Scope {
   public:
    explicit Scope(COperationGate& gate) : gate_(gate), entered_(gate.Enter()) {}
    ~Scope() {
      if (entered_) gate_.Leave();
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    // False for a call from inside an operation of the same thread.
    bool entered() const { return entered_; }

   private:
    COperationGate& gate_;
    bool entered_;
  };
  // True when this thread is inside an operation.
  bool heldHere() const { return owner_.load() == std::this_thread::get_id(); }

 private:
  // The lock of one process: in a child forked since it was made, a thread
  // of the parent's that is not in the child may hold it (one that waits
  // for the display thread inside an operation, with the interpreter lock
  // released), and the child takes a lock of its own instead. Locks are
  // never freed: another thread may be about to take the one it found.
  struct Lock {
    std::mutex mu;
    std::atomic<uint64_t> generation{dreldisplay::ProcessGeneration()};
  };
  Lock* Here();
  bool Enter();
  void Leave();

  std::atomic<Lock*> lock_{new Lock};
  Lock* held_ = nullptr;  // the owner's, taken in Enter
  std::atomic<std::thread::id> owner_{};
};

class CRenderTarget : public IRenderTarget, public drelevents::IEventSource, public dreldisplay::WindowClient {
 public:
  using Interfaces = drel::Interfaces<IRenderTarget, drelevents::IEventSource>;

  CRenderTarget();
  ~CRenderTarget() override;

  // Script thread: makes the window and the surfaces on the display thread,
  // registers the target (and its input devices) with the event manager and
  // shows the window. False when any step fails; the caller reports it.
  bool Create(int adapter, const VideoMode* mode, TargetType type);

  // ---- IRenderTarget (state kept by the base) ----
  void title(const char* title) override;
  const char* title() override { return title_.c_str(); }
  uint32_t width() override { return mode_.width; }
  uint32_t height() override { return mode_.height; }
  PixelFormat format() override { return mode_.format; }
  void mode(TargetType type) override;
  TargetType mode() override { return windowed_ ? TARGET_WINDOWED : TARGET_FULL_SCREEN; }
  drel::InterfacePtr<IImage> backbuffer() override { return {}; }
  void clearColor(const Color* c) override { clearColor_ = c ? *c : Color{0, 0, 0, 0}; }
  const Color* clearColor() override { return &clearColor_; }
  void zClear(float z) override { zClear_ = z; }
  float zClear() override { return zClear_; }
  void hint(RenderHint h) override { hint_ = h; }
  RenderHint hint() override { return hint_; }
  void geometry(IGeometry* g) override { geometry_ = g; }
  drel::InterfacePtr<IGeometry> geometry() override { return geometry_; }
  void palette(IPalette* p) override { palette_ = p; }
  drel::InterfacePtr<IPalette> palette() override { return palette_; }
  void texture(IImage* t) override { texture_ = t; }
  drel::InterfacePtr<IImage> texture() override { return texture_; }
  void viewport(const Rect* r) override;
  const Rect* viewport() override { return &viewport_; }
  void xformWorld(const drelscene::Matrix* m) override { StoreMatrix(world_, m); }
  const drelscene::Matrix* xformWorld() override { return &world_; }
  void xformView(const drelscene::Matrix* m) override { StoreMatrix(view_, m); }
  const drelscene::Matrix* xformView() override { return &view_; }
  void xformProjection(const drelscene::Matrix* m) override { StoreMatrix(projection_, m); }
  const drelscene::Matrix* xformProjection() override { return &projection_; }
  void xformTexture(const drelscene::Matrix* m) override { StoreMatrix(textureXf_, m); }
  const drelscene::Matrix* xformTexture() override { return &textureXf_; }
  void displayProfileGraph(bool on) override { graph_.Show(on); }
  bool displayProfileGraph() override { return graph_.shown(); }
  void profilingEnabled(bool on) override { profiling_ = on; }
  bool profilingEnabled() override { return profiling_; }
  void displayDirtyRects(bool on) override { dirtyRects_ = on; }
  bool displayDirtyRects() override { return dirtyRects_; }
  void SetCursor(int32_t, int32_t, IImage*) override {}
  bool LoadCursorFile(const char*, int32_t) override { return false; }
  void SetCursorByID(int32_t) override {}
  void cursorVisible(bool visible) override;
  bool cursorVisible() override { return cursorVisible_; }
  void PrepForScreenRender() override {}
  void RenderGeometry(int32_t, int32_t, int32_t) override {}

  // ---- IEventSource ----
  uint32_t id() override { return 0; }
  uint32_t eventClass() override;
  const char* description() override { return "Render Target"; }
  void handled(bool h) override;
  bool handled() override { return (requests_.load() & kHandled) != 0; }
  void flags(uint32_t) override {}
  uint32_t flags() override { return 0; }
  uint32_t QueueBufferedEvents() override;

  // ---- the window's messages (display thread) ----
  void OnMessage(const dreldisplay::Message& m) override;

  dreldisplay::WindowId window() const { return window_; }

 protected:
  // Surfaces and cursor, completed by the screen target; display thread.
  virtual bool CreateSurfaces() = 0;
  virtual bool RestoreSurfaces() = 0;
  virtual void ReleaseSurfaces() = 0;
  virtual void BlitDirtyRect(const Rect* rect) = 0;
  virtual void SetWindowCursor() = 0;
  // Runs first for every message of the window.
  virtual void ServiceSurfaceRestore() {}
  // The window's size changed under it: its surface must be restored.
  virtual void OnSurfaceLost() {}

  // Destroys the window and waits until that is done (the surfaces are
  // released on the way); then unregisters the event sources. The most
  // derived class calls it first in its destructor.
  void Shutdown();
  // Sizes, position and visibility of the window for the current mode.
  void ApplyWindowStyle(bool show);
  dreldisplay::WindowSpec Spec(bool show);

  static void StoreMatrix(drelscene::Matrix& to, const drelscene::Matrix* m);

  // True in a child forked since the target was made: its display thread
  // and window are the parent's, and nothing that thread does for the
  // target (a present, a restore) happens here.
  bool DisplayElsewhere() const { return generation_ != dreldisplay::ProcessGeneration(); }

  COperationGate gate_;
  const uint64_t generation_ = dreldisplay::ProcessGeneration();

  // State shared by the two threads.
  std::atomic<bool> frameBegun_{false};
  std::atomic<bool> restorePending_{false};
  // The event-source switch and the window's requests in one word: a
  // request is kept only while the switch is on (one raised while it is
  // off is dropped, never reported once it is on again), and switching it
  // off drops those pending.
  static constexpr uint32_t kHandled = 0x1, kCloseRequested = 0x2, kActivationChanged = 0x4,
                            kModeToggleRequested = 0x8;
  std::atomic<uint32_t> requests_{0};
  void Request(uint32_t request);  // display thread
  std::atomic<bool> active_{false};

  int adapter_ = 0;
  dreldisplay::WindowId window_ = 0;
  int32_t windowX_ = dreldisplay::kPosDefault;  // display thread
  int32_t windowY_ = dreldisplay::kPosDefault;
  drel::InterfacePtr<drelevents::IEventManager> eventManager_;
  std::unique_ptr<CInputDevices> input_;
  std::string title_;
  std::atomic<bool> windowed_{false};
  VideoMode mode_{0, 0, PXL_UNKNOWN};
  drel::InterfacePtr<IPalette> palette_;
  drel::InterfacePtr<IImage> texture_;
  drel::InterfacePtr<IGeometry> geometry_;
  Color clearColor_{0, 0, 0, 0};
  RenderHint hint_ = RENDER_DEFAULT;
  float zClear_ = 1.0f;
  Rect viewport_{0, 0, 0, 0};
  drelscene::Matrix world_, view_, projection_, textureXf_;
  drel::InterfacePtr<IImage> cursorImage_;
  bool cursorVisible_ = false;
  bool profiling_ = false;
  bool dirtyRects_ = false;
  CProfileGraph graph_;
  drel::InterfacePtr<drel::IProfiler> profiler_;
  std::atomic<bool> shutDown_{false};  // the target destroys its window
  uint32_t token_ = 0;  // identity token, the deviceID of the target's events
};

// The screen render target: frames composed in a back buffer of the
// target's own format and presented into the window by the display thread.
class CDirectDrawRenderTarget : public CRenderTarget {
 public:
  CDirectDrawRenderTarget();
  ~CDirectDrawRenderTarget() override;

  bool Create(int adapter, const VideoMode* mode, TargetType type);
  // The last reference goes: the window, the cursors and the event sources
  // go first, while the object is whole.
  void OnLastReference();

  void profilingEnabled(bool on) override;
  bool profilingEnabled() override { return profiling_; }
  bool RenderBegin(int32_t clearFlags) override;
  void RenderImage(IImageBase* image, float alpha, const Rect* dst, const Rect* src) override;
  bool RenderEnd() override;
  void SetCursor(int32_t hotX, int32_t hotY, IImage* image) override;
  bool LoadCursorFile(const char* path, int32_t id) override;
  void SetCursorByID(int32_t id) override;

  // The restore handshake's bounds: how long RenderBegin and RenderEnd wait
  // for a restore, and how often a failed one is tried again meanwhile.
  std::chrono::milliseconds restoreWait{2000};
  std::chrono::milliseconds restoreRetry{50};

  // For tests: the frame, the surfaces and the cursors.
  CFrame& frame() { return frame_; }
  dreldisplay::MemorySurface& backBuffer() { return back_; }
  // Whether the window surface is lent: frames reach it straight (copied
  // in, or composed in for a window that nobody sees).
  bool windowSurfaceLent();
  bool surfacesReady() const { return surfaces_.load(); }
  dreldisplay::CursorId customCursor() const { return customCursor_; }
  dreldisplay::CursorId tableCursor(int32_t id) const;

 protected:
  bool CreateSurfaces() override;
  bool RestoreSurfaces() override;
  void ReleaseSurfaces() override;
  void BlitDirtyRect(const Rect* rect) override;
  void SetWindowCursor() override;
  void ServiceSurfaceRestore() override;
  void OnSurfaceLost() override { surfaceLost_.store(true); }

 private:
  // Parts of a frame: all of it, or the cells of a 32 x 32 grid that
  // rectangles touched (a part of a cell keeps their bounds), so that the
  // same parts added again and again add nothing.
  class Parts {
   public:
    Parts() : grid_(0, 0) {}
    // Nothing, of a frame of width x height.
    void Reset(int32_t width, int32_t height);
    bool empty() const { return !all_ && !any_; }
    bool all() const { return all_; }
    void SetAll();
    void Add(const Parts& more);
    void Add(const std::vector<Rect>& more);
    // Moves the parts to `to` and leaves nothing.
    void MoveTo(Parts& to);
    // Rectangles that cover the parts, cut to the frame (at most one a cell).
    std::vector<dreldisplay::Rect> Rects() const;

   private:
    int32_t width_ = 0, height_ = 0;
    bool all_ = false, any_ = false;
    CDirtyRegionGrid grid_;
  };

  // Display thread: fills the surfaces with the clear colour (the window
  // surface is not shown) and starts the hand-over afresh.
  void ClearSurfaces();
  // Display thread, once the surfaces are made or restored: borrows the
  // window surface when frames can be copied straight into it.
  void Lend();
  std::shared_ptr<dreldisplay::SurfaceLoan> CurrentLoan();
  // Script thread: fills the surface composed into with the clear colour
  // where the last clear in that colour does not hold any more; `filled`
  // gets what was filled.
  void ClearBack(const drelpixel::PixelSurface& pixels, Parts& filled);
  // Script thread, at a frame's end: the surface to compose into, restored
  // first if it was lost; false when there is none. The lent window
  // surface of a window nobody sees comes with its loan locked in
  // composing_ until HandOver.
  bool BeginComposing(drelpixel::PixelSurface& pixels);
  // Script thread: a lost window surface is restored through the display
  // thread; false when the wait gave up.
  bool RestoreIfLost();
  // Script thread, once a frame is composed: copies what it changed in the
  // back buffer, while that is fresh in the cache, straight into the window
  // surface when it is lent and no present shows it, otherwise into the
  // front buffer for the next present to copy on; then queues a present.
  // A frame composed in the window surface is only shown. After a failed
  // composition nothing is handed over until the next frame.
  void HandOver(bool composed, const Parts& changed);
  // Waits on presentCv_ until `ready`, spinning for `spin` first.
  template <class Ready>
  void WaitSoon(std::unique_lock<std::mutex>& p, Ready ready,
                std::chrono::microseconds spin = std::chrono::microseconds(50));
  // After a change under presentMu_, with the lock let go: wakes who waits.
  void PresentChanged();
  // Display thread: shows what the script thread handed over.
  void Present();
  void PostPresent();
  void SetCursorId(dreldisplay::CursorId cursor, bool owned);

  CFrame frame_;
  // Frames are composed in the back buffer, which only the script thread
  // reads; what a frame changed is copied into the lent window surface or
  // into the front buffer, from which presents copy or convert it on.
  dreldisplay::MemorySurface back_, front_;
  // The window surface lent by the display layer (null: frames are
  // converted into the window). Set on the display thread while the script
  // thread waits for it (creation, mode change, restore); read under
  // loanMu_ elsewhere.
  std::mutex loanMu_;
  std::shared_ptr<dreldisplay::SurfaceLoan> loan_;

  // The hand-over, under presentMu_. The window surface holds a whole
  // frame; `taken_` of the front buffer makes it the newest frame handed
  // over, and `toShow_` is what the window does not show of it yet.
  // `pending_` of the back buffer is not handed over yet (all of it before
  // the first frame on new surfaces, and after a failed composition).
  std::mutex presentMu_;
  std::condition_variable presentCv_;
  std::atomic<uint64_t> presentChanges_{0};  // counts PresentChanged()
  Parts pending_, taken_, toShow_;
  Parts changed_, handing_;             // script thread: a frame's parts on their way
  Parts presentFront_, presentShow_;    // display thread: a present's
  bool scriptComposing_ = false;    // the script thread composes in the window surface
  bool windowBroken_ = false;       // ... and a composition there failed half way
  bool scriptOnSurface_ = false;    // the script thread copies into the window surface
  bool scriptOnFront_ = false;      // ... or the front buffer
  bool displayOnSurface_ = false;   // the display thread copies into or shows the window surface
  bool displayOnFront_ = false;     // ... and copies out of the front buffer
  std::atomic<bool> presentQueued_{false};
  std::atomic<bool> windowSeen_{true};  // the window reaches a screen (not a headless driver's)
  // Display thread: the window shows its surface (a frame was presented
  // whole since the surface was made or restored).
  bool windowHasFrame_ = false;
  // Script thread: the loan's lock while a frame is composed in the window
  // surface.
  std::unique_lock<std::mutex> composing_;
  // Script thread, in a forked child: frames are composed in the back
  // buffer where the parent composed them in the window surface.
  bool backInChild_ = false;
  // Script thread: RenderBegin asked for a clear, done when the frame ends
  // so that the surface composed into holds the last frame until then.
  bool clearPending_ = false;
  // What the script thread knows of the surface composed into: while `known`, every
  // pixel outside `marked` holds the packed `value` of the last clear, so
  // the next clear in that colour fills only `marked`.
  struct FillState {
    bool known = false;
    uint32_t value = 0;
    std::vector<Rect> marked;
    void Mark(const std::vector<Rect>& rects, int32_t width, int32_t height);
  };
  FillState backFill_;
  std::atomic<bool> refilled_{false};  // the display thread filled the surfaces
  std::atomic<bool> surfaces_{false};
  std::atomic<bool> surfaceLost_{false};

  // The restore handshake.
  std::mutex restoreMu_;
  std::condition_variable restoreCv_;
  bool restoreWaiting_ = false;   // the script thread waits for a restore
  bool restoring_ = false;        // the display thread restores right now
  bool restoreDone_ = false;      // signalled, reset by the waiter

  // Cursors: the custom one (owned when SetCursor built it) and the table
  // of loaded ones.
  dreldisplay::CursorId customCursor_ = 0;
  bool customOwned_ = false;
  std::map<int32_t, dreldisplay::CursorId> cursorTable_;

  friend class CRenderTarget;
};

}  // namespace drelgraphics::display
