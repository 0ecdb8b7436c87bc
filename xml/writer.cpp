#include "writer.h"

#include <expat.h>

#include <algorithm>
#include <climits>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <unordered_set>

#include "drel/failures.h"
#include "drel/fork_hold.h"
#include "drel/utf8.h"

namespace drelxml {

using drel::DrelObject;
using drel::InterfacePtr;

namespace {
// The writers with a document open, which the exit hook finishes. Scripts
// use and let go of writers holding the interpreter lock, which the hook
// holds too while it takes them from here: none is dying meanwhile.
struct OpenDocuments {
  std::mutex mu;
  std::unordered_set<CXmlWriter*> writers;
  bool hooked = false;
};
// Writers may end after static destructors, and on every thread: a fork
// waits until the list is free, so that a child forked meanwhile opens and
// ends documents of its own.
OpenDocuments& Documents() {
  static OpenDocuments* d = [] {
    auto* made = new OpenDocuments;
    DrelHoldAcrossFork(&made->mu);
    return made;
  }();
  return *d;
}

// XML 1.0's characters: tab, line feed, carriage return and U+0020 up,
// without the surrogates, U+FFFE and U+FFFF.
bool IsXmlChar(uint32_t c) {
  return c >= 0x20 ? (c <= 0xD7FF || (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF))
                   : (c == 0x9 || c == 0xA || c == 0xD);
}

bool IsAsciiNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':'; }
bool IsAsciiNameChar(char c) { return IsAsciiNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// Marks the document failed when the operation it guards ends by an
// exception (a script's element, attribute or stream raised): what was
// written so far never replaces the file.
class FailOnThrow {
 public:
  explicit FailOnThrow(bool& failed) : failed_(failed), pending_(std::uncaught_exceptions()) {}
  ~FailOnThrow() {
    if (std::uncaught_exceptions() > pending_) failed_ = true;
  }
  FailOnThrow(const FailOnThrow&) = delete;
  FailOnThrow& operator=(const FailOnThrow&) = delete;

 private:
  bool& failed_;
  int pending_;
};
}  // namespace

static_assert(sizeof(CXmlWriter::kDeclaration) - 1 == 41);

CXmlWriter::~CXmlWriter() {
  Track(false);
  Finish();
}

void CXmlWriter::Finish() {
  if (!stream_) return;
  // End tags of the open elements. A stream that fails now has nobody to
  // tell: its failure is reported as one no caller receives, and the
  // document is dropped as Close drops it.
  drel::FailureCollector failures;
  InterfacePtr<drelres::IStream> stream = stream_;
  failures.Run([&] { Close(); }, stream.get());
  failures.ReportAll();
}

void CXmlWriter::Drop() {
  if (!stream_) return;
  contexts_.clear();
  InterfacePtr<drelres::IStream> dropped = std::move(stream_);
  Track(false);
  drel::FailureCollector failures;
  failures.Run([&] { drelres::FinishWriting(dropped.get(), false); }, dropped.get());
  failures.ReportAll();
}

bool CXmlWriter::Track(bool open) {
  OpenDocuments& d = Documents();
  std::lock_guard<std::mutex> hold(d.mu);
  if (!open) {
    d.writers.erase(this);
    return true;
  }
  try {
    // Armed after the file streams' hook (armed when the stream manager
    // was made), so it runs before it.
    if (!d.hooked) DrelAtExit(&CXmlWriter::FinishAllAtExit, nullptr);
    d.hooked = true;
    d.writers.insert(this);
  } catch (...) {
    return false;
  }
  return true;
}

void CXmlWriter::FinishAllAtExit(void*) {
  std::unordered_set<CXmlWriter*> open;
  {
    OpenDocuments& d = Documents();
    std::lock_guard<std::mutex> hold(d.mu);
    open.swap(d.writers);
    d.hooked = false;
    // Each lives until its turn: a script's stream written to while another
    // document ends may let go of it.
    for (CXmlWriter* w : open) w->AddRef();
  }
  for (CXmlWriter* w : open) {
    // A thread that runs still is in the middle of the document (a daemon
    // thread, which the interpreter stops next): the old file stays, as if
    // the process had ended there.
    if (w->lastThread_.RunsElsewhere()) w->Drop();
    else w->Finish();
    w->Release();
  }
}

bool CXmlWriter::Init() {
  manager_ = drel::CreateInstance<drelres::IStreamManager>("drelres.StreamManager");
  return manager_ != nullptr;
}

void CXmlWriter::RefuseInsideWrite() const {
  if (writing_)
    throw std::logic_error("the XML writer is writing to its stream: it cannot be used from inside that Write");
}

bool CXmlWriter::WriteLine(std::string line) {
  // An operation whose element's reads let another thread in comes here
  // while that thread may be inside the stream's Write: its line would go
  // in the middle of the other, and the other's state would change under it.
  RefuseInsideWrite();
  if (failed_) return false;  // the document is dropped at Close
  InterfacePtr<CStringByteSeq> seq = DrelObject<CStringByteSeq>::Create(std::move(line));
  if (!seq) return false;
  InterfacePtr<drelres::IStream> stream = stream_;
  if (!stream) return false;
  struct Writing {
    bool& flag;
    explicit Writing(bool& f) : flag(f) { flag = true; }
    ~Writing() { flag = false; }
  } writing(writing_);
  return stream->Write(seq.get());
}

bool CXmlWriter::AppendEscaped(std::string& out, const char* value) {
  if (!value) return true;
  const std::string_view v(value);
  for (size_t i = 0; i < v.size();) {
    switch (v[i]) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '"': out += "&quot;"; break;
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default: {
        const drel::Utf8Char c = drel::NextUtf8(v, i);
        if (!IsXmlChar(c.code)) return false;
        out.append(v, i, c.len);
        i += c.len;
        continue;
      }
    }
    ++i;
  }
  return true;
}

