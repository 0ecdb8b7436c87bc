// The writer: exact bytes, indentation, closing, failures, escaping, and
// the names and values it refuses because XML cannot hold them.
#include <atomic>
#include <fstream>
#include <iterator>

#include "fork_while_busy.h"
#include "recorder.h"
#include "writer.h"

namespace xmltest {
namespace {

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n\n";

InterfacePtr<IElement> Element(const char* name, std::vector<std::pair<const char*, const char*>> attrs = {}) {
  auto sys = XmlSystem();
  auto e = sys->CreateElement();
  e->name(name);
  for (auto& [n, v] : attrs) {
    auto a = sys->CreateAttr();
    a->name(n);
    a->value(v);
    e->attrs()->Insert(static_cast<int32_t>(e->attrs()->Size()), a.get());
  }
  return e;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(XmlTest, WriterExampleMatchesGoldenFile) {
  auto w = XmlSystem()->CreateXmlWriter();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Open("out.xml"));
  ASSERT_TRUE(w->PushContext(Element("root").get()));
  ASSERT_TRUE(w->WriteElement(Element("item", {{"id", "1"}, {"kind", "big"}}).get()));
  ASSERT_TRUE(w->PopContext());
  ASSERT_TRUE(w->Close());
  const std::string golden = ReadFile(DREL_XML_DATA "/writer_example.xml");
  ASSERT_EQ(golden.size(), 41u + 7u + 27u + 8u);
  EXPECT_EQ(Files().Text("out.xml"), golden);
  EXPECT_EQ(Files().writes, 4u);  // one Write per line, the declaration included
}

TEST_F(XmlTest, IndentationAndClosing) {
  auto w = XmlSystem()->CreateXmlWriter();
  ASSERT_TRUE(w->Open("out.xml"));
  EXPECT_FALSE(w->WriteElement(Element("x").get()));  // never outermost
  EXPECT_FALSE(w->PopContext());
  EXPECT_EQ(Files().Text("out.xml"), kDecl);
  for (const char* n : {"a", "b", "c"}) ASSERT_TRUE(w->PushContext(Element(n).get()));
  ASSERT_TRUE(w->WriteElement(Element("d").get()));
  ASSERT_TRUE(w->PopContext());
  // Close writes the two remaining end tags, innermost first.
  ASSERT_TRUE(w->Close());
  EXPECT_EQ(Files().Text("out.xml"), kDecl + "<a>\n\t<b>\n\t\t<c>\n\t\t\t<d/>\n\t\t</c>\n\t</b>\n</a>\n");
  // Closed: everything but Open fails.
  EXPECT_FALSE(w->Close());
  EXPECT_FALSE(w->PushContext(Element("a").get()));
  EXPECT_FALSE(w->PopContext());
  EXPECT_FALSE(w->WriteElement(Element("a").get()));
}

// Documents open and end on every thread, each entering or leaving the
// list of open documents for a moment. A child forked then opens and
// closes a document of its own.
TEST_F(XmlTest, AChildForkedWhileOtherThreadsOpenDocumentsWritesItsOwn) {
  DREL_SKIP_FORKS_WHILE_BUSY_UNDER_SANITIZER();
  Files().write_to_disk = true;  // a missing folder: each open fails at once, its turn at the list taken
  std::vector<InterfacePtr<IXmlWriter>> busy;
  for (int k = 0; k < 2; ++k) busy.push_back(XmlSystem()->CreateXmlWriter());
  std::atomic<int> threads{0};
  const int hung = drel::test::ChildrenHungWhileBusy(
      [&] {
        thread_local IXmlWriter* mine = busy[threads.fetch_add(1)].get();
        EXPECT_FALSE(mine->Open("missing/busy.xml"));
      },
      [&] {
        Files().write_to_disk = false;
        auto w = XmlSystem()->CreateXmlWriter();
        return w->Open("child.xml") && w->PushContext(Element("child").get()) && w->Close() &&
               Files().Text("child.xml") == kDecl + "<child>\n</child>\n";
      },
      2, 500);
  EXPECT_EQ(hung, 0);
}

TEST_F(XmlTest, ReleasingAWriterClosesItsElements) {
  {
    auto w = XmlSystem()->CreateXmlWriter();
    ASSERT_TRUE(w->Open("out.xml"));
    ASSERT_TRUE(w->PushContext(Element("a", {{"k", "v"}}).get()));
    ASSERT_TRUE(w->PushContext(Element("b").get()));
  }
  EXPECT_EQ(Files().Text("out.xml"), kDecl + "<a k=\"v\">\n\t<b>\n\t</b>\n</a>\n");
}

TEST_F(XmlTest, OpenTwiceKeepsTheContexts) {
  auto w = XmlSystem()->CreateXmlWriter();
  ASSERT_TRUE(w->Open("one.xml"));
  ASSERT_TRUE(w->PushContext(Element("a").get()));
  ASSERT_TRUE(w->Open("two.xml"));
  ASSERT_TRUE(w->PushContext(Element("b").get()));
  ASSERT_TRUE(w->Close());
  EXPECT_EQ(Files().Text("one.xml"), kDecl + "<a>\n");
  EXPECT_EQ(Files().Text("two.xml"), kDecl + "\t<b>\n\t</b>\n</a>\n");

  // Opening truncates an existing file.
  ASSERT_TRUE(w->Open("two.xml"));
  EXPECT_EQ(Files().Text("two.xml"), kDecl);
  // A failed declaration write fails Open but leaves the stream open; a
  // document of no element is dropped at its end.
  Files().writes_allowed = 0;
  EXPECT_FALSE(w->Open("three.xml"));
  EXPECT_FALSE(w->Close());
}

// A document holds one outermost element: a document of none, and a second
// one, are no XML. The call that would make them gives 0, and the document
// is dropped at its end.
TEST_F(XmlTest, ADocumentHoldsOneOutermostElement) {
  auto w = XmlSystem()->CreateXmlWriter();
  ASSERT_TRUE(w->Open("none.xml"));
  EXPECT_FALSE(w->Close());

  ASSERT_TRUE(w->Open("two.xml"));
  ASSERT_TRUE(w->PushContext(Element("save").get()));
  ASSERT_TRUE(w->PopContext());
  EXPECT_FALSE(w->PushContext(Element("save").get()));
  EXPECT_EQ(Files().Text("two.xml"), kDecl + "<save>\n</save>\n");
  EXPECT_FALSE(w->WriteElement(Element("item").get()));
  EXPECT_FALSE(w->Close());

  // The next document is written again.
  ASSERT_TRUE(w->Open("next.xml"));
  ASSERT_TRUE(w->PushContext(Element("save").get()));
  EXPECT_TRUE(w->Close());
}

TEST_F(XmlTest, FailedWrites) {
  auto w = XmlSystem()->CreateXmlWriter();
  ASSERT_TRUE(w->Open("out.xml"));
  ASSERT_TRUE(w->PushContext(Element("a").get()));
  Files().writes_allowed = Files().writes;  // every further write fails
  EXPECT_FALSE(w->PushContext(Element("b").get()));  // nothing pushed
  EXPECT_FALSE(w->WriteElement(Element("c").get()));
  EXPECT_FALSE(w->PopContext());  // the context stays
  Files().writes_allowed = UINT64_MAX;
  ASSERT_TRUE(w->PopContext());  // closes a, not b
  EXPECT_EQ(Files().Text("out.xml"), kDecl + "<a>\n</a>\n");

  ASSERT_TRUE(w->Open("out2.xml"));
  ASSERT_TRUE(w->PushContext(Element("a").get()));
  ASSERT_TRUE(w->PushContext(Element("b").get()));
  Files().writes_allowed = Files().writes;
  EXPECT_FALSE(w->Close());  // a pop failed: closed anyway, contexts gone
  Files().writes_allowed = UINT64_MAX;
  EXPECT_FALSE(w->PopContext());
  ASSERT_TRUE(w->Open("out3.xml"));
  ASSERT_TRUE(w->PushContext(Element("z").get()));
  EXPECT_EQ(Files().Text("out3.xml"), kDecl + "<z>\n");  // depth 0 again
}

TEST_F(XmlTest, EscapedValuesRoundTrip) {
  // The last ones are the edges of XML's characters: U+007F, U+0085,
  // U+D7FF, U+E000, U+FFFD, U+10000, U+10FFFF.
  const char* values[] = {"say \"hi\"", "a<b&c>d", "&amp; stays literal", "tab\there", "two\nlines",
                          "cr\r\nlf", "  spaced  ", "caf\xc3\xa9 \xe2\x82\xac", "",
                          "\x7f\xc2\x85", "\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbd", "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"};
  auto w = XmlSystem()->CreateXmlWriter();
  ASSERT_TRUE(w->Open("esc.xml"));
  ASSERT_TRUE(w->PushContext(Element("root").get()));
  for (const char* v : values) ASSERT_TRUE(w->WriteElement(Element("v", {{"x", v}}).get()));
  ASSERT_TRUE(w->Close());
  const std::string text = Files().Text("esc.xml");
  EXPECT_NE(text.find("<v x=\"say &quot;hi&quot;\"/>"), std::string::npos) << text;
  EXPECT_NE(text.find("<v x=\"a&lt;b&amp;c>d\"/>"), std::string::npos) << text;
  EXPECT_NE(text.find("<v x=\"tab&#9;here\"/>"), std::string::npos) << text;

  auto p = NewParser();
  auto r = NewRecorder();
  p->contentHandler(r.get());
  ASSERT_TRUE(p->ParseFile("esc.xml")) << p->errorString();
  std::vector<std::string> got;
  for (const auto& c : r->calls)
    if (c.rfind("start v x=", 0) == 0) got.push_back(c.substr(10));
  ASSERT_EQ(got.size(), std::size(values));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], values[i]) << i;
}

