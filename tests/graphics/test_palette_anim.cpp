// Palettes, geometries, layers, frames, animations and the factory.
#include <gtest/gtest.h>

#include "fake_res.h"
#include "objects.h"

using namespace drelgraphics;
using drel::InterfacePtr;

namespace {

InterfacePtr<IGraphicsSystem> System() {
  gfxtest::Install();
  return drel::CreateInstance<IGraphicsSystem>("drelgraphics.GraphicsSystem");
}

TEST(Palette, SizesAndAnnouncements) {
  gfxtest::Install();
  // NewAnnouncedPalette(0) starts with no entries and measures 40. Each packed entry adds four
  // bytes, so Resize(256) gives 40 + 256 × 4 = 1064.
  auto pal = NewAnnouncedPalette(0);
  const void* id = pal->GetIdentity();
  EXPECT_EQ(pal->size(), 40);
  // Notices are cleared so the counts below see only what follows: the resize announces nothing,
  // while one SetItem announces one RES_MODIFIED under the palette's identity.
  gfxtest::Res().notices.clear();
  pal->packedColors()->Resize(256);
  EXPECT_EQ(pal->size(), 1064);
  EXPECT_EQ(gfxtest::Res().Count(id, drelres::RES_MODIFIED), 0);
  pal->packedColors()->SetItem(3, 0xFF00FF00);
  EXPECT_EQ(gfxtest::Res().Count(id, drelres::RES_MODIFIED), 1);
  // colors() reads the packed entries as floats. 0xFF00FF00 comes back as a = 1, r = 0, g = 1, so
  // entries are packed as 0xAARRGGBB.
  auto view0 = pal->colors();
  const Color* c = view0->GetItem(3);  // valid while the view lives
  EXPECT_EQ(c->g, 1.0f);
  EXPECT_EQ(c->r, 0.0f);
  EXPECT_EQ(c->a, 1.0f);
  Color w{1.0f, 0.5f, 0.25f, 0.0f};
  // Writing through the float view stores each channel as value × 255 with the fraction dropped: r
  // 1.0 → 0xFF, g 0.5 → 127.5 → 0x7F, b 0.25 → 63.75 → 0x3F, a 0 → 0x00, giving 0x00FF7F3F.
  pal->colors()->SetItem(0, &w);
  EXPECT_EQ(pal->packedColors()->GetItem(0), 0x00FF7F3Fu);
  auto view = pal->colors();
  // A write through a locked colour view stays in that view: after Unlock, packed entry 0 still
  // reads 0x00FF7F3F.
  Color* locked = view->Lock();
  locked[0].r = 0;
  view->Unlock();
  EXPECT_EQ(pal->packedColors()->GetItem(0), 0x00FF7F3Fu);
  // The slice starting at entry 3 reads that entry as its item 0.
  auto sl = view->Slice(3, 4);
  ASSERT_TRUE(sl);
  EXPECT_EQ(sl->GetItem(0)->g, 1.0f);
  // A lock and unlock of the entries is one announcement.
  gfxtest::Res().notices.clear();
  pal->packedColors()->Lock();
  pal->packedColors()->Unlock();
  EXPECT_EQ(gfxtest::Res().Count(id, drelres::RES_MODIFIED), 1);
}

TEST(Palette, Clones) {
  gfxtest::Install();
  auto pal = NewAnnouncedPalette(4);
  const void* id = pal->GetIdentity();
  // A CLONE_STATE clone shares the packed entries: its SetItem changes the original and is
  // announced under the original's identity.
  auto state = drel::Query<IPalette>(pal->Clone(drelres::CLONE_STATE));
  gfxtest::Res().notices.clear();
  state->packedColors()->SetItem(1, 7);
  EXPECT_EQ(pal->packedColors()->GetItem(1), 7u);
  EXPECT_EQ(gfxtest::Res().Count(id, drelres::RES_MODIFIED), 1);
  // A CLONE_DATA clone holds its own entries, so writing 9 leaves the original at 7 and announces
  // nothing.
  auto data = drel::Query<IPalette>(pal->Clone(drelres::CLONE_DATA));
  gfxtest::Res().notices.clear();
  data->packedColors()->SetItem(1, 9);
  EXPECT_EQ(pal->packedColors()->GetItem(1), 7u);
  EXPECT_TRUE(gfxtest::Res().notices.empty());
  // An unknown clone type returns null, yet an object is still made and freed, leaving exactly
  // RES_CREATED then RES_FREED.
  EXPECT_FALSE(pal->Clone(drelres::CloneType(7)));
  ASSERT_EQ(gfxtest::Res().notices.size(), 2u);
  EXPECT_EQ(gfxtest::Res().notices[0].code, drelres::RES_CREATED);
  EXPECT_EQ(gfxtest::Res().notices[1].code, drelres::RES_FREED);
}

TEST(Geometry, AllocationAndSize) {
  auto sys = System();
  // The flags decide which arrays exist: XYZ | DIFFUSE gives vertices and diffuse only, and the
  // empty geometry measures 64.
  auto g = sys->CreateGeometry(GEOMFLAG_XYZ | GEOMFLAG_DIFFUSE);
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->vertices() && g->diffuse());
  EXPECT_FALSE(g->normals() || g->specular() || g->texCoords());
  EXPECT_EQ(g->size(), 64);
  g->vertices()->Resize(10);
  g->diffuse()->Resize(10);
  auto v = g->vertices();
  // Setting the same flags again keeps the existing vertex sequence object rather than making a
  // new one.
  g->geomFlags(GEOMFLAG_XYZ | GEOMFLAG_DIFFUSE);
  EXPECT_EQ(g->vertices(), v);
  g->geomFlags(GEOMFLAG_XYZ | GEOMFLAG_DIFFUSE | GEOMFLAG_SPECULAR);
  g->specular()->Resize(5);
  // With SPECULAR added and the arrays filled with 10, 10 and 5 entries, the size rises from 64 to
  // 424.
  EXPECT_EQ(g->size(), 424);
  // Dropping a flag drops its array, but the vertex sequence is still the same object.
  g->geomFlags(GEOMFLAG_XYZ);
  EXPECT_FALSE(g->diffuse());
  EXPECT_EQ(g->vertices(), v);
  // TEX1D and TEX2D together are refused and the flags stay XYZ; TEX2D alone is accepted and gives
  // texture coordinates.
  g->geomFlags(GEOMFLAG_TEX1D | GEOMFLAG_TEX2D);
  EXPECT_EQ(g->geomFlags(), GEOMFLAG_XYZ);
  g->geomFlags(GEOMFLAG_TEX2D);
  EXPECT_TRUE(g->texCoords());
  // POINTSIZE alone gives neither vertices nor texture coordinates.
  auto p = sys->CreateGeometry(GEOMFLAG_POINTSIZE);
  EXPECT_FALSE(p->vertices() || p->texCoords());
  gfxtest::Res().notices.clear();
  // The refused flag pair also fails at creation and returns null.
  EXPECT_FALSE(sys->CreateGeometry(GEOMFLAG_TEX1D | GEOMFLAG_TEX2D));
  // One object, announced made and then freed.
  ASSERT_EQ(gfxtest::Res().notices.size(), 2u);
  EXPECT_EQ(gfxtest::Res().notices[0].code, drelres::RES_CREATED);
  EXPECT_EQ(gfxtest::Res().notices[1].code, drelres::RES_FREED);
  EXPECT_EQ(gfxtest::Res().notices[0].identity, gfxtest::Res().notices[1].identity);
}