bool CXmlWriter::IsXmlName(std::string_view name) {
  if (name.empty()) return false;
  size_t i = 0;
  for (; i < name.size() && static_cast<unsigned char>(name[i]) < 0x80; ++i)
    if (!(i == 0 ? IsAsciiNameStart(name[i]) : IsAsciiNameChar(name[i]))) return false;
  if (i == name.size()) return true;
  // Beyond ASCII, the parser's own tables decide: a name is one when the
  // parser reads "<name/>" as an element of that name.
  for (size_t k = i; k < name.size();) {
    const drel::Utf8Char c = drel::NextUtf8(name, k);
    if (!IsXmlChar(c.code)) return false;
    k += c.len;
  }
  if (name.size() > INT_MAX - 3) return false;
  XML_Parser p = XML_ParserCreate("UTF-8");
  if (!p) throw std::bad_alloc();
  struct Seen {
    std::string_view want;
    bool same = false;
  } seen{name};
  XML_SetUserData(p, &seen);
  XML_SetStartElementHandler(p, [](void* data, const XML_Char* got, const XML_Char**) {
    auto* s = static_cast<Seen*>(data);
    s->same = s->want == got;
  });
  std::string doc;
  bool ok = false;
  try {
    doc.reserve(name.size() + 3);
    doc += '<';
    doc += name;
    doc += "/>";
    ok = XML_Parse(p, doc.data(), static_cast<int>(doc.size()), XML_TRUE) == XML_STATUS_OK && seen.same;
  } catch (...) {
    XML_ParserFree(p);
    throw;
  }
  XML_ParserFree(p);
  return ok;
}

