// Event-stream objects and the binary format: golden bytes, round trips,
// truncated and malformed files, and the handler over the stand-in files.
#include <cmath>

#include "evstream_fixture.h"

namespace evs {
namespace {

// Serializes, turning a failed save into a test failure, so callers handle only the bytes.
std::vector<uint8_t> Save(IEventStream* s) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(SerializeEvb(s, out));
  return out;
}

// Parses a whole buffer; a null result means the bytes were refused.
InterfacePtr<IStreamEventSeq> Load(const std::vector<uint8_t>& b) { return ParseEvb(b.data(), b.size(), Xml().get()); }

// Little-endian words, the byte order of every count, length and float field in the file; floats
// go in as bit patterns, so 0x3F000000 is 0.5f.
std::vector<uint8_t> Le(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> v;
  for (uint32_t w : words)
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(w >> (8 * i)));
  return v;
}

class EvbTest : public ::testing::Test {
 protected:
  void SetUp() override { RegisterAll(); }
};

TEST_F(EvbTest, EmptyStreamIsEightBytesAndLoadsEmpty) {
  auto s = Stream({});
  EXPECT_EQ(s->size(), 0);
  EXPECT_EQ(s->duration(), 0.0f);
  const auto b = Save(s.get());
  // A total-length word holding 8 and an entry count of 0.
  EXPECT_EQ(b, (std::vector<uint8_t>{8, 0, 0, 0, 0, 0, 0, 0}));
  auto seq = Load(b);
  ASSERT_TRUE(seq);
  EXPECT_EQ(seq->Size(), 0u);
  // The total-length field is not read.
  auto seq2 = Load({0xEE, 0xEE, 0xEE, 0xEE, 0, 0, 0, 0});
  ASSERT_TRUE(seq2);
  EXPECT_EQ(seq2->Size(), 0u);
}

TEST_F(EvbTest, EntryWithOneElementAndOneAttributeHasTheDocumentedBytes) {
  auto s = Stream({Entry(0.5f, Event{3, 4, 1.5f, 6, 7}, {Element("a", Attrs({{"b", "c"}}))})});
  const auto b = Save(s.get());
  // Total length 58 and one entry; then timestamp, five event fields and element count (28 bytes),
  // the element's name length and attribute count before "a\0" (10), and two length words before
  // "b\0c\0" (12). Lengths leave out the 0 written after each string.
  std::vector<uint8_t> want = Le({58, 1, 0x3F000000, 3, 4, 0x3FC00000, 6, 7, 1, 1, 1});
  want.insert(want.end(), {'a', 0});
  auto attr = Le({1, 1});
  want.insert(want.end(), attr.begin(), attr.end());
  want.insert(want.end(), {'b', 0, 'c', 0});
  EXPECT_EQ(b, want);
  EXPECT_EQ(b.size(), 8u + 28 + 10 + 12);
}

TEST_F(EvbTest, SaveThenLoadGivesTheSameStreamSortedStably) {
  const std::vector<uint8_t> block = {11, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0};  // any bytes, zeros included
  auto s = Stream({
      Entry(2.0f, Event{10000, 1, 0.25f, 0, 1}, {Element("say", Attrs({{"text", "hi"}, {"voice", "low"}}))}),
      Entry(NAN, Event{1, 0, 0, 0, 0}),
      Entry(1.0f, Event{CLASS_EVENT_STREAM, EVTSTR_CONDITIONAL, 0, 0, 0}, {CodeElement(block)}),
      Entry(1.0f, Event{5, 5, 5, 5, 5}, {Element("x", Attrs({})), Element("y", Attrs({{"", ""}}))}),
      Entry(0.0f, Event{2, 2, -0.0f, 9, 9}),
  });
  const auto first = Save(s.get());
  auto seq = Load(first);
  ASSERT_TRUE(seq);
  ASSERT_EQ(seq->Size(), 5u);
  // Ascending, NaN last, equal timestamps in file order.
  EXPECT_EQ(seq->GetItem(0)->event()->eventClass, 2u);
  EXPECT_EQ(seq->GetItem(1)->event()->eventClass, static_cast<uint32_t>(CLASS_EVENT_STREAM));
  EXPECT_EQ(seq->GetItem(2)->event()->eventClass, 5u);
  EXPECT_EQ(seq->GetItem(3)->event()->eventClass, 10000u);
  EXPECT_TRUE(std::isnan(seq->GetItem(4)->timestamp()));
  auto say = seq->GetItem(3)->eventData()->GetItem(0);
  EXPECT_STREQ(say->name(), "say");
  EXPECT_STREQ(say->attrs()->GetItem(1)->value(), "low");
  // The conditional entry's code element comes back holding a binary attribute whose bytes equal
  // the block, zeros included.
  auto code = seq->GetItem(1)->eventData()->GetItem(0)->attrs()->GetItem(0);
  auto* bin = CBinaryAttribute::From(code.get());
  ASSERT_NE(bin, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(bin->bytes(), bin->bytes() + bin->length()), block);
  // A second round gives the same bytes as the first sorted image.
  auto again = drel::DrelObject<CEventStream>::Create(seq, "x");
  const auto second = Save(again.get());
  auto seq3 = Load(second);
  ASSERT_TRUE(seq3);
  EXPECT_EQ(Save(drel::DrelObject<CEventStream>::Create(seq3, "y").get()), second);
  // The NaN entry, last, never sets where the stream ends.
  EXPECT_EQ(again->duration(), 2.0f);
}

