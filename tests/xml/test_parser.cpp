// The parser: handler calls, re-entry, error texts, chunked and file input.
#include <regex>
#include <stdexcept>

#include "parser.h"
#include "recorder.h"

namespace xmltest {
namespace {

using Calls = std::vector<std::string>;

// A document with attributes, nesting, text, entities and a comment.
const char kDoc[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<scene name=\"intro\" loop=\"1\">\n"
    "  <!-- first frame -->\n"
    "  <sprite id=\"a&amp;b\" src=\"x.png\">hello &lt;world&gt;</sprite>\n"
    "  <empty/>\n"
    "  <text>caf\xc3\xa9</text>\n"
    "</scene>\n";

Calls ParseWhole(const std::string& doc) {
  auto p = NewParser();
  auto r = NewRecorder();
  p->contentHandler(r.get());
  EXPECT_TRUE(p->Parse(doc.c_str(), true));
  return r->Joined();
}

TEST_F(XmlTest, NewParserState) {
  auto p = NewParser();
  ASSERT_TRUE(p);
  EXPECT_STREQ(p->errorString(), "");
  EXPECT_EQ(p->currentLine(), 0);
  EXPECT_EQ(p->currentColumn(), 0);
  EXPECT_FALSE(p->parsing());
  EXPECT_FALSE(p->contentHandler());
}

TEST_F(XmlTest, EmptyElementWithAttributes) {
  auto p = NewParser();
  auto r = NewRecorder();
  p->contentHandler(r.get());
  EXPECT_EQ(p->contentHandler().get(), r.get());
  ASSERT_TRUE(p->Parse("<a x=\"1\" y=\"2\"/>", true));
  EXPECT_EQ(r->calls, (Calls{"start a x=1 y=2", "end a"}));
  // The handler may keep the sequence: the parser does not use it again.
  ASSERT_TRUE(r->last_attrs);
  EXPECT_EQ(r->last_attrs->Size(), 2u);
}

TEST_F(XmlTest, AllFourCallsInDocumentOrder) {
  EXPECT_EQ(ParseWhole(kDoc), (Calls{"start scene name=intro loop=1", "text \n  ", "comment  first frame ",
                                     "text \n  ", "start sprite id=a&b src=x.png", "text hello <world>",
                                     "end sprite", "text \n  ", "start empty", "end empty", "text \n  ",
                                     "start text", "text caf\xc3\xa9", "end text", "text \n", "end scene"}));
}

TEST_F(XmlTest, NoHandlerParsesQuietly) {
  auto p = NewParser();
  EXPECT_TRUE(p->Parse(kDoc, true));
}

TEST_F(XmlTest, ChunkedParseGivesSameCalls) {
  const std::string doc = kDoc;
  const Calls whole = ParseWhole(doc);
  for (size_t cut = 0; cut <= doc.size(); ++cut) {
    auto p = NewParser();
    auto r = NewRecorder();
    p->contentHandler(r.get());
    ASSERT_TRUE(p->Parse(doc.substr(0, cut).c_str(), false)) << cut;
    ASSERT_TRUE(p->Parse(doc.substr(cut).c_str(), true)) << cut;
    EXPECT_EQ(r->Joined(), whole) << "cut at " << cut;
  }
}

TEST_F(XmlTest, ErrorTextFormat) {
  auto p = NewParser();
  auto r = NewRecorder();
  p->contentHandler(r.get());
  EXPECT_FALSE(p->Parse("<a>\n<b></a>", true));
  const std::string text = p->errorString();
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(mismatched tag \(line: 2, col: \d+\))"))) << text;
  EXPECT_FALSE(p->parsing());

  // A file that cannot be opened leaves the text as it was.
  EXPECT_FALSE(p->ParseFile("no/such/file.xml"));
  EXPECT_EQ(p->errorString(), text);

  auto q = NewParser();
  EXPECT_FALSE(q->Parse("", true));
  EXPECT_TRUE(std::string(q->errorString()).find(" (line: 1, col: 0)") != std::string::npos)
      << q->errorString();
}

TEST_F(XmlTest, InsideACallback) {
  auto p = NewParser();
  auto r = NewRecorder();
  p->contentHandler(r.get());
  bool checked = false;
  r->on_start = [&](const char* name) {
    if (std::string(name) != "b") return;
    checked = true;
    EXPECT_TRUE(p->parsing());
    EXPECT_EQ(p->errorString(), nullptr);
    EXPECT_EQ(p->currentLine(), 2);
    EXPECT_GE(p->currentColumn(), 0);
    EXPECT_FALSE(p->Parse("<z/>", true));  // re-entry is refused
    EXPECT_FALSE(p->ParseFile("doc.xml"));
  };
  Files().memory["doc.xml"] = std::make_shared<std::string>("<q/>");
  ASSERT_TRUE(p->Parse("<a>\n<b/></a>", true));
  EXPECT_TRUE(checked);
  EXPECT_EQ(r->calls, (Calls{"start a", "text \n", "start b", "end b", "end a"}));
  EXPECT_FALSE(p->parsing());
  EXPECT_EQ(p->currentLine(), 0);
}

TEST_F(XmlTest, HandlerReplacedInsideCallback) {
  auto p = NewParser();
  auto first = NewRecorder();
  auto second = NewRecorder();
  first->on_start = [&](const char*) { p->contentHandler(second.get()); };
  p->contentHandler(first.get());
  first = nullptr;  // the parser holds the only reference now
  ASSERT_TRUE(p->Parse("<a><b/></a>", true));
  EXPECT_EQ(second->calls, (Calls{"start b", "end b", "end a"}));
}

TEST_F(XmlTest, ParserReleasedInsideCallback) {
  InterfacePtr<IParser> owner = NewParser();
  IParser* p = owner.get();
  auto r = NewRecorder();
  p->contentHandler(r.get());
  r->on_start = [&](const char*) { owner = nullptr; };  // the last outside reference
  ASSERT_TRUE(p->Parse("<a><b/></a>", true));
  EXPECT_EQ(r->calls, (Calls{"start a", "start b", "end b", "end a"}));
  // The parse held the parser; it is gone now and released its handler.
  EXPECT_EQ(owner, nullptr);
}

TEST_F(XmlTest, HandlerFailureStopsTheParseAndIsRethrown) {
  auto p = NewParser();
  auto r = NewRecorder();
  p->contentHandler(r.get());
  r->on_start = [&](const char* name) {
    if (std::string(name) == "b") throw std::runtime_error("handler failed");
  };
  EXPECT_THROW(p->Parse("<a><b/><c/></a>", true), std::runtime_error);
  EXPECT_EQ(r->calls, (Calls{"start a", "start b"}));  // nothing after the failure
  EXPECT_FALSE(p->parsing());
  EXPECT_STRNE(p->errorString(), "");

  Files().memory["f.xml"] = std::make_shared<std::string>("<a><b/><c/></a>");
  auto q = NewParser();
  auto r2 = NewRecorder();
  r2->on_start = r->on_start;
  q->contentHandler(r2.get());
  EXPECT_THROW(q->ParseFile("f.xml"), std::runtime_error);
  EXPECT_EQ(r2->calls, (Calls{"start a", "start b"}));
  EXPECT_FALSE(q->parsing());
}

// A document of several chunks: many elements with attributes and text.
std::string BigDoc() {
  std::string d = "<root>";
  for (int i = 0; i < 6000; ++i)
    d += "<item id=\"" + std::to_string(i) + "\" kind=\"k&amp;" + std::to_string(i % 7) + "\">t" +
         std::to_string(i) + "</item>\n";
  return d + "</root>";
}

TEST_F(XmlTest, ParseFileReadsInChunks) {
  const std::string doc = BigDoc();
  ASSERT_GT(doc.size(), 3 * drelxml::CParser::kChunk);
  Files().memory["big.xml"] = std::make_shared<std::string>(doc);
  auto p = NewParser();
  auto r = NewRecorder();
  p->contentHandler(r.get());
  ASSERT_TRUE(p->ParseFile("big.xml"));
  EXPECT_EQ(r->Joined(), ParseWhole(doc));
  EXPECT_EQ(Files().largest_read, 64u * 1024u);
  EXPECT_GE(Files().reads, 4u);
}

// A text fed to Expat in one call, and one in many pieces, of a length just
// under, at or just over a whole number of them, parse as the same document
// read from a file, and so does a text handed over unfinished; an error far
// into the text reports the same place as the file's.
TEST_F(XmlTest, LongTextParsesAsItsFile) {
  const size_t whole = drelxml::CParser::kWhole;
  const size_t piece = drelxml::CParser::kChunk;
  std::string body = "<root>";
  for (int i = 0; body.size() < whole - 100; ++i)
    body += "<item id=\"" + std::to_string(i) + "\" kind=\"k&amp;" + std::to_string(i % 7) + "\">t" +
            std::to_string(i) + "</item>\n";
  // Ends that make a whole document, one with an error at once, and one
  // found unfinished only at its end.
  const char* closed = "</root>";
  const char* junk = "</root><broken>";
  const struct {
    size_t size;
    const char* end;
  } cases[] = {{whole, closed}, {whole + 1, closed}, {whole + piece - 1, closed}, {whole + piece, closed},
               {whole, junk},   {whole + piece + 1, junk}, {whole + piece, ""}};
  for (const auto& c : cases) {
    std::string doc = body + c.end;
    doc.resize(c.size, ' ');  // blanks, after the root element or in it
    Files().memory["long.xml"] = std::make_shared<std::string>(doc);
    auto file = NewParser();
    auto fromFile = NewRecorder();
    file->contentHandler(fromFile.get());
    const bool ok = file->ParseFile("long.xml");
    EXPECT_EQ(ok, c.end == closed);
    for (const bool inTwo : {false, true}) {
      auto p = NewParser();
      auto r = NewRecorder();
      p->contentHandler(r.get());
      const bool parsed = inTwo ? p->Parse(doc.c_str(), false) && p->Parse("", true) : p->Parse(doc.c_str(), true);
      EXPECT_EQ(parsed, ok) << c.size;
      EXPECT_EQ(r->Joined(), fromFile->Joined()) << c.size;
      EXPECT_STREQ(p->errorString(), file->errorString()) << c.size;
    }
  }
}

TEST_F(XmlTest, ParseFileFromArchiveEntry) {
  // Entry streams inflate a little at a time and report no usable size.
  const std::string doc = BigDoc();
  Files().entries["data/pack/doc.xml"] = doc;
  auto p = NewParser();
  auto r = NewRecorder();
  p->contentHandler(r.get());
  ASSERT_TRUE(p->ParseFile("data/pack/doc.xml"));
  EXPECT_EQ(r->Joined(), ParseWhole(doc));
  EXPECT_FALSE(p->parsing());
}

TEST_F(XmlTest, ParseFileStopsOnEmptyReads) {
  auto p = NewParser();
  EXPECT_FALSE(p->ParseFile("stuck:doc.xml"));  // would loop forever if read again
  EXPECT_EQ(Files().reads, 1u);
  EXPECT_TRUE(std::string(p->errorString()).rfind("no element found", 0) == 0) << p->errorString();
}

// A file whose last read reports a failure (a damaged archive entry) fails
// to parse, however well its bytes parse, read in one piece or in several.
TEST_F(XmlTest, ParseFileFailsWhenAReadReportsAFailure) {
  for (const std::string& doc : {std::string("<a x=\"1\"/>"), BigDoc()}) {
    Files().damaged["d.xml"] = doc;
    auto p = NewParser();
    auto r = NewRecorder();
    p->contentHandler(r.get());
    EXPECT_FALSE(p->ParseFile("d.xml")) << doc.size();
    EXPECT_TRUE(std::string(p->errorString()).rfind("read error", 0) == 0) << p->errorString();
    EXPECT_FALSE(p->parsing());
  }
}

TEST_F(XmlTest, MalformedFileFails) {
  Files().memory["bad.xml"] = std::make_shared<std::string>("<a>\n<b>\n</a>");
  auto p = NewParser();
  EXPECT_FALSE(p->ParseFile("bad.xml"));
  EXPECT_TRUE(std::regex_match(std::string(p->errorString()),
                               std::regex(R"(mismatched tag \(line: 3, col: \d+\))")))
      << p->errorString();
}

}  // namespace
}  // namespace xmltest

namespace xmltest {
namespace {

// Records the attributes of every start tag and keeps, edits or ignores
// what the parser hands it, as the test asks per element name.
class CKeeper : public IContentHandler {
 public:
  using Interfaces = drel::Interfaces<IContentHandler>;
  void StartElement(const char* name, IAttrSeq* attrs) override {
    std::string s = name;
    for (uint32_t i = 0; i < attrs->Size(); ++i) {
      InterfacePtr<IAttr> a = attrs->GetItem(static_cast<int32_t>(i));
      s += std::string(" ") + a->name() + "=" + a->value();
    }
    seen.push_back(s);
    const std::string n = name;
    if (n == "keepAttr") keptAttr = attrs->GetItem(1);
    if (n == "keepSeq") keptSeq = attrs;
    if (n == "erase") attrs->Erase(0);
    if (n == "rename") attrs->GetItem(0)->value("renamed");
  }
  void EndElement(const char*) override {}
  void Text(const char*) override {}
  void Comment(const char*) override {}
  std::vector<std::string> seen;
  InterfacePtr<IAttr> keptAttr;
  InterfacePtr<IAttrSeq> keptSeq;
};

// The parser reuses its attribute objects from one start tag to the next
// while the handler keeps none; what a handler keeps or changes keeps its
// names and values, and the next tags get theirs.
TEST_F(XmlTest, AttributesAHandlerKeepsOrChangesStayItsOwn) {
  auto p = NewParser();
  auto h = drel::DrelObject<CKeeper>::Create();
  p->contentHandler(h.get());
  ASSERT_TRUE(p->Parse(
      "<r a=\"0\"><plain x=\"1\" y=\"2\"/><keepAttr x=\"3\" y=\"4\"/><erase x=\"5\" y=\"6\"/>"
      "<keepSeq x=\"7\" y=\"8\"/><rename x=\"9\" y=\"10\"/><plain x=\"11\" y=\"12\" z=\"13\"/><plain/>"
      "<plain x=\"&lt;14&gt;\" y=\"15\"/></r>",
      true));
  EXPECT_EQ(h->seen, (Calls{"r a=0", "plain x=1 y=2", "keepAttr x=3 y=4", "erase x=5 y=6", "keepSeq x=7 y=8",
                            "rename x=9 y=10", "plain x=11 y=12 z=13", "plain", "plain x=<14> y=15"}));
  ASSERT_TRUE(h->keptAttr);
  EXPECT_STREQ(h->keptAttr->name(), "y");
  EXPECT_STREQ(h->keptAttr->value(), "4");
  ASSERT_TRUE(h->keptSeq);
  ASSERT_EQ(h->keptSeq->Size(), 2u);
  EXPECT_STREQ(h->keptSeq->GetItem(0)->name(), "x");
  EXPECT_STREQ(h->keptSeq->GetItem(0)->value(), "7");
  EXPECT_STREQ(h->keptSeq->GetItem(1)->value(), "8");
  // Kept objects outlive the parser and the document.
  p = nullptr;
  EXPECT_STREQ(h->keptAttr->value(), "4");
  EXPECT_STREQ(h->keptSeq->GetItem(1)->name(), "y");
}

}  // namespace
}  // namespace xmltest
