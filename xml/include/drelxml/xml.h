// The XML module's interfaces: elements and attributes, the parser and its
// content handler, the writer and the XML system that makes them all. Other
// modules reach these objects only through "drelxml.XmlSystem" and
// "drelxml.Parser".
#pragma once

#include <cstdint>

#include "drel/core.h"
#include "drel/seq.h"

namespace drelxml {

// A name and a value, both NUL-terminated strings owned by the attribute.
struct IAttr : drel::IObject {
  DREL_INTERFACE("drelxml.IAttr");
  virtual void name(const char* name) = 0;
  virtual const char* name() = 0;
  virtual void value(const char* value) = 0;
  virtual const char* value() = 0;
};

struct IAttrSeq : drel::IInterfaceSeq<IAttrSeq, IAttr> {
  DREL_INTERFACE("drelxml.IAttrSeq");
};

// A name and an ordered attribute sequence; the sequence is shared, never
// copied, when it is set.
struct IElement : drel::IObject {
  DREL_INTERFACE("drelxml.IElement");
  virtual void name(const char* name) = 0;
  virtual const char* name() = 0;
  virtual void attrs(IAttrSeq* attrs) = 0;
  virtual drel::InterfacePtr<IAttrSeq> attrs() = 0;
};

struct IElementSeq : drel::IInterfaceSeq<IElementSeq, IElement> {
  DREL_INTERFACE("drelxml.IElementSeq");
};

// What the parser calls, once per start tag, end tag, chunk of character
// data and comment, in document order.
struct IContentHandler : drel::IObject {
  DREL_INTERFACE("drelxml.IContentHandler");
  virtual void StartElement(const char* name, IAttrSeq* attrs) = 0;
  virtual void EndElement(const char* name) = 0;
  virtual void Text(const char* text) = 0;
  virtual void Comment(const char* text) = 0;
};

struct IParser : drel::IObject {
  DREL_INTERFACE("drelxml.IParser");
  virtual void contentHandler(IContentHandler* handler) = 0;
  virtual drel::InterfacePtr<IContentHandler> contentHandler() = 0;
  // Null while a parse runs; otherwise the text of the last failure.
  virtual const char* errorString() = 0;
  virtual int32_t currentLine() = 0;
  virtual int32_t currentColumn() = 0;
  virtual bool parsing() = 0;
  // Feeds text up to its NUL; `final` marks the end of the document.
  virtual bool Parse(const char* text, bool final) = 0;
  // Parses the whole file opened through the stream manager.
  virtual bool ParseFile(const char* path) = 0;
};

struct IXmlWriter : drel::IObject {
  DREL_INTERFACE("drelxml.IXmlWriter");
  virtual bool Open(const char* path) = 0;
  virtual bool Close() = 0;
  virtual bool PushContext(IElement* element) = 0;
  virtual bool PopContext() = 0;
  virtual bool WriteElement(IElement* element) = 0;
};

// "drelxml.XmlSystem": every call makes a new object.
struct IXmlSystem : drel::IObject {
  DREL_INTERFACE("drelxml.IXmlSystem");
  virtual drel::InterfacePtr<IAttr> CreateAttr() = 0;
  virtual drel::InterfacePtr<IAttrSeq> CreateAttrSeq() = 0;
  virtual drel::InterfacePtr<IElement> CreateElement() = 0;
  virtual drel::InterfacePtr<IElementSeq> CreateElementSeq() = 0;
  virtual drel::InterfacePtr<IParser> CreateParser() = 0;
  virtual drel::InterfacePtr<IXmlWriter> CreateXmlWriter() = 0;
};

}  // namespace drelxml
