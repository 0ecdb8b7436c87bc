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

void CParser::contentHandler(IContentHandler* h) {
  // A handler that replaces itself (or is replaced) inside its own call
  // lives until the call returns.
  if (dispatching_ && handler_) retired_.push_back(handler_);
  handler_ = h;
}

template <class F>
void CParser::Dispatch(F&& call) {
  if (failure_) return;
  IContentHandler* handler = handler_.get();
  if (!handler) return;
  // The parse holds this parser, so a handler that releases it does no
  // harm; a replaced handler is kept in retired_ until the call returns.
  const bool outer = !dispatching_;
  dispatching_ = true;
  try {
    call(handler);
  } catch (...) {
    failure_ = std::current_exception();
    XML_StopParser(expat_, XML_FALSE);
  }
  if (outer) {
    dispatching_ = false;
    retired_.clear();
  }
}

namespace {
template <class T>
long Refs(T* o) {
  return static_cast<drel::DrelObject<T>*>(o)->RefCount();
}
}  // namespace

void CParser::FillAttrs(const XML_Char** atts) {
  attrCount_ = 0;
  if (!attrs_) {
    attrs_ = drel::DrelObject<CAttrSeq>::Create();
    if (!attrs_) throw std::bad_alloc();
  }
  uint32_t count = 0;
  for (const XML_Char** a = atts; a && a[0]; a += 2, ++count) {
    if (count == attrPool_.size()) attrPool_.emplace_back();
    InterfacePtr<CAttr>& attr = attrPool_[count];
    if (!attr) {
      attr = drel::DrelObject<CAttr>::Create();
      if (!attr) throw std::bad_alloc();
    }
    attr->View(a[0], a[1] ? a[1] : "");
  }
  // The sequence holds the first `count` attributes of the pool.
  if (!attrs_->Hold(attrPool_.data(), count)) {
    attrs_->Resize(0);
    attrs_->Reserve(count);
    for (uint32_t k = 0; k < count; ++k)
      if (!attrs_->Insert(static_cast<int32_t>(k), attrPool_[k].get())) throw std::bad_alloc();
  }
  attrCount_ = count;
}

void CParser::ReleaseAttrs() {
  if (!attrs_) return;
  const size_t n = attrCount_;
  attrCount_ = 0;
  const std::vector<IAttr*>& items = attrs_->Items();
  bool intact = items.size() == n;
  for (size_t k = 0; intact && k < n; ++k) intact = items[k] == attrPool_[k].get();
  const bool seqKept = Refs(attrs_.get()) != 1;
  bool reuseSeq = intact && !seqKept;
  // References beyond the pool's (and the sequence's, when it still holds
  // the attribute) are the handler's: such an attribute gets its own copies
  // of the strings before Expat's go away, and leaves the pool. So does
  // every attribute of a sequence the handler kept.
  const long ours = intact ? 2 : 1;
  for (size_t k = 0; k < n; ++k) {
    CAttr* attr = attrPool_[k].get();
    if (seqKept || Refs(attr) != ours) {
      attr->Own();
      attrPool_[k] = drel::DrelObject<CAttr>::Create();  // null when memory is short: made again later
      reuseSeq = false;
    }
    // Attributes left in the pool keep their views: no one reads them until
    // the next start tag points them at new strings.
  }
  // A sequence the handler kept or changed is left to it.
  if (!reuseSeq) attrs_ = nullptr;
}

void XMLCALL CParser::OnStart(void* self, const XML_Char* name, const XML_Char** atts) {
  auto* p = static_cast<CParser*>(self);
  p->Dispatch([&](IContentHandler* h) {
    struct Release {
      CParser* p;
      ~Release() { p->ReleaseAttrs(); }
    } release{p};
    p->FillAttrs(atts);
    h->StartElement(name, p->attrs_.get());
  });
}

void XMLCALL CParser::OnEnd(void* self, const XML_Char* name) {
  static_cast<CParser*>(self)->Dispatch([&](IContentHandler* h) { h->EndElement(name); });
}

void XMLCALL CParser::OnText(void* self, const XML_Char* s, int len) {
  auto* p = static_cast<CParser*>(self);
  p->Dispatch([&](IContentHandler* h) {
    // The parser's buffer: the text must end in a NUL, Expat's does not.
    const size_t n = len > 0 ? static_cast<size_t>(len) : 0;
    if (p->text_.size() <= n) p->text_.resize(n + 1);
    std::memcpy(p->text_.data(), s, n);
    p->text_[n] = 0;
    h->Text(p->text_.data());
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

bool CParser::Finish(bool ok, bool text_set) {
  if (!ok && !text_set) SetErrorText();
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
  bool ok = true;
  {
    ParsingScope scope(parsing_);
    failure_ = nullptr;
    // Expat copies what it is handed into a buffer of its own, up to twice
    // as large, and goes over a piece that is not the last once more to
    // count its lines. A text up to kWhole bytes goes in one call; a longer
    // one in pieces, each parsed while it is still in the caches, as a
    // buffer as large as a long text costs more than that second pass. The
    // end of a long text is found piece by piece.
    const void* end = std::memchr(text, 0, kWhole + 1);
    if (end) {
      ok = Feed(text, static_cast<size_t>(static_cast<const char*>(end) - text), final);
    } else {
      for (;;) {
        end = std::memchr(text, 0, kChunk);
        const size_t n = end ? static_cast<size_t>(static_cast<const char*>(end) - text) : kChunk;
        ok = Feed(text, n, final && end);
        if (!ok || end) break;
        text += n;
      }
    }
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
  bool read_failed = false;
  uint64_t done = 0;  // bytes read
  {
    // The flag also covers the reads between chunks, so that a stream's
    // Read cannot start a second parse on this parser.
    ParsingScope scope(parsing_);
    failure_ = nullptr;
    // No read asks for more than the stream says it still holds, so that a
    // read that reports a failure (a damaged archive entry) is told from a
    // short one: the file then fails to parse. A short read parses what it
    // copied; a read that copies nothing ends the file.
    // Each call into the stream is made in its turn: stream sounds may read
    // a stream of the stream cache meanwhile, and leave it where it stood.
    uint64_t size = 0;
    {
      drelres::StreamTurnHold turn(manager.get(), stream.get());
      if (turn) size = stream->size();
    }
    for (;;) {
      // The buffer is emptied first: a stream at its end may leave it
      // untouched (a memory stream, a finished preload).
      buffer->Resize(0);
      const uint32_t ask = done < size ? static_cast<uint32_t>(std::min<uint64_t>(kChunk, size - done)) : kChunk;
      bool whole = false;
      {
        drelres::StreamTurnHold turn(manager.get(), stream.get());
        whole = turn && stream->Read(buffer.get(), ask);
      }
      const uint32_t n = buffer->Size();
      if (drelres::ReadReportedFailure(whole, ask, n)) {
        read_failed = true;
        ok = false;
        break;
      }
      if (n == 0) break;
      done += n;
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
  if (read_failed) error_ = "read error: the stream reported a failure after " + std::to_string(done) + " bytes";
  return Finish(ok, read_failed);
}

}  // namespace drelxml
