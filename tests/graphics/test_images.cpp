// Images, byte stores and run-length compressed images.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "fake_res.h"
#include "objects.h"

using namespace drelgraphics;
using drel::InterfacePtr;

namespace {

InterfacePtr<IImage> NewImage(int32_t w, int32_t h, PixelFormat f) {
  gfxtest::Install();
  auto sys = drel::CreateInstance<IGraphicsSystem>("drelgraphics.GraphicsSystem");
  return sys->CreateImage(w, h, f);
}

uint32_t Pixel32(IImage* img, int32_t x, int32_t y) {
  uint32_t v;
  std::memcpy(&v, img->imgData()->Lock() + y * img->stride() + x * 4, 4);
  return v;
}

void Put32(IImage* img, int32_t x, int32_t y, uint32_t v) {
  std::memcpy(img->imgData()->Lock() + y * img->stride() + x * 4, &v, 4);
}

std::vector<uint8_t> Stream(ICompressedImage* c) {
  auto d = c->imgData();
  const uint8_t* p = d->Lock();
  return std::vector<uint8_t>(p, p + d->Size());
}

InterfacePtr<ICompressedImage> Compress32(const std::vector<uint32_t>& row) {
  auto img = NewImage(int32_t(row.size()), 1, PXL_A8R8G8B8);
  for (size_t i = 0; i < row.size(); ++i) Put32(img.get(), int32_t(i), 0, row[i]);
  return img->Compress(COMPRESS_DRLE);
}

TEST(Image, StrideSizeAndInit) {
  struct Case {
    int32_t w, h;
    PixelFormat f;
    int32_t stride, bytes;
  } cases[] = {{3, 2, PXL_R8G8B8, 12, 24}, {3, 2, PXL_A8R8G8B8, 12, 24}, {5, 1, PXL_PAL8, 8, 8}, {4, 4, PXL_UNKNOWN, 0, 0}};
  for (const Case& c : cases) {
    auto img = NewImage(c.w, c.h, c.f);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->stride(), c.stride);
    EXPECT_EQ(int32_t(img->imgData()->Size()), c.bytes);
    for (uint32_t i = 0; i < img->imgData()->Size(); ++i) EXPECT_EQ(img->imgData()->GetItem(int32_t(i)), 0);
  }
  EXPECT_EQ(NewImage(4, 4, PXL_A8R8G8B8)->size(), 128);
  EXPECT_FALSE(NewImage(-1, 4, PXL_A8R8G8B8));
  EXPECT_FALSE(NewImage(100000, 100000, PXL_A8R8G8B8));  // past the 32-bit store range
  // A failed Init leaves the image as it was.
  auto img = drel::DrelObject<CImage>::Create();
  ASSERT_TRUE(img->Init(3, 2, PXL_R8G8B8));
  auto bytes = img->imgData();
  for (auto [w, h] : {std::pair{-1, 4}, std::pair{100000, 100000}, std::pair{0x7FFFFFFF, 1}}) {
    EXPECT_FALSE(img->Init(w, h, PXL_A8R8G8B8));
    EXPECT_EQ(img->width(), 3);
    EXPECT_EQ(img->height(), 2);
    EXPECT_EQ(img->stride(), 12);
    EXPECT_EQ(img->pixelFmt(), PXL_R8G8B8);
    EXPECT_EQ(img->imgData(), bytes);
  }
}

TEST(Image, AnnouncedFromCreationToFinalRelease) {
  gfxtest::Install();
  gfxtest::Res().notices.clear();
  const void* id;
  {
    auto img = NewImage(2, 2, PXL_A8R8G8B8);
    id = img->GetIdentity();
    EXPECT_EQ(gfxtest::Res().Count(id, drelres::RES_CREATED), 1);
    EXPECT_EQ(gfxtest::Res().Count(id, drelres::RES_FREED), 0);
    auto same = img->Clone(drelres::CLONE_STATE);
    EXPECT_EQ(same->GetIdentity(), id);
    EXPECT_FALSE(img->Clone(drelres::CLONE_DATA));
  }
  EXPECT_EQ(gfxtest::Res().Count(id, drelres::RES_FREED), 1);
  // A refused image is announced and freed at once.
  gfxtest::Res().notices.clear();
  EXPECT_FALSE(NewImage(-3, 1, PXL_A8));
  ASSERT_EQ(gfxtest::Res().notices.size(), 2u);
  EXPECT_EQ(gfxtest::Res().notices[0].code, drelres::RES_CREATED);
  EXPECT_EQ(gfxtest::Res().notices[1].code, drelres::RES_FREED);
}

