// Run-length blits: against the reference model, against Blit of the decoded
// image, damaged streams, palettes and the references held during a call.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "fakes.h"
#include "helpers.h"

using namespace pixeltest;

namespace {

// A palette with classes by index: 0 transparent, 1-99 opaque, 100-199
// translucent, the rest anything.
std::vector<uint32_t> ClassedPalette(std::mt19937& rng) {
  std::vector<uint32_t> p = RandomPalette(rng);
  std::uniform_int_distribution<uint32_t> any, mid(1, 254);
  for (int i = 0; i < 200; ++i) {
    const uint32_t a = i == 0 ? 0 : i < 100 ? 255 : mid(rng);
    p[i] = (a << 24) | (any(rng) & 0xFFFFFF);
  }
  return p;
}

// A sound stream. conforming: runs as the compression makes them (opaque
// values have alpha 255, translucent ones 1 to 254, PAL8 only opaque and
// repeat runs); otherwise any kind with any value. decoded receives the
// image the stream stands for (transparent pixels alpha 0 / index 0).
std::vector<uint8_t> MakeStream(std::mt19937& rng, PixelFormat f, int w, int h, bool conforming,
                                std::vector<uint8_t>* decoded = nullptr) {
  std::uniform_int_distribution<int> byte(0, 255), kindPick(0, 3), len(1, 64), shortLen(1, 5);
  std::uniform_int_distribution<int> opaqueIdx(1, 99), transIdx(100, 199), mid(1, 254);
  const int vb = f == PXL_A8R8G8B8 ? 4 : 1;
  std::vector<uint8_t> s;
  if (decoded) decoded->assign(size_t(w) * h * vb, 0);
  auto value = [&](int kind, uint8_t* out) {
    if (f == PXL_A8R8G8B8) {
      for (int i = 0; i < 3; ++i) out[i] = uint8_t(byte(rng));
      out[3] = !conforming ? uint8_t(byte(rng)) : kind == 0x00 ? 255 : kind == 0x40 ? uint8_t(mid(rng)) : uint8_t(1 + byte(rng) % 255);
    } else if (!conforming || f == PXL_PAL8) {
      out[0] = uint8_t(byte(rng));
    } else {
      out[0] = uint8_t(kind == 0x40 ? transIdx(rng) : kind == 0x00 ? opaqueIdx(rng) : 1 + byte(rng) % 199);
    }
  };
  for (int y = 0; y < h; ++y) {
    int x = 0;
    while (x < w) {
      int kind = kindPick(rng) << 6;
      if (conforming && f == PXL_PAL8 && (kind == 0x40 || kind == 0xC0)) kind = kind == 0x40 ? 0x00 : 0x80;
      const int n = std::min(w - x, (byte(rng) & 1) ? shortLen(rng) : len(rng));
      s.push_back(uint8_t(kind | (n - 1)));
      uint8_t v[4];
      for (int i = 0; i < n; ++i) {
        if (kind == 0xC0) break;
        if (kind != 0x80 || i == 0) {
          value(kind, v);
          s.insert(s.end(), v, v + vb);
        }
        if (decoded) std::memcpy(&(*decoded)[(size_t(y) * w + x + i) * vb], v, vb);
      }
      x += n;
    }
  }
  return s;
}

uint32_t Px(Buffer& b, int x) {
  uint32_t v;
  std::memcpy(&v, b.Pixel(x, 0), 4);
  return v;
}

drel::InterfacePtr<FakeCompressedImage> MakeImage(PixelFormat f, int w, int h, const std::vector<uint8_t>& s,
                                                  const std::vector<uint32_t>* pal) {
  auto img = drel::DrelObject<FakeCompressedImage>::Create(f, w, h, s);
  if (pal) img->palette(drel::DrelObject<FakePalette>::Create(*pal).get());
  return img;
}

class BlitRlePerLevel : public PerLevel {};
DREL_PIXEL_EVERY_LEVEL(BlitRlePerLevel);

TEST_P(BlitRlePerLevel, AgainstTheModel) {
  std::mt19937 rng(31337);
  const std::vector<uint32_t> pal = RandomPalette(rng), shortPal = RandomPalette(rng, 20);
  const int alphas[] = {0, 1, 2, 63, 126, 127, 128, 254, 255};
  const Rect rects[][2] = {{{-3, 2, 40, 40}, {0, 0, 40, 40}},
                           {{4, -1, 9, 7}, {3, 2, 9, 7}},
                           {{2, 1, 70, 9}, {-2, 3, 80, 5}},
                           {{1, 1, -4, 5}, {0, 0, 4, 5}}};
  for (PixelFormat sf : {PXL_A8R8G8B8, PXL_APAL8, PXL_PAL8}) {
    for (int d = 0; d <= 13; ++d) {
      const int w = 67, h = 9;  // rows longer than one run
      const std::vector<uint8_t> stream = MakeStream(rng, sf, w, h, false);
      for (int palKind = 0; palKind < 2; ++palKind) {
        const std::vector<uint32_t>& p = palKind == 0 ? pal : shortPal;
        auto img = MakeImage(sf, w, h, stream, &p);
        Buffer dst(PixelFormat(d), 73, 11, 3, d % 2 == 1);
        dst.Randomise(rng);
        for (int a : alphas)
          for (int r = -1; r < 4; ++r)
            for (bool clipped : {false, true}) {
              Buffer e = dst, m = dst;
              const Rect* dr = r < 0 ? nullptr : &rects[r][0];
              const Rect* sr = r < 0 ? nullptr : &rects[r][1];
              const ref::Palette rp{p.data(), uint32_t(p.size())};
              const bool got = BlitRle(e.Surface(), img.get(), AlphaFor(a), dr, sr, clipped);
              const bool want = ref::BlitRle(m.Ref(), sf, w, h, stream, &rp, AlphaFor(a), dr, sr);
              ASSERT_EQ(got, want) << sf << " " << d << " " << a << " " << r;
              ASSERT_EQ(e.bytes, m.bytes) << sf << " " << d << " " << a << " " << r << " " << clipped;
            }
      }
    }
  }
}

// Every run length of every kind, at every offset within the kernels'
// blocks, whole and cut by a window on either side, from the stream and from
// drawing forms: the short runs and the last part of long ones take other
// paths than whole blocks.
TEST_P(BlitRlePerLevel, EveryRunLengthAndKind) {
  std::mt19937 rng(99);
  std::uniform_int_distribution<int> byte(0, 255), mid(1, 254);
  const int w = 80;
  for (int kind : {0x00, 0x40, 0x80}) {
    for (int n = 1; n <= 64; ++n) {
      const int lead = n % 9;
      std::vector<uint8_t> s;
      if (lead) s.push_back(uint8_t(0xC0 | (lead - 1)));
      s.push_back(uint8_t(kind | (n - 1)));
      for (int i = 0; i < (kind == 0x80 ? 1 : n); ++i) {
        const int a = kind == 0x00 ? 255 : kind == 0x40 ? mid(rng) : (i + n) % 3 == 0 ? 255 : mid(rng);
        const uint8_t v[4] = {uint8_t(byte(rng)), uint8_t(byte(rng)), uint8_t(byte(rng)), uint8_t(a)};
        s.insert(s.end(), v, v + 4);
      }
      for (int rest = w - lead - n; rest > 0; rest -= 64) s.push_back(uint8_t(0xC0 | (std::min(rest, 64) - 1)));
      auto img = MakeImage(PXL_A8R8G8B8, w, 1, s, nullptr);
      // The same with drawing forms (from its second draw on).
      auto known = drel::DrelObject<FakeKnownRleImage>::Create(PXL_A8R8G8B8, w, 1, s);
      for (PixelFormat df : {PXL_R5G6B5, PXL_X1R5G5B5, PXL_X8R8G8B8, PXL_A8R8G8B8}) {
        Buffer dst(df, w + 2, 1, 1);
        dst.Randomise(rng);
        const Rect cuts[] = {{0, 0, w, 1}, {lead + 1, 0, w, 1}, {0, 0, lead + n - 1, 1}, {lead + 2, 0, n - 3, 1}};
        for (ICompressedImage* im : {static_cast<ICompressedImage*>(img.get()), static_cast<ICompressedImage*>(known.get())})
        for (int a : {255, 128})
          for (const Rect& sr : cuts) {
            if (sr.width < 1) continue;
            const Rect dr{1, 0, sr.width, 1};
            Buffer e = dst, m = dst;
            const bool clipped = sr.x != 0 || sr.width != w;
            ASSERT_TRUE(BlitRle(e.Surface(), im, AlphaFor(a), &dr, &sr, clipped));
            ASSERT_TRUE(ref::BlitRle(m.Ref(), PXL_A8R8G8B8, w, 1, s, nullptr, AlphaFor(a), &dr, &sr));
            ASSERT_EQ(e.bytes, m.bytes) << kind << " " << n << " " << df << " " << a << " " << sr.x << "+" << sr.width;
          }
      }
    }
  }
}

// A stream as the compression makes it draws as Blit(BLIT_COMPOSITE) draws
// the decoded image (the half blend of PAL8 at alpha byte 127 aside).
TEST_P(BlitRlePerLevel, EqualsCompositeOfTheDecodedImage) {
  std::mt19937 rng(4242);
  const std::vector<uint32_t> pal = ClassedPalette(rng);
  for (PixelFormat sf : {PXL_A8R8G8B8, PXL_APAL8, PXL_PAL8})
    for (PixelFormat df : {PXL_R5G6B5, PXL_X1R5G5B5, PXL_R8G8B8, PXL_X8R8G8B8, PXL_A8R8G8B8}) {
      const int w = 70, h = 6, vb = sf == PXL_A8R8G8B8 ? 4 : 1;
      std::vector<uint8_t> decoded;
      const std::vector<uint8_t> stream = MakeStream(rng, sf, w, h, true, &decoded);
      auto img = MakeImage(sf, w, h, stream, &pal);
      PixelSurface image(sf, decoded.data(), w, h, w * vb, pal.data());
      Buffer dst(df, 75, 8, 1);
      dst.Randomise(rng);
      for (int a = 0; a < 256; a += (a < 3 || a > 252) ? 1 : 7) {
        if (sf == PXL_PAL8 && a == 127) continue;
        const Rect dr{3, 1, w, h}, sr{5, 1, 50, 4}, dr2{-4, 3, 50, 4};
        Buffer e = dst, b = dst;
        ASSERT_TRUE(BlitRle(e.Surface(), img.get(), AlphaFor(a), &dr, nullptr, false));
        ASSERT_TRUE(BlitRle(e.Surface(), img.get(), AlphaFor(a), &dr2, &sr, true));
        ASSERT_TRUE(Blit(b.Surface(), image, BLIT_COMPOSITE, AlphaFor(a), &dr, nullptr, false, false));
        ASSERT_TRUE(Blit(b.Surface(), image, BLIT_COMPOSITE, AlphaFor(a), &dr2, &sr, false, false));
        ASSERT_EQ(e.bytes, b.bytes) << sf << " " << df << " " << a;
      }
    }
}

TEST_P(BlitRlePerLevel, Examples) {
  // One opaque repeat run of 10 pixels, drawn from {2, 0, 3, 1}.
  std::vector<uint8_t> s = {0x80 | 9, 0x10, 0x20, 0x30, 0xFF, 0xC0 | 9};
  auto img = MakeImage(PXL_A8R8G8B8, 10, 2, s, nullptr);
  Buffer b(PXL_A8R8G8B8, 10, 2, 0);
  std::fill(b.bytes.begin(), b.bytes.end(), 0);
  const Rect sr{2, 0, 3, 1}, dr{4, 1, 10, 10};
  ASSERT_TRUE(BlitRle(b.Surface(), img.get(), 1.0f, &dr, &sr, false));
  int changed = 0;
  for (uint8_t v : b.bytes) changed += v != 0;
  EXPECT_EQ(changed, 12);
  EXPECT_EQ(b.Pixel(4, 1)[3], 0xFF);
  EXPECT_EQ(b.Pixel(6, 1)[0], 0x10);
  // Alpha 0 draws nothing and succeeds; white at 127 over black.
  Buffer c = b;
  EXPECT_TRUE(BlitRle(c.Surface(), img.get(), 0.0f, nullptr, nullptr, false));
  EXPECT_EQ(c.bytes, b.bytes);
  std::vector<uint8_t> white = {0x00, 0xFF, 0xFF, 0xFF, 0xFF};
  auto wimg = MakeImage(PXL_A8R8G8B8, 1, 1, white, nullptr);
  uint16_t px = 0;
  ASSERT_TRUE(BlitRle(PixelSurface(PXL_R5G6B5, reinterpret_cast<uint8_t*>(&px), 1, 1, 2, nullptr), wimg.get(),
                      0.5f, nullptr, nullptr, false));
  EXPECT_EQ(px, 0x7BEF);
  // Refused formats; the same with an empty clip succeeds.
  const Rect away{50, 50, 1, 1}, negative{0, 0, -3, 1};
  EXPECT_FALSE(BlitRle(PixelSurface(PXL_A1R5G5B5, reinterpret_cast<uint8_t*>(&px), 1, 1, 2, nullptr), wimg.get(),
                       1.0f, nullptr, nullptr, false));
  EXPECT_TRUE(BlitRle(PixelSurface(PXL_A1R5G5B5, reinterpret_cast<uint8_t*>(&px), 1, 1, 2, nullptr), wimg.get(),
                      1.0f, &away, nullptr, false));
  EXPECT_TRUE(BlitRle(b.Surface(), wimg.get(), 1.0f, &negative, nullptr, true));
  auto a8 = MakeImage(PXL_A8, 1, 1, {0x00, 0x01}, nullptr);
  EXPECT_FALSE(BlitRle(b.Surface(), a8.get(), 1.0f, nullptr, nullptr, true));
  EXPECT_FALSE(BlitRle(b.Surface(), nullptr, 1.0f, nullptr, nullptr, true));
  EXPECT_FALSE(BlitRle(PixelSurface(PXL_A8R8G8B8, nullptr, 1, 1, 4, nullptr), wimg.get(), 1.0f, nullptr, nullptr, true));
}

// Damaged streams are refused before anything is drawn, whatever the
// clipping; damage below the drawn rows is not read.
TEST_P(BlitRlePerLevel, DamagedStreams) {
  std::mt19937 rng(8);
  const std::vector<std::vector<uint8_t>> damaged = {
      {0x00 | 5, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24},  // 6 > width 4
      {0xC0 | 1, 0xC0 | 2},        // the second run passes the row end (x jumps past 4)
      {0x40 | 3, 1, 2, 3},         // payload past the end
      {0xC0 | 3},                  // ends before its second row
      {},                          // empty
      {0x80 | 3, 1, 2, 3},         // repeat value cut short
  };
  for (const auto& s : damaged) {
    auto img = MakeImage(PXL_A8R8G8B8, 4, 2, s, nullptr);
    Buffer b(PXL_X8R8G8B8, 4, 2, 1);
    b.Randomise(rng);
    const std::vector<uint8_t> before = b.bytes;
    for (bool clipped : {false, true}) {
      EXPECT_FALSE(BlitRle(b.Surface(), img.get(), 1.0f, nullptr, nullptr, clipped));
      EXPECT_FALSE(BlitRle(b.Surface(), img.get(), 0.5f, nullptr, nullptr, clipped));
    }
    EXPECT_EQ(b.bytes, before);
  }
  // Row 0 sound, row 1 damaged: drawing row 0 alone works.
  auto img = MakeImage(PXL_A8R8G8B8, 1, 2, {0x00, 1, 2, 3, 255, 0x05}, nullptr);
  Buffer b(PXL_A8R8G8B8, 1, 2, 0);
  const Rect top{0, 0, 1, 1};
  EXPECT_TRUE(BlitRle(b.Surface(), img.get(), 1.0f, nullptr, &top, true));
  EXPECT_EQ(b.Pixel(0, 0)[2], 3);
  EXPECT_FALSE(BlitRle(b.Surface(), img.get(), 1.0f, nullptr, nullptr, true));
}

// An image whose owner keeps drawing forms is drawn from them at full alpha
// from its second draw on: the same bytes as the model at every clip, run
// length and kind, whatever the values' alphas, the model's result also at
// the other alphas.
TEST_P(BlitRlePerLevel, FromDrawingForms) {
  std::mt19937 rng(2718);
  const Rect rects[][2] = {{{-3, 2, 40, 40}, {0, 0, 40, 40}},
                           {{4, -1, 9, 7}, {3, 2, 9, 7}},
                           {{2, 1, 90, 9}, {-2, 3, 95, 5}},
                           {{0, 0, 30, 4}, {37, 0, 30, 4}}};
  for (int w : {67, 150}) {
    for (bool conforming : {false, true}) {
      const int h = 9;
      const std::vector<uint8_t> stream = MakeStream(rng, PXL_A8R8G8B8, w, h, conforming);
      auto img = drel::DrelObject<FakeKnownRleImage>::Create(PXL_A8R8G8B8, w, h, stream);
      for (PixelFormat df : {PXL_X8R8G8B8, PXL_A8R8G8B8, PXL_R5G6B5, PXL_X1R5G5B5}) {
        Buffer dst(df, w + 6, 11, 3);
        dst.Randomise(rng);
        for (int pass = 0; pass < 3; ++pass)
          for (int a : {255, 200})
            for (int r = -1; r < 4; ++r)
              for (bool clipped : {false, true}) {
                Buffer e = dst, m = dst;
                const Rect* dr = r < 0 ? nullptr : &rects[r][0];
                const Rect* sr = r < 0 ? nullptr : &rects[r][1];
                ASSERT_TRUE(BlitRle(e.Surface(), img.get(), AlphaFor(a), dr, sr, clipped));
                ASSERT_TRUE(ref::BlitRle(m.Ref(), PXL_A8R8G8B8, w, h, stream, nullptr, AlphaFor(a), dr, sr));
                ASSERT_EQ(e.bytes, m.bytes) << w << " " << conforming << " " << df << " " << a << " " << r << " "
                                            << clipped << " " << pass;
              }
      }
      EXPECT_GT(img->forms.Bytes(), 0u);
    }
  }
}

// An image without a transparent or translucent pixel draws from a form of
// its rows' pixels alone: whole (one block where the destination's rows are
// as wide), clipped, and where a 16-bit row does not fill whole words.
TEST_P(BlitRlePerLevel, FromSolidForms) {
  std::mt19937 rng(1618);
  std::uniform_int_distribution<int> byte(0, 255), len(1, 64);
  for (int w : {40, 37}) {
    const int h = 6;
    std::vector<uint8_t> s;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w;) {
        const int n = std::min(w - x, len(rng));
        const bool repeat = n < 10 && (byte(rng) & 1);
        s.push_back(uint8_t((repeat ? 0x80 : 0x00) | (n - 1)));
        for (int i = 0; i < (repeat ? 1 : n); ++i)
          for (int b = 0; b < 4; ++b) s.push_back(uint8_t(b == 3 && repeat ? 255 : byte(rng)));
        x += n;
      }
    auto img = drel::DrelObject<FakeKnownRleImage>::Create(PXL_A8R8G8B8, w, h, s);
    const Rect rects[][2] = {{{0, 0, w, h}, {0, 0, w, h}}, {{0, 0, w, 3}, {0, 2, w, 3}}, {{2, 1, 9, 4}, {5, 1, 9, 4}}};
    for (PixelFormat df : {PXL_X8R8G8B8, PXL_A8R8G8B8, PXL_R5G6B5, PXL_X1R5G5B5})
      for (int pad : {0, 4}) {
        Buffer dst(df, w, h, pad);
        dst.Randomise(rng);
        for (int pass = 0; pass < 3; ++pass)
          for (const auto& r : rects)
            for (bool clipped : {false, true}) {
              Buffer e = dst, m = dst;
              ASSERT_TRUE(BlitRle(e.Surface(), img.get(), 1.0f, &r[0], &r[1], clipped));
              ASSERT_TRUE(ref::BlitRle(m.Ref(), PXL_A8R8G8B8, w, h, s, nullptr, 1.0f, &r[0], &r[1]));
              ASSERT_EQ(e.bytes, m.bytes) << w << " " << df << " " << pad << " " << r[1].y << " " << clipped;
            }
      }
    EXPECT_GT(img->forms.Bytes(), 0u);
  }
}

