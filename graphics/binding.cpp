// The Python face of drelgraphics: value types, enums, the image, palette,
// layer, frame, animation and geometry interfaces, the display interfaces
// (render targets, cameras, video devices and modes) with their
// Python-implemented forms, the module functions that make the graphics
// system and the format handlers, and the key table. The print device's
// types are added from binding_print.cpp in their place.
#include "drel/pykit.h"
#include "drel/pylatin1.h"
#include "binding_print.h"
#include "display/input_devices.h"
#include "dreldisplay/display.h"
#include "drelscene/pyface.h"
#include "objects.h"

// Each DREL_PY_NAME pairs a C++ value type with a dotted name. Every name here matches the name
// under which M() registers that struct or enum in the drelgraphics module.
DREL_PY_NAME(drelgraphics::Rect, "drelgraphics.Rect");
DREL_PY_NAME(drelgraphics::ScreenPoint, "drelgraphics.ScreenPoint");
DREL_PY_NAME(drelgraphics::Color, "drelgraphics.Color");
DREL_PY_NAME(drelgraphics::PixelFormat, "drelgraphics.PixelFormat");
DREL_PY_NAME(drelgraphics::CompressionType, "drelgraphics.CompressionType");
DREL_PY_NAME(drelgraphics::GeomType, "drelgraphics.GeomType");
DREL_PY_NAME(drelgraphics::GeomFlags, "drelgraphics.GeomFlags");
DREL_PY_NAME(drelgraphics::GraphicsHardware, "drelgraphics.GraphicsHardware");
DREL_PY_NAME(drelgraphics::VideoMode, "drelgraphics.VideoMode");
DREL_PY_NAME(drelgraphics::TargetType, "drelgraphics.TargetType");
DREL_PY_NAME(drelgraphics::RenderHint, "drelgraphics.RenderHint");
DREL_PY_NAME(drelgraphics::ClearFlags, "drelgraphics.ClearFlags");

namespace drelgraphics {
// Two floats that scripts see as a tuple (the camera's field of view and its
// near and far planes).
struct FloatPair {
  // CameraGetFOV and CameraGetNearFar fill a and b through the camera's two out pointers. The Conv
  // below then turns the pair into one Python tuple.
  float a, b;
};
// A rectangle that native callers may leave out (meaning the whole image or
// the whole target): a script's implementation receives None for it.
struct MaybeRect {
  // A null rect means the native caller left the rectangle out. The Conv below turns it into None,
  // not into a Rect.
  const Rect* rect;
};
}  // namespace drelgraphics

// Only the direction into Python is given. A FloatPair can be returned to a script or passed to a
// script's method, but not taken from one as an argument.
template <>
struct drel::py::Conv<drelgraphics::FloatPair> {
  static PyObject* to(const drelgraphics::FloatPair& p) { return Py_BuildValue("(ff)", p.a, p.b); }
};
template <>
struct drel::py::Conv<drelgraphics::MaybeRect> {
  // Null becomes None. Any other pointer goes through the ordinary Rect pointer conversion, so a
  // script sees the same Rect type either way.
  static PyObject* to(drelgraphics::MaybeRect r) {
    if (!r.rect) Py_RETURN_NONE;
    return Conv<const drelgraphics::Rect*>::to(r.rect);
  }
};
// These two resource types keep names in the drelres module. ResourceServer's priority and Clone
// use them, so they need names even though the types are declared elsewhere.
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
  // Each IResource call on a Python-implemented resource reads, writes or calls the script member
  // of the same name. Conversion of the result is left to Get, Set and Call.
  const char* locator() override { return this->template Get<const char*>("locator"); }
  int32_t size() override { return this->template Get<int32_t>("size"); }
  void priority(ResourcePriority p) override { this->Set("priority", p); }
  ResourcePriority priority() override { return this->template Get<ResourcePriority>("priority"); }
  // The clone type goes to the script as a plain int32_t, not as a CloneType value.
  InterfacePtr<IResource> Clone(CloneType t) override {
    return this->template Call<InterfacePtr<IResource>>("Clone", int32_t(t));
  }
};

// A palette's colors and packedColors are only read from the script object. M() registers both as
// read-only attributes.
class IPalette_pyserver : public ResourceServer<IPalette> {
 public:
  InterfacePtr<IColorSeq> colors() override { return Get<InterfacePtr<IColorSeq>>("colors"); }
  InterfacePtr<drel::IUInt32Seq> packedColors() override { return Get<InterfacePtr<drel::IUInt32Seq>>("packedColors"); }
};