TEST(Image, FillPacksTruncatedChannels) {
  auto img = NewImage(2, 2, PXL_A8R8G8B8);
  Color c{1.0f, 0.5f, 0.0f, 1.0f};  // 0.5 x 255 = 127.5 truncates to 0x7F
  img->Fill(&c, nullptr);
  EXPECT_EQ(Pixel32(img.get(), 1, 1), 0xFFFF7F00u);
  Color wrap{1.5f, 0, 0, 1};
  Rect r{0, 0, 1, 1};
  img->Fill(&wrap, &r);
  EXPECT_EQ(Pixel32(img.get(), 0, 0), 0xFF7E0000u);
  img->Fill(nullptr, nullptr);
  for (PixelFormat f : {PXL_PAL8, PXL_A8}) {
    auto other = NewImage(2, 2, f);
    other->Fill(&c, nullptr);
    for (uint32_t i = 0; i < other->imgData()->Size(); ++i) EXPECT_EQ(other->imgData()->GetItem(int32_t(i)), 0);
  }
}

TEST(Image, ByteStoreIsFixedSize) {
  auto img = NewImage(2, 1, PXL_A8R8G8B8);
  auto bytes = img->imgData();
  auto three = drel::NewSeq<drel::IByteSeq>();
  three->Resize(3);
  EXPECT_FALSE(bytes->ReplaceRange(0, 4, three.get()));
  EXPECT_FALSE(bytes->Insert(0, 1));
  EXPECT_FALSE(bytes->Erase(0));
  bytes->Resize(100);
  EXPECT_EQ(bytes->Size(), 8u);
  auto four = drel::NewSeq<drel::IByteSeq>();
  four->Resize(4);
  four->SetItem(2, 9);
  EXPECT_TRUE(bytes->ReplaceRange(4, 8, four.get()));
  EXPECT_EQ(bytes->GetItem(6), 9);
  EXPECT_EQ(bytes->GetItem(8), 0);  // past the end reads 0
  auto slice = bytes->Slice(4, 8);
  ASSERT_TRUE(slice);
  EXPECT_EQ(slice->GetItem(2), 9);
  EXPECT_FALSE(bytes->Slice(4, 9));
}

TEST(Image, CompositeMirrorsOnNegativeWidth) {
  auto src = NewImage(4, 1, PXL_A8R8G8B8);
  for (int x = 0; x < 4; ++x) Put32(src.get(), x, 0, 0xFF000000u | uint32_t(x + 1));
  auto dst = NewImage(16, 1, PXL_A8R8G8B8);
  Rect r{10, 0, -4, 1};
  dst->Composite(src.get(), 1.0f, &r, nullptr);
  for (int x = 0; x < 4; ++x) EXPECT_EQ(Pixel32(dst.get(), 10 + x, 0), 0xFF000000u | uint32_t(4 - x)) << x;
  EXPECT_EQ(Pixel32(dst.get(), 9, 0), 0u);
  // A compressed source draws through the run-length path.
  auto c = src->Compress(COMPRESS_DRLE);
  auto dst2 = NewImage(4, 1, PXL_A8R8G8B8);
  dst2->Composite(c.get(), 1.0f, nullptr, nullptr);
  EXPECT_EQ(Pixel32(dst2.get(), 2, 0), 0xFF000003u);
  dst2->Composite(nullptr, 1.0f, nullptr, nullptr);
}