TEST(BlitRle, PalettesAndReferences) {
  const std::vector<uint8_t> s = {0x00 | 1, 2, 250};
  auto img = drel::DrelObject<FakeCompressedImage>::Create(PXL_PAL8, 2, 1, s);
  Buffer b(PXL_A8R8G8B8, 2, 1, 0);
  std::fill(b.bytes.begin(), b.bytes.end(), 7);
  const std::vector<uint8_t> before = b.bytes;
  // No palette: refused, nothing drawn.
  EXPECT_FALSE(BlitRle(b.Surface(), img.get(), 1.0f, nullptr, nullptr, false));
  EXPECT_EQ(b.bytes, before);
  // A three-entry palette: index 250 reads as 0 (transparent black).
  auto pal = drel::DrelObject<FakePalette>::Create(std::vector<uint32_t>{0, 0, 0x00AABBCC});
  img->palette(pal.get());
  const long imgRefs = RefCountOf(img), palRefs = RefCountOf(pal), seqRefs = RefCountOf(img->bytes);
  EXPECT_TRUE(BlitRle(b.Surface(), img.get(), 1.0f, nullptr, nullptr, false));
  EXPECT_EQ(Px(b, 0), 0xFFAABBCCu);
  EXPECT_EQ(Px(b, 1), 0xFF000000u);
  EXPECT_EQ(pal->seq()->modifiedNotices, 1);
  // The unlock notice also comes with a refused destination format.
  Buffer lum(PXL_LUM8, 2, 1, 0);
  EXPECT_FALSE(BlitRle(lum.Surface(), img.get(), 1.0f, nullptr, nullptr, false));
  EXPECT_EQ(pal->seq()->modifiedNotices, 2);
  EXPECT_EQ(RefCountOf(img), imgRefs);
  EXPECT_EQ(RefCountOf(pal), palRefs);
  EXPECT_EQ(RefCountOf(img->bytes), seqRefs);
  EXPECT_EQ(img->bytes->locks, img->bytes->unlocks);
}