// A name or value XML cannot hold fails the call that writes it, writes
// nothing of its line, and drops the document: every later write fails and
// so does Close.
TEST_F(XmlTest, WhatXmlCannotHoldFailsItsCallAndDropsTheDocument) {
  struct Case {
    const char* what;
    const char* element;
    const char* attr;
    const char* value;
  };
  const Case cases[] = {
      {"backspace", "item", "player", "Bob\x08"},
      {"escape", "item", "player", "\x1b[31m"},
      {"NUL's overlong form", "item", "player", "\xc0\x80"},
      {"U+FFFE", "item", "player", "\xef\xbf\xbe"},
      {"U+FFFF", "item", "player", "a\xef\xbf\xbf"},
      {"Latin-1 byte", "item", "player", "Jos\xe9"},
      {"surrogate", "item", "player", "\xed\xa0\x80"},
      {"cut short", "item", "player", "caf\xc3"},
      {"past U+10FFFF", "item", "player", "\xf4\x90\x80\x80"},
      {"element name", "saved game", "player", "Bob"},
      {"empty element name", "", "player", "Bob"},
      {"attribute name", "item", "1st", "Bob"},
      {"attribute name with a control", "item", "na\x01me", "Bob"},
      {"same attribute twice", "item", "text", "Bob"},
  };
  for (const bool push : {false, true}) {
    for (const Case& c : cases) {
      auto w = XmlSystem()->CreateXmlWriter();
      ASSERT_TRUE(w->Open("out.xml"));
      ASSERT_TRUE(w->PushContext(Element("save").get()));
      auto bad = Element(c.element, {{"text", "y"}, {c.attr, c.value}});
      EXPECT_FALSE(push ? w->PushContext(bad.get()) : w->WriteElement(bad.get())) << c.what;
      EXPECT_EQ(Files().Text("out.xml"), kDecl + "<save>\n") << c.what;
      EXPECT_FALSE(w->WriteElement(Element("good").get())) << c.what;
      EXPECT_FALSE(w->PopContext()) << c.what;
      EXPECT_FALSE(w->Close()) << c.what;
      // The next document is written again.
      ASSERT_TRUE(w->Open("next.xml"));
      EXPECT_TRUE(w->PushContext(Element("save").get())) << c.what;
      EXPECT_TRUE(w->Close()) << c.what;
    }
  }
}

