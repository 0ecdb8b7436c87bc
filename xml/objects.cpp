#include "objects.h"

#include "drel/module.h"
#include "parser.h"
#include "writer.h"

namespace drelxml {

using drel::DrelObject;
using drel::InterfacePtr;

InterfacePtr<IAttr> CXmlSystem::CreateAttr() { return DrelObject<CAttr>::Create(); }

InterfacePtr<IAttrSeq> CXmlSystem::CreateAttrSeq() { return DrelObject<CAttrSeq>::Create(); }

InterfacePtr<IElement> CXmlSystem::CreateElement() {
  InterfacePtr<CElement> e = DrelObject<CElement>::Create();
  if (!e) return {};
  InterfacePtr<IAttrSeq> attrs = CreateAttrSeq();
  if (!attrs) return {};
  e->attrs(attrs.get());
  return e;
}

InterfacePtr<IElementSeq> CXmlSystem::CreateElementSeq() { return DrelObject<CElementSeq>::Create(); }

InterfacePtr<IParser> CXmlSystem::CreateParser() {
  InterfacePtr<CParser> p = DrelObject<CParser>::Create();
  if (!p || !p->Init()) return {};
  return p;
}

InterfacePtr<IXmlWriter> CXmlSystem::CreateXmlWriter() {
  InterfacePtr<CXmlWriter> w = DrelObject<CXmlWriter>::Create();
  if (!w || !w->Init()) return {};
  return w;
}

namespace {
const drel::ComponentEntry kComponents[] = {
    {"Parser", &drel::MakeComponent<CParser>},
    {"XmlSystem", &drel::MakeComponent<CXmlSystem>},
};
}  // namespace

drel::IObject* CreateComponent(const char* short_name, const drel::InterfaceId* iid) {
  return drel::CreateFromTable(kComponents, short_name, iid);
}

}  // namespace drelxml
