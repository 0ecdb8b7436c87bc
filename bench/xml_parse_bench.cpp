// The drelxml parser with a native no-op content handler, side by side with
// raw Expat with no-op handlers, on the same 20 MiB document.
#include <benchmark/benchmark.h>
#include <expat.h>

#include <algorithm>

#include "drel/module.h"
#include "drelxml/xml.h"
#include "objects.h"
#include "ratio.h"
#include "xml_doc.h"
#ifdef DREL_BENCH_PARSEFILE
#include "fake_res.h"
#endif

namespace {

using drel::InterfacePtr;
using namespace drelxml;

// Built once, on the first call, by the function-local static; every benchmark reads this same
// string. BenchDocument stops appending once the size reaches 20 << 20 = 20,971,520 bytes and then
// adds the closing tag, so the text is a little over 20 MiB.
const std::string& Doc() {
  static const std::string doc = BenchDocument(20u << 20);
  return doc;
}

// The handler does nothing, so BM_DrelParse times the parse and its callbacks and no handler work.
// It mirrors the Raw* Expat callbacks further down.
class CNoOp : public IContentHandler {
 public:
  using Interfaces = drel::Interfaces<IContentHandler>;
  // DoNotOptimize on the attribute sequence makes the call count as a use, as RawStart does for
  // Expat's array, so the two sides pay alike.
  void StartElement(const char*, IAttrSeq* attrs) override { benchmark::DoNotOptimize(attrs); }
  void EndElement(const char*) override {}
  void Text(const char*) override {}
  void Comment(const char*) override {}
};

// The lambda in the static's initialiser runs once, so each benchmark can call Register() first
// and later calls do nothing.
void Register() {
  static bool done = [] {
    DrelRegisterModule("drelxml", &drelxml::CreateComponent, nullptr);
#ifdef DREL_BENCH_PARSEFILE
    xmltest::InstallFakeRes();
    // The copy of the document is made here, once and outside any timed loop, under the name that
    // BM_DrelParseFile opens.
    xmltest::Files().memory["bench.xml"] = std::make_shared<std::string>(Doc());
#endif
    return true;
  }();
  (void)done;
}

// A new parser is made in each iteration, so its creation is timed, as XML_ParserCreate is in
// BM_RawExpat. The handler is made once, outside the loop.
void BM_DrelParse(benchmark::State& state) {
  Register();
  InterfacePtr<CNoOp> h = drel::DrelObject<CNoOp>::Create();
  for (auto _ : state) {
    InterfacePtr<IParser> p = drel::CreateInstance<IParser>("drelxml.Parser");
    p->contentHandler(h.get());
    // A failed parse reports the run as an error instead of a time.
    if (!p->Parse(Doc().c_str(), true)) state.SkipWithError("parse failed");
  }
  // Throughput is iterations times document size, e.g. 100 iterations × about 20.97 MB gives about
  // 2.1 GB processed.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Doc().size()));
}

#ifdef DREL_BENCH_PARSEFILE
void BM_DrelParseFile(benchmark::State& state) {
  Register();
  InterfacePtr<CNoOp> h = drel::DrelObject<CNoOp>::Create();
  for (auto _ : state) {
    InterfacePtr<IParser> p = drel::CreateInstance<IParser>("drelxml.Parser");
    p->contentHandler(h.get());
    // Reads the in-memory "bench.xml" that Register installed, so the bytes are those of Doc().
    if (!p->ParseFile("bench.xml")) state.SkipWithError("parse failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Doc().size()));
}
#endif

// The no-op Expat callbacks match CNoOp's work, and DoNotOptimize on the attribute array keeps the
// two sides alike.
void XMLCALL RawStart(void*, const XML_Char*, const XML_Char** atts) { benchmark::DoNotOptimize(atts); }
void XMLCALL RawEnd(void*, const XML_Char*) {}
void XMLCALL RawText(void*, const XML_Char*, int) {}
void XMLCALL RawComment(void*, const XML_Char*) {}

void BM_RawExpat(benchmark::State& state) {
  for (auto _ : state) {
    // A null encoding lets Expat take the encoding from the document's declaration.
    XML_Parser p = XML_ParserCreate(nullptr);
    XML_SetStartElementHandler(p, RawStart);
    XML_SetEndElementHandler(p, RawEnd);
    XML_SetCharacterDataHandler(p, RawText);
    XML_SetCommentHandler(p, RawComment);
    // The whole document is passed in one final call. The int cast holds because about 21 MB is
    // far below INT_MAX.
    if (XML_Parse(p, Doc().data(), static_cast<int>(Doc().size()), XML_TRUE) != XML_STATUS_OK)
      state.SkipWithError("parse failed");
    XML_ParserFree(p);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Doc().size()));
}

// Raw Expat fed in the 64 KiB chunks ParseFile uses.
void BM_RawExpatChunked(benchmark::State& state) {
  // Taking the reference before the loop builds the document outside the timed iterations.
  const std::string& doc = Doc();
  for (auto _ : state) {
    XML_Parser p = XML_ParserCreate(nullptr);
    XML_SetStartElementHandler(p, RawStart);
    XML_SetEndElementHandler(p, RawEnd);
    XML_SetCharacterDataHandler(p, RawText);
    XML_SetCommentHandler(p, RawComment);
    bool ok = true;
    // Each call passes min(65536, remaining) bytes as non-final. For example, 20,971,600 bytes
    // make 320 full chunks and an 80-byte tail. The loop stops at the first failing chunk.
    for (size_t at = 0; ok && at < doc.size(); at += 65536)
      ok = XML_Parse(p, doc.data() + at, static_cast<int>(std::min<size_t>(65536, doc.size() - at)), XML_FALSE) ==
           XML_STATUS_OK;
    // The empty final call tells Expat that the input has ended, so an unclosed document fails
    // here. Short-circuiting skips it once a chunk has failed.
    if (!ok || XML_Parse(p, "", 0, XML_TRUE) != XML_STATUS_OK) state.SkipWithError("parse failed");
    XML_ParserFree(p);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}

}  // namespace

// Each benchmark reports milliseconds and keeps running for at least 2 seconds.
BENCHMARK(BM_RawExpatChunked)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RawExpat)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DrelParse)->Unit(benchmark::kMillisecond)->MinTime(2.0);
#ifdef DREL_BENCH_PARSEFILE
BENCHMARK(BM_DrelParseFile)->Unit(benchmark::kMillisecond)->MinTime(2.0);
#endif

int main(int argc, char** argv) {
  // Each entry pairs a description and a drel benchmark with a description and a raw Expat
  // baseline. The second pair names BM_DrelParseFile, which is registered only under
  // DREL_BENCH_PARSEFILE.
  return benchratio::Main(argc, argv,
                          {{"XML parse, native no-op handler, 8 attributes per element", "BM_DrelParse", "raw Expat",
                            "BM_RawExpat"},
                           {"XML parse of a file, native no-op handler", "BM_DrelParseFile",
                            "raw Expat in 64 KiB pieces", "BM_RawExpatChunked"}});
}
