// Geometries, layers, frames, animations and the graphics system component.
#pragma once

#include <cstdint>

#include "drel/core.h"
#include "drel/seq.h"
#include "drelgraphics/camera.h"
#include "drelgraphics/display.h"
#include "drelgraphics/image.h"
#include "drelres/resource.h"
#include "drelscene/geometry.h"

namespace drelgraphics {

using drelscene::IPointSeq;
using drelscene::IVectorSeq;
using drelscene::Point;
using drelscene::Vector;

// Bit flags combined with OR. Example: GEOMFLAG_XYZ | GEOMFLAG_DIFFUSE is 5.
enum GeomFlags : int32_t {
  GEOMFLAG_XYZ = 1,
  GEOMFLAG_NORMALS = 2,
  GEOMFLAG_DIFFUSE = 4,
  GEOMFLAG_SPECULAR = 8,
  GEOMFLAG_POINTSIZE = 16,
  GEOMFLAG_TEX1D = 32,
  GEOMFLAG_TEX2D = 64,
};

// A geometry is a set of getter and setter pairs over sequences of vertices, normals, texture
// coordinates and colours, plus a point size.
struct IGeometry : drelres::IResource {
  DREL_INTERFACE("drelgraphics.IGeometry");
  virtual void geomFlags(int32_t flags) = 0;
  virtual int32_t geomFlags() = 0;
  virtual void vertices(IPointSeq* seq) = 0;
  virtual drel::InterfacePtr<IPointSeq> vertices() = 0;
  virtual void normals(IVectorSeq* seq) = 0;
  virtual drel::InterfacePtr<IVectorSeq> normals() = 0;
  virtual void texCoords(drel::IFloatSeq* seq) = 0;
  virtual drel::InterfacePtr<drel::IFloatSeq> texCoords() = 0;
  virtual void diffuse(IColorSeq* seq) = 0;
  virtual drel::InterfacePtr<IColorSeq> diffuse() = 0;
  virtual void specular(IColorSeq* seq) = 0;
  virtual drel::InterfacePtr<IColorSeq> specular() = 0;
  virtual void pointSize(float size) = 0;
  virtual float pointSize() = 0;

 protected:
  virtual ~IGeometry() = default;
};

// A layer pairs an image, plain or compressed, with a position, flags and a name.
struct IImageLayer : drelres::IResource {
  DREL_INTERFACE("drelgraphics.IImageLayer");
  virtual void image(IImageBase* image) = 0;
  virtual drel::InterfacePtr<IImageBase> image() = 0;
  virtual void pos(const Point* pos) = 0;
  virtual const Point* pos() = 0;
  virtual void imageFlags(int32_t flags) = 0;
  virtual int32_t imageFlags() = 0;
  // Stored upper-cased (ASCII letters only).
  virtual void name(const char* name) = 0;
  virtual const char* name() = 0;
};

struct IImageLayerSeq : drel::IInterfaceSeq<IImageLayerSeq, IImageLayer> {
  DREL_INTERFACE("drelgraphics.IImageLayerSeq");
};

// A frame is an ordered set of layers placed at one position.
struct IImageFrame : drelres::IResource {
  DREL_INTERFACE("drelgraphics.IImageFrame");
  // Copies the elements into the frame's own sequence.
  virtual void layers(IImageLayerSeq* layers) = 0;
  virtual drel::InterfacePtr<IImageLayerSeq> layers() = 0;
  virtual void pos(const Point* pos) = 0;
  virtual const Point* pos() = 0;
  // The image of the first layer named exactly `name` (names are upper case).
  virtual drel::InterfacePtr<IImageBase> GetLayer(const char* name) = 0;
};

struct IImageFrameSeq : drel::IInterfaceSeq<IImageFrameSeq, IImageFrame> {
  DREL_INTERFACE("drelgraphics.IImageFrameSeq");
};

// An animation is a sequence of frames with a palette and a playback rate.
struct IImageAnim : drelres::IResource {
  DREL_INTERFACE("drelgraphics.IImageAnim");
  virtual void palette(IPalette* palette) = 0;
  virtual drel::InterfacePtr<IPalette> palette() = 0;
  // Shares the sequence object.
  virtual void frames(IImageFrameSeq* frames) = 0;
  virtual drel::InterfacePtr<IImageFrameSeq> frames() = 0;
  // Frames per second as a float.
  virtual void framesPerSecond(float fps) = 0;
  virtual float framesPerSecond() = 0;
  virtual drel::InterfacePtr<IImageAnim> Compress(CompressionType type, bool inPlace) = 0;
};

// The kind of graphics back end systemType selects.
enum GraphicsHardware : int32_t {
  SYSTEM_DEFAULT = 0,
  SYSTEM_SOFTWARE = 1,
  SYSTEM_HARDWARE = 2,
  SYSTEM_RENDERWARE = 3,
};

// "drelgraphics.GraphicsSystem".
struct IGraphicsSystem : drel::IObject {
  DREL_INTERFACE("drelgraphics.IGraphicsSystem");
  virtual bool Check3DAPIVersion(int32_t version) = 0;
  virtual drel::InterfacePtr<ICamera> CreateCamera() = 0;
  virtual drel::InterfacePtr<IGeometry> CreateGeometry(int32_t geomFlags) = 0;
  // DecodeTga treats a null result as failure, and it still checks that imgData holds at least
  // stride * height bytes.
  virtual drel::InterfacePtr<IImage> CreateImage(int32_t width, int32_t height, PixelFormat format) = 0;
  virtual void systemType(GraphicsHardware type) = 0;
  virtual GraphicsHardware systemType() = 0;
  // The device enumerations and primary devices are typed through the display interfaces in
  // display.h.
  virtual drel::InterfacePtr<IVideoDevEnum> videoDevices() = 0;
  virtual drel::InterfacePtr<IVideoDevice> primaryVideoDev() = 0;
  virtual drel::InterfacePtr<IPrintDevEnum> printDevices() = 0;
  virtual drel::InterfacePtr<IPrintDevice> primaryPrintDev() = 0;

 protected:
  virtual ~IGraphicsSystem() = default;
};

}  // namespace drelgraphics

namespace drelgraphics {

// The MNG handler: a format handler that also keeps the process-wide load
// conversions (decoded format to the format loaded layers are converted to).
struct IMngHandler : drelres::IResourceFormatHandler {
  DREL_INTERFACE("drelgraphics.IMngHandler");
  // Records which format decoded layers in the from format are converted to when loaded.
  virtual void SetLoadConversion(PixelFormat from, PixelFormat to) = 0;
  virtual PixelFormat GetLoadConversion(PixelFormat from) = 0;
  // Removes the conversion for one format; ClearAllLoadConversions removes every conversion.
  virtual void ClearLoadConversion(PixelFormat from) = 0;
  virtual void ClearAllLoadConversions() = 0;
};

}  // namespace drelgraphics
