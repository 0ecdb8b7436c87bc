// Attributes, elements, sequences, the XML system and the module factory.
#include <cstring>

#include "objects.h"
#include "recorder.h"

namespace xmltest {

// Reset runs after the fake is installed, so each test starts with empty maps and zero counters;
// TearDown resets again.
void XmlTest::SetUp() {
  DrelRegisterModule("drelxml", &drelxml::CreateComponent, nullptr);
  InstallFakeRes();
  Reset();
}

namespace {

TEST_F(XmlTest, NewObjectsStartEmpty) {
  auto sys = XmlSystem();
  ASSERT_TRUE(sys);
  auto a = sys->CreateAttr();
  ASSERT_TRUE(a);
  EXPECT_STREQ(a->name(), "");
  EXPECT_STREQ(a->value(), "");
  a->name("id");
  a->value("7");
  EXPECT_STREQ(a->name(), "id");
  EXPECT_STREQ(a->value(), "7");

  auto e = sys->CreateElement();
  ASSERT_TRUE(e);
  EXPECT_STREQ(e->name(), "");
  auto attrs = e->attrs();
  ASSERT_TRUE(attrs);
  EXPECT_EQ(attrs->Size(), 0u);
  // Clearing the sequence leaves the element with none, not an empty one.
  e->attrs(nullptr);
  EXPECT_FALSE(e->attrs());

  EXPECT_EQ(sys->CreateElementSeq()->Size(), 0u);
  EXPECT_EQ(sys->CreateAttrSeq()->Size(), 0u);
  EXPECT_FALSE(drel::Query<IElement>(a));  // an attribute answers only IAttr
}

TEST_F(XmlTest, AttributeSequenceIsSharedNotCopied) {
  auto sys = XmlSystem();
  auto seq = sys->CreateAttrSeq();
  auto e1 = sys->CreateElement();
  auto e2 = sys->CreateElement();
  // Both elements hold the same sequence, so an insert through e1 shows through e2 and through
  // seq.
  e1->attrs(seq.get());
  e2->attrs(seq.get());
  auto a = sys->CreateAttr();
  a->name("shared");
  ASSERT_TRUE(e1->attrs()->Insert(0, a.get()));
  ASSERT_EQ(e2->attrs()->Size(), 1u);
  EXPECT_STREQ(e2->attrs()->GetItem(0)->name(), "shared");
  EXPECT_EQ(seq->Size(), 1u);
}

TEST_F(XmlTest, FactoryAndComponents) {
  auto sys = XmlSystem();
  auto p1 = sys->CreateParser();
  auto p2 = sys->CreateParser();
  ASSERT_TRUE(p1 && p2);
  EXPECT_NE(p1->GetIdentity(), p2->GetIdentity());
  EXPECT_TRUE(sys->CreateXmlWriter());
  // Each call to the factory gives a new system.
  EXPECT_NE(XmlSystem()->GetIdentity(), sys->GetIdentity());  // no singleton

  // Short names are compared byte for byte; unknown ids give null.
  EXPECT_TRUE(NewParser());
  EXPECT_NE(NewParser()->GetIdentity(), NewParser()->GetIdentity());
  for (const char* name : {"parser", "Parser2", "Parse", "XmlSystem ", ""})
    EXPECT_EQ(drelxml::CreateComponent(name, &IParser::kIid), nullptr) << name;
  // A known name asked for an interface it does not answer gives null.
  EXPECT_EQ(drelxml::CreateComponent("Parser", &IXmlSystem::kIid), nullptr);
  drel::IObject* o = drelxml::CreateComponent("XmlSystem", &drel::IObject::kIid);
  ASSERT_NE(o, nullptr);
  // The raw factory result is not held by an InterfacePtr, so it is released by hand.
  o->Release();
}

TEST_F(XmlTest, WriterNeedsStreamManager) {
  // Without a "drelres" module, writer creation fails and ParseFile fails, leaving the error text
  // empty.
  UninstallFakeRes();
  EXPECT_FALSE(XmlSystem()->CreateXmlWriter());
  auto p = NewParser();
  EXPECT_FALSE(p->ParseFile("anything.xml"));
  EXPECT_STREQ(p->errorString(), "");
}

}  // namespace
}  // namespace xmltest
