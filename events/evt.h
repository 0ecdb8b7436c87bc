// The XML event-stream format "evt": a format handler that is also the
// parser's content handler.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "condition.h"
#include "streamdata.h"
#include "drelevents/events.h"
#include "drelres/resource.h"
#include "drelres/stream.h"
#include "drelxml/xml.h"

namespace drelevents {

class CEvtHandler : public drelres::IResourceFormatHandler, public drelxml::IContentHandler {
 public:
  using Interfaces = drel::Interfaces<drelres::IResourceFormatHandler, drelxml::IContentHandler>;

  // Runs on every request of the component: takes the event manager, the
  // XML system, the stream manager and the resource manager anew.
  bool Init();

  drel::InterfacePtr<drelres::IResource> Load(const char* locator) override;
  drel::InterfacePtr<drelres::IResource> LoadStream(const char*) override { return {}; }
  bool Save(drelres::IResource*, const char*) override { return false; }
  const char* format() override { return "evt"; }

  void StartElement(const char* name, drelxml::IAttrSeq* attrs) override;
  void EndElement(const char* name) override;
  void Text(const char*) override {}
  void Comment(const char*) override {}

 private:
  void ClearState();

  drel::InterfacePtr<IEventManager> events_;
  drel::InterfacePtr<drelxml::IXmlSystem> xml_;
  drel::InterfacePtr<drelres::IStreamManager> streams_;

  // The parse state of the load in progress.
  bool loading_ = false;
  drel::InterfacePtr<IStreamEventSeq> list_;
  drel::InterfacePtr<CStreamEvent> current_;
  bool in_stream_ = false;
  bool in_classes_ = false;
  ClassDef class_;
  ClassTable classes_;
  std::unique_ptr<CConditionCompiler> compiler_;
};

}  // namespace drelevents
