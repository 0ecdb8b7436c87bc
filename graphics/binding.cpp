// The Python face of drelgraphics, image side: value types, enums, the image,
// palette, layer, frame, animation and geometry interfaces with their
// Python-implemented forms, and the module functions that make the graphics
// system and the format handlers. The display types (render targets,
// cameras, video and print devices, video modes) take their places in this
// table when the display layer is built; see the marked gaps below.
#include "drel/pykit.h"
#include "binding_print.h"
#include "drelscene/pyface.h"
#include "objects.h"

DREL_PY_NAME(drelgraphics::Rect, "drelgraphics.Rect");
DREL_PY_NAME(drelgraphics::ScreenPoint, "drelgraphics.ScreenPoint");
DREL_PY_NAME(drelgraphics::Color, "drelgraphics.Color");
DREL_PY_NAME(drelgraphics::PixelFormat, "drelgraphics.PixelFormat");
DREL_PY_NAME(drelgraphics::CompressionType, "drelgraphics.CompressionType");
DREL_PY_NAME(drelgraphics::GeomType, "drelgraphics.GeomType");
DREL_PY_NAME(drelgraphics::GeomFlags, "drelgraphics.GeomFlags");
DREL_PY_NAME(drelgraphics::GraphicsHardware, "drelgraphics.GraphicsHardware");
DREL_PY_NAME(drelres::CloneType, "drelres.CloneType");
DREL_PY_NAME(drelres::ResourcePriority, "drelres.ResourcePriority");