// Entries whose unlock is heard by a listener that grows them, which moves
// their storage, and paints them blue.
class MovingColorSeq : public drel::CValueSeqImpl<MovingColorSeq, drel::IUInt32Seq, uint32_t> {
 public:
  using Base = drel::CValueSeqImpl<MovingColorSeq, drel::IUInt32Seq, uint32_t>;
  void Unlock() override {
    Base::Unlock();
    const uint32_t n = Size();
    Resize(n + 100000);
    for (uint32_t i = 0; i < n; ++i) SetItem(int32_t(i), 0xFF0000FFu);
  }
};

// A palette whose entries come from `entries` on every read, as a script's
// palette may make them anew each time.
class HandingPalette : public IPalette {
 public:
  using Interfaces = drel::Interfaces<IPalette, drelres::IResource>;
  std::function<drel::InterfacePtr<drel::IUInt32Seq>()> entries;
  const char* locator() override { return ""; }
  int32_t size() override { return 0; }
  void priority(drelres::ResourcePriority) override {}
  drelres::ResourcePriority priority() override { return drelres::PRIORITY_DEFAULT; }
  drel::InterfacePtr<drelres::IResource> Clone(drelres::CloneType) override { return {}; }
  drel::InterfacePtr<IColorSeq> colors() override { return {}; }
  drel::InterfacePtr<drel::IUInt32Seq> packedColors() override { return entries(); }
};