// This template is shared by the IImageBase, IImage and ICompressedImage servers, so all three
// read pixelFmt, width, height, imgData and palette the same way. Because the base is dependent,
// the calls need this->template.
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

// It adds nothing to the shared image members. It exists so IImageBase has a server type of its
// own to register.
class IImageBase_pyserver : public ImageBaseServer<IImageBase> {};

class IImage_pyserver : public ImageBaseServer<IImage> {
 public:
  int32_t stride() override { return Get<int32_t>("stride"); }
  void alphaMask(IImageBase* m) override { Set("alphaMask", m); }
  InterfacePtr<IImageBase> alphaMask() override { return Get<InterfacePtr<IImageBase>>("alphaMask"); }
  // The rectangle is wrapped in MaybeRect. A null rect then reaches the script's Fill as None, not
  // as a converted Rect.
  void Fill(const Color* c, const Rect* r) override { Call<void>("Fill", c, MaybeRect{r}); }
  // Both the destination and the source rectangle may arrive as None, each independently of the
  // other.
  void Copy(IImage* s, const Rect* d, const Rect* r) override { Call<void>("Copy", s, MaybeRect{d}, MaybeRect{r}); }
  void Composite(IImageBase* s, float a, const Rect* d, const Rect* r) override {
    Call<void>("Composite", s, a, MaybeRect{d}, MaybeRect{r});
  }
  void DrawLine(const ScreenPoint* a, const ScreenPoint* b, const Color* c) override { Call<void>("DrawLine", a, b, c); }
  InterfacePtr<IImage> GenerateAlphaMask() override { return Call<InterfacePtr<IImage>>("GenerateAlphaMask"); }
  // The compression type reaches the script as an int32_t, the same form ImageCompress accepts
  // from scripts.
  InterfacePtr<ICompressedImage> Compress(CompressionType t) override {
    return Call<InterfacePtr<ICompressedImage>>("Compress", int32_t(t));
  }
};

class ICompressedImage_pyserver : public ImageBaseServer<ICompressedImage> {
 public:
  CompressionType compression() override { return Get<CompressionType>("compression"); }
  int32_t originalSize() override { return Get<int32_t>("originalSize"); }
  int32_t compressedSize() override { return Get<int32_t>("compressedSize"); }
  // The script's GetPixelColor receives the coordinates and the palette argument as given. The
  // returned Color pointer comes from Call's conversion of the script's result.
  const Color* GetPixelColor(int32_t x, int32_t y, IPalette* p) override {
    return Call<const Color*>("GetPixelColor", x, y, p);
  }
};

// Unlike the other layer members, name goes through Latin-1 in both directions. Bytes 128 to 255
// in a layer name therefore survive the crossing into Python and back.
class IImageLayer_pyserver : public ResourceServer<IImageLayer> {
 public:
  void image(IImageBase* i) override { Set("image", i); }
  InterfacePtr<IImageBase> image() override { return Get<InterfacePtr<IImageBase>>("image"); }
  void pos(const Point* p) override { Set("pos", p); }
  const Point* pos() override { return Get<const Point*>("pos"); }
  void imageFlags(int32_t f) override { Set("imageFlags", f); }
  int32_t imageFlags() override { return Get<int32_t>("imageFlags"); }
  // Layer names are bytes 0 to 255, as font text is (a font's layers are
  // named after their characters).
  void name(const char* n) override { Set("name", drel::py::Latin1{n}); }
  // The attribute is read through Latin1Attr, with name_ passed as storage. The last argument
  // names what is being converted, presumably for its error message.
  const char* name() override { return drel::py::Latin1Attr(self(), "name", name_, "a layer name"); }

 private:
  // Holds the text for the most recent name() of this server, one string per server object.
  std::string name_;
};

class IImageFrame_pyserver : public ResourceServer<IImageFrame> {
 public:
  void layers(IImageLayerSeq* s) override { Set("layers", s); }
  InterfacePtr<IImageLayerSeq> layers() override { return Get<InterfacePtr<IImageLayerSeq>>("layers"); }
  void pos(const Point* p) override { Set("pos", p); }
  const Point* pos() override { return Get<const Point*>("pos"); }
  // The name goes to the script's GetLayer as Latin-1, like the layer's own name attribute. This
  // way a name the script read can be matched byte for byte.
  InterfacePtr<IImageBase> GetLayer(const char* n) override {
    return Call<InterfacePtr<IImageBase>>("GetLayer", drel::py::Latin1{n});
  }
};

