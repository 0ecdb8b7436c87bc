#include "parser.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "drelres/stream.h"
#include "objects.h"

namespace drelxml {

using drel::DrelObject;
using drel::InterfacePtr;

namespace {

int32_t Clamp(XML_Size v) { return v > static_cast<XML_Size>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(v); }

// Clears the parsing flag however the parse ends.
class ParsingScope {
 public:
  explicit ParsingScope(bool& flag) : flag_(flag) { flag_ = true; }
  ~ParsingScope() { flag_ = false; }
  ParsingScope(const ParsingScope&) = delete;
  ParsingScope& operator=(const ParsingScope&) = delete;

 private:
  bool& flag_;
};

}  // namespace

CParser::CParser() {
  expat_ = XML_ParserCreate(nullptr);
  if (!expat_) return;
  XML_SetUserData(expat_, this);
  XML_SetStartElementHandler(expat_, &OnStart);
  XML_SetEndElementHandler(expat_, &OnEnd);
  XML_SetCharacterDataHandler(expat_, &OnText);
  XML_SetCommentHandler(expat_, &OnComment);
}

CParser::~CParser() {
  if (!expat_) return;
  XML_SetStartElementHandler(expat_, nullptr);
  XML_SetEndElementHandler(expat_, nullptr);
  XML_SetCharacterDataHandler(expat_, nullptr);
  XML_SetCommentHandler(expat_, nullptr);
  XML_SetUserData(expat_, nullptr);
  XML_ParserFree(expat_);
}

int32_t CParser::currentLine() { return parsing_ ? Clamp(XML_GetCurrentLineNumber(expat_)) : 0; }

int32_t CParser::currentColumn() { return parsing_ ? Clamp(XML_GetCurrentColumnNumber(expat_)) : 0; }

template <class F>
void CParser::Dispatch(F&& call) {
  if (failure_) return;
  // The handler may replace itself or release this parser: both stay alive
  // until the call returns.
  InterfacePtr<IContentHandler> handler = handler_;
  if (!handler) return;
  InterfacePtr<IParser> keep(this);
  try {
    call(handler.get());
  } catch (...) {
    failure_ = std::current_exception();
    XML_StopParser(expat_, XML_FALSE);
  }
}

void XMLCALL CParser::OnStart(void* self, const XML_Char* name, const XML_Char** atts) {
  auto* p = static_cast<CParser*>(self);
  p->Dispatch([&](IContentHandler* h) {
    InterfacePtr<CAttrSeq> seq = DrelObject<CAttrSeq>::Create();
    if (!seq) throw std::bad_alloc();
    uint32_t count = 0;
    for (const XML_Char** a = atts; a && a[0]; a += 2) ++count;
    seq->Reserve(count);
    for (const XML_Char** a = atts; a && a[0]; a += 2) {
      InterfacePtr<CAttr> attr = DrelObject<CAttr>::Create();
      if (!attr) throw std::bad_alloc();
      attr->name(a[0]);
      attr->value(a[1] ? a[1] : "");
      if (!seq->Insert(static_cast<int32_t>(seq->Size()), attr.get())) throw std::bad_alloc();
    }
    h->StartElement(name, seq.get());
  });
}

void XMLCALL CParser::OnEnd(void* self, const XML_Char* name) {
  static_cast<CParser*>(self)->Dispatch([&](IContentHandler* h) { h->EndElement(name); });
}

void XMLCALL CParser::OnText(void* self, const XML_Char* s, int len) {
  static_cast<CParser*>(self)->Dispatch([&](IContentHandler* h) {
    std::string text(s, len > 0 ? static_cast<size_t>(len) : 0);
    h->Text(text.c_str());
  });
}

void XMLCALL CParser::OnComment(void* self, const XML_Char* data) {
  static_cast<CParser*>(self)->Dispatch([&](IContentHandler* h) { h->Comment(data); });
}

bool CParser::Feed(const char* data, size_t len, bool final) {
  // XML_Parse takes an int length.
  constexpr size_t kMaxSlice = size_t{1} << 30;
  do {
    const size_t n = std::min(len, kMaxSlice);
    const bool last = final && n == len;
    if (XML_Parse(expat_, data, static_cast<int>(n), last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK)
      return false;
    data += n;
    len -= n;
  } while (len > 0);
  return true;
}

void CParser::SetErrorText() {
  const XML_LChar* msg = XML_ErrorString(XML_GetErrorCode(expat_));
  std::string text = msg ? msg : "unknown error";
  text += " (line: ";
  text += std::to_string(XML_GetCurrentLineNumber(expat_));
  text += ", col: ";
  text += std::to_string(XML_GetCurrentColumnNumber(expat_));
  text += ")";
  error_ = std::move(text);
}

bool CParser::Finish(bool ok) {
  if (!ok) SetErrorText();
  if (failure_) {
    std::exception_ptr e = failure_;
    failure_ = nullptr;
    std::rethrow_exception(e);
  }
  return ok;
}

bool CParser::Parse(const char* text, bool final) {
  if (parsing_ || !expat_) return false;
  InterfacePtr<IParser> keep(this);
  if (!text) text = "";
  bool ok;
  {
    ParsingScope scope(parsing_);
    failure_ = nullptr;
    ok = Feed(text, std::strlen(text), final);
  }
  return Finish(ok);
}

bool CParser::ParseFile(const char* path) {
  if (parsing_ || !expat_) return false;
  InterfacePtr<IParser> keep(this);
  auto manager = drel::CreateInstance<drelres::IStreamManager>("drelres.StreamManager");
  if (!manager) return false;
  InterfacePtr<drelres::IStream> stream = manager->OpenStream(path, drelres::OPEN_READ);
  if (!stream) return false;
  InterfacePtr<drel::IByteSeq> buffer = manager->CreateStreamBuffer();
  if (!buffer) return false;

  bool ok = true;
  {
    // The flag also covers the reads between chunks, so that a stream's
    // Read cannot start a second parse on this parser.
    ParsingScope scope(parsing_);
    failure_ = nullptr;
    for (;;) {
      // A short or failed read parses what it copied; a read that copies
      // nothing ends the file.
      stream->Read(buffer.get(), kChunk);
      const uint32_t n = buffer->Size();
      if (n == 0) break;
      const uint8_t* bytes = buffer->Lock();
      if (!bytes) {
        buffer->Unlock();
        break;
      }
      ok = Feed(reinterpret_cast<const char*>(bytes), n, false);
      buffer->Unlock();
      if (!ok) break;
    }
    if (ok) ok = Feed("", 0, true);
  }
  return Finish(ok);
}

}  // namespace drelxml
