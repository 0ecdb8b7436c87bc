// The drelxml Python module: eight interface and sequence types, the
// components "Parser" and "XmlSystem", and the Python-implemented forms of
// the six interfaces scripts may derive from.
#include "drel/pykit.h"
#include "drelxml/xml.h"
#include "objects.h"

namespace drelxml {
namespace {

using drel::InterfacePtr;
namespace py = drel::py;

class IAttr_pyserver : public py::PyServer<IAttr> {
 public:
  void name(const char* v) override { Set("name", v); }
  const char* name() override { return Get<const char*>("name"); }
  void value(const char* v) override { Set("value", v); }
  const char* value() override { return Get<const char*>("value"); }
};

class IElement_pyserver : public py::PyServer<IElement> {
 public:
  void name(const char* v) override { Set("name", v); }
  const char* name() override { return Get<const char*>("name"); }
  void attrs(IAttrSeq* v) override { Set("attrs", v); }
  InterfacePtr<IAttrSeq> attrs() override { return Get<InterfacePtr<IAttrSeq>>("attrs"); }
};

class IContentHandler_pyserver : public py::PyServer<IContentHandler> {
 public:
  void StartElement(const char* name, IAttrSeq* attrs) override {
    Call<void>("StartElement", py::NameText{name}, attrs);
  }
  void EndElement(const char* name) override { Call<void>("EndElement", py::NameText{name}); }
  void Text(const char* text) override { Call<void>("Text", text); }
  void Comment(const char* text) override { Call<void>("Comment", text); }
};

class IParser_pyserver : public py::PyServer<IParser> {
 public:
  void contentHandler(IContentHandler* v) override { Set("contentHandler", v); }
  InterfacePtr<IContentHandler> contentHandler() override {
    return Get<InterfacePtr<IContentHandler>>("contentHandler");
  }
  const char* errorString() override { return Get<const char*>("errorString"); }
  int32_t currentLine() override { return Get<int32_t>("currentLine"); }
  int32_t currentColumn() override { return Get<int32_t>("currentColumn"); }
  bool parsing() override { return Get<bool>("parsing"); }
  bool Parse(const char* text, bool final) override { return Call<bool>("Parse", text, final); }
  bool ParseFile(const char* path) override { return Call<bool>("ParseFile", path); }
};

class IXmlWriter_pyserver : public py::PyServer<IXmlWriter> {
 public:
  bool Open(const char* path) override { return Call<bool>("Open", path); }
  bool Close() override { return Call<bool>("Close"); }
  bool PushContext(IElement* e) override { return Call<bool>("PushContext", e); }
  bool PopContext() override { return Call<bool>("PopContext"); }
  bool WriteElement(IElement* e) override { return Call<bool>("WriteElement", e); }
};

class IXmlSystem_pyserver : public py::PyServer<IXmlSystem> {
 public:
  InterfacePtr<IAttr> CreateAttr() override { return Call<InterfacePtr<IAttr>>("CreateAttr"); }
  InterfacePtr<IAttrSeq> CreateAttrSeq() override { return Call<InterfacePtr<IAttrSeq>>("CreateAttrSeq"); }
  InterfacePtr<IElement> CreateElement() override { return Call<InterfacePtr<IElement>>("CreateElement"); }
  InterfacePtr<IElementSeq> CreateElementSeq() override {
    return Call<InterfacePtr<IElementSeq>>("CreateElementSeq");
  }
  InterfacePtr<IParser> CreateParser() override { return Call<InterfacePtr<IParser>>("CreateParser"); }
  InterfacePtr<IXmlWriter> CreateXmlWriter() override {
    return Call<InterfacePtr<IXmlWriter>>("CreateXmlWriter");
  }
};

py::Module& M() {
  static py::Module* m = [] {
    auto* mod = new py::Module("drelxml");
    // Attribute names repeat from element to element: read through the
    // kit's cache of names.
    mod->Interface<IAttr>("IAttr")
        .Attr(
            "name", [](IAttr* o) { return py::NameText{o->name()}; }, [](IAttr* o, const char* v) { o->name(v); })
        .DREL_ATTR(IAttr, value)
        .DirectAttrs()
        .Server<IAttr_pyserver>();
    mod->Sequence<IAttrSeq>("IAttrSeq");
    mod->Interface<IElement>("IElement")
        .DREL_ATTR(IElement, name)
        .DREL_ATTR(IElement, attrs)
        .Server<IElement_pyserver>();
    mod->Sequence<IElementSeq>("IElementSeq");
    mod->Interface<IContentHandler>("IContentHandler")
        .Method<&IContentHandler::StartElement>("StartElement")
        .Method<&IContentHandler::EndElement>("EndElement")
        .Method<&IContentHandler::Text>("Text")
        .Method<&IContentHandler::Comment>("Comment")
        .Server<IContentHandler_pyserver>();
    mod->Interface<IParser>("IParser")
        .Method<&IParser::Parse>("Parse")
        .Method<&IParser::ParseFile>("ParseFile")
        .DREL_ATTR(IParser, contentHandler)
        .DREL_ATTR_RO(IParser, errorString)
        .DREL_ATTR_RO(IParser, currentLine)
        .DREL_ATTR_RO(IParser, currentColumn)
        .DREL_ATTR_RO(IParser, parsing)
        .Server<IParser_pyserver>();
    mod->Interface<IXmlWriter>("IXmlWriter")
        .Method<&IXmlWriter::Open>("Open")
        .Method<&IXmlWriter::Close>("Close")
        .Method<&IXmlWriter::PushContext>("PushContext")
        .Method<&IXmlWriter::PopContext>("PopContext")
        .Method<&IXmlWriter::WriteElement>("WriteElement")
        .Server<IXmlWriter_pyserver>();
    mod->Interface<IXmlSystem>("IXmlSystem")
        .Method<&IXmlSystem::CreateAttr>("CreateAttr")
        .Method<&IXmlSystem::CreateAttrSeq>("CreateAttrSeq")
        .Method<&IXmlSystem::CreateElement>("CreateElement")
        .Method<&IXmlSystem::CreateElementSeq>("CreateElementSeq")
        .Method<&IXmlSystem::CreateParser>("CreateParser")
        .Method<&IXmlSystem::CreateXmlWriter>("CreateXmlWriter")
        .Server<IXmlSystem_pyserver>();
    mod->Component<IParser>("Parser");
    mod->Component<IXmlSystem>("XmlSystem");
    return mod;
  }();
  return *m;
}

}  // namespace
}  // namespace drelxml

DREL_PY_MODULE(drelxml, drelxml::M(), drelxml::CreateComponent)
