// The display side of the graphics module as other modules and scripts use
// it: video devices and their display modes, render targets (a window or a
// printed page), and the print device.
#pragma once

#include <cstdint>

#include "drel/core.h"
#include "drel/seq.h"
#include "drelgraphics/camera.h"
#include "drelgraphics/image.h"
#include "drelscene/geometry.h"

namespace drelgraphics {

struct IGeometry;

// A display mode, and the size and pixel format of a render target.
struct VideoMode {
  uint32_t width;
  uint32_t height;
  PixelFormat format;
};

// Only TARGET_WINDOWED gives a windowed target; every other value is full
// screen.
enum TargetType : int32_t {
  TARGET_DEFAULT = 0,
  TARGET_WINDOWED = 1,
  TARGET_FULL_SCREEN = 2,
};

enum RenderHint : int32_t {
  RENDER_FASTEST = 0,
  RENDER_DEFAULT = 1,
  RENDER_BEST = 2,
};

enum ClearFlags : int32_t {
  CLEAR_BACK = 1,
  CLEAR_Z = 2,
};

// Event types of CLASS_RENDER_TARGET events.
enum ERenderTargetEvent : uint32_t {
  IEVENT_RT_CLOSE = 0,
  IEVENT_RT_ACTIVATED = 1,
  IEVENT_RT_MODE_TOGGLE = 2,
};

// The drawing destination: a frame is RenderBegin, any number of RenderImage
// calls, RenderEnd. The screen target is also an event source
// (drelevents::IEventSource through QueryInterface).
struct IRenderTarget : drel::IObject {
  DREL_INTERFACE("drelgraphics.IRenderTarget");
  // Null clears the title.
  virtual void title(const char* title) = 0;
  virtual const char* title() = 0;
  virtual uint32_t width() = 0;
  virtual uint32_t height() = 0;
  virtual PixelFormat format() = 0;
  virtual void mode(TargetType type) = 0;
  virtual TargetType mode() = 0;
  // Always null: scripts get no back buffer.
  virtual drel::InterfacePtr<IImage> backbuffer() = 0;
  // Null clears to all four channels 0.
  virtual void clearColor(const Color* color) = 0;
  virtual const Color* clearColor() = 0;
  virtual void zClear(float z) = 0;
  virtual float zClear() = 0;
  virtual void hint(RenderHint hint) = 0;
  virtual RenderHint hint() = 0;
  virtual void geometry(IGeometry* geometry) = 0;
  virtual drel::InterfacePtr<IGeometry> geometry() = 0;
  // Lent to palettised images that have no palette of their own.
  virtual void palette(IPalette* palette) = 0;
  virtual drel::InterfacePtr<IPalette> palette() = 0;
  virtual void texture(IImage* texture) = 0;
  virtual drel::InterfacePtr<IImage> texture() = 0;
  // Null gives {0, 0, width, height}.
  virtual void viewport(const Rect* rect) = 0;
  virtual const Rect* viewport() = 0;
  // Null stores the identity.
  virtual void xformWorld(const drelscene::Matrix* m) = 0;
  virtual const drelscene::Matrix* xformWorld() = 0;
  virtual void xformView(const drelscene::Matrix* m) = 0;
  virtual const drelscene::Matrix* xformView() = 0;
  virtual void xformProjection(const drelscene::Matrix* m) = 0;
  virtual const drelscene::Matrix* xformProjection() = 0;
  virtual void xformTexture(const drelscene::Matrix* m) = 0;
  virtual const drelscene::Matrix* xformTexture() = 0;
  virtual void displayProfileGraph(bool on) = 0;
  virtual bool displayProfileGraph() = 0;
  virtual void profilingEnabled(bool on) = 0;
  virtual bool profilingEnabled() = 0;
  virtual void displayDirtyRects(bool on) = 0;
  virtual bool displayDirtyRects() = 0;
  // Pixels whose alpha is not 255 are transparent in the cursor; a null
  // image removes the custom cursor.
  virtual void SetCursor(int32_t hotX, int32_t hotY, IImage* image) = 0;
  virtual bool LoadCursorFile(const char* path, int32_t id) = 0;
  virtual void SetCursorByID(int32_t id) = 0;
  virtual void cursorVisible(bool visible) = 0;
  virtual bool cursorVisible() = 0;
  virtual void PrepForScreenRender() = 0;
  // ClearFlags bits.
  virtual bool RenderBegin(int32_t clearFlags) = 0;
  virtual void RenderGeometry(int32_t a, int32_t b, int32_t c) = 0;
  // Null rectangles mean the whole target and the whole image; a negative
  // destination width or height mirrors the image.
  virtual void RenderImage(IImageBase* image, float alpha, const Rect* dst, const Rect* src) = 0;
  virtual bool RenderEnd() = 0;

 protected:
  virtual ~IRenderTarget() = default;
};

struct IVideoModeEnum : drel::IValueSeq<IVideoModeEnum, VideoMode> {
  DREL_INTERFACE("drelgraphics.IVideoModeEnum");
};

// One display adapter.
struct IVideoDevice : drel::IObject {
  DREL_INTERFACE("drelgraphics.IVideoDevice");
  // Kept by the device; null when it cannot be asked.
  virtual const char* description() = 0;
  virtual drel::InterfacePtr<IVideoModeEnum> modes() = 0;
  // One VideoMode shared by all devices, overwritten by every call; null
  // when the mode cannot be read.
  virtual const VideoMode* currentMode() = 0;
  // The middle argument is ignored. Null (after a message box) on failure.
  virtual drel::InterfacePtr<IRenderTarget> CreateRenderTarget(const VideoMode* mode, int32_t unused,
                                                               TargetType type) = 0;

 protected:
  virtual ~IVideoDevice() = default;
};

struct IVideoDevEnum : drel::IInterfaceSeq<IVideoDevEnum, IVideoDevice> {
  DREL_INTERFACE("drelgraphics.IVideoDevEnum");
};

// The default printer: its render target composes a page and prints it at
// RenderEnd.
struct IPrintDevice : drel::IObject {
  DREL_INTERFACE("drelgraphics.IPrintDevice");
  // The device's own target, the same object on every call.
  virtual drel::InterfacePtr<IRenderTarget> CreateRenderTarget() = 0;

 protected:
  virtual ~IPrintDevice() = default;
};

struct IPrintDevEnum : drel::IInterfaceSeq<IPrintDevEnum, IPrintDevice> {
  DREL_INTERFACE("drelgraphics.IPrintDevEnum");
};

}  // namespace drelgraphics
