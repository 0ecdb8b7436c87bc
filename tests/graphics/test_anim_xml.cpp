// The animation XML handler, over the XML module's parser.
#include <gtest/gtest.h>

#include "fake_res.h"
#include "objects.h"

namespace drelxml {
// The XML module's component factory, registered under "drelxml" by LoadAnim when no module of
// that name is registered yet.
drel::IObject* CreateComponent(const char* short_name, const drel::InterfaceId* iid);
}

using namespace drelgraphics;
using drel::InterfacePtr;

namespace {

// Stores the text as the in-memory file "a.anim", overwriting any earlier one, loads it through
// the animation handler and returns it as an animation, or null when loading fails or yields
// something else.
InterfacePtr<IImageAnim> LoadAnim(const std::string& text) {
  gfxtest::Install();
  if (!DrelIsModuleRegistered("drelxml")) DrelRegisterModule("drelxml", &drelxml::CreateComponent, nullptr);
  gfxtest::Res().files["a.anim"] = text;
  auto h = drel::CreateInstance<drelres::IResourceFormatHandler>("drelgraphics.AnimHandler");
  EXPECT_TRUE(h);
  // The handler is expected to refuse saving.
  EXPECT_FALSE(h->Save(nullptr, "a.anim"));
  return drel::Query<IImageAnim>(h->Load("a.anim"));
}

TEST(AnimXml, Vocabulary) {
  // An empty anim element gives no frames, 10 frames per second and the file name as locator.
  auto only = LoadAnim("<anim/>");
  ASSERT_TRUE(only);
  EXPECT_EQ(only->frames()->Size(), 0u);
  EXPECT_EQ(only->framesPerSecond(), 10.0f);
  EXPECT_STREQ(only->locator(), "a.anim");

  // Only the leading digits of '12ab' are read, a missing y stays 0, the later name wins and comes
  // back upper-cased, and a missing file leaves the layer without an image.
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

  // Malformed XML and a root other than anim both give no animation.
  EXPECT_FALSE(LoadAnim("<anim><frame></anim>"));  // parse error
  EXPECT_FALSE(LoadAnim("<other/>"));
}

// A "resource" element loads only into a current layer, and animation files
// that name each other (or themselves) nest a bounded number of loads.
TEST(AnimXml, ResourcesLoadIntoALayerAndNestingIsBounded) {
  gfxtest::Install();
  auto& res = gfxtest::Res();
  res.Reset();
  res.handlers["anim"] = drel::CreateInstance<drelres::IResourceFormatHandler>("drelgraphics.AnimHandler");
  res.handlers["tga"] = drel::CreateInstance<drelres::IResourceFormatHandler>("drelgraphics.TargaHandler");
  // The length is passed so the string keeps its embedded zero bytes.
  res.files["i.tga"] = std::string("\0\0\3\0\0\0\0\0\0\0\0\0\1\0\1\0\x08\x20\x7F", 19);

  // A resource under a root other than anim is never loaded.
  EXPECT_FALSE(LoadAnim("<doc><resource filename='a.anim'/></doc>"));
  EXPECT_TRUE(res.loads.empty());
  auto a = LoadAnim("<anim><resource filename='i.tga'/><frame><resource filename='i.tga'/><layer>"
                    "<resource filename='i.tga'/></layer></frame></anim>");
  ASSERT_TRUE(a);
  // One load only: the resources outside a layer were ignored.
  EXPECT_EQ(res.loads, std::vector<std::string>{"i.tga"});
  EXPECT_TRUE(a->frames()->GetItem(0)->layers()->GetItem(0)->image());

  // Itself, through a layer: depth-bounded.
  res.loads.clear();
  // A file naming itself loads repeatedly, but at most eight times.
  EXPECT_TRUE(LoadAnim("<anim><frame><layer><resource filename='a.anim'/></layer></frame></anim>"));
  EXPECT_GT(res.loads.size(), 1u);
  EXPECT_LE(res.loads.size(), 8u);
  // Two files naming each other four times each: bounded in all.
  std::string fan = "<anim><frame><layer>";
  for (int i = 0; i < 4; ++i) fan += "<resource filename='b.anim'/>";
  res.files["b.anim"] = fan + "<resource filename='a.anim'/></layer></frame></anim>";
  res.loads.clear();
  EXPECT_TRUE(LoadAnim(fan + "</layer></frame></anim>"));
  // Four loads per level grow quickly, so this cap shows the nesting limit holds across both files
  // together.
  EXPECT_LE(res.loads.size(), 400u);
  // Leaves the shared fake empty for later tests.
  res.Reset();
}

}  // namespace
