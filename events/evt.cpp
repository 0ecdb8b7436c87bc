/*
 * Loads the XML evt format into an event stream. CEvtHandler::Load keeps its own references to the
 * managers, falls back to the evb file when the evt stream cannot be opened, and otherwise parses
 * with a new CEvtLoad as content handler. CEvtLoad waits for event_stream, gathers classdef and
 * eventdef into its class table, builds one entry per event element, and while a
 * CConditionCompiler is active passes every element to it until the end of "code", storing the
 * block as a binary "code" attribute. After a successful parse the list is taken and sorted.
 */
#include "evt.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "condition.h"
#include "streamdata.h"

namespace drelevents {

using drel::InterfacePtr;

// Every instance is obtained before any member is replaced, so a failed Init leaves the previous
// ones in place.
bool CEvtHandler::Init() {
  InterfacePtr<IEventManager> em = drel::CreateInstance<IEventManager>("drelevents.EventManager");
  if (!em) return false;
  InterfacePtr<drelxml::IXmlSystem> xml = drel::CreateInstance<drelxml::IXmlSystem>("drelxml.XmlSystem");
  if (!xml) return false;
  InterfacePtr<drelres::IStreamManager> sm = drel::CreateInstance<drelres::IStreamManager>("drelres.StreamManager");
  if (!sm) return false;
  // The resource manager holds the handler once it is registered, so the
  // handler asks for it only when it falls back to the binary file.
  if (!drel::CreateInstance<drelres::IResourceManager>("drelres.ResourceManager")) return false;
  events_ = std::move(em);
  xml_ = std::move(xml);
  streams_ = std::move(sm);
  return true;
}

namespace {

// The parse state of one load: the parser's content handler for that load
// only. It holds the XML system the load began with.
class CEvtLoad : public drelxml::IContentHandler {
 public:
  using Interfaces = drel::Interfaces<drelxml::IContentHandler>;

  // If NewSeq fails, list_ is null and ready() is false, so Load gives up before parsing.
  explicit CEvtLoad(InterfacePtr<drelxml::IXmlSystem> xml)
      : xml_(std::move(xml)), list_(drel::NewSeq<IStreamEventSeq>()) {}

  void StartElement(const char* name, drelxml::IAttrSeq* attrs) override;
  void EndElement(const char* name) override;
  void Text(const char*) override {}
  void Comment(const char*) override {}

  // The entries read, handed over once; the rest of the state goes with the
  // object.
  InterfacePtr<IStreamEventSeq> TakeList() { return std::move(list_); }
  bool ready() const { return xml_ && list_; }