TEST_F(EvbTest, EveryTruncatedPrefixLoadsAsNull) {
  const std::vector<uint8_t> block = {7, 0, 0, 0, 0, 0, 0};
  auto s = Stream({Entry(0.5f, Event{1, 2, 3, 4, 5}, {Element("a", Attrs({{"b", "c"}, {"dd", "eee"}}))}),
                   Entry(0.7f, Event{CLASS_EVENT_STREAM, EVTSTR_CONDITIONAL, 0, 0, 0}, {CodeElement(block)})});
  const auto b = Save(s.get());
  ASSERT_TRUE(Load(b));
  // Every prefix, from 0 bytes to one short of the full image, must be refused, covering cuts
  // inside counts, strings, lengths and the code block.
  for (size_t n = 0; n < b.size(); ++n) {
    std::vector<uint8_t> prefix(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(Load(prefix)) << n;
  }
}

TEST_F(EvbTest, MalformedCountsLengthsAndBlocksAreRefused) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  // Seven words: zero timestamp, class, type, zero value, device and element, then the element
  // count.
  auto entry = [](uint32_t cls, uint32_t type, uint32_t nelem) { return Le({0, cls, type, 0, 0, 0, nelem}); };
  auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> v;
    for (auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
  };
  // A one-entry file whose "code" element holds one attribute "v" with a stored value of vl bytes
  // plus its 0; the cases below show that the loader checks this entry's code value as a block.
  auto code_file = [&](uint32_t vl, std::vector<uint8_t> value) {
    value.push_back(0);
    return cat({Le({0, 1}), entry(7, 1, 1), Le({4, 1}), {'c', 'o', 'd', 'e', 0}, Le({1, vl}), {'v', 0}, value});
  };
  // Huge counts with no data behind them are refused. In the code cases, the block's own leading
  // length is checked against the value: 3 bytes cannot hold the 4-byte field, 9 exceeds 8, and 3
  // is below the field's own 4 bytes.
  const Case cases[] = {
      {"huge entry count", Le({0, 0xFFFFFFFF})},
      {"huge element count", cat({Le({0, 1}), entry(1, 1, 0x40000000)})},
      {"huge attribute count", cat({Le({0, 1}), entry(1, 1, 1), Le({1, 0xFFFFFFF0}), {'a', 0}})},
      {"name length past the end", cat({Le({0, 1}), entry(1, 1, 1), Le({0xFFFFFFFF, 0}), {'a', 0}})},
      {"code value shorter than its length field", code_file(3, {3, 0, 0})},
      {"code block longer than its value", code_file(8, {9, 0, 0, 0, 0, 0, 0, 0})},
      {"code block shorter than its length field", code_file(4, {3, 0, 0, 0})},
  };
  for (const Case& c : cases) EXPECT_FALSE(Load(c.bytes)) << c.what;
  // A well-formed code value loads, holding the block's own length.
  auto ok = Load(code_file(8, {6, 0, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(ok);
  // The file names the attribute "v", yet it loads as "value", and its length is the block's own
  // 6, not the stored 8.
  auto a = ok->GetItem(0)->eventData()->GetItem(0)->attrs()->GetItem(0);
  EXPECT_STREQ(a->name(), "value");
  EXPECT_EQ(CBinaryAttribute::From(a.get())->length(), 6u);
  // Stored strings end at their first 0 and never reach past their length.
  auto s = Load(cat({Le({0, 1}), entry(1, 1, 1), Le({3, 1}), {'a', 0, 'b', 'X'}, Le({2, 3}), {'n', 'm', 'Y'},
                     {'v', 'w', 'x', 'Z'}}));
  ASSERT_TRUE(s);
  auto el = s->GetItem(0)->eventData()->GetItem(0);
  EXPECT_STREQ(el->name(), "a");
  EXPECT_STREQ(el->attrs()->GetItem(0)->name(), "nm");
  EXPECT_STREQ(el->attrs()->GetItem(0)->value(), "vwx");
}

TEST_F(EvbTest, SavingACodeElementTakesOnlyTheModulesOwnBlock) {
  // A plain attribute in a conditional entry's code element: its text is not
  // a block, so saving fails.
  auto plain = Stream({Entry(0, Event{CLASS_EVENT_STREAM, EVTSTR_CONDITIONAL, 0, 0, 0},
                             {Element("code", Attrs({{"value", "\x40\x00\x00"}}))})});
  std::vector<uint8_t> out;
  EXPECT_FALSE(SerializeEvb(plain.get(), out));
  // The same element in an entry of another type is ordinary data.
  auto other = Stream({Entry(0, Event{CLASS_EVENT_STREAM, EVTSTR_SPAWN_STREAM, 0, 0, 0},
                             {Element("code", Attrs({{"value", "@"}}))})});
  EXPECT_TRUE(SerializeEvb(other.get(), out));
}

TEST_F(EvbTest, BinaryAttributeKeepsItsBytes) {
  const uint8_t bytes[] = {0, 0, 5, 0};
  auto a = NewBinaryAttribute("value", bytes, 4);
  ASSERT_TRUE(a);
  // Setting text is ignored: the value still points at the four stored bytes.
  a->value("text");
  EXPECT_EQ(std::memcmp(a->value(), bytes, 4), 0);
  EXPECT_EQ(a->value()[4], 0);  // the trailing 0
  a->name("n");
  EXPECT_STREQ(a->name(), "n");
  // A binary attribute is not an element.
  EXPECT_FALSE(drel::Query<drelxml::IElement>(a));
}

TEST_F(EvbTest, HandlerLoadsAndSavesThroughTheStreamManager) {
  auto h = drel::CreateInstance<drelres::IResourceFormatHandler>("drelevents.EvbHandler");
  ASSERT_TRUE(h);
  EXPECT_STREQ(h->format(), "evb");
  auto s = Stream({Entry(1.0f, Event{1, 2, 3, 4, 5}), Entry(0.5f, Event{6, 7, 8, 9, 10})});
  ASSERT_TRUE(h->Save(s.get(), "saved.evb"));
  EXPECT_EQ(evfake::State().memory["saved.evb"]->size(), 8u + 2 * 28);
  auto r = h->Load("saved.evb");
  ASSERT_TRUE(r);
  EXPECT_STREQ(r->locator(), "saved.evb");
  // size is the entry count; the duration below, 1.0, is the later timestamp.
  EXPECT_EQ(r->size(), 2);
  EXPECT_EQ(r->priority(), drelres::PRIORITY_DEFAULT);
  EXPECT_FALSE(r->Clone(drelres::CLONE_DATA));
  EXPECT_FALSE(drel::Query<drelres::IResource>(r));  // answers only its own id
  auto es = drel::Query<IEventStream>(r);
  ASSERT_TRUE(es);
  EXPECT_EQ(es->duration(), 1.0f);
  // A missing file, a load from a stream and a null stream all fail.
  EXPECT_FALSE(h->Load("missing.evb"));
  EXPECT_FALSE(h->LoadStream("saved.evb"));
  EXPECT_FALSE(h->Save(nullptr, "x.evb"));
  // Each load reads the file again: a new object every time.
  EXPECT_NE(h->Load("saved.evb").get(), r.get());
}

}  // namespace
}  // namespace evs