class IImageAnim_pyserver : public ResourceServer<IImageAnim> {
 public:
  void palette(IPalette* p) override { Set("palette", p); }
  InterfacePtr<IPalette> palette() override { return Get<InterfacePtr<IPalette>>("palette"); }
  void frames(IImageFrameSeq* s) override { Set("frames", s); }
  InterfacePtr<IImageFrameSeq> frames() override { return Get<InterfacePtr<IImageFrameSeq>>("frames"); }
  void framesPerSecond(float f) override { Set("framesPerSecond", f); }
  float framesPerSecond() override { return Get<float>("framesPerSecond"); }
  // Both arguments go to the script as given. The type becomes an int32_t, and inPlace stays a
  // bool.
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

// This server derives from PyServer directly, not from ResourceServer. Only the format handler's
// own members are forwarded here.
class IMngHandler_pyserver : public py::PyServer<IMngHandler> {
 public:
  InterfacePtr<IResource> Load(const char* l) override { return Call<InterfacePtr<IResource>>("Load", l); }
  InterfacePtr<IResource> LoadStream(const char* l) override { return Call<InterfacePtr<IResource>>("LoadStream", l); }
  bool Save(IResource* r, const char* l) override { return Call<bool>("Save", r, l); }
  const char* format() override { return Get<const char*>("format"); }
  void SetLoadConversion(PixelFormat a, PixelFormat b) override { Call<void>("SetLoadConversion", a, b); }
  // The source format goes to the script as a PixelFormat. The script's result is converted back
  // to a PixelFormat.
  PixelFormat GetLoadConversion(PixelFormat a) override { return Call<PixelFormat>("GetLoadConversion", a); }
  void ClearLoadConversion(PixelFormat a) override { Call<void>("ClearLoadConversion", a); }
  void ClearAllLoadConversions() override { Call<void>("ClearAllLoadConversions"); }
};

// Every render target member maps one to one onto a script attribute or method of the same name.
// The matrices are drelscene's Matrix type.
class IRenderTarget_pyserver : public py::PyServer<IRenderTarget> {
  using Matrix = drelscene::Matrix;

