// A content handler that records every call as one line of text, and
// helpers shared by the XML tests.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drel/module.h"
#include "drelxml/xml.h"
#include "fake_res.h"

namespace xmltest {

using drel::InterfacePtr;
using namespace drelxml;

class CRecorder : public IContentHandler {
 public:
  using Interfaces = drel::Interfaces<IContentHandler>;

  void StartElement(const char* name, IAttrSeq* attrs) override {
    std::string s = std::string("start ") + name;
    const uint32_t n = attrs ? attrs->Size() : 0;
    for (uint32_t i = 0; i < n; ++i) {
      InterfacePtr<IAttr> a = attrs->GetItem(static_cast<int32_t>(i));
      s += std::string(" ") + a->name() + "=" + a->value();
    }
    calls.push_back(s);
    last_attrs = attrs;
    if (on_start) on_start(name);
  }
  void EndElement(const char* name) override { calls.push_back(std::string("end ") + name); }
  void Text(const char* text) override { calls.push_back(std::string("text ") + text); }
  void Comment(const char* text) override { calls.push_back(std::string("comment ") + text); }

  // The calls with neighbouring text runs joined into one.
  std::vector<std::string> Joined() const {
    std::vector<std::string> out;
    for (const auto& c : calls) {
      if (c.rfind("text ", 0) == 0 && !out.empty() && out.back().rfind("text ", 0) == 0)
        out.back() += c.substr(5);
      else
        out.push_back(c);
    }
    return out;
  }

  std::vector<std::string> calls;
  InterfacePtr<IAttrSeq> last_attrs;
  std::function<void(const char*)> on_start;
};

inline InterfacePtr<CRecorder> NewRecorder() { return drel::DrelObject<CRecorder>::Create(); }

inline InterfacePtr<IXmlSystem> XmlSystem() {
  return drel::CreateInstance<IXmlSystem>("drelxml.XmlSystem");
}
inline InterfacePtr<IParser> NewParser() { return drel::CreateInstance<IParser>("drelxml.Parser"); }

// Registers drelxml and the fake drelres with the core, with empty files.
class XmlTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override { Reset(); }
};

}  // namespace xmltest