// The kernels read the entries as the lock found them: from a sequence
// nobody else holds, and from one that moves once it is unlocked.
TEST(BlitRle, EntriesAsTheLockFoundThem) {
  const std::vector<uint8_t> s = {0x00 | 1, 1, 2};
  for (const uint32_t count : {3u, 256u}) {
    auto entriesOf = [count](auto seq) {
      seq->Resize(count);
      seq->SetItem(1, 0xFF00FF00u);
      seq->SetItem(2, 0xFFFF0000u);
      return seq;
    };
    const auto moving = entriesOf(drel::DrelObject<MovingColorSeq>::Create());
    for (const bool fresh : {true, false}) {
      SCOPED_TRACE(testing::Message() << count << " entries, " << (fresh ? "fresh" : "moving"));
      auto pal = drel::DrelObject<HandingPalette>::Create();
      pal->entries = [&]() -> drel::InterfacePtr<drel::IUInt32Seq> {
        if (fresh) return entriesOf(drel::DrelObject<FakeColorSeq>::Create());
        return moving;
      };
      auto img = drel::DrelObject<FakeCompressedImage>::Create(PXL_PAL8, 2, 1, s);
      img->palette(pal.get());
      Buffer b(PXL_A8R8G8B8, 2, 1, 0);
      EXPECT_TRUE(BlitRle(b.Surface(), img.get(), 1.0f, nullptr, nullptr, false));
      EXPECT_EQ(Px(b, 0), 0xFF00FF00u);
      EXPECT_EQ(Px(b, 1), 0xFFFF0000u);
    }
  }
}