TEST(Image, AlphaMaskLineAndCopy) {
  auto img = NewImage(3, 2, PXL_R5G6B5);
  auto mask = img->GenerateAlphaMask();
  ASSERT_TRUE(mask);
  EXPECT_EQ(mask->pixelFmt(), PXL_A8);
  EXPECT_EQ(mask->width(), 3);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(mask->imgData()->GetItem(y * mask->stride() + x), 255);
  EXPECT_FALSE(img->alphaMask());

  auto lines = NewImage(4, 4, PXL_A8R8G8B8);
  ScreenPoint a{0, 0}, b{3, 3}, out{4, 4};
  Color red{1, 0, 0, 1};
  lines->DrawLine(&a, &b, &red);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Pixel32(lines.get(), i, i) & 0x00FFFFFFu, 0x00FF0000u);
  auto none = NewImage(4, 4, PXL_A8R8G8B8);
  none->DrawLine(&a, &out, &red);
  EXPECT_EQ(Pixel32(none.get(), 0, 0), 0u);

  auto copy = NewImage(4, 4, PXL_A8R8G8B8);
  copy->Copy(lines.get(), nullptr, nullptr);
  EXPECT_EQ(Pixel32(copy.get(), 2, 2) & 0x00FFFFFFu, 0x00FF0000u);
  copy->Copy(nullptr, nullptr, nullptr);
}

TEST(Compressed, EncoderCases) {
  const uint32_t A = 0xFF0000A1, B = 0xFF0000B2, C = 0xFF0000C3, D = 0xFF0000D4;
  struct Case {
    std::vector<uint32_t> row;
    std::vector<uint8_t> stream;
  } cases[] = {
      {{0x00000000, 0x00000000, 0xFF112233, 0xFF112233}, {0xC1, 0x81, 0x33, 0x22, 0x11, 0xFF}},
      {{A, B, C, C, D}, {0x01, 0xA1, 0, 0, 0xFF, 0xB2, 0, 0, 0xFF, 0x81, 0xC3, 0, 0, 0xFF, 0x00, 0xD4, 0, 0, 0xFF}},
      {{A, B, B}, {0x00, 0xA1, 0, 0, 0xFF, 0x81, 0xB2, 0, 0, 0xFF}},
      {{0x80000001, 0xFF000002}, {0x40, 1, 0, 0, 0x80, 0x00, 2, 0, 0, 0xFF}},
      {{0x00123456, 0x00ABCDEF}, {0xC1}},
  };
  for (const Case& c : cases) {
    auto img = Compress32(c.row);
    ASSERT_TRUE(img);
    EXPECT_EQ(Stream(img.get()), c.stream);
    EXPECT_EQ(img->compressedSize(), int32_t(c.stream.size()));
    EXPECT_EQ(img->compression(), COMPRESS_DRLE);
  }
  // 100 equal pixels: 64 + 36.
  auto rep = Compress32(std::vector<uint32_t>(100, A));
  auto s = Stream(rep.get());
  ASSERT_EQ(s.size(), 10u);
  EXPECT_EQ(s[0], 0xBF);
  EXPECT_EQ(s[5], 0xA3);
  // Alternating opaque and translucent: one-pixel literal runs.
  std::vector<uint32_t> alt;
  for (uint32_t i = 0; i < 50; ++i) alt.push_back((i % 2 ? 0x80000000u : 0xFF000000u) | i);
  EXPECT_EQ(Stream(Compress32(alt).get()).size(), 250u);
}

TEST(Compressed, PalettisedAndPixelLookup) {
  gfxtest::Install();
  auto img = NewImage(3, 2, PXL_PAL8);
  auto pal = NewPlainPalette(256);
  pal->packedColors()->SetItem(1, 0x00FF0000);
  img->palette(pal.get());
  img->imgData()->SetItem(0, 1);
  auto c = img->Compress(COMPRESS_DRLE);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->originalSize(), 8);
  EXPECT_FALSE(c->palette());
  for (uint8_t b : Stream(c.get())) EXPECT_NE(b & 0xC0, 0x40);
  EXPECT_EQ(c->GetPixelColor(0, 0, nullptr), nullptr);
  const Color* px = c->GetPixelColor(0, 0, pal.get());
  ASSERT_TRUE(px);
  EXPECT_EQ(px->r, 1.0f);
  EXPECT_EQ(px->a, 1.0f);
  EXPECT_EQ(c->GetPixelColor(-1, 0, pal.get()), px);
  EXPECT_EQ(px->r, 1.0f);  // previous result kept

  auto rgba = Compress32({0, 0xFF102030});
  const Color* t = rgba->GetPixelColor(0, 0, nullptr);
  EXPECT_EQ(t->a, 0.0f);
  t = rgba->GetPixelColor(1, 0, nullptr);
  EXPECT_FLOAT_EQ(t->r, float(0x10) / 255);

  // APAL8 needs a palette; the wrong formats and types fail.
  auto apal = NewImage(2, 1, PXL_APAL8);
  EXPECT_FALSE(apal->Compress(COMPRESS_DRLE));
  EXPECT_FALSE(NewImage(2, 1, PXL_R5G6B5)->Compress(COMPRESS_DRLE));
  EXPECT_FALSE(NewImage(2, 1, PXL_A8R8G8B8)->Compress(COMPRESS_UNKNOWN));
}