 public:
  void title(const char* t) override { Set("title", t); }
  const char* title() override { return Get<const char*>("title"); }
  uint32_t width() override { return Get<uint32_t>("width"); }
  uint32_t height() override { return Get<uint32_t>("height"); }
  PixelFormat format() override { return Get<PixelFormat>("format"); }
  void mode(TargetType t) override { Set("mode", t); }
  TargetType mode() override { return Get<TargetType>("mode"); }
  InterfacePtr<IImage> backbuffer() override { return Get<InterfacePtr<IImage>>("backbuffer"); }
  void clearColor(const Color* c) override { Set("clearColor", c); }
  const Color* clearColor() override { return Get<const Color*>("clearColor"); }
  void zClear(float z) override { Set("zClear", z); }
  float zClear() override { return Get<float>("zClear"); }
  void hint(RenderHint h) override { Set("hint", h); }
  RenderHint hint() override { return Get<RenderHint>("hint"); }
  void geometry(IGeometry* g) override { Set("geometry", g); }
  InterfacePtr<IGeometry> geometry() override { return Get<InterfacePtr<IGeometry>>("geometry"); }
  void palette(IPalette* p) override { Set("palette", p); }
  InterfacePtr<IPalette> palette() override { return Get<InterfacePtr<IPalette>>("palette"); }
  void texture(IImage* t) override { Set("texture", t); }
  InterfacePtr<IImage> texture() override { return Get<InterfacePtr<IImage>>("texture"); }
  void viewport(const Rect* r) override { Set("viewport", r); }
  const Rect* viewport() override { return Get<const Rect*>("viewport"); }
  void xformWorld(const Matrix* m) override { Set("xformWorld", m); }
  const Matrix* xformWorld() override { return Get<const Matrix*>("xformWorld"); }
  void xformView(const Matrix* m) override { Set("xformView", m); }
  const Matrix* xformView() override { return Get<const Matrix*>("xformView"); }
  void xformProjection(const Matrix* m) override { Set("xformProjection", m); }
  const Matrix* xformProjection() override { return Get<const Matrix*>("xformProjection"); }
  void xformTexture(const Matrix* m) override { Set("xformTexture", m); }
  const Matrix* xformTexture() override { return Get<const Matrix*>("xformTexture"); }
  void displayProfileGraph(bool on) override { Set("displayProfileGraph", on); }
  bool displayProfileGraph() override { return Get<bool>("displayProfileGraph"); }
  void profilingEnabled(bool on) override { Set("profilingEnabled", on); }
  bool profilingEnabled() override { return Get<bool>("profilingEnabled"); }
  void displayDirtyRects(bool on) override { Set("displayDirtyRects", on); }
  bool displayDirtyRects() override { return Get<bool>("displayDirtyRects"); }
  void SetCursor(int32_t x, int32_t y, IImage* i) override { Call<void>("SetCursor", x, y, i); }
  bool LoadCursorFile(const char* p, int32_t id) override { return Call<bool>("LoadCursorFile", p, id); }
  void SetCursorByID(int32_t id) override { Call<void>("SetCursorByID", id); }
  void cursorVisible(bool v) override { Set("cursorVisible", v); }
  bool cursorVisible() override { return Get<bool>("cursorVisible"); }
  void PrepForScreenRender() override { Call<void>("PrepForScreenRender"); }
  bool RenderBegin(int32_t f) override { return Call<bool>("RenderBegin", f); }
  void RenderGeometry(int32_t a, int32_t b, int32_t c) override { Call<void>("RenderGeometry", a, b, c); }
  // Either rectangle may be null and then reaches the script's RenderImage as None.
  void RenderImage(IImageBase* i, float a, const Rect* d, const Rect* r) override {
    Call<void>("RenderImage", i, a, MaybeRect{d}, MaybeRect{r});
  }
  bool RenderEnd() override { return Call<bool>("RenderEnd"); }
};

// GetFOV and GetNearFar fill two out pointers natively, but a script returns one tuple for each.
// Pair bridges the two forms.
class ICamera_pyserver : public py::PyServer<ICamera> {
 public:
  void Render() override { Call<void>("Render"); }
  void SetFOV(float a, float b) override { Call<void>("SetFOV", a, b); }
  // The script's GetFOV is called with no arguments, and its result must be a tuple of two
  // numbers.
  void GetFOV(float* a, float* b) override { Pair("GetFOV", a, b); }
  void SetNearFar(float n, float f) override { Call<void>("SetNearFar", n, f); }
  void GetNearFar(float* n, float* f) override { Pair("GetNearFar", n, f); }
  void MoveCamera(float x, float y, float z) override { Call<void>("MoveCamera", x, y, z); }
  void position(const drelscene::Point* p) override { Set("position", p); }
  const drelscene::Point* position() override { return Get<const drelscene::Point*>("position"); }
  void heading(float d) override { Set("heading", d); }
  float heading() override { return Get<float>("heading"); }
  void pitch(float d) override { Set("pitch", d); }
  float pitch() override { return Get<float>("pitch"); }
  void roll(float d) override { Set("roll", d); }
  float roll() override { return Get<float>("roll"); }
  InterfacePtr<drelscene::ITransform> CameraToWorld() override {
    return Get<InterfacePtr<drelscene::ITransform>>("CameraToWorld");
  }
  InterfacePtr<drelscene::ITransform> WorldToCamera() override {
    return Get<InterfacePtr<drelscene::ITransform>>("WorldToCamera");
  }
  void target(IRenderTarget* t) override { Set("target", t); }
  InterfacePtr<IRenderTarget> target() override { return Get<InterfacePtr<IRenderTarget>>("target"); }
  void scene(drelscene::ISceneElement* e) override { Set("scene", e); }
  InterfacePtr<drelscene::ISceneElement> scene() override {
    return Get<InterfacePtr<drelscene::ISceneElement>>("scene");
  }

