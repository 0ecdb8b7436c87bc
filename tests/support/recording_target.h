// A render target that draws nothing: it records every frame call, so tests
// of drawable elements (sprites, videos, text images) can check what they
// queued without a window. Shared by the tests of every module that renders.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "drel/object.h"
#include "drelgraphics/display.h"
#include "drelgraphics/graphics.h"
#include "drelscene/scene.h"

namespace drelsupport {

// One RenderImage call as the target received it.
struct RecordedImage {
  drel::InterfacePtr<drelgraphics::IImageBase> image;
  float alpha;
  // False when the matching rect pointer was null, in which case dst or src holds a default Rect,
  // so an all-zero rect that was passed is told apart only by these flags.
  bool hasDst, hasSrc;
  drelgraphics::Rect dst, src;
  // The target's palette when the image was queued.
  drel::InterfacePtr<drelgraphics::IPalette> palette;
};

// Setters store their value and getters return it; the three frame calls append to calls, and
// RenderImage also appends to images. Nothing is cleared between frames, so both vectors grow
// across every RenderBegin/RenderEnd pair until a test clears them.
class CRecordingTarget : public drelgraphics::IRenderTarget {
 public:
  using Interfaces = drel::Interfaces<drelgraphics::IRenderTarget>;

  // Calls seen, in order: "begin", "image", "end".
  std::vector<std::string> calls;
  // One entry per "image" in calls, in the same order.
  std::vector<RecordedImage> images;
  // Public so a test can change the reported size; viewport(nullptr) reads them when called, so a
  // later change does not alter a stored viewport.
  uint32_t w = 640, h = 480;
  drelgraphics::PixelFormat fmt = drelgraphics::PXL_X8R8G8B8;

  // A null title is stored as an empty string; the getter's pointer stays valid until the next
  // title call.
  void title(const char* t) override { title_ = t ? t : ""; }
  const char* title() override { return title_.c_str(); }
  uint32_t width() override { return w; }
  uint32_t height() override { return h; }
  drelgraphics::PixelFormat format() override { return fmt; }
  void mode(drelgraphics::TargetType) override {}
  drelgraphics::TargetType mode() override { return drelgraphics::TARGET_WINDOWED; }
  drel::InterfacePtr<drelgraphics::IImage> backbuffer() override { return {}; }
  // A null color resets to a default Color; the getter never returns null.
  void clearColor(const drelgraphics::Color* c) override { clear_ = c ? *c : drelgraphics::Color{}; }
  const drelgraphics::Color* clearColor() override { return &clear_; }
  void zClear(float z) override { z_ = z; }
  float zClear() override { return z_; }
  void hint(drelgraphics::RenderHint h) override { hint_ = h; }
  drelgraphics::RenderHint hint() override { return hint_; }
  void geometry(drelgraphics::IGeometry* g) override { geometry_ = g; }
  drel::InterfacePtr<drelgraphics::IGeometry> geometry() override { return geometry_; }
  // RenderImage reads this member, so the palette set before an image is queued is the one
  // recorded with it.
  void palette(drelgraphics::IPalette* p) override { palette_ = p; }
  drel::InterfacePtr<drelgraphics::IPalette> palette() override { return palette_; }
  void texture(drelgraphics::IImage* t) override { texture_ = t; }
  drel::InterfacePtr<drelgraphics::IImage> texture() override { return texture_; }
  // A null rect means the whole target, built from 0, 0, w, h at this moment, e.g. 0, 0, 640, 480
  // by default. Before any call, viewport_ is a default Rect, not the full target.
  void viewport(const drelgraphics::Rect* r) override {
    viewport_ = r ? *r : drelgraphics::Rect{0, 0, int32_t(w), int32_t(h)};
  }
  const drelgraphics::Rect* viewport() override { return &viewport_; }
  // Each transform setter goes through Store, so a null matrix resets that transform to identity.
  void xformWorld(const drelscene::Matrix* m) override { Store(world_, m); }
  const drelscene::Matrix* xformWorld() override { return &world_; }
  void xformView(const drelscene::Matrix* m) override { Store(view_, m); }
  const drelscene::Matrix* xformView() override { return &view_; }
  void xformProjection(const drelscene::Matrix* m) override { Store(projection_, m); }
  const drelscene::Matrix* xformProjection() override { return &projection_; }
  void xformTexture(const drelscene::Matrix* m) override { Store(textureXf_, m); }
  const drelscene::Matrix* xformTexture() override { return &textureXf_; }
  void displayProfileGraph(bool on) override { graph_ = on; }
  bool displayProfileGraph() override { return graph_; }
  void profilingEnabled(bool on) override { profiling_ = on; }
  bool profilingEnabled() override { return profiling_; }
  void displayDirtyRects(bool on) override { dirty_ = on; }
  bool displayDirtyRects() override { return dirty_; }
  void SetCursor(int32_t, int32_t, drelgraphics::IImage*) override {}
  // No cursor file ever loads, and the other cursor calls are ignored.
  bool LoadCursorFile(const char*, int32_t) override { return false; }
  void SetCursorByID(int32_t) override {}
  void cursorVisible(bool v) override { cursor_ = v; }
  bool cursorVisible() override { return cursor_; }
  void PrepForScreenRender() override {}
  // Always succeeds; the argument is ignored.
  bool RenderBegin(int32_t) override {
    calls.push_back("begin");
    return true;
  }
  // Geometry draws are not recorded, so they never appear in calls.
  void RenderGeometry(int32_t, int32_t, int32_t) override {}
  void RenderImage(drelgraphics::IImageBase* image, float alpha, const drelgraphics::Rect* dst,
                   const drelgraphics::Rect* src) override {
    calls.push_back("image");
    // Both rects are copied by value, so the caller's rects need not outlive the call.
    RecordedImage r{drel::InterfacePtr<drelgraphics::IImageBase>(image), alpha, dst != nullptr,
                    src != nullptr, dst ? *dst : drelgraphics::Rect{}, src ? *src : drelgraphics::Rect{},
                    palette_};
    images.push_back(r);
  }
  bool RenderEnd() override {
    calls.push_back("end");
    return true;
  }