TEST(Compressed, InitChecksTheStream) {
  struct Case {
    std::vector<uint8_t> bytes;
    bool ok;
  } cases[] = {
      {{0xC1, 0x81, 1, 2, 3, 4}, true},  // 2 + 2 pixels
      {{0xC1, 0x81, 1, 2, 3}, false},    // payload cut short
      {{0xC4}, false},                   // run past the row end
      {{0xC3, 0xC0}, false},             // bytes after the last row
      {{0xC0, 0x00, 1, 2, 3}, false},
  };
  for (const Case& c : cases) {
    auto img = drel::DrelObject<CCompressedImage>::Create();
    EXPECT_EQ(img->Init(4, 1, PXL_A8R8G8B8, COMPRESS_DRLE, 16, int32_t(c.bytes.size()), c.bytes.data()), c.ok);
  }
}

// Announced resources survive what a notification sink does with them: the
// creator holds its reference before RES_CREATED, and a sink that keeps one
// on RES_FREED keeps the resource, which announces again when it goes.
TEST(Image, SinksMayHoldAnnouncedResources) {
  gfxtest::Install();
  auto sys = drel::CreateInstance<IGraphicsSystem>("drelgraphics.GraphicsSystem");
  auto& res = gfxtest::Res();
  InterfacePtr<drelres::IResource> kept;
  bool keepNext = false;
  res.onNotify = [&](drelres::IResource* r, drelres::ResourceNotification code) {
    if (code == drelres::RES_CREATED) InterfacePtr<drelres::IResource> touch(r);  // taken and given back
    if (code == drelres::RES_FREED && keepNext) {
      keepNext = false;
      kept = r;
    }
  };
  const std::function<InterfacePtr<drelres::IResource>()> makers[] = {
      [&] { return InterfacePtr<drelres::IResource>(sys->CreateImage(2, 2, PXL_A8).get()); },
      [&] { return InterfacePtr<drelres::IResource>(sys->CreateGeometry(GEOMFLAG_XYZ).get()); },
      [&] { return InterfacePtr<drelres::IResource>(NewAnnouncedPalette(4).get()); },
      [&] { return InterfacePtr<drelres::IResource>(static_cast<IImageAnim*>(NewAnnouncedAnim("a.mng").get())); },
  };
  for (const auto& make : makers) {
    res.notices.clear();
    keepNext = true;
    const void* id = make()->GetIdentity();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->GetIdentity(), id);
    EXPECT_EQ(res.Count(id, drelres::RES_CREATED), 1);
    EXPECT_EQ(res.Count(id, drelres::RES_FREED), 1);
    EXPECT_GT(kept->size(), 0);  // still alive
    kept = nullptr;
    EXPECT_EQ(res.Count(id, drelres::RES_FREED), 2);
  }
  res.onNotify = nullptr;
}

