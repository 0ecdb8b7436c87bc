// The animation XML handler, over the XML module's parser.
#include <gtest/gtest.h>

#include "fake_res.h"
#include "objects.h"

namespace drelxml {
drel::IObject* CreateComponent(const char* short_name, const drel::InterfaceId* iid);
}

using namespace drelgraphics;
using drel::InterfacePtr;

namespace {

InterfacePtr<IImageAnim> LoadAnim(const std::string& text) {
  gfxtest::Install();
  if (!DrelIsModuleRegistered("drelxml")) DrelRegisterModule("drelxml", &drelxml::CreateComponent, nullptr);
  gfxtest::Res().files["a.anim"] = text;
  auto h = drel::CreateInstance<drelres::IResourceFormatHandler>("drelgraphics.AnimHandler");
  EXPECT_TRUE(h);
  EXPECT_FALSE(h->Save(nullptr, "a.anim"));
  return drel::Query<IImageAnim>(h->Load("a.anim"));
}

TEST(AnimXml, Vocabulary) {
  auto only = LoadAnim("<anim/>");
  ASSERT_TRUE(only);
  EXPECT_EQ(only->frames()->Size(), 0u);
  EXPECT_EQ(only->framesPerSecond(), 10.0f);
  EXPECT_STREQ(only->locator(), "a.anim");

  auto a = LoadAnim(
      "<anim><layer/><frame><offset x='3' y='4'/><layer><offset x='12ab'/>"
      "<name value='first'/><name value='head'/><resource filename='missing.png'/></layer>"
      "<Frame/></frame></anim>");
  ASSERT_TRUE(a);
  ASSERT_EQ(a->frames()->Size(), 1u);
  auto frame = a->frames()->GetItem(0);
  EXPECT_EQ(frame->pos()->x, 3.0f);
  EXPECT_EQ(frame->pos()->y, 4.0f);
  ASSERT_EQ(frame->layers()->Size(), 1u);
  auto layer = frame->layers()->GetItem(0);
  EXPECT_EQ(layer->pos()->x, 12.0f);
  EXPECT_EQ(layer->pos()->y, 0.0f);
  EXPECT_STREQ(layer->name(), "HEAD");
  EXPECT_FALSE(layer->image());

  EXPECT_FALSE(LoadAnim("<anim><frame></anim>"));  // parse error
  EXPECT_FALSE(LoadAnim("<other/>"));
}

}  // namespace