namespace drelgraphics {
namespace {

namespace py = drel::py;
using drelres::ResourcePriority;

// The IResource operations of every Python-implemented resource.
template <class I>
class ResourceServer : public py::PyServer<I> {
 public:
  const char* locator() override { return this->template Get<const char*>("locator"); }
  int32_t size() override { return this->template Get<int32_t>("size"); }
  void priority(ResourcePriority p) override { this->Set("priority", p); }
  ResourcePriority priority() override { return this->template Get<ResourcePriority>("priority"); }
  InterfacePtr<IResource> Clone(CloneType t) override {
    return this->template Call<InterfacePtr<IResource>>("Clone", int32_t(t));
  }
};

class IPalette_pyserver : public ResourceServer<IPalette> {
 public:
  InterfacePtr<IColorSeq> colors() override { return Get<InterfacePtr<IColorSeq>>("colors"); }
  InterfacePtr<drel::IUInt32Seq> packedColors() override { return Get<InterfacePtr<drel::IUInt32Seq>>("packedColors"); }
};

template <class I>
class ImageBaseServer : public ResourceServer<I> {
 public:
  PixelFormat pixelFmt() override { return this->template Get<PixelFormat>("pixelFmt"); }
  int32_t width() override { return this->template Get<int32_t>("width"); }
  int32_t height() override { return this->template Get<int32_t>("height"); }
  InterfacePtr<drel::IByteSeq> imgData() override { return this->template Get<InterfacePtr<drel::IByteSeq>>("imgData"); }
  void palette(IPalette* p) override { this->Set("palette", p); }
  InterfacePtr<IPalette> palette() override { return this->template Get<InterfacePtr<IPalette>>("palette"); }
};

class IImageBase_pyserver : public ImageBaseServer<IImageBase> {};

class IImage_pyserver : public ImageBaseServer<IImage> {
 public:
  int32_t stride() override { return Get<int32_t>("stride"); }
  void alphaMask(IImageBase* m) override { Set("alphaMask", m); }
  InterfacePtr<IImageBase> alphaMask() override { return Get<InterfacePtr<IImageBase>>("alphaMask"); }
  void Fill(const Color* c, const Rect* r) override { Call<void>("Fill", c, r); }
  void Copy(IImage* s, const Rect* d, const Rect* r) override { Call<void>("Copy", s, d, r); }
  void Composite(IImageBase* s, float a, const Rect* d, const Rect* r) override { Call<void>("Composite", s, a, d, r); }
  void DrawLine(const ScreenPoint* a, const ScreenPoint* b, const Color* c) override { Call<void>("DrawLine", a, b, c); }
  InterfacePtr<IImage> GenerateAlphaMask() override { return Call<InterfacePtr<IImage>>("GenerateAlphaMask"); }
  InterfacePtr<ICompressedImage> Compress(CompressionType t) override {
    return Call<InterfacePtr<ICompressedImage>>("Compress", int32_t(t));
  }
};

class ICompressedImage_pyserver : public ImageBaseServer<ICompressedImage> {
 public:
  CompressionType compression() override { return Get<CompressionType>("compression"); }
  int32_t originalSize() override { return Get<int32_t>("originalSize"); }
  int32_t compressedSize() override { return Get<int32_t>("compressedSize"); }
  const Color* GetPixelColor(int32_t x, int32_t y, IPalette* p) override {
    return Call<const Color*>("GetPixelColor", x, y, p);
  }
};

class IImageLayer_pyserver : public ResourceServer<IImageLayer> {
 public:
  void image(IImageBase* i) override { Set("image", i); }
  InterfacePtr<IImageBase> image() override { return Get<InterfacePtr<IImageBase>>("image"); }
  void pos(const Point* p) override { Set("pos", p); }
  const Point* pos() override { return Get<const Point*>("pos"); }
  void imageFlags(int32_t f) override { Set("imageFlags", f); }
  int32_t imageFlags() override { return Get<int32_t>("imageFlags"); }
  void name(const char* n) override { Set("name", n); }
  const char* name() override { return Get<const char*>("name"); }
};

class IImageFrame_pyserver : public ResourceServer<IImageFrame> {
 public:
  void layers(IImageLayerSeq* s) override { Set("layers", s); }
  InterfacePtr<IImageLayerSeq> layers() override { return Get<InterfacePtr<IImageLayerSeq>>("layers"); }
  void pos(const Point* p) override { Set("pos", p); }
  const Point* pos() override { return Get<const Point*>("pos"); }
  InterfacePtr<IImageBase> GetLayer(const char* n) override { return Call<InterfacePtr<IImageBase>>("GetLayer", n); }
};

class IImageAnim_pyserver : public ResourceServer<IImageAnim> {
 public:
  void palette(IPalette* p) override { Set("palette", p); }
  InterfacePtr<IPalette> palette() override { return Get<InterfacePtr<IPalette>>("palette"); }
  void frames(IImageFrameSeq* s) override { Set("frames", s); }
  InterfacePtr<IImageFrameSeq> frames() override { return Get<InterfacePtr<IImageFrameSeq>>("frames"); }
  void framesPerSecond(float f) override { Set("framesPerSecond", f); }
  float framesPerSecond() override { return Get<float>("framesPerSecond"); }
  InterfacePtr<IImageAnim> Compress(CompressionType t, bool inPlace) override {
    return Call<InterfacePtr<IImageAnim>>("Compress", int32_t(t), inPlace);
  }
};

class IGeometry_pyserver : public ResourceServer<IGeometry> {
 public:
  void geomFlags(int32_t f) override { Set("geomFlags", f); }
  int32_t geomFlags() override { return Get<int32_t>("geomFlags"); }
  void vertices(IPointSeq* s) override { Set("vertices", s); }
  InterfacePtr<IPointSeq> vertices() override { return Get<InterfacePtr<IPointSeq>>("vertices"); }
  void normals(IVectorSeq* s) override { Set("normals", s); }
  InterfacePtr<IVectorSeq> normals() override { return Get<InterfacePtr<IVectorSeq>>("normals"); }
  void texCoords(drel::IFloatSeq* s) override { Set("texCoords", s); }
  InterfacePtr<drel::IFloatSeq> texCoords() override { return Get<InterfacePtr<drel::IFloatSeq>>("texCoords"); }
  void diffuse(IColorSeq* s) override { Set("diffuse", s); }
  InterfacePtr<IColorSeq> diffuse() override { return Get<InterfacePtr<IColorSeq>>("diffuse"); }
  void specular(IColorSeq* s) override { Set("specular", s); }
  InterfacePtr<IColorSeq> specular() override { return Get<InterfacePtr<IColorSeq>>("specular"); }
  void pointSize(float s) override { Set("pointSize", s); }
  float pointSize() override { return Get<float>("pointSize"); }
};

class IMngHandler_pyserver : public py::PyServer<IMngHandler> {
 public:
  InterfacePtr<IResource> Load(const char* l) override { return Call<InterfacePtr<IResource>>("Load", l); }
  InterfacePtr<IResource> LoadStream(const char* l) override { return Call<InterfacePtr<IResource>>("LoadStream", l); }
  bool Save(IResource* r, const char* l) override { return Call<bool>("Save", r, l); }
  const char* format() override { return Get<const char*>("format"); }
  void SetLoadConversion(PixelFormat a, PixelFormat b) override { Call<void>("SetLoadConversion", a, b); }
  PixelFormat GetLoadConversion(PixelFormat a) override { return Call<PixelFormat>("GetLoadConversion", a); }
  void ClearLoadConversion(PixelFormat a) override { Call<void>("ClearLoadConversion", a); }
  void ClearAllLoadConversions() override { Call<void>("ClearAllLoadConversions"); }
};

InterfacePtr<ICompressedImage> ImageCompress(IImage* self, int32_t type) { return self->Compress(CompressionType(type)); }
InterfacePtr<IImageAnim> AnimCompress(IImageAnim* self, int32_t type, bool inPlace) {
  return self->Compress(CompressionType(type), inPlace);
}

py::Module& M() {
  static py::Module* m = [] {
    auto* mod = new py::Module("drelgraphics");
    mod->Struct<Rect>("Rect", {py::Member("x", &Rect::x), py::Member("y", &Rect::y), py::Member("width", &Rect::width),
                               py::Member("height", &Rect::height)});
    mod->Struct<ScreenPoint>("ScreenPoint", {py::Member("x", &ScreenPoint::x), py::Member("y", &ScreenPoint::y)});
    mod->Struct<Color>("Color", {py::Member("r", &Color::r), py::Member("g", &Color::g), py::Member("b", &Color::b),
                                 py::Member("a", &Color::a)});
    mod->Sequence<IColorSeq>("IColorSeq");
    mod->Enum("PixelFormat", {{"PXL_UNKNOWN", PXL_UNKNOWN}, {"PXL_A8", PXL_A8}, {"PXL_LUM8", PXL_LUM8},
                              {"PXL_PAL8", PXL_PAL8}, {"PXL_APAL8", PXL_APAL8}, {"PXL_A8LUM8", PXL_A8LUM8},
                              {"PXL_A8PAL8", PXL_A8PAL8}, {"PXL_R5G6B5", PXL_R5G6B5}, {"PXL_X1R5G5B5", PXL_X1R5G5B5},
                              {"PXL_A1R5G5B5", PXL_A1R5G5B5}, {"PXL_R8G8B8", PXL_R8G8B8},
                              {"PXL_X8R8G8B8", PXL_X8R8G8B8}, {"PXL_A8R8G8B8", PXL_A8R8G8B8},
                              {"PXL_NUMFORMATS", PXL_NUMFORMATS}});
    mod->Enum("CompressionType", {{"COMPRESS_UNKNOWN", COMPRESS_UNKNOWN}, {"COMPRESS_DRLE", COMPRESS_DRLE}});
    // Display: VideoMode and IVideoModeEnum go here.
    mod->Interface<IPalette>("IPalette")
        .Base("drelres.IResource")
        .DREL_ATTR_RO(IPalette, colors)
        .DREL_ATTR_RO(IPalette, packedColors)
        .Server<IPalette_pyserver>();
    mod->Interface<IImageBase>("IImageBase")
        .Base("drelres.IResource")
        .DREL_ATTR_RO(IImageBase, pixelFmt)
        .DREL_ATTR_RO(IImageBase, width)
        .DREL_ATTR_RO(IImageBase, height)
        .DREL_ATTR_RO(IImageBase, imgData)
        .DREL_ATTR(IImageBase, palette)
        .Server<IImageBase_pyserver>();
    mod->Interface<IImage>("IImage")
        .Base("drelgraphics.IImageBase")
        .DREL_ATTR_RO(IImage, stride)
        .DREL_ATTR(IImage, alphaMask)
        .Method<&IImage::Fill>("Fill")
        .Method<&IImage::Copy>("Copy")
        .Method<&IImage::Composite>("Composite")
        .Method<&IImage::DrawLine>("DrawLine")
        .Method<&IImage::GenerateAlphaMask>("GenerateAlphaMask")
        .Method<&ImageCompress>("Compress")
        .Server<IImage_pyserver>();
    mod->Interface<ICompressedImage>("ICompressedImage")
        .Base("drelgraphics.IImageBase")
        .DREL_ATTR_RO(ICompressedImage, compression)
        .DREL_ATTR_RO(ICompressedImage, originalSize)
        .DREL_ATTR_RO(ICompressedImage, compressedSize)
        .Method<&ICompressedImage::GetPixelColor>("GetPixelColor")
        .Server<ICompressedImage_pyserver>();
    mod->Interface<IImageLayer>("IImageLayer")
        .Base("drelres.IResource")
        .DREL_ATTR(IImageLayer, image)
        .DREL_ATTR(IImageLayer, pos)
        .DREL_ATTR(IImageLayer, imageFlags)
        .DREL_ATTR(IImageLayer, name)
        .Server<IImageLayer_pyserver>();
    mod->Sequence<IImageLayerSeq>("IImageLayerSeq");
    mod->Interface<IImageFrame>("IImageFrame")
        .Base("drelres.IResource")
        .DREL_ATTR(IImageFrame, layers)
        .DREL_ATTR(IImageFrame, pos)
        .Method<&IImageFrame::GetLayer>("GetLayer")
        .Server<IImageFrame_pyserver>();
    mod->Sequence<IImageFrameSeq>("IImageFrameSeq");
    mod->Interface<IImageAnim>("IImageAnim")
        .Base("drelres.IResource")
        .DREL_ATTR(IImageAnim, palette)
        .DREL_ATTR(IImageAnim, frames)
        .DREL_ATTR(IImageAnim, framesPerSecond)
        .Method<&AnimCompress>("Compress")
        .Server<IImageAnim_pyserver>();
    mod->Enum("GeomType", {{"GEOMTYPE_POINT_LIST", 0}, {"GEOMTYPE_LINE_LIST", 1}, {"GEOMTYPE_LINE_STRIP", 2},
                           {"GEOMTYPE_TRI_LIST", 3}, {"GEOMTYPE_TRI_STRIP", 4}, {"GEOMTYPE_TRI_FAN", 5}});
    mod->Enum("GeomFlags", {{"GEOMFLAG_XYZ", GEOMFLAG_XYZ}, {"GEOMFLAG_NORMALS", GEOMFLAG_NORMALS},
                            {"GEOMFLAG_DIFFUSE", GEOMFLAG_DIFFUSE}, {"GEOMFLAG_SPECULAR", GEOMFLAG_SPECULAR},
                            {"GEOMFLAG_POINTSIZE", GEOMFLAG_POINTSIZE}, {"GEOMFLAG_TEX1D", GEOMFLAG_TEX1D},
                            {"GEOMFLAG_TEX2D", GEOMFLAG_TEX2D}});
    mod->Interface<IGeometry>("IGeometry")
        .Base("drelres.IResource")
        .DREL_ATTR(IGeometry, geomFlags)
        .DREL_ATTR(IGeometry, vertices)
        .DREL_ATTR(IGeometry, normals)
        .DREL_ATTR(IGeometry, texCoords)
        .DREL_ATTR(IGeometry, diffuse)
        .DREL_ATTR(IGeometry, specular)
        .DREL_ATTR(IGeometry, pointSize)
        .Server<IGeometry_pyserver>();
    // Display: RenderHint, TargetType, ClearFlags, IRenderTarget, ICamera,
    // IVideoDevice and IVideoDevEnum go here.
    AddPrintTypes(*mod);
    mod->Enum("GraphicsHardware", {{"SYSTEM_DEFAULT", SYSTEM_DEFAULT}, {"SYSTEM_SOFTWARE", SYSTEM_SOFTWARE},
                                   {"SYSTEM_HARDWARE", SYSTEM_HARDWARE}, {"SYSTEM_RENDERWARE", SYSTEM_RENDERWARE}});
    // The graphics system's image-making operations; its display operations
    // join when the display layer is built.
    auto& graphicsSystem = mod->Interface<IGraphicsSystem>("IGraphicsSystem")
        .Method<&IGraphicsSystem::CreateGeometry>("CreateGeometry")
        .Method<&IGraphicsSystem::CreateImage>("CreateImage")
        .DREL_ATTR(IGraphicsSystem, systemType);
    AddPrintAttributes(graphicsSystem);
    mod->Interface<IMngHandler>("IMngHandler")
        .Base("drelres.IResourceFormatHandler")
        .Method<&IMngHandler::SetLoadConversion>("SetLoadConversion")
        .Method<&IMngHandler::GetLoadConversion>("GetLoadConversion")
        .Method<&IMngHandler::ClearLoadConversion>("ClearLoadConversion")
        .Method<&IMngHandler::ClearAllLoadConversions>("ClearAllLoadConversions")
        .Server<IMngHandler_pyserver>();
    mod->Component<IGraphicsSystem>("GraphicsSystem");
    mod->Component<drelres::IResourceFormatHandler>("PngHandler");
    mod->Component<drelres::IResourceFormatHandler>("MngHandler");
    mod->Component<drelres::IResourceFormatHandler>("TargaHandler");
    mod->Component<drelres::IResourceFormatHandler>("AnimHandler");
    mod->Component<drelres::IResourceFormatHandler>("RleHandler");
    return mod;
  }();
  return *m;
}

}  // namespace
}  // namespace drelgraphics

DREL_PY_MODULE(drelgraphics, drelgraphics::M(), drelgraphics::CreateComponent)
