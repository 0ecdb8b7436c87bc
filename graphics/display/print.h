// The print device and the print render target. The target composes the
// images it is given at once into a growing 24-bit page; RenderEnd prints
// the page on the default destination, fitted to its printable area, and
// starts a new one. Everything else of a render target does nothing here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "drelprint/print.h"
#include "objects.h"

namespace drelgraphics {

// A page grows to at most this many pixels each way; images whose left edge
// lies further left than its negative are ignored.
constexpr int32_t kMaxPageSize = 5000;
// The title of every printed document and job.
constexpr const char* kPrintTitle = "Talvern";

class CPrintRenderTarget : public IRenderTarget {
 public:
  using Interfaces = drel::Interfaces<IRenderTarget>;
  CPrintRenderTarget();

  void title(const char*) override {}
  const char* title() override { return nullptr; }
  uint32_t width() override;
  uint32_t height() override;
  PixelFormat format() override { return PXL_R8G8B8; }
  void mode(TargetType) override {}
  TargetType mode() override { return TARGET_DEFAULT; }
  InterfacePtr<IImage> backbuffer() override { return {}; }
  void clearColor(const Color*) override {}
  const Color* clearColor() override { return &clearColor_; }
  void zClear(float) override {}
  float zClear() override { return 0.0f; }
  void hint(RenderHint) override {}
  RenderHint hint() override { return RENDER_DEFAULT; }
  void geometry(IGeometry*) override {}
  InterfacePtr<IGeometry> geometry() override { return {}; }
  void palette(IPalette* p) override { palette_ = p; }
  InterfacePtr<IPalette> palette() override { return palette_; }
  void texture(IImage*) override {}
  InterfacePtr<IImage> texture() override { return {}; }
  // A rectangle fixes the page to it: the page no longer grows. Null lets
  // the page grow with the drawings again.
  void viewport(const Rect* rect) override;
  const Rect* viewport() override { return &pageRect_; }
  void xformWorld(const drelscene::Matrix*) override {}
  const drelscene::Matrix* xformWorld() override { return nullptr; }
  void xformView(const drelscene::Matrix*) override {}
  const drelscene::Matrix* xformView() override { return nullptr; }
  void xformProjection(const drelscene::Matrix*) override {}
  const drelscene::Matrix* xformProjection() override { return nullptr; }
  void xformTexture(const drelscene::Matrix*) override {}
  const drelscene::Matrix* xformTexture() override { return nullptr; }
  void displayProfileGraph(bool) override {}
  bool displayProfileGraph() override { return false; }
  void profilingEnabled(bool) override {}
  bool profilingEnabled() override { return false; }
  void displayDirtyRects(bool) override {}
  bool displayDirtyRects() override { return false; }
  void SetCursor(int32_t, int32_t, IImage*) override {}
  bool LoadCursorFile(const char*, int32_t) override { return false; }
  void SetCursorByID(int32_t) override {}
  void cursorVisible(bool) override {}
  bool cursorVisible() override { return false; }
  void PrepForScreenRender() override {}
  // RenderBegin and RenderEnd from inside a drawing on this target (a
  // script it runs) are refused with an error: the page is in use.
  bool RenderBegin(int32_t) override;
  void RenderGeometry(int32_t, int32_t, int32_t) override {}
  void RenderImage(IImageBase* image, float alpha, const Rect* dst, const Rect* src) override;
  // True when a page was printed.
  bool RenderEnd() override;

  // Makes the page cover `r` (target coordinates) as well, within the size
  // limit. Rectangles without area are refused.
  void GrowPage(Rect r);
  // The page being composed; null between pages.
  InterfacePtr<IImage> page() const { return page_; }

 private:
  InterfacePtr<IImage> NewPage(int32_t width, int32_t height);
  // RenderImage's drawing, with the target's palette lent.
  void Draw(IImageBase* image, float alpha, const Rect& dst, const Rect& src);
  // Throws when this thread is drawing on the target.
  void RefuseInsideDraw(const char* what) const;

  // One drawing in progress on this thread while it lives.
  class Drawing {
   public:
    explicit Drawing(CPrintRenderTarget& target);
    ~Drawing();
    Drawing(const Drawing&) = delete;
    Drawing& operator=(const Drawing&) = delete;

   private:
    CPrintRenderTarget& target_;
  };

  InterfacePtr<IGraphicsSystem> graphicsSystem_;
  InterfacePtr<IImage> page_;
  InterfacePtr<IPalette> palette_;
  bool viewportSet_ = false;
  Rect pageRect_{0, 0, 0, 0};  // the target area the page image covers
  Color clearColor_{1.0f, 1.0f, 1.0f, 1.0f};
  std::vector<std::thread::id> drawing_;  // the thread of each drawing in progress
};

class CPrintDevice : public IPrintDevice {
 public:
  using Interfaces = drel::Interfaces<IPrintDevice>;
  bool Init();
  InterfacePtr<IRenderTarget> CreateRenderTarget() override { return target_; }

 private:
  InterfacePtr<CPrintRenderTarget> target_;
};

// A new device for the default destination, or null.
InterfacePtr<IPrintDevice> NewPrintDevice();

// Where pages go. The destination is looked up each time a page is printed,
// so every device and target prints as long as a destination exists.
using PrintBackendFactory = std::function<std::unique_ptr<drelprint::PrintBackend>()>;
// The back end of the prints that follow (an empty factory: the default
// CUPS destination). The printer starts afresh.
void SetPrintBackendFactory(PrintBackendFactory factory);
// What the last RenderEnd with a page did.
drelprint::PrintResult LastPrintResult();

}  // namespace drelgraphics