TEST(CImageSurface, LocksAndReleases) {
  auto img = drel::DrelObject<FakeImage>::Create(PXL_PAL8, 3, 2, 4);
  auto pal = drel::DrelObject<FakePalette>::Create(std::vector<uint32_t>(16, 0xFF112233));
  img->palette(pal.get());
  const long refs = RefCountOf(img);
  {
    CImageSurface s(img.get());
    EXPECT_EQ(s.format, PXL_PAL8);
    EXPECT_EQ(s.width, 3);
    EXPECT_EQ(s.height, 2);
    EXPECT_EQ(s.stride, 4);
    EXPECT_NE(s.data, nullptr);
    EXPECT_EQ(s.palette, pal->seq()->Lock());
    EXPECT_EQ(s.paletteSize, 16u);
    EXPECT_EQ(RefCountOf(img), refs + 1);
  }
  EXPECT_EQ(RefCountOf(img), refs);
  EXPECT_EQ(img->bytes->locks, img->bytes->unlocks);
  EXPECT_EQ(pal->seq()->modifiedNotices, 1);
  // A 32-bit image with a palette: no palette pointer, yet its colours are unlocked.
  auto rgb = drel::DrelObject<FakeImage>::Create(PXL_A8R8G8B8, 2, 2, 8);
  auto pal2 = drel::DrelObject<FakePalette>::Create(std::vector<uint32_t>(4, 0));
  rgb->palette(pal2.get());
  {
    CImageSurface s(rgb.get());
    EXPECT_EQ(s.palette, nullptr);
  }
  EXPECT_EQ(pal2->seq()->modifiedNotices, 1);
  // A palettised image without palette; an image of no pixels.
  auto bare = drel::DrelObject<FakeImage>::Create(PXL_PAL8, 2, 2, 4);
  {
    CImageSurface s(bare.get());
    EXPECT_EQ(s.palette, nullptr);
    uint32_t out[4];
    EXPECT_FALSE(Blit(PixelSurface(PXL_X8R8G8B8, reinterpret_cast<uint8_t*>(out), 2, 2, 8, nullptr), s, BLIT_COPY, 1,
                      nullptr, nullptr, false, false));
  }
  auto empty = drel::DrelObject<FakeImage>::Create(PXL_A8R8G8B8, 0, 0, 0);
  {
    CImageSurface s(empty.get());
    EXPECT_EQ(s.GetRow(0), nullptr);
    EXPECT_FALSE(FillRect(s, 0, nullptr));
  }
}

