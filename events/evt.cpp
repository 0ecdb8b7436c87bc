#include "evt.h"

#include <cstring>
#include <new>
#include <string_view>

#include "streamdata.h"

namespace drelevents {

using drel::InterfacePtr;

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

void CEvtHandler::ClearState() {
  list_.reset();
  current_.reset();
  in_stream_ = false;
  in_classes_ = false;
  class_ = ClassDef{};
  classes_.clear();
  compiler_.reset();
}

InterfacePtr<drelres::IResource> CEvtHandler::Load(const char* locator) {
  if (!locator || !streams_ || !xml_ || loading_) return {};
  if (!streams_->OpenStream(locator, drelres::OPEN_READ)) {
    // x.evt that cannot be read: x.evb through the resource manager.
    const size_t n = std::strlen(locator);
    if (n == 0) return {};
    std::string alt(locator);
    alt[n - 1] = 'b';
    InterfacePtr<drelres::IResourceManager> rm =
        drel::CreateInstance<drelres::IResourceManager>("drelres.ResourceManager");
    return rm ? rm->Load(alt.c_str()) : InterfacePtr<drelres::IResource>();
  }
  InterfacePtr<drelxml::IParser> parser = drel::CreateInstance<drelxml::IParser>("drelxml.Parser");
  if (!parser) return {};
  loading_ = true;
  ClearState();
  InterfacePtr<drelres::IResource> result;
  list_ = drel::NewSeq<IStreamEventSeq>();
  if (list_) {
    parser->contentHandler(static_cast<drelxml::IContentHandler*>(this));
    bool ok = false;
    try {
      ok = parser->ParseFile(locator);
    } catch (const std::bad_alloc&) {
      ok = false;
    } catch (...) {
      parser->contentHandler(nullptr);
      ClearState();
      loading_ = false;
      throw;
    }
    parser->contentHandler(nullptr);
    if (ok) {
      SortStreamEvents(list_.get());
      result = drel::DrelObject<CEventStream>::Create(list_, locator);
    }
  }
  ClearState();
  loading_ = false;
  return result;
}

void CEvtHandler::StartElement(const char* name_in, drelxml::IAttrSeq* attrs) {
  if (!loading_) return;
  if (compiler_) {
    compiler_->StartElement(name_in, attrs);
    return;
  }
  const std::string_view name = name_in ? name_in : "";
  if (!in_stream_) {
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
    if (in_classes_ && !class_.name.empty())
      class_.types.push_back({AttrValue(attrs, "name"), ParseStreamInt(AttrValue(attrs, "value").c_str())});
  } else if (name == "event") {
    current_ = drel::DrelObject<CStreamEvent>::Create();
    if (current_) current_->data_ = xml_->CreateElementSeq();
  } else if (name == "timestamp" || name == "eventClass" || name == "eventType" || name == "value" ||
             name == "elementID") {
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

void CEvtHandler::EndElement(const char* name_in) {
  if (!loading_) return;
  const std::string_view name = name_in ? name_in : "";
  if (compiler_) {
    compiler_->EndElement(name_in);
    if (name != "code") return;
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
    classes_[class_.name] = class_;
    class_ = ClassDef{};
  } else if (name == "event") {
    if (current_ && list_) list_->Insert(static_cast<int32_t>(list_->Size()), current_.get());
    current_.reset();
  }
}

}  // namespace drelevents
