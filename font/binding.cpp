// The drelfont Python module: the ascii data, the three enumerations, the
// font, image string and font manager interfaces with their
// Python-implementable servers, and the module function FontManager.
//
// Font text is bytes 0 to 255: scripts pass bytes, or a str of characters up
// to U+00FF (Latin-1); texts and names come back as Latin-1 str, and text
// handed to a script's own objects is decoded the same way.
#include <cstring>
#include <string>

#include "drel/pykit.h"
#include "drel/pylatin1.h"
#include "drelscene/pyface.h"
#include "fontimpl.h"

DREL_PY_NAME(drelfont::AsciiData, "drelfont.AsciiData");
DREL_PY_NAME(drelfont::HorizontalJustification, "drelfont.HorizontalJustification");
DREL_PY_NAME(drelfont::VerticalJustification, "drelfont.VerticalJustification");
DREL_PY_NAME(drelgraphics::Rect, "drelgraphics.Rect");

namespace drelfont {
namespace {

namespace py = drel::py;
using drelgraphics::IImage;
using drelscene::Point;
using py::Latin1;

// Reads attribute `name` of the script object as font text into `store` and returns a pointer into
// it. The pointer therefore stays valid only until `store` is next written, so each server keeps
// one string per text attribute.
const char* Latin1Attr(PyObject* self, const char* name, std::string& store) {
  return py::Latin1Attr(self, name, store, "font text");
}

// Serves IFont from a script object. Properties are read as attributes of the same name, and
// operations call the method of the same name. Text goes out wrapped in Latin1, so the script
// receives a str decoded from the bytes.
class IFont_pyserver : public py::PyServer<IFont> {
 public:
  const char* id() override { return Latin1Attr(self(), "id", id_); }
  int32_t baselineY() override { return Get<int32_t>("baselineY"); }
  const AsciiData* asciiData() override { return Get<const AsciiData*>("asciiData"); }
  // The character goes to the script as its unsigned code, 0 to 255.
  const Rect* GetCharRect(uint8_t c) override { return Call<const Rect*>("GetCharRect", c); }
  const Rect* GetStringRect(const char* text) override { return Call<const Rect*>("GetStringRect", Latin1{text}); }
  InterfacePtr<drel::IObject> CreateImageString(const char* text, int32_t cw, int32_t ch, HorizontalJustification hj,
                                                VerticalJustification vj, int32_t flags) override {
    // The justifications are passed as plain int32 values, so the script sees integers rather than
    // enum members.
    return Call<InterfacePtr<drel::IObject>>("CreateImageString", Latin1{text}, cw, ch, int32_t(hj), int32_t(vj),
                                             flags);
  }

 private:
  // Backs the pointer id() returns; the next id() call overwrites it.
  std::string id_;
};

// Serves IImageString from a script object. Setters call Set and getters call Get on the attribute
// with the same name as the property.
class IImageString_pyserver : public drelscene::SceneElementServer<IImageString> {
 public:
  void font(IFont* f) override { Set("font", f); }
  InterfacePtr<IFont> font() override { return Get<InterfacePtr<IFont>>("font"); }
  void position(const Point* p) override { Set("position", p); }
  const Point* position() override { return Get<const Point*>("position"); }
  void opacity(float a) override { Set("opacity", a); }
  float opacity() override { return Get<float>("opacity"); }
  void hJustify(HorizontalJustification j) override { Set("hJustify", j); }
  HorizontalJustification hJustify() override { return Get<HorizontalJustification>("hJustify"); }
  void vJustify(VerticalJustification j) override { Set("vJustify", j); }
  VerticalJustification vJustify() override { return Get<VerticalJustification>("vJustify"); }
  void constrainedWidth(int32_t w) override { Set("constrainedWidth", w); }
  int32_t constrainedWidth() override { return Get<int32_t>("constrainedWidth"); }
  void constrainedHeight(int32_t h) override { Set("constrainedHeight", h); }
  int32_t constrainedHeight() override { return Get<int32_t>("constrainedHeight"); }
  void flags(int32_t f) override { Set("flags", f); }
  int32_t flags() override { return Get<int32_t>("flags"); }
  int32_t width() override { return Get<int32_t>("width"); }
  int32_t height() override { return Get<int32_t>("height"); }
  const Rect* renderRect() override { return Get<const Rect*>("renderRect"); }
  // The text is converted the same way as the font id and kept in text_, so the returned pointer
  // lasts until the next text() call.
  const char* text() override { return Latin1Attr(self(), "text", text_); }
  bool SetText(const char* text) override { return Call<bool>("SetText", Latin1{text}); }