// Indexes past a short palette read as entry 0 (transparent black) in the
// APAL8 encoder, in GetPixelColor and through a surface over the image.
TEST(Compressed, IndexesPastAShortPaletteReadZero) {
  gfxtest::Install();
  auto pal = NewPlainPalette(2);
  pal->packedColors()->SetItem(0, 0xFF102030);
  pal->packedColors()->SetItem(1, 0x80405060);
  auto apal = NewImage(3, 1, PXL_APAL8);
  apal->palette(pal.get());
  apal->imgData()->SetItem(1, 1);
  apal->imgData()->SetItem(2, 7);
  auto c = apal->Compress(COMPRESS_DRLE);
  ASSERT_TRUE(c);
  EXPECT_EQ(Stream(c.get()), (std::vector<uint8_t>{0x00, 0, 0x40, 1, 0xC0}));  // opaque, translucent, transparent
  EXPECT_EQ(c->GetPixelColor(2, 0, pal.get())->a, 0.0f);

  auto pal8 = NewImage(3, 1, PXL_PAL8);
  pal8->palette(pal.get());
  pal8->imgData()->SetItem(2, 7);
  auto p = pal8->Compress(COMPRESS_DRLE);
  const Color* px = p->GetPixelColor(2, 0, pal.get());
  ASSERT_TRUE(px);
  EXPECT_EQ(px->r, 0.0f);
  EXPECT_EQ(px->a, 1.0f);  // PAL8 is opaque
  auto out = NewImage(3, 1, PXL_A8R8G8B8);
  out->Copy(pal8.get(), nullptr, nullptr);
  EXPECT_EQ(Pixel32(out.get(), 0, 0), 0xFF102030u);
  EXPECT_EQ(Pixel32(out.get(), 2, 0), 0xFF000000u);  // black, opaque as PAL8 is
}

// A stream damaged after compression (a script may write its bytes) is never
// walked past its end, by GetPixelColor or by drawing.
TEST(Compressed, DamagedStreamsAreWalkedInside) {
  std::vector<uint32_t> row;
  for (uint32_t i = 0; i < 12; ++i) row.push_back(i % 3 ? 0xFF000000u | i : 0x80000000u | (i / 2));
  auto img = NewImage(12, 2, PXL_A8R8G8B8);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 12; ++x) Put32(img.get(), x, y, row[size_t(x)]);
  auto c = img->Compress(COMPRESS_DRLE);
  ASSERT_TRUE(c);
  auto pal = NewPlainPalette(256);
  auto dst = NewImage(12, 2, PXL_A8R8G8B8);
  const uint32_t n = c->imgData()->Size();
  for (uint32_t at = 0; at < n; ++at) {
    for (uint8_t b : {uint8_t(0x3F), uint8_t(0x7F), uint8_t(0xBF), uint8_t(0xFF), uint8_t(0x00)}) {
      auto bytes = c->imgData();
      const uint8_t was = bytes->GetItem(int32_t(at));
      bytes->SetItem(int32_t(at), b);
      for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 12; ++x) c->GetPixelColor(x, y, pal.get());
      dst->Composite(c.get(), 1.0f, nullptr, nullptr);
      bytes->SetItem(int32_t(at), was);
    }
  }
}