 private:
  // Zeroes the matrix and sets the four diagonal entries, giving the identity for a null argument.
  static void Store(drelscene::Matrix& to, const drelscene::Matrix* m) {
    if (m) {
      to = *m;
    } else {
      to = drelscene::Matrix{};
      to._11 = to._22 = to._33 = to._44 = 1.0f;
    }
  }
  std::string title_;
  drelgraphics::Color clear_{};
  float z_ = 1.0f;
  drelgraphics::RenderHint hint_ = drelgraphics::RENDER_DEFAULT;
  drel::InterfacePtr<drelgraphics::IGeometry> geometry_;
  drel::InterfacePtr<drelgraphics::IPalette> palette_;
  drel::InterfacePtr<drelgraphics::IImage> texture_;
  drelgraphics::Rect viewport_{};
  // Each transform starts as the identity, the same value Store gives for null; world_ is declared
  // first, so the copies below read it already initialized.
  drelscene::Matrix world_{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, view_ = world_, projection_ = world_,
      textureXf_ = world_;
  bool graph_ = false, profiling_ = false, dirty_ = false, cursor_ = false;
};

// Makes one: drel::DrelObject<CRecordingTarget>::Create().

// A camera that only hands its render target to the elements it renders;
// every other operation stores or answers nothing.
class CTargetCamera : public drelgraphics::ICamera {
 public:
  using Interfaces = drel::Interfaces<drelgraphics::ICamera>;

  void Render() override {}
  void SetFOV(float, float) override {}
  // Each non-null out pointer receives 0; null pointers are skipped, as in GetNearFar.
  void GetFOV(float* a, float* b) override {
    if (a) *a = 0.0f;
    if (b) *b = 0.0f;
  }
  void SetNearFar(float, float) override {}
  void GetNearFar(float* n, float* f) override {
    if (n) *n = 0.0f;
    if (f) *f = 0.0f;
  }
  void MoveCamera(float, float, float) override {}
  // A null point resets the position to a default Point.
  void position(const drelscene::Point* p) override { position_ = p ? *p : drelscene::Point{}; }
  const drelscene::Point* position() override { return &position_; }
  void heading(float) override {}
  float heading() override { return 0.0f; }
  void pitch(float) override {}
  float pitch() override { return 0.0f; }
  void roll(float) override {}
  float roll() override { return 0.0f; }
  drel::InterfacePtr<drelscene::ITransform> CameraToWorld() override { return {}; }
  drel::InterfacePtr<drelscene::ITransform> WorldToCamera() override { return {}; }
  // The target and the position are the only values this camera keeps.
  void target(drelgraphics::IRenderTarget* t) override { target_ = t; }
  drel::InterfacePtr<drelgraphics::IRenderTarget> target() override { return target_; }
  void scene(drelscene::ISceneElement*) override {}
  drel::InterfacePtr<drelscene::ISceneElement> scene() override { return {}; }

 private:
  drelscene::Point position_{};
  drel::InterfacePtr<drelgraphics::IRenderTarget> target_;
};

}  // namespace drelsupport