// An image whose stride or byte count cannot hold its rows (a script's image
// may report anything) gives a surface without pixels: nothing is read or
// written outside its bytes.
TEST(CImageSurface, RowsTheBytesCannotHoldMeanNoPixels) {
  const struct {
    PixelFormat f;
    int32_t w, h, stride;
    uint32_t bytes;
    bool pixels;
  } cases[] = {
      {PXL_A8R8G8B8, 1024, 1024, 4096, 16, false},
      {PXL_A8R8G8B8, 2, 2, 8, 16, true},
      {PXL_A8R8G8B8, 2, 2, 8, 15, false},
      {PXL_A8R8G8B8, 2, 2, 4, 16, false},   // a stride below the row
      {PXL_R8G8B8, 3, 2, 12, 21, true},     // the last row needs no padding
      {PXL_A8R8G8B8, 2, 2, -8, 16, false},
      {PXL_A8R8G8B8, -2, 2, 8, 16, false},
      {PXL_UNKNOWN, 2, 2, 8, 16, false},
      {PXL_A8R8G8B8, 0x7FFFFFFF, 2, 0x7FFFFFFF, 16, false},
  };
  for (const auto& c : cases) {
    auto img = drel::DrelObject<FakeImage>::Create(c.f, c.w, c.h, 0);
    img->strideValue = c.stride;
    img->bytes->Resize(c.bytes);
    CImageSurface s(img.get());
    EXPECT_EQ(s.data != nullptr, c.pixels) << c.w << "x" << c.h << " stride " << c.stride << " bytes " << c.bytes;
    Buffer out(PXL_A8R8G8B8, 4, 4);
    EXPECT_EQ(Blit(out.Surface(), s, BLIT_COPY, 1, nullptr, nullptr, false, false), c.pixels);
    EXPECT_EQ(FillRect(s, 0xFF00FF00, nullptr), c.pixels);
    EXPECT_EQ(img->bytes->locks, 1);
  }
}

}  // namespace