bool CXmlWriter::Tag(const std::string& name, IElement* element, bool empty, std::string& out) {
  if (!IsXmlName(name)) return false;
  std::string s = "<";
  s += name;
  // Where each attribute's name lies in s, to find one written twice.
  std::vector<std::pair<size_t, size_t>> names;
  if (InterfacePtr<IAttrSeq> attrs = element->attrs()) {
    const uint32_t n = attrs->Size();
    for (uint32_t i = 0; i < n; ++i) {
      InterfacePtr<IAttr> a = attrs->GetItem(static_cast<int32_t>(i));
      if (!a) continue;
      s += ' ';
      const char* an = a->name();
      const std::string_view attrName = an ? an : "";
      if (!IsXmlName(attrName)) return false;
      names.emplace_back(s.size(), attrName.size());
      s += attrName;
      s += "=\"";
      if (!AppendEscaped(s, a->value())) return false;
      s += '"';
    }
  }
  if (names.size() > 1) {
    std::vector<std::string_view> sorted;
    sorted.reserve(names.size());
    for (auto [at, len] : names) sorted.emplace_back(s.data() + at, len);
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return false;
  }
  s += empty ? "/>\n" : ">\n";
  out = std::move(s);
  return true;
}

bool CXmlWriter::Open(const char* path) {
  RefuseInsideWrite();
  lastThread_.Note();
  if (!manager_) return false;
  // A failed document is dropped rather than put in place by its release.
  if (stream_ && failed_) drelres::FinishWriting(stream_.get(), false);
  failed_ = false;
  rooted_ = false;
  stream_ = manager_->OpenStream(path, drelres::OPEN_WRITE);
  if (!stream_ || !Track(true)) {
    Track(false);
    if (stream_) drelres::FinishWriting(stream_.get(), false);
    stream_ = nullptr;
    return false;
  }
  return WriteLine(std::string(kDeclaration, sizeof(kDeclaration) - 1));
}

bool CXmlWriter::Close() {
  RefuseInsideWrite();
  lastThread_.Note();
  if (!stream_) return false;
  bool ok = true;
  try {
    while (!contexts_.empty()) {
      if (!PopContext()) {
        ok = false;
        break;
      }
    }
  } catch (...) {
    contexts_.clear();
    InterfacePtr<drelres::IStream> dropped = std::move(stream_);
    Track(false);
    drelres::FinishWriting(dropped.get(), false);
    throw;
  }
  contexts_.clear();
  // The file takes the old one's place only now, and only when every line
  // of it was written and it holds an element.
  InterfacePtr<drelres::IStream> done = std::move(stream_);
  Track(false);
  return drelres::FinishWriting(done.get(), ok && !failed_ && rooted_);
}

bool CXmlWriter::PushContext(IElement* element) {
  RefuseInsideWrite();
  lastThread_.Note();
  if (!stream_ || !element) return false;
  FailOnThrow guard(failed_);
  const char* n = element->name();
  std::string name = n ? n : "";
  std::string tag;
  const bool writable = Tag(name, element, false, tag);
  // The element's reads may have closed or reopened the writer, or written
  // through it: the line goes to the stream open at this point, at the
  // current depth.
  if (!stream_) return false;
  // A second outermost element would follow the end of the document.
  if (!writable || (contexts_.empty() && rooted_)) return Refuse();
  std::string line(contexts_.size(), '\t');
  line += tag;
  if (!WriteLine(std::move(line))) return false;
  contexts_.push_back(std::move(name));
  rooted_ = true;
  return true;
}

bool CXmlWriter::WriteElement(IElement* element) {
  RefuseInsideWrite();
  lastThread_.Note();
  if (!stream_ || contexts_.empty() || !element) return false;
  FailOnThrow guard(failed_);
  const char* n = element->name();
  std::string tag;
  const bool writable = Tag(n ? n : "", element, true, tag);
  // As in PushContext: the state is looked at again after the reads.
  if (!stream_ || contexts_.empty()) return false;
  if (!writable) return Refuse();
  std::string line(contexts_.size(), '\t');
  line += tag;
  return WriteLine(std::move(line));
}

bool CXmlWriter::PopContext() {
  RefuseInsideWrite();
  lastThread_.Note();
  if (!stream_ || contexts_.empty()) return false;
  FailOnThrow guard(failed_);
  std::string line(contexts_.size() - 1, '\t');
  line += "</";
  line += contexts_.back();
  line += ">\n";
  if (!WriteLine(std::move(line))) return false;
  contexts_.pop_back();
  return true;
}

}  // namespace drelxml