// The writer's names are those the parser reads: the ASCII ones by its own
// test, the others as the parser reads "<name/>". Names only XML's fifth
// edition allows (U+10000 up, U+200C, U+037F) are no names to the parser.
TEST_F(XmlTest, NamesAreThoseTheParserReads) {
  const std::pair<const char*, bool> names[] = {
      {"a", true},  {"_x", true},  {":x", true},  {"a-b.c:d_1", true},  {"Z9", true},
      {"1a", false}, {"-a", false}, {".a", false}, {"a b", false}, {"a>", false},
      {"a/", false}, {"a=", false}, {"", false},  {"a\t", false},
      {"caf\xc3\xa9", true},                   // é
      {"a\xc2\xb7" "b", true},                  // a middle dot inside
      {"\xc2\xb7" "a", false},                  // ... but not first
      {"\xe4\xb8\xad", true},                   // a CJK ideograph
      {"a\xcc\x81", true},                      // a combining mark inside
      {"\xcc\x81" "a", false},                  // ... but not first
      {"a\xf0\x90\x80\x80", false},             // U+10000
      {"\xe2\x80\x8c", false},                  // U+200C
      {"\xcd\xbf", false},                      // U+037F
      {"\xc3\xa9 x='1'", false},                 // an attribute behind a name
      {"\xc3\xa9>", false},
      {"\xc3\xa9\xef\xbf\xbe", false},          // U+FFFE
      {"caf\xe9", false},                       // not UTF-8
  };
  for (const auto& [name, ok] : names) {
    EXPECT_EQ(CXmlWriter::IsXmlName(name), ok) << name;
    auto p = NewParser();
    auto r = NewRecorder();
    p->contentHandler(r.get());
    const std::string doc = std::string("<") + name + "/>";
    const bool read = p->Parse(doc.c_str(), true) && !r->calls.empty() && r->calls[0] == std::string("start ") + name;
    EXPECT_EQ(read, ok) << name;
  }
}