 private:
  std::string text_;
};

// Forwards each manager operation to the script method of the same name; ids are passed as Latin1.
class IFontManager_pyserver : public py::PyServer<IFontManager> {
 public:
  InterfacePtr<IFont> GetFont(const char* id) override { return Call<InterfacePtr<IFont>>("GetFont", Latin1{id}); }
  InterfacePtr<IFont> CreateFontFromImage(IImage* image, const char* id, const AsciiData* ad) override {
    return Call<InterfacePtr<IFont>>("CreateFontFromImage", image, Latin1{id}, ad);
  }
  InterfacePtr<IImageString> CreateImageString() override {
    return Call<InterfacePtr<IImageString>>("CreateImageString");
  }
};

// Wrappers of the operations that take or give text.
const Rect* FontGetStringRect(IFont* f, Latin1 text) { return f->GetStringRect(text.s); }
// The justifications arrive from scripts as ints and are converted to the enums without further
// checks.
InterfacePtr<drel::IObject> FontCreateImageString(IFont* f, Latin1 text, int32_t cw, int32_t ch, int32_t hj,
                                                  int32_t vj, int32_t flags) {
  return f->CreateImageString(text.s, cw, ch, HorizontalJustification(hj), VerticalJustification(vj), flags);
}
// Like the font wrappers, these take Latin1, so a script may pass bytes or a Latin-1 str where the
// C++ side wants a const char*.
bool StringSetText(IImageString* s, Latin1 text) { return s->SetText(text.s); }
InterfacePtr<IFont> ManagerGetFont(IFontManager* m, Latin1 id) { return m->GetFont(id.s); }
InterfacePtr<IFont> ManagerCreateFontFromImage(IFontManager* m, IImage* image, Latin1 id, const AsciiData* ad) {
  return m->CreateFontFromImage(image, id.s, ad);
}

// AsciiData(minChar, maxChar, spaceChar, baselineChar): each optional, 0 to
// 255; missing ones are 0.
int AsciiDataInit(PyObject* self, PyObject* args, PyObject* kwds) {
  // The order matches v: the first positional argument fills minChar, the second maxChar, and so
  // on.
  static const char* kNames[] = {"minChar", "maxChar", "spaceChar", "baselineChar", nullptr};
  // Starts at 0 so that arguments the caller leaves out stay 0.
  unsigned char v[4] = {0, 0, 0, 0};
  // The "|" makes all four arguments optional. The "b" format stores an unsigned char and fails on
  // integers outside 0 to 255; the -1 return then reports that failure to Python.
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "|bbbb:AsciiData", const_cast<char**>(kNames), &v[0], &v[1], &v[2],
                                   &v[3]))
    return -1;
  // The AsciiData held inside the struct object is replaced whole, so a second __init__ call also
  // resets any fields it omits.
  AsciiData* ad = static_cast<AsciiData*>(DrelPyStruct_Data(self));
  *ad = AsciiData{v[0], v[1], v[2], v[3]};
  return 0;
}

// The module is built on the first call only and never freed. Function-local static initialisation
// runs once, even when several threads call M() at the same time.
py::Module& M() {
  static py::Module* m = [] {
    auto* mod = new py::Module("drelfont");
    mod->Struct<AsciiData>("AsciiData", {py::Member("minChar", &AsciiData::minChar),
                                         py::Member("maxChar", &AsciiData::maxChar),
                                         py::Member("spaceChar", &AsciiData::spaceChar),
                                         py::Member("baselineChar", &AsciiData::baselineChar)})
        .Init(&AsciiDataInit);
    // Each enumeration is exposed with its constants under their C++ names and values.
    mod->Enum("HorizontalJustification",
              {{"HJUSTIFY_CENTER", HJUSTIFY_CENTER}, {"HJUSTIFY_LEFT", HJUSTIFY_LEFT}, {"HJUSTIFY_RIGHT", HJUSTIFY_RIGHT}});
    mod->Enum("VerticalJustification",
              {{"VJUSTIFY_CENTER", VJUSTIFY_CENTER}, {"VJUSTIFY_TOP", VJUSTIFY_TOP}, {"VJUSTIFY_BOTTOM", VJUSTIFY_BOTTOM}});
    mod->Enum("ImageStringFlags", {{"IMGSTR_MULTI_IMAGE", IMGSTR_MULTI_IMAGE}, {"IMGSTR_CLIP", IMGSTR_CLIP}});
    // Text-taking operations are bound through the Latin1 wrappers. GetCharRect is bound directly
    // because it takes a single byte. The id comes back wrapped in Latin1, so scripts read it as a
    // str.
    mod->Interface<IFont>("IFont")
        .Method<&IFont::GetCharRect>("GetCharRect")
        .Method<&FontGetStringRect>("GetStringRect")
        .Method<&FontCreateImageString>("CreateImageString")
        .Attr("id", [](IFont* f) { return Latin1{f->id()}; })
        .DREL_ATTR_RO(IFont, baselineY)
        .DREL_ATTR_RO(IFont, asciiData)
        .Server<IFont_pyserver>();
    // Declares drelscene.ISceneElement as the base, so image strings also carry the scene-element
    // interface to scripts.
    mod->Interface<IImageString>("IImageString")
        .Base("drelscene.ISceneElement")
        .Method<&StringSetText>("SetText")
        .DREL_ATTR(IImageString, font)
        .DREL_ATTR(IImageString, position)
        .DREL_ATTR(IImageString, opacity)
        .DREL_ATTR(IImageString, hJustify)
        .DREL_ATTR(IImageString, vJustify)
        .DREL_ATTR(IImageString, constrainedWidth)
        .DREL_ATTR(IImageString, constrainedHeight)
        .DREL_ATTR(IImageString, flags)
        .DREL_ATTR_RO(IImageString, width)
        .DREL_ATTR_RO(IImageString, height)
        .DREL_ATTR_RO(IImageString, renderRect)
        .Attr("text", [](IImageString* s) { return Latin1{s->text()}; })
        .Server<IImageString_pyserver>();
    // CreateImageString takes no text, so it is bound without a wrapper.
    mod->Interface<IFontManager>("IFontManager")
        .Method<&ManagerGetFont>("GetFont")
        .Method<&ManagerCreateFontFromImage>("CreateFontFromImage")
        .Method<&IFontManager::CreateImageString>("CreateImageString")
        .Server<IFontManager_pyserver>();
    // Registers the component under the only short name that CreateComponent accepts.
    mod->Component<IFontManager>("FontManager");
    return mod;
  }();
  return *m;
}

}  // namespace
}  // namespace drelfont

// Exports the module built by M(), with CreateComponent as its component factory.
DREL_PY_MODULE(drelfont, drelfont::M(), drelfont::CreateComponent)