// Sets the name and image through the layer's own setters, so the name is handled as for any other
// layer. img may be null.
InterfacePtr<IImageLayer> Layer(const char* name, IImageBase* img) {
  auto l = drel::DrelObject<CImageLayer>::Create();
  l->name(name);
  l->image(img);
  return InterfacePtr<IImageLayer>(l.get());
}

TEST(Anim, LayersFramesAndSizes) {
  auto sys = System();
  auto fresh = drel::DrelObject<CImageLayer>::Create();
  EXPECT_STREQ(fresh->name(), "");
  // A fresh layer has an empty name and measures 40.
  EXPECT_EQ(fresh->size(), 40);
  auto img = sys->CreateImage(4, 4, PXL_A8R8G8B8);
  auto frame = drel::DrelObject<CImageFrame>::Create();
  frame->layers()->Insert(0, Layer("Head_1", img.get()).get());
  // The name set as "Head_1" is stored uppercased, and GetLayer compares against the stored name
  // exactly, so "head_1" finds nothing.
  EXPECT_STREQ(frame->layers()->GetItem(0)->name(), "HEAD_1");
  EXPECT_EQ(frame->GetLayer("HEAD_1"), InterfacePtr<IImageBase>(img.get()));
  EXPECT_FALSE(frame->GetLayer("head_1"));
  auto anim = NewAnnouncedAnim("x.mng");
  auto frames = drel::DrelObject<CImageFrameSeq>::Create();
  frames->Insert(0, frame.get());
  anim->frames(frames.get());
  anim->palette(NewPlainPalette(0).get());
  // With one frame and an empty plain palette the animation measures 276, and locator() returns
  // the name passed to NewAnnouncedAnim.
  EXPECT_EQ(anim->size(), 276);
  EXPECT_STREQ(anim->locator(), "x.mng");

  // A frame copies the elements of another sequence; an animation shares.
  auto other = drel::DrelObject<CImageFrame>::Create();
  other->layers(frame->layers().get());
  // Only frame's own sequence grows to two layers; other keeps its single copied layer.
  frame->layers()->Insert(1, Layer("b", nullptr).get());
  EXPECT_EQ(other->layers()->Size(), 1u);
  // Inserting into the sequence after anim->frames(frames) still reaches anim, which now counts
  // two frames.
  frames->Insert(1, other.get());
  EXPECT_EQ(anim->frames()->Size(), 2u);

  anim->framesPerSecond(15);
  // The state clone reports 10 frames per second although 15 was set on the original. It returns
  // the same frame sequence object as the original.
  auto st = drel::Query<IImageAnim>(anim->Clone(drelres::CLONE_STATE));
  EXPECT_EQ(st->framesPerSecond(), 10.0f);
  EXPECT_EQ(st->frames(), anim->frames());
  // CLONE_DATA fails for this animation but succeeds for a freshly created one that has no frames
  // or palette set.
  EXPECT_FALSE(anim->Clone(drelres::CLONE_DATA));
  EXPECT_TRUE(drel::DrelObject<CImageAnim>::Create()->Clone(drelres::CLONE_DATA));
}