TEST_F(XmlTest, StreamMayKeepTheWrittenBytes) {
  Files().keep_written = true;
  {
    auto w = XmlSystem()->CreateXmlWriter();
    ASSERT_TRUE(w->Open("out.xml"));
    ASSERT_TRUE(w->PushContext(Element("a").get()));
    ASSERT_TRUE(w->Close());
  }
  std::string joined;
  for (auto& seq : Files().kept) {
    EXPECT_EQ(seq->Size(), seq->Capacity());
    EXPECT_FALSE(seq->SetItem(0, 'x'));
    EXPECT_FALSE(seq->Insert(0, 'x'));
    EXPECT_FALSE(seq->Slice(0, 1));
    seq->Resize(0);
    const uint8_t* p = seq->Lock();
    joined.append(reinterpret_cast<const char*>(p), seq->Size());
    seq->Unlock();
  }
  EXPECT_EQ(joined, kDecl + "<a>\n</a>\n");
  EXPECT_EQ(Files().kept[1]->GetItem(1), 'a');
}

TEST_F(XmlTest, ElementWithoutAttributes) {
  auto w = XmlSystem()->CreateXmlWriter();
  ASSERT_TRUE(w->Open("out.xml"));
  auto e = Element("bare");
  e->attrs(nullptr);
  ASSERT_TRUE(w->PushContext(e.get()));
  EXPECT_FALSE(w->PushContext(nullptr));
  ASSERT_TRUE(w->Close());
  EXPECT_EQ(Files().Text("out.xml"), kDecl + "<bare>\n</bare>\n");
}

}  // namespace
}  // namespace xmltest
