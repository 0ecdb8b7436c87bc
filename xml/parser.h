// The XML parser: a thin layer over Expat that turns a document into
// content-handler calls.
#pragma once

#include <exception>
#include <string>
#include <vector>

#include <expat.h>

#include "drelxml/xml.h"
#include "objects.h"

namespace drelxml {

class CParser : public IParser {
 public:
  using Interfaces = drel::Interfaces<IParser>;

  // Files are read, and long texts fed to Expat, in pieces of this size.
  static constexpr uint32_t kChunk = 64 * 1024;
  // A text up to this size goes to Expat in one call.
  static constexpr size_t kWhole = 1024 * 1024;

  CParser();
  ~CParser();
  // False when the Expat parser could not be made.
  bool Init() const { return expat_ != nullptr; }

  void contentHandler(IContentHandler* h) override;
  drel::InterfacePtr<IContentHandler> contentHandler() override { return handler_; }
  const char* errorString() override { return parsing_ ? nullptr : error_.c_str(); }
  int32_t currentLine() override;
  int32_t currentColumn() override;
  bool parsing() override { return parsing_; }
  bool Parse(const char* text, bool final) override;
  bool ParseFile(const char* path) override;

 private:
  static void XMLCALL OnStart(void* self, const XML_Char* name, const XML_Char** atts);
  static void XMLCALL OnEnd(void* self, const XML_Char* name);
  static void XMLCALL OnText(void* self, const XML_Char* s, int len);
  static void XMLCALL OnComment(void* self, const XML_Char* data);

  // Runs one content-handler call; a failure (a C++ exception, such as a
  // Python error) is kept, and Expat is stopped so that no further callback
  // of this parse runs.
  template <class F>
  void Dispatch(F&& call);
  // One XML_Parse over any length, in slices an int can hold. False on an
  // Expat error or a stopped parse.
  bool Feed(const char* data, size_t len, bool final);
  // After the parse: error text (unless `text_set` says it was set for a
  // failure of another kind), and the handler's failure rethrown.
  bool Finish(bool ok, bool text_set = false);
  void SetErrorText();

  // The start-tag attributes: one sequence and its attributes, reused from
  // element to element while no handler keeps them; a handler that keeps one
  // gets it with its own copies of the strings, and the parser makes new.
  void FillAttrs(const XML_Char** atts);
  void ReleaseAttrs();

  drel::InterfacePtr<IContentHandler> handler_;
  // Set while a handler call runs: a handler replaced then is kept alive
  // until the call returns, so the call itself takes no reference.
  bool dispatching_ = false;
  std::vector<drel::InterfacePtr<IContentHandler>> retired_;
  drel::InterfacePtr<CAttrSeq> attrs_;
  std::vector<drel::InterfacePtr<CAttr>> attrPool_;  // attributes of attrs_ and spares
  size_t attrCount_ = 0;                             // of the element being handled
  std::vector<char> text_;
  bool parsing_ = false;
  XML_Parser expat_ = nullptr;
  std::string error_;
  std::exception_ptr failure_;
};

}  // namespace drelxml
