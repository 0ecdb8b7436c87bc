// The XML event-stream reader: classes and type names, flattened event data,
// compiled code, numbers, and the fall-back to the binary file.
#include <cmath>

#include "evstream_fixture.h"

namespace evs {
namespace {

// Path of a sample file under DREL_EVENTS_DATA.
std::string Data(const char* name) { return std::string(DREL_EVENTS_DATA) + "/" + name; }

class Evt : public EvTest {
 protected:
  void SetUp() override {
    EvTest::SetUp();
    evt = drel::CreateInstance<drelres::IResourceFormatHandler>("drelevents.EvtHandler");
    evb = drel::CreateInstance<drelres::IResourceFormatHandler>("drelevents.EvbHandler");
    ASSERT_TRUE(evt && evb);
    rm = evfake::ResourceManager();
    rm->RegisterFormatHandler(evt.get());
    rm->RegisterFormatHandler(evb.get());
  }
  void TearDown() override {
    rm->UnregisterFormatHandler("evt");
    rm->UnregisterFormatHandler("evb");
    EvTest::TearDown();
  }
  InterfacePtr<IEventStream> LoadText(const char* name, const std::string& text) {
    evfake::State().memory[name] = std::make_shared<std::string>(text);
    return drel::Query<IEventStream>(evt->Load(name));
  }