TEST(Anim, CompressInPlaceAndCopy) {
  auto sys = System();
  auto frame = drel::DrelObject<CImageFrame>::Create();
  frame->layers()->Insert(0, Layer("a", sys->CreateImage(4, 4, PXL_A8R8G8B8).get()).get());
  auto frames = drel::DrelObject<CImageFrameSeq>::Create();
  frames->Insert(0, frame.get());
  auto anim = drel::DrelObject<CImageAnim>::Create();
  anim->frames(frames.get());

  // With false, Compress returns a new animation whose layer images are ICompressedImage, while
  // the original frame still holds its IImage.
  auto copy = anim->Compress(COMPRESS_DRLE, false);
  ASSERT_TRUE(copy);
  EXPECT_TRUE(drel::Query<ICompressedImage>(copy->frames()->GetItem(0)->layers()->GetItem(0)->image()));
  EXPECT_TRUE(drel::Query<IImage>(frame->layers()->GetItem(0)->image()));

  // With true, Compress returns the animation itself and replaces the images inside its own
  // frames.
  EXPECT_EQ(anim->Compress(COMPRESS_DRLE, true).get(), static_cast<IImageAnim*>(anim.get()));
  EXPECT_TRUE(drel::Query<ICompressedImage>(frame->layers()->GetItem(0)->image()));
  // A layer added after the in-place compression is still an IImage after a second in-place
  // Compress.
  frame->layers()->Insert(1, Layer("b", sys->CreateImage(2, 2, PXL_A8R8G8B8).get()).get());
  anim->Compress(COMPRESS_DRLE, true);
  EXPECT_TRUE(drel::Query<IImage>(frame->layers()->GetItem(1)->image()));

  // Uncompressible images stay.
  auto f2 = drel::DrelObject<CImageFrame>::Create();
  // An R5G6B5 image is not DRLE-compressed; the copy keeps it as an IImage instead of failing.
  f2->layers()->Insert(0, Layer("a", sys->CreateImage(2, 2, PXL_R5G6B5).get()).get());
  auto s2 = drel::DrelObject<CImageFrameSeq>::Create();
  s2->Insert(0, f2.get());
  auto a2 = drel::DrelObject<CImageAnim>::Create();
  a2->frames(s2.get());
  auto c2 = a2->Compress(COMPRESS_DRLE, false);
  EXPECT_TRUE(drel::Query<IImage>(c2->frames()->GetItem(0)->layers()->GetItem(0)->image()));
}

TEST(Factory, NamesAreExact) {
  gfxtest::Install();
  // Both lookups return the same graphics system object.
  auto a = drel::CreateInstance<IGraphicsSystem>("drelgraphics.GraphicsSystem");
  auto b = drel::CreateInstance<IGraphicsSystem>("drelgraphics.GraphicsSystem");
  EXPECT_TRUE(a && a == b);
  // Names are matched exactly, so case and length both count.
  for (const char* bad : {"drelgraphics.graphicssystem", "drelgraphics.GraphicsSystemX", "drelgraphics.Graphics"})
    EXPECT_FALSE(drel::CreateInstance<IGraphicsSystem>(bad)) << bad;
  // Each PngHandler lookup makes a new handler.
  auto h1 = drel::CreateInstance<drelres::IResourceFormatHandler>("drelgraphics.PngHandler");
  auto h2 = drel::CreateInstance<drelres::IResourceFormatHandler>("drelgraphics.PngHandler");
  EXPECT_TRUE(h1 && h2 && h1 != h2);
  // The system type stays SOFTWARE when HARDWARE is asked for, and there is no print device list.
  a->systemType(SYSTEM_HARDWARE);
  EXPECT_EQ(a->systemType(), SYSTEM_SOFTWARE);
  EXPECT_FALSE(a->printDevices());
}

}  // namespace