// The module's run-length images are checked once when made or loaded and
// again after any write to their stream; a stream a write damaged is refused
// and leaves the destination untouched, and drawing works again once the
// damage is mended.
TEST(Compressed, StreamCheckedOnceAndAfterEveryWrite) {
  auto img = drel::DrelObject<CCompressedImage>::Create();
  const std::vector<uint8_t> sound = {0xC0, 0x02, 1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255};  // 1 + 3 pixels
  ASSERT_TRUE(img->Init(4, 1, PXL_A8R8G8B8, COMPRESS_DRLE, 16, int32_t(sound.size()), sound.data()));
  drelpixel::RleStreamView view = img->StreamView();
  EXPECT_TRUE(view.sound);
  EXPECT_EQ(view.size, sound.size());

  std::vector<uint8_t> pixels(16, 0xEE);
  const drelpixel::PixelSurface dst(PXL_X8R8G8B8, pixels.data(), 4, 1, 16, nullptr);
  ASSERT_TRUE(drelpixel::BlitRle(dst, img.get(), 1.0f, nullptr, nullptr, false));
  EXPECT_EQ(pixels[0], 0xEE);
  EXPECT_EQ(pixels[4], 1);

  auto bytes = img->imgData();
  // A script's write: the run now passes the row end.
  ASSERT_TRUE(bytes->SetItem(1, 0x03));
  EXPECT_FALSE(img->StreamView().sound);
  std::fill(pixels.begin(), pixels.end(), 0xEE);
  EXPECT_FALSE(drelpixel::BlitRle(dst, img.get(), 1.0f, nullptr, nullptr, false));
  EXPECT_EQ(pixels, std::vector<uint8_t>(16, 0xEE));
  ASSERT_TRUE(bytes->SetItem(1, 0x02));
  EXPECT_TRUE(drelpixel::BlitRle(dst, img.get(), 1.0f, nullptr, nullptr, false));
  EXPECT_EQ(pixels[12], 7);

  // Native code writing through the pointer of a Lock counts as a write too.
  bytes->Lock()[0] = 0xC1;
  EXPECT_FALSE(img->StreamView().sound);
  std::fill(pixels.begin(), pixels.end(), 0xEE);
  EXPECT_FALSE(drelpixel::BlitRle(dst, img.get(), 1.0f, nullptr, nullptr, false));
  EXPECT_EQ(pixels, std::vector<uint8_t>(16, 0xEE));

  // A new Init makes a new stream, known sound.
  ASSERT_TRUE(img->Init(4, 1, PXL_A8R8G8B8, COMPRESS_DRLE, 16, int32_t(sound.size()), sound.data()));
  EXPECT_TRUE(img->StreamView().sound);
  EXPECT_TRUE(drelpixel::BlitRle(dst, img.get(), 1.0f, nullptr, nullptr, false));

  // A compressed image made from an image is known sound from the start;
  // reading its pixels does not count as a write.
  auto made = Compress32({0, 0, 0xFF112233, 0xFF112233, 0x80445566});
  auto* native = dynamic_cast<CCompressedImage*>(made.get());
  ASSERT_NE(native, nullptr);
  EXPECT_TRUE(native->StreamView().sound);
  ASSERT_NE(made->GetPixelColor(2, 0, nullptr), nullptr);
  const uint64_t before = dynamic_cast<CMemoryByteSeq*>(made->imgData().get())->generation();
  made->GetPixelColor(4, 0, nullptr);
  EXPECT_EQ(dynamic_cast<CMemoryByteSeq*>(made->imgData().get())->generation(), before);
}

// Drawn again and again, an image draws from the forms made of its stream;
// a write to the stream, through SetItem or a Lock, is drawn from then on.
TEST(Compressed, DrawingFormsFollowWrites) {
  auto img = drel::DrelObject<CCompressedImage>::Create();
  const std::vector<uint8_t> sound = {0xC0, 0x42, 1, 2, 3, 255, 4, 5, 6, 128, 7, 8, 9, 255};  // 1 + 3 pixels
  ASSERT_TRUE(img->Init(4, 1, PXL_A8R8G8B8, COMPRESS_DRLE, 16, int32_t(sound.size()), sound.data()));
  for (PixelFormat f : {PXL_X8R8G8B8, PXL_R5G6B5}) {
    std::vector<uint8_t> pixels;
    auto draw = [&] {
      pixels.assign(16, 0);
      const drelpixel::PixelSurface dst(f, pixels.data(), 4, 1, 16, nullptr);
      EXPECT_TRUE(drelpixel::BlitRle(dst, img.get(), 1.0f, nullptr, nullptr, false));
      return pixels;
    };
    const std::vector<uint8_t> first = draw();
    for (int i = 0; i < 2; ++i) EXPECT_EQ(draw(), first);
    EXPECT_GT(img->formBytes(), 0u);
    auto bytes = img->imgData();
    ASSERT_TRUE(bytes->SetItem(4, 0x30));  // green of pixel 1
    const std::vector<uint8_t> second = draw();
    EXPECT_NE(second, first);
    EXPECT_EQ(draw(), second);
    bytes->Lock()[4] = 3;
    bytes->Unlock();
    EXPECT_EQ(draw(), first);
  }
}