  InterfacePtr<drelres::IResourceFormatHandler> evt, evb;
  InterfacePtr<drelres::IResourceManager> rm;
};

TEST_F(Evt, ClassesTypesDataAndCode) {
  auto s = drel::Query<IEventStream>(evt->Load(Data("basic.evt").c_str()));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->locator(), Data("basic.evt"));
  auto seq = s->events();
  ASSERT_EQ(seq->Size(), 5u);
  struct Want {
    float t;
    uint32_t cls, type;
  };
  const Want want[] = {{0.25f, 0, 0}, {0.5f, 2, 9}, {1.0f, 2, 0}, {2.5f, 2, 5}, {3.0f, 7, 1}};
  for (uint32_t i = 0; i < 5; ++i) {
    auto e = seq->GetItem(static_cast<int32_t>(i));
    EXPECT_EQ(e->timestamp(), want[i].t) << i;
    EXPECT_EQ(e->event()->eventClass, want[i].cls) << i;
    EXPECT_EQ(e->event()->eventType, want[i].type) << i;
    EXPECT_EQ(e->event()->deviceID, 0u);
  }
  // Entries come back sorted by timestamp, and the duration is the last one, 3.0.
  EXPECT_EQ(s->duration(), 3.0f);
  auto press = seq->GetItem(3);
  EXPECT_EQ(press->event()->value, 0.75f);
  EXPECT_EQ(press->event()->elementID, 3u);
  // Elements outside the vocabulary at any depth, flattened in document order.
  auto data = press->eventData();
  ASSERT_EQ(data->Size(), 3u);
  EXPECT_STREQ(data->GetItem(0)->name(), "say");
  EXPECT_STREQ(data->GetItem(1)->name(), "inner");
  EXPECT_STREQ(data->GetItem(2)->name(), "deeper");
  auto say = data->GetItem(0)->attrs();
  ASSERT_EQ(say->Size(), 2u);
  EXPECT_STREQ(say->GetItem(0)->name(), "text");
  EXPECT_STREQ(say->GetItem(1)->value(), "low");
  EXPECT_EQ(seq->GetItem(0)->eventData()->Size(), 0u);
  // The code element holds the compiled block of its children.
  auto code = seq->GetItem(4)->eventData();
  ASSERT_EQ(code->Size(), 1u);
  EXPECT_STREQ(code->GetItem(0)->name(), "code");
  auto* bin = CBinaryAttribute::From(code->GetItem(0)->attrs()->GetItem(0).get());
  ASSERT_NE(bin, nullptr);
  EXPECT_STREQ(code->GetItem(0)->attrs()->GetItem(0)->name(), "value");
  EXPECT_EQ(bin->length(), 95u);
  std::vector<uint8_t> block(bin->bytes(), bin->bytes() + bin->length());
  // The block is 95 bytes ending in 34 code bytes, so its first instruction, an IF, sits 34 bytes
  // before the end.
  EXPECT_EQ(block[block.size() - 34], OP_IF);
  // Every load reads the file again.
  EXPECT_NE(evt->Load(Data("basic.evt").c_str()).get(), s.get());
}

TEST_F(Evt, CodeNestedInAnIfLeavesTheCodeElementWithoutAttributes) {
  auto s = drel::Query<IEventStream>(evt->Load(Data("nested_code.evt").c_str()));
  ASSERT_TRUE(s);
  ASSERT_EQ(s->events()->Size(), 1u);
  auto data = s->events()->GetItem(0)->eventData();
  ASSERT_GE(data->Size(), 1u);
  EXPECT_STREQ(data->GetItem(0)->name(), "code");
  EXPECT_EQ(data->GetItem(0)->attrs()->Size(), 0u);
}

TEST_F(Evt, DocumentsWithoutAStreamMalformedOnesAndNumbers) {
  // A document whose root is not an event stream loads as an empty stream, not as a failure.
  auto none = LoadText("none.evt", "<doc><event><timestamp value='1'/></event></doc>");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->size(), 0);
  // A failed load leaves no classes behind for the next one.
  EXPECT_FALSE(LoadText("bad.evt",
                        "<event_stream><classes><classdef name='input' value='2'/></classes><event>"));
  auto later = LoadText("later.evt", "<event_stream><event><eventClass value='input'/></event></event_stream>");
  ASSERT_TRUE(later);
  // The class "input" was defined only in the failed document, so here it is unknown and reads as
  // 0.
  EXPECT_EQ(later->events()->GetItem(0)->event()->eventClass, 0u);
  // Numbers follow the file grammar, not the C library's.
  auto nums = LoadText("nums.evt",
                       "<event_stream><event><timestamp value='1e39'/><value value='nan'/>"
                       "<elementID value='0x10'/></event><event><timestamp value='inf'/></event></event_stream>");
  ASSERT_TRUE(nums);
  auto seq = nums->events();
  // Entries sort by time: the second event's "inf" is not a number and reads 0, so it comes first;
  // the first event's 1e39 overflows to infinity and comes second, with the value and elementID
  // that "nan" and "0x10" left at 0.
  EXPECT_EQ(seq->GetItem(0)->timestamp(), 0.0f);
  EXPECT_TRUE(std::isinf(seq->GetItem(1)->timestamp()));
  EXPECT_EQ(seq->GetItem(1)->event()->value, 0.0f);
  EXPECT_EQ(seq->GetItem(1)->event()->elementID, 0u);
  // The text handler neither saves nor loads from a stream.
  EXPECT_FALSE(evt->Save(nums.get(), "x.evt"));
  EXPECT_FALSE(evt->LoadStream("none.evt"));
}

TEST_F(Evt, MissingXmlFallsBackToTheBinaryFile) {
  auto s = Stream({Entry(0.5f, Event{1, 2, 3, 0, 0})});
  ASSERT_TRUE(evb->Save(s.get(), "scene.evb"));
  // scene.evt was never written, so the handler asks the resource manager for scene.evb; the
  // result carries the binary file's locator, and the manager records that load.
  auto r = evt->Load("scene.evt");
  ASSERT_TRUE(r);
  EXPECT_STREQ(r->locator(), "scene.evb");
  EXPECT_EQ(r->size(), 1);
  EXPECT_EQ(evfake::State().loads.back(), "scene.evb");
  // With neither file present, or with an empty name, the load fails.
  EXPECT_FALSE(evt->Load("nothing.evt"));
  EXPECT_FALSE(evt->Load(""));
}

}  // namespace
}  // namespace evs
