// Fuzz target: the first two bytes choose how the rest is cut into chunks.
// The document is parsed chunk by chunk with Parse, then read again with
// ParseFile from a stream that inflates a little at a time; both must report the same
// calls. Every attribute of a well-formed document is written with the
// writer and must parse back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "drel/module.h"
#include "drelxml/xml.h"
#include "fake_res.h"
#include "objects.h"

namespace {

using drel::InterfacePtr;
using namespace drelxml;

class CCollector : public IContentHandler {
 public:
  using Interfaces = drel::Interfaces<IContentHandler>;
  void StartElement(const char* name, IAttrSeq* attrs) override {
    std::string s = std::string("<") + name;
    std::vector<std::pair<std::string, std::string>> pairs;
    for (uint32_t i = 0; attrs && i < attrs->Size(); ++i) {
      InterfacePtr<IAttr> a = attrs->GetItem(static_cast<int32_t>(i));
      s += std::string(" ") + a->name() + "=" + a->value();
      pairs.emplace_back(a->name(), a->value());
    }
    calls.push_back(s);
    if (elements.size() < 64) elements.push_back(std::move(pairs));
    if (parser) {
      (void)parser->errorString();
      (void)parser->currentLine();
      if (parser->Parse("<x/>", true)) std::abort();  // re-entry must be refused
    }
  }
  void EndElement(const char* name) override { calls.push_back(std::string("/") + name); }
  void Text(const char* text) override {
    if (!calls.empty() && calls.back()[0] == 'T') calls.back() += text;
    else calls.push_back(std::string("T") + text);
  }
  void Comment(const char* text) override { calls.push_back(std::string("!") + text); }

  IParser* parser = nullptr;
  std::vector<std::string> calls;
  std::vector<std::vector<std::pair<std::string, std::string>>> elements;
};

struct Setup {
  Setup() {
    DrelRegisterModule("drelxml", &drelxml::CreateComponent, nullptr);
    xmltest::InstallFakeRes();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  if (size < 2 || size > (1u << 20)) return 0;
  uint32_t seed = data[0] | (data[1] << 8);
  const std::string doc(reinterpret_cast<const char*>(data) + 2, size - 2);
  auto next = [&seed]() {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7fff;
  };
  xmltest::Reset();

  InterfacePtr<IXmlSystem> sys = drel::CreateInstance<IXmlSystem>("drelxml.XmlSystem");
  InterfacePtr<IParser> p = sys->CreateParser();
  InterfacePtr<CCollector> h = drel::DrelObject<CCollector>::Create();
  h->parser = p.get();
  p->contentHandler(h.get());
  bool ok = true;
  for (size_t at = 0; ok && at <= doc.size();) {
    const size_t n = std::min<size_t>(doc.size() - at, 1 + next() % 97);
    const bool last = at + n == doc.size();
    // Parse stops at a NUL byte: the chunk ends there.
    ok = p->Parse(std::string(doc, at, n).c_str(), last);
    at += n;
    if (last) break;
  }
  if (p->parsing()) std::abort();
  if (!ok && p->errorString()[0] == '\0') std::abort();

  // The same bytes from a file that inflates a little at a time.
  xmltest::Files().entries["pack/doc.xml"] = doc;
  xmltest::Files().entry_step = 1 + next() % 4096;
  InterfacePtr<IParser> q = sys->CreateParser();
  InterfacePtr<CCollector> g = drel::DrelObject<CCollector>::Create();
  q->contentHandler(g.get());
  const bool file_ok = q->ParseFile("pack/doc.xml");
  if (doc.find('\0') == std::string::npos && ok != file_ok) std::abort();
  if (doc.find('\0') == std::string::npos && ok && g->calls != h->calls) std::abort();
  if (!ok) return 0;
  // Expat takes some non-ASCII name characters in a Latin-1 document that it
  // refuses in UTF-8 (U+00B5, for one); the writer writes UTF-8, so the
  // round trip is checked for documents whose attribute names are ASCII.
  for (const auto& pairs : h->elements)
    for (const auto& nv : pairs)
      for (unsigned char c : nv.first)
        if (c >= 0x80) return 0;

  // Write every attribute back and parse it again.
  InterfacePtr<IXmlWriter> w = sys->CreateXmlWriter();
  InterfacePtr<IElement> root = sys->CreateElement();
  root->name("r");
  if (!w->Open("out.xml") || !w->PushContext(root.get())) std::abort();
  for (const auto& pairs : h->elements) {
    InterfacePtr<IElement> e = sys->CreateElement();
    e->name("e");
    for (const auto& [n, v] : pairs) {
      InterfacePtr<IAttr> a = sys->CreateAttr();
      a->name(n.c_str());
      a->value(v.c_str());
      e->attrs()->Insert(static_cast<int32_t>(e->attrs()->Size()), a.get());
    }
    if (!w->WriteElement(e.get())) std::abort();
  }
  if (!w->Close()) std::abort();
  InterfacePtr<IParser> back = sys->CreateParser();
  InterfacePtr<CCollector> b = drel::DrelObject<CCollector>::Create();
  back->contentHandler(b.get());
  if (!back->ParseFile("out.xml")) std::abort();
  // Both collectors keep at most 64 elements; the written root comes first.
  if (b->elements.size() != std::min<size_t>(h->elements.size() + 1, 64)) std::abort();
  for (size_t i = 0; i + 1 < b->elements.size(); ++i)
    if (b->elements[i + 1] != h->elements[i]) std::abort();
  return 0;
}
