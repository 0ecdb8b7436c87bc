// The XML event-stream format "evt". The handler is one object for the
// process; each load parses through a content handler of its own that holds
// that load's parse state, so loads on several threads, and a load made from
// inside another one's stream, each read their own file.
#pragma once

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

  // The handler's own content-handler calls belong to no load: they do
  // nothing.
  void StartElement(const char*, drelxml::IAttrSeq*) override {}
  void EndElement(const char*) override {}
  void Text(const char*) override {}
  void Comment(const char*) override {}

 private:
  // Replaced by Init on every request; a load holds what it took at its start.
  drel::InterfacePtr<IEventManager> events_;
  drel::InterfacePtr<drelxml::IXmlSystem> xml_;
  drel::InterfacePtr<drelres::IStreamManager> streams_;
};

}  // namespace drelevents