// A stream of transparent runs only draws nothing, wherever and however it
// is drawn, but onto a destination no run-length image draws onto; once
// written (through a Lock or SetItem) it is drawn as it now stands.
TEST(Compressed, BlankStreamDrawsNothingUntilWritten) {
  const std::vector<uint8_t> blank = {0xC0, 0xC0, 0xC0, 0xC0, 0xC0, 0xC2};   // 8 transparent pixels
  const std::vector<uint8_t> drawn = {0x82, 0x11, 0x22, 0x33, 0xFF, 0xC4};  // 3 opaque, 5 transparent
  auto img = drel::DrelObject<CCompressedImage>::Create();
  ASSERT_TRUE(img->Init(8, 1, PXL_A8R8G8B8, COMPRESS_DRLE, 32, int32_t(blank.size()), blank.data()));
  std::vector<uint8_t> pixels(32, 0xEE);
  const drelpixel::PixelSurface dst(PXL_X8R8G8B8, pixels.data(), 8, 1, 32, nullptr);
  const Rect part{-2, 0, 5, 1};
  EXPECT_TRUE(drelpixel::BlitRle(dst, img.get(), 1.0f, nullptr, nullptr, false));
  EXPECT_TRUE(drelpixel::BlitRle(dst, img.get(), 0.5f, &part, nullptr, true));
  EXPECT_EQ(pixels, std::vector<uint8_t>(32, 0xEE));
  std::vector<uint8_t> indexes(8, 7);
  const drelpixel::PixelSurface pal8(PXL_PAL8, indexes.data(), 8, 1, 8, nullptr);
  EXPECT_FALSE(drelpixel::BlitRle(pal8, img.get(), 1.0f, nullptr, nullptr, false));

  auto bytes = img->imgData();
  std::memcpy(bytes->Lock(), drawn.data(), drawn.size());
  bytes->Unlock();
  ASSERT_TRUE(drelpixel::BlitRle(dst, img.get(), 1.0f, nullptr, nullptr, false));
  for (int x = 0; x < 8; ++x) {
    const std::vector<uint8_t> want = x < 3 ? std::vector<uint8_t>{0x11, 0x22, 0x33} : std::vector<uint8_t>(3, 0xEE);
    EXPECT_EQ(std::vector<uint8_t>(pixels.begin() + x * 4, pixels.begin() + x * 4 + 3), want) << x;
  }

  for (size_t i = 0; i < blank.size(); ++i) ASSERT_TRUE(bytes->SetItem(int32_t(i), blank[i]));
  std::fill(pixels.begin(), pixels.end(), 0xEE);
  EXPECT_TRUE(drelpixel::BlitRle(dst, img.get(), 1.0f, nullptr, nullptr, false));
  EXPECT_EQ(pixels, std::vector<uint8_t>(32, 0xEE));
  ASSERT_TRUE(bytes->SetItem(0, 0x82));  // now past the row's end
  EXPECT_FALSE(drelpixel::BlitRle(dst, img.get(), 1.0f, nullptr, nullptr, false));
  EXPECT_EQ(pixels, std::vector<uint8_t>(32, 0xEE));
}

// A class derived from the module's image is drawn through its own view of
// the stream, blank or not.
class CountedViewImage : public CCompressedImage {
 public:
  drelpixel::RleStreamView StreamView() override {
    ++views;
    return CCompressedImage::StreamView();
  }
  int views = 0;
};

TEST(Compressed, DerivedImageDrawnThroughItsOwnView) {
  const std::vector<uint8_t> blank = {0xC3};
  const std::vector<uint8_t> drawn = {0xC0, 0x02, 1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255};
  for (const std::vector<uint8_t>* stream : {&blank, &drawn}) {
    auto img = drel::DrelObject<CountedViewImage>::Create();
    ASSERT_TRUE(img->Init(4, 1, PXL_A8R8G8B8, COMPRESS_DRLE, 16, int32_t(stream->size()), stream->data()));
    std::vector<uint8_t> pixels(16, 0xEE);
    const drelpixel::PixelSurface dst(PXL_X8R8G8B8, pixels.data(), 4, 1, 16, nullptr);
    EXPECT_TRUE(drelpixel::BlitRle(dst, img.get(), 1.0f, nullptr, nullptr, false));
    EXPECT_EQ(img->views, 1);
    EXPECT_EQ(pixels[4], stream == &blank ? 0xEE : 1);
    EXPECT_EQ(pixels[12], stream == &blank ? 0xEE : 7);
  }
}

}  // namespace
