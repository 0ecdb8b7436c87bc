// Attributes, elements, their sequences and the XML system.
#pragma once

#include <string>
#include <vector>

#include "drelxml/xml.h"

namespace drelxml {

class CAttr : public IAttr {
 public:
  using Interfaces = drel::Interfaces<IAttr>;

  void name(const char* n) override {
    name_ = n ? n : "";
    nameView_ = nullptr;
  }
  const char* name() override { return nameView_ ? nameView_ : name_.c_str(); }
  void value(const char* v) override {
    value_ = v ? v : "";
    valueView_ = nullptr;
  }
  const char* value() override { return valueView_ ? valueView_ : value_.c_str(); }

  // The parser's attributes read the parser's own strings while a callback
  // runs; Own copies them when the attribute is to outlive the callback.
  void View(const char* n, const char* v) {
    nameView_ = n;
    valueView_ = v;
  }
  void Own() {
    if (nameView_) name(nameView_);
    if (valueView_) value(valueView_);
  }

 private:
  std::string name_;
  std::string value_;
  const char* nameView_ = nullptr;
  const char* valueView_ = nullptr;
};

class CElement : public IElement {
 public:
  using Interfaces = drel::Interfaces<IElement>;

  void name(const char* n) override { name_ = n ? n : ""; }
  const char* name() override { return name_.c_str(); }
  void attrs(IAttrSeq* a) override { attrs_ = a; }
  drel::InterfacePtr<IAttrSeq> attrs() override { return attrs_; }

 private:
  std::string name_;
  drel::InterfacePtr<IAttrSeq> attrs_;
};

class CAttrSeq : public drel::CInterfaceSeqImpl<CAttrSeq, IAttrSeq, IAttr> {
 public:
  // The elements as stored (the parser checks them after a callback).
  const std::vector<IAttr*>& Items() const { return s_.items_; }

  // Makes the sequence hold attrs[0..n) and nothing else, keeping the
  // leading elements it already holds. False (the sequence unchanged) while
  // it is locked or when memory is short.
  template <class P>
  bool Hold(const P* attrs, size_t n) {
    std::vector<IAttr*>& items = s_.items_;
    if (s_.locks_ > 0) return false;
    try {
      items.reserve(n);
    } catch (...) {
      return false;
    }
    size_t keep = 0;
    while (keep < items.size() && keep < n && items[keep] == attrs[keep].get()) ++keep;
    for (size_t k = keep; k < items.size(); ++k)
      if (items[k]) items[k]->Release();
    items.resize(keep);
    for (size_t k = keep; k < n; ++k) {
      IAttr* a = attrs[k].get();
      a->AddRef();
      items.push_back(a);
    }
    return true;
  }
};
class CElementSeq : public drel::CInterfaceSeqImpl<CElementSeq, IElementSeq, IElement> {};

class CXmlSystem : public IXmlSystem {
 public:
  using Interfaces = drel::Interfaces<IXmlSystem>;

  drel::InterfacePtr<IAttr> CreateAttr() override;
  drel::InterfacePtr<IAttrSeq> CreateAttrSeq() override;
  drel::InterfacePtr<IElement> CreateElement() override;
  drel::InterfacePtr<IElementSeq> CreateElementSeq() override;
  drel::InterfacePtr<IParser> CreateParser() override;
  drel::InterfacePtr<IXmlWriter> CreateXmlWriter() override;
};

// The module's component factory ("Parser", "XmlSystem").
drel::IObject* CreateComponent(const char* short_name, const drel::InterfaceId* iid);

}  // namespace drelxml