 private:
  // Calls a method that returns a tuple of two numbers.
  void Pair(const char* name, float* a, float* b) {
    // The GIL is taken for the whole exchange, because Python objects are made, read and released
    // below.
    py::GilScope gil;
    // A script object that does not define the method is reported as a failed call, and no call is
    // attempted.
    if (!py::DrelPyIsOverridden(self(), name)) DrelPyError_CallFailed();
    py::PyRef r(PyObject_CallMethod(self(), name, nullptr));
    // A null result means the script's method raised. This is reported the same way as a missing
    // method.
    if (!r) DrelPyError_CallFailed();
    float x = 0, y = 0;
    // A result that is not a tuple, or not exactly two numbers convertible to float, is reported
    // as an invalid return value. The Python error from the parse is cleared first.
    if (!PyTuple_Check(r.get()) || !PyArg_ParseTuple(r.get(), "ff", &x, &y)) {
      PyErr_Clear();
      DrelPyError_InvalidRetVal();
    }
    // Null out pointers are allowed; the parsed value is then simply dropped.
    if (a) *a = x;
    if (b) *b = y;
  }
};

// The target type goes to the script's CreateRenderTarget as an int32_t. The mode pointer and the
// integer argument are passed as given.
class IVideoDevice_pyserver : public py::PyServer<IVideoDevice> {
 public:
  const char* description() override { return Get<const char*>("description"); }
  InterfacePtr<IVideoModeEnum> modes() override { return Get<InterfacePtr<IVideoModeEnum>>("modes"); }
  const VideoMode* currentMode() override { return Get<const VideoMode*>("currentMode"); }
  InterfacePtr<IRenderTarget> CreateRenderTarget(const VideoMode* m, int32_t x, TargetType t) override {
    return Call<InterfacePtr<IRenderTarget>>("CreateRenderTarget", m, x, int32_t(t));
  }
};

// The print device members are forwarded here like the rest. Their Python attributes are added
// separately, by AddPrintAttributes in M().
class IGraphicsSystem_pyserver : public py::PyServer<IGraphicsSystem> {
 public:
  bool Check3DAPIVersion(int32_t v) override { return Call<bool>("Check3DAPIVersion", v); }
  InterfacePtr<ICamera> CreateCamera() override { return Call<InterfacePtr<ICamera>>("CreateCamera"); }
  InterfacePtr<IGeometry> CreateGeometry(int32_t f) override { return Call<InterfacePtr<IGeometry>>("CreateGeometry", f); }
  InterfacePtr<IImage> CreateImage(int32_t w, int32_t h, PixelFormat f) override {
    return Call<InterfacePtr<IImage>>("CreateImage", w, h, int32_t(f));
  }
  void systemType(GraphicsHardware t) override { Set("systemType", t); }
  GraphicsHardware systemType() override { return Get<GraphicsHardware>("systemType"); }
  InterfacePtr<IVideoDevEnum> videoDevices() override { return Get<InterfacePtr<IVideoDevEnum>>("videoDevices"); }
  InterfacePtr<IVideoDevice> primaryVideoDev() override { return Get<InterfacePtr<IVideoDevice>>("primaryVideoDev"); }
  // The primary print device is read as an attribute of the script object, like primaryVideoDev
  // above.
  InterfacePtr<IPrintDevEnum> printDevices() override { return Get<InterfacePtr<IPrintDevEnum>>("printDevices"); }
  InterfacePtr<IPrintDevice> primaryPrintDev() override { return Get<InterfacePtr<IPrintDevice>>("primaryPrintDev"); }
};

// Both values start at zero, so a camera that writes neither out pointer yields (0.0, 0.0). M()
// registers this as ICamera's GetFOV, so scripts get a tuple, not out parameters.
FloatPair CameraGetFOV(ICamera* self) {
  FloatPair p{0, 0};
  self->GetFOV(&p.a, &p.b);
  return p;
}
// This is the same pattern for the near and far planes, registered as ICamera's GetNearFar.
FloatPair CameraGetNearFar(ICamera* self) {
  FloatPair p{0, 0};
  self->GetNearFar(&p.a, &p.b);
  return p;
}

// The key table as a tuple of 256 key codes, by the low byte of a
// virtual-key code.
PyObject* KeyTableTuple() {
  // The tuple's length follows the table's own size, not a fixed 256.
  PyObject* t = PyTuple_New(Py_ssize_t(display::KeyTable.size()));
  if (!t) return nullptr;
  for (size_t i = 0; i < display::KeyTable.size(); ++i) {
    PyObject* v = PyLong_FromUnsignedLong(display::KeyTable[i]);
    // When an item cannot be made, dropping the tuple also releases the items already stored,
    // since the tuple owns them. A null result then reports the failure.
    if (!v) {
      Py_DECREF(t);
      return nullptr;
    }
    // PyTuple_SET_ITEM takes over the reference to v, so v is not released here.
    PyTuple_SET_ITEM(t, Py_ssize_t(i), v);
  }
  return t;
}

// Layer names are bytes 0 to 255, read and written as Latin-1 like the
// layers' own names.
InterfacePtr<IImageBase> FrameGetLayer(IImageFrame* self, drel::py::Latin1 name) { return self->GetLayer(name.s); }

// Scripts pass the compression type as a plain integer. It is cast to CompressionType as it
// stands.
InterfacePtr<ICompressedImage> ImageCompress(IImage* self, int32_t type) { return self->Compress(CompressionType(type)); }
// A plain integer, not a PixelFormat.
int32_t MngGetLoadConversion(IMngHandler* self, PixelFormat from) { return int32_t(self->GetLoadConversion(from)); }
// Scripts pass an integer type and a bool. The integer is cast to CompressionType before the call.
InterfacePtr<IImageAnim> AnimCompress(IImageAnim* self, int32_t type, bool inPlace) {
  return self->Compress(CompressionType(type), inPlace);
}

// The module is built once, on the first call, by the static initializer. It is allocated with new
// and never deleted, so it lives until the process ends.
py::Module& M() {
  static py::Module* m = [] {
    auto* mod = new py::Module("drelgraphics");
    // Each Struct lists the fields scripts may read and write, by the names given.
    mod->Struct<Rect>("Rect", {py::Member("x", &Rect::x), py::Member("y", &Rect::y), py::Member("width", &Rect::width),
                               py::Member("height", &Rect::height)});
    mod->Struct<ScreenPoint>("ScreenPoint", {py::Member("x", &ScreenPoint::x), py::Member("y", &ScreenPoint::y)});
    mod->Struct<Color>("Color", {py::Member("r", &Color::r), py::Member("g", &Color::g), py::Member("b", &Color::b),
                                 py::Member("a", &Color::a)});
    // IColorSeq is registered as a sequence type here, before IPalette, whose colors attribute
    // returns one.
    mod->Sequence<IColorSeq>("IColorSeq");
    // PXL_NUMFORMATS is exposed along with the formats themselves.
    mod->Enum("PixelFormat", {{"PXL_UNKNOWN", PXL_UNKNOWN}, {"PXL_A8", PXL_A8}, {"PXL_LUM8", PXL_LUM8},
                              {"PXL_PAL8", PXL_PAL8}, {"PXL_APAL8", PXL_APAL8}, {"PXL_A8LUM8", PXL_A8LUM8},
                              {"PXL_A8PAL8", PXL_A8PAL8}, {"PXL_R5G6B5", PXL_R5G6B5}, {"PXL_X1R5G5B5", PXL_X1R5G5B5},
                              {"PXL_A1R5G5B5", PXL_A1R5G5B5}, {"PXL_R8G8B8", PXL_R8G8B8},
                              {"PXL_X8R8G8B8", PXL_X8R8G8B8}, {"PXL_A8R8G8B8", PXL_A8R8G8B8},
                              {"PXL_NUMFORMATS", PXL_NUMFORMATS}});
    mod->Enum("CompressionType", {{"COMPRESS_UNKNOWN", COMPRESS_UNKNOWN}, {"COMPRESS_DRLE", COMPRESS_DRLE}});
    // The format member is an EnumMember, so scripts see a PixelFormat value, not a bare integer.
    mod->Struct<VideoMode>("VideoMode", {py::Member("width", &VideoMode::width),
                                         py::Member("height", &VideoMode::height),
                                         py::EnumMember("format", &VideoMode::format)});
    mod->Sequence<IVideoModeEnum>("IVideoModeEnum");
    // Server links a script class that implements the interface to its pyserver. Native callers
    // then reach the script through that server's forwarding members.
    mod->Interface<IPalette>("IPalette")
        .Base("drelres.IResource")
        .DREL_ATTR_RO(IPalette, colors)
        .DREL_ATTR_RO(IPalette, packedColors)
        .Server<IPalette_pyserver>();
    // IImageBase is registered before IImage and ICompressedImage, which name it as their base by
    // its dotted name.
    mod->Interface<IImageBase>("IImageBase")
        .Base("drelres.IResource")
        .DREL_ATTR_RO(IImageBase, pixelFmt)
        .DREL_ATTR_RO(IImageBase, width)
        .DREL_ATTR_RO(IImageBase, height)
        .DREL_ATTR_RO(IImageBase, imgData)
        .DREL_ATTR(IImageBase, palette)
        .Server<IImageBase_pyserver>();
    // Compress goes through ImageCompress, which takes the type as an integer. The other methods
    // are bound to IImage directly.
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
    // The name uses explicit getter and setter lambdas, not DREL_ATTR. Both wrap the bytes as
    // Latin-1, matching the server's name members.
    mod->Interface<IImageLayer>("IImageLayer")
        .Base("drelres.IResource")
        .DREL_ATTR(IImageLayer, image)
        .DREL_ATTR(IImageLayer, pos)
        .DREL_ATTR(IImageLayer, imageFlags)
        .Attr(
            "name", [](IImageLayer* l) { return drel::py::Latin1{l->name()}; },
            [](IImageLayer* l, drel::py::Latin1 n) { l->name(n.s); })
        .Server<IImageLayer_pyserver>();
    mod->Sequence<IImageLayerSeq>("IImageLayerSeq");
    // GetLayer goes through FrameGetLayer, which takes the name as Latin-1.
    mod->Interface<IImageFrame>("IImageFrame")
        .Base("drelres.IResource")
        .DREL_ATTR(IImageFrame, layers)
        .DREL_ATTR(IImageFrame, pos)
        .Method<&FrameGetLayer>("GetLayer")
        .Server<IImageFrame_pyserver>();
    mod->Sequence<IImageFrameSeq>("IImageFrameSeq");
    // Compress goes through AnimCompress, which takes an integer type and the inPlace flag.
    mod->Interface<IImageAnim>("IImageAnim")
        .Base("drelres.IResource")
        .DREL_ATTR(IImageAnim, palette)
        .DREL_ATTR(IImageAnim, frames)
        .DREL_ATTR(IImageAnim, framesPerSecond)
        .Method<&AnimCompress>("Compress")
        .Server<IImageAnim_pyserver>();
    // These values are given as literal numbers 0 to 5, not as named constants like the other
    // enums.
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
    mod->Enum("RenderHint", {{"RENDER_FASTEST", RENDER_FASTEST}, {"RENDER_DEFAULT", RENDER_DEFAULT},
                             {"RENDER_BEST", RENDER_BEST}});
    mod->Enum("TargetType", {{"TARGET_DEFAULT", TARGET_DEFAULT}, {"TARGET_WINDOWED", TARGET_WINDOWED},
                             {"TARGET_FULL_SCREEN", TARGET_FULL_SCREEN}});
    mod->Enum("ClearFlags", {{"CLEAR_BACK", CLEAR_BACK}, {"CLEAR_Z", CLEAR_Z}});
    // Every attribute here is readable. Width, height, format and backbuffer are registered as
    // read-only, and the rest can also be set.
    mod->Interface<IRenderTarget>("IRenderTarget")
        .DREL_ATTR(IRenderTarget, title)
        .DREL_ATTR_RO(IRenderTarget, width)
        .DREL_ATTR_RO(IRenderTarget, height)
        .DREL_ATTR_RO(IRenderTarget, format)
        .DREL_ATTR(IRenderTarget, mode)
        .DREL_ATTR_RO(IRenderTarget, backbuffer)
        .DREL_ATTR(IRenderTarget, clearColor)
        .DREL_ATTR(IRenderTarget, zClear)
        .DREL_ATTR(IRenderTarget, hint)
        .DREL_ATTR(IRenderTarget, geometry)
        .DREL_ATTR(IRenderTarget, palette)
        .DREL_ATTR(IRenderTarget, texture)
        .DREL_ATTR(IRenderTarget, viewport)
        .DREL_ATTR(IRenderTarget, xformWorld)
        .DREL_ATTR(IRenderTarget, xformView)
        .DREL_ATTR(IRenderTarget, xformProjection)
        .DREL_ATTR(IRenderTarget, xformTexture)
        .DREL_ATTR(IRenderTarget, displayProfileGraph)
        .DREL_ATTR(IRenderTarget, profilingEnabled)
        .DREL_ATTR(IRenderTarget, displayDirtyRects)
        .Method<&IRenderTarget::SetCursor>("SetCursor")
        .Method<&IRenderTarget::LoadCursorFile>("LoadCursorFile")
        .Method<&IRenderTarget::SetCursorByID>("SetCursorByID")
        .DREL_ATTR(IRenderTarget, cursorVisible)
        .Method<&IRenderTarget::PrepForScreenRender>("PrepForScreenRender")
        .Method<&IRenderTarget::RenderBegin>("RenderBegin")
        .Method<&IRenderTarget::RenderGeometry>("RenderGeometry")
        .Method<&IRenderTarget::RenderImage>("RenderImage")
        .Method<&IRenderTarget::RenderEnd>("RenderEnd")
        .Server<IRenderTarget_pyserver>();
    // GetFOV and GetNearFar are bound to wrappers that return one tuple. The setters still take
    // two separate floats.
    mod->Interface<ICamera>("ICamera")
        .Method<&ICamera::Render>("Render")
        .Method<&ICamera::SetFOV>("SetFOV")
        .Method<&CameraGetFOV>("GetFOV")
        .Method<&ICamera::SetNearFar>("SetNearFar")
        .Method<&CameraGetNearFar>("GetNearFar")
        .Method<&ICamera::MoveCamera>("MoveCamera")
        .DREL_ATTR(ICamera, position)
        .DREL_ATTR(ICamera, heading)
        .DREL_ATTR(ICamera, pitch)
        .DREL_ATTR(ICamera, roll)
        .DREL_ATTR_RO(ICamera, CameraToWorld)
        .DREL_ATTR_RO(ICamera, WorldToCamera)
        .DREL_ATTR(ICamera, target)
        .DREL_ATTR(ICamera, scene)
        .Server<ICamera_pyserver>();
    // CreateRenderTarget is bound to the interface method directly.
    mod->Interface<IVideoDevice>("IVideoDevice")
        .DREL_ATTR_RO(IVideoDevice, description)
        .DREL_ATTR_RO(IVideoDevice, modes)
        .DREL_ATTR_RO(IVideoDevice, currentMode)
        .Method<&IVideoDevice::CreateRenderTarget>("CreateRenderTarget")
        .Server<IVideoDevice_pyserver>();
    mod->Sequence<IVideoDevEnum>("IVideoDevEnum");
    // The print device's types are added here, after the video device types and before
    // GraphicsHardware and IGraphicsSystem.
    AddPrintTypes(*mod);
    mod->Enum("GraphicsHardware", {{"SYSTEM_DEFAULT", SYSTEM_DEFAULT}, {"SYSTEM_SOFTWARE", SYSTEM_SOFTWARE},
                                   {"SYSTEM_HARDWARE", SYSTEM_HARDWARE}, {"SYSTEM_RENDERWARE", SYSTEM_RENDERWARE}});
    // The builder is kept in graphicsSystem so the print attributes can be added to the same
    // interface after the chain ends.
    auto& graphicsSystem = mod->Interface<IGraphicsSystem>("IGraphicsSystem")
        .Method<&IGraphicsSystem::Check3DAPIVersion>("Check3DAPIVersion")
        .Method<&IGraphicsSystem::CreateCamera>("CreateCamera")
        .Method<&IGraphicsSystem::CreateGeometry>("CreateGeometry")
        .Method<&IGraphicsSystem::CreateImage>("CreateImage")
        .DREL_ATTR(IGraphicsSystem, systemType)
        .DREL_ATTR_RO(IGraphicsSystem, videoDevices)
        .DREL_ATTR_RO(IGraphicsSystem, primaryVideoDev)
        .Server<IGraphicsSystem_pyserver>();
    // This adds the print device attributes to IGraphicsSystem, which the chain above does not
    // register.
    AddPrintAttributes(graphicsSystem);
    // GetLoadConversion goes through MngGetLoadConversion, so scripts get a plain integer back.
    mod->Interface<IMngHandler>("IMngHandler")
        .Base("drelres.IResourceFormatHandler")
        .Method<&IMngHandler::SetLoadConversion>("SetLoadConversion")
        .Method<&MngGetLoadConversion>("GetLoadConversion")
        .Method<&IMngHandler::ClearLoadConversion>("ClearLoadConversion")
        .Method<&IMngHandler::ClearAllLoadConversions>("ClearAllLoadConversions")
        .Server<IMngHandler_pyserver>();
    // This registers the graphics system as a component of this module under the name
    // GraphicsSystem.
    mod->Component<IGraphicsSystem>("GraphicsSystem");
    // The script thread waits for the display thread with the GIL released.
    dreldisplay::SetWaitHook(&DrelPyWaitWithoutGil);
    // Each format handler is registered as a resource format handler component, by name.
    mod->Component<drelres::IResourceFormatHandler>("PngHandler");
    mod->Component<drelres::IResourceFormatHandler>("MngHandler");
    mod->Component<drelres::IResourceFormatHandler>("TargaHandler");
    mod->Component<drelres::IResourceFormatHandler>("AnimHandler");
    mod->Component<drelres::IResourceFormatHandler>("RleHandler");
    // The keyboard's key codes; the devices themselves are reached as
    // drelevents input devices through the event manager.
    mod->Value("KeyTable", &KeyTableTuple);
    // Returning the module here finishes the initializer, so later calls to M() get the same
    // object.
    return mod;
  }();
  return *m;
}

}  // namespace
}  // namespace drelgraphics

// The module macro binds the drelgraphics name to the module that M() builds and to this library's
// CreateComponent.
DREL_PY_MODULE(drelgraphics, drelgraphics::M(), drelgraphics::CreateComponent)