 private:
  InterfacePtr<drelxml::IXmlSystem> xml_;
  InterfacePtr<IStreamEventSeq> list_;
  InterfacePtr<CStreamEvent> current_;
  bool in_stream_ = false;
  bool in_classes_ = false;
  ClassDef class_;
  ClassTable classes_;
  std::unique_ptr<CConditionCompiler> compiler_;
};

}  // namespace

InterfacePtr<drelres::IResource> CEvtHandler::Load(const char* locator) {
  // Held for this load: a request of the component on another thread, or
  // from a script's stream, gives the handler new ones meanwhile.
  const InterfacePtr<drelres::IStreamManager> streams = streams_;
  const InterfacePtr<drelxml::IXmlSystem> xml = xml_;
  if (!locator || !streams || !xml) return {};
  // This opened stream is only a test and is released at once; the parser opens the file again by
  // locator.
  if (!streams->OpenStream(locator, drelres::OPEN_READ)) {
    // x.evt that cannot be read: x.evb through the resource manager.
    const size_t n = std::strlen(locator);
    if (n == 0) return {};
    std::string alt(locator);
    // The last character becomes 'b' whatever it was: "a/x.evt" gives "a/x.evb". An empty locator
    // has none, hence the check above.
    alt[n - 1] = 'b';
    InterfacePtr<drelres::IResourceManager> rm =
        drel::CreateInstance<drelres::IResourceManager>("drelres.ResourceManager");
    return rm ? rm->Load(alt.c_str()) : InterfacePtr<drelres::IResource>();
  }
  InterfacePtr<drelxml::IParser> parser = drel::CreateInstance<drelxml::IParser>("drelxml.Parser");
  if (!parser) return {};
  InterfacePtr<CEvtLoad> load = drel::DrelObject<CEvtLoad>::Create(xml);
  if (!load || !load->ready()) return {};
  parser->contentHandler(load.get());
  bool ok = false;
  try {
    ok = parser->ParseFile(locator);
  } catch (const std::bad_alloc&) {
    ok = false;
  } catch (...) {
    // The content handler is detached on every path out of the parse, and exceptions other than
    // std::bad_alloc are rethrown after it.
    parser->contentHandler(nullptr);
    throw;
  }
  parser->contentHandler(nullptr);
  if (!ok) return {};
  InterfacePtr<IStreamEventSeq> list = load->TakeList();
  SortStreamEvents(list.get());
  return drel::DrelObject<CEventStream>::Create(std::move(list), locator);
}

void CEvtLoad::StartElement(const char* name_in, drelxml::IAttrSeq* attrs) {
  if (!list_) return;
  // While a compiler is active it gets every element, nested event or class elements included, and
  // nothing below runs.
  if (compiler_) {
    compiler_->StartElement(name_in, attrs);
    return;
  }
  const std::string_view name = name_in ? name_in : "";
  if (!in_stream_) {
    // Elements before event_stream are skipped; once seen, the flag stays set for this load.
    if (name == "event_stream") in_stream_ = true;
    return;
  }
  if (name == "classes") {
    in_classes_ = true;
  } else if (name == "classdef") {
    if (in_classes_) {
      class_.name = AttrValue(attrs, "name");
      class_.number = ParseStreamInt(AttrValue(attrs, "value").c_str());
    }
  } else if (name == "eventdef") {
    // Types are kept only while a named classdef is open; the class itself goes into the table at
    // its end element.
    if (in_classes_ && !class_.name.empty())
      class_.types.push_back({AttrValue(attrs, "name"), ParseStreamInt(AttrValue(attrs, "value").c_str())});
  } else if (name == "event") {
    current_ = drel::DrelObject<CStreamEvent>::Create();
    if (current_) current_->data_ = xml_->CreateElementSeq();
  } else if (name == "timestamp" || name == "eventClass" || name == "eventType" || name == "value" ||
             name == "elementID") {
    // Field elements outside an event are ignored.
    if (!current_) return;
    const std::string v = AttrValue(attrs, "value");
    Event& e = current_->event_;
    if (name == "timestamp") current_->timestamp_ = ParseStreamFloat(v.c_str());
    else if (name == "eventClass") ApplyClassName(classes_, v.c_str(), e);
    else if (name == "eventType") ApplyTypeName(classes_, v.c_str(), e);
    else if (name == "value") e.value = ParseStreamFloat(v.c_str());
    else e.elementID = static_cast<uint32_t>(ParseStreamInt(v.c_str()));
  } else if (name == "code" && current_ && IsConditional(current_->event_)) {
    auto c = std::make_unique<CConditionCompiler>();
    if (c->Begin(&classes_)) compiler_ = std::move(c);  // otherwise the element is ignored
  } else if (current_ && name != "code" && current_->data_) {
    InterfacePtr<drelxml::IElement> el = xml_->CreateElement();
    if (!el) return;
    el->name(name_in);
    el->attrs(attrs);
    current_->data_->Insert(static_cast<int32_t>(current_->data_->Size()), el.get());
  }
}

void CEvtLoad::EndElement(const char* name_in) {
  if (!list_) return;
  const std::string_view name = name_in ? name_in : "";
  if (compiler_) {
    // The compiler gets each end element first, the closing "code" included, before Finish builds
    // the block.
    compiler_->EndElement(name_in);
    if (name != "code") return;
    // A failed compilation gives null; the entry still gets a "code" element, with no attributes.
    InterfacePtr<drel::IByteSeq> block = compiler_->Finish();
    compiler_.reset();
    if (!current_ || !current_->data_) return;
    InterfacePtr<drelxml::IElement> el = xml_->CreateElement();
    InterfacePtr<drelxml::IAttrSeq> attrs = xml_->CreateAttrSeq();
    if (!el || !attrs) return;
    el->name("code");
    if (block) {
      const uint32_t n = block->Size();
      const uint8_t* p = block->Lock();
      InterfacePtr<drelxml::IAttr> a = p ? NewBinaryAttribute("value", p, n) : InterfacePtr<drelxml::IAttr>();
      block->Unlock();
      if (a) attrs->Insert(0, a.get());
    }
    el->attrs(attrs.get());
    current_->data_->Insert(static_cast<int32_t>(current_->data_->Size()), el.get());
    return;
  }
  if (name == "classes") {
    in_classes_ = false;
  } else if (name == "classdef") {
    // Stored under its name at its end, replacing an earlier class of the same name; class_ is
    // then reset for the next classdef.
    classes_[class_.name] = class_;
    class_ = ClassDef{};
  } else if (name == "event") {
    // The entry joins the list only at its end element, after all its fields and data elements are
    // read.
    if (current_ && list_) list_->Insert(static_cast<int32_t>(list_->Size()), current_.get());
    current_.reset();
  }
}

}  // namespace drelevents
