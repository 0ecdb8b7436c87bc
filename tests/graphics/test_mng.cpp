// The MNG handler: round trips, chunk rules and load conversions.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "fake_res.h"
#include "objects.h"

using namespace drelgraphics;
using drel::InterfacePtr;

namespace {

// Calls gfxtest::Install before creating the handler, so every handler in these tests is made
// after the fake resources are set up.
InterfacePtr<IMngHandler> Mng() {
  gfxtest::Install();
  return drel::CreateInstance<IMngHandler>("drelgraphics.MngHandler");
}

// Lays out a chunk as a four-byte big-endian length, exactly four type characters, the data, then
// four zero bytes in the CRC slot. For example, data "12345" gives the length bytes 00 00 00 05.
std::string Chunk(const char* type, const std::string& data) {
  std::string s;
  const uint32_t n = uint32_t(data.size());
  s += char(n >> 24), s += char(n >> 16), s += char(n >> 8), s += char(n);
  s += std::string(type, 4) + data + std::string(4, '\0');  // the reader does not check the CRC
  return s;
}

const std::string kSig("\x8A\x4D\x4E\x47\x0D\x0A\x1A\x0A", 8);

// Every call overwrites the single file t.mng, so each load sees only the bytes passed here. The
// tests read a null result as a failed load.
InterfacePtr<IImageAnim> LoadBytes(const std::string& bytes) {
  gfxtest::Res().files["t.mng"] = bytes;
  return drel::Query<IImageAnim>(Mng()->Load("t.mng"));
}

// Writes the four bytes most significant first, so 0x01020304 becomes 01 02 03 04.
std::string BE(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// compressBound sizes the buffer for the worst case; compress then sets n to the bytes it used,
// and resize trims the buffer to exactly one complete zlib stream.
std::string Deflate(const std::string& raw) {
  uLongf n = compressBound(uLong(raw.size()));
  std::string out(n, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(raw.data()), uLong(raw.size()));
  out.resize(n);
  return out;
}

// The 13-byte IHDR body holds width, height, bit depth 8, the colour type, two zero method bytes
// and the interlace flag last.
std::string Ihdr(uint32_t w, uint32_t h, uint8_t colourType, uint8_t interlace = 0) {
  return Chunk("IHDR", BE(w) + BE(h) + std::string{8, char(colourType), 0, 0, char(interlace)});
}

// A frame holding one image: its IHDR, then the given image chunks.
std::string OneImage(const std::string& ihdr, const std::string& imageChunks) {
  // FRAM comes before the IHDR, IEND closes the image and MEND the file. An empty ihdr argument
  // leaves the image chunks without a header.
  return kSig + Chunk("FRAM", "") + ihdr + imageChunks + Chunk("IEND", "") + Chunk("MEND", "");
}

// Resources announced since the notices were last cleared.
int Created() {
  // Callers clear the notices first, so the count covers a single load.
  int n = 0;
  for (const auto& notice : gfxtest::Res().notices) n += notice.code == drelres::RES_CREATED;
  return n;
}

// Inserting at the current size appends the layer after any existing ones, so layer order matches
// call order.
InterfacePtr<IImageLayer> AddLayer(IImageFrame* frame, IImage* img, const char* name, Point pos) {
  auto l = drel::DrelObject<CImageLayer>::Create();
  l->name(name);
  l->image(img);
  l->pos(&pos);
  frame->layers()->Insert(int32_t(frame->layers()->Size()), l.get());
  return InterfacePtr<IImageLayer>(l.get());
}

TEST(Mng, SaveAndLoadBack) {
  auto h = Mng();
  auto sys = drel::CreateInstance<IGraphicsSystem>("drelgraphics.GraphicsSystem");
  auto rgba = sys->CreateImage(5, 3, PXL_A8R8G8B8);
  // The byte values wrap modulo 256, and each row's bytes differ from its neighbours', so a
  // shifted or dropped row shows up in the compare below.
  for (uint32_t i = 0; i < rgba->imgData()->Size(); ++i) rgba->imgData()->SetItem(int32_t(i), uint8_t(i * 7 + 1));
  auto r565 = sys->CreateImage(200, 60, PXL_R5G6B5);  // more than one inflate block
  for (uint32_t i = 0; i < r565->imgData()->Size(); ++i) r565->imgData()->SetItem(int32_t(i), uint8_t(i * 13));
  auto pal8 = sys->CreateImage(4, 2, PXL_PAL8);
  pal8->imgData()->SetItem(1, 3);
  auto frames = drel::DrelObject<CImageFrameSeq>::Create();
  auto f1 = drel::DrelObject<CImageFrame>::Create();
  auto f2 = drel::DrelObject<CImageFrame>::Create();
  const Point fp{4.7f, -2.2f, 9.0f};
  f2->pos(&fp);
  AddLayer(f1.get(), rgba.get(), "body", Point{-3.5f, 7, 1});
  AddLayer(f1.get(), r565.get(), "", Point{0, 0, 0});
  AddLayer(f2.get(), pal8.get(), "p", Point{1, 1, 0});
  frames->Insert(0, f1.get());
  frames->Insert(1, f2.get());
  auto anim = drel::DrelObject<CImageAnim>::Create();
  anim->frames(frames.get());
  auto pal = NewPlainPalette(16);
  pal->packedColors()->SetItem(3, 0x80112233);
  anim->palette(pal.get());
  // Save writes into the fake file a.mng, which is then copied to t.mng for the load.
  ASSERT_TRUE(h->Save(anim.get(), "a.mng"));

  gfxtest::Res().files["t.mng"] = gfxtest::Res().files["a.mng"];
  auto back = drel::Query<IImageAnim>(h->Load("t.mng"));
  ASSERT_TRUE(back);
  // No rate was set on the saved animation, yet the loaded one reports 100.
  EXPECT_EQ(back->framesPerSecond(), 100.0f);
  ASSERT_EQ(back->frames()->Size(), 2u);
  // The 16-entry palette reads back as 256 entries, and entry 3 keeps its alpha byte.
  EXPECT_EQ(back->palette()->packedColors()->Size(), 256u);
  EXPECT_EQ(back->palette()->packedColors()->GetItem(3), 0x80112233u);
  auto b1 = back->frames()->GetItem(0);
  auto b2 = back->frames()->GetItem(1);
  // Positions come back truncated toward zero, for example 4.7 becomes 4, -2.2 becomes -2 and -3.5
  // becomes -3.
  EXPECT_EQ(b2->pos()->x, 4.0f);
  EXPECT_EQ(b2->pos()->y, -2.0f);
  ASSERT_EQ(b1->layers()->Size(), 2u);
  auto l0 = b1->layers()->GetItem(0);
  // Layer names read back upper-cased: "body" becomes "BODY".
  EXPECT_STREQ(l0->name(), "BODY");
  EXPECT_EQ(l0->pos()->x, -3.0f);
  EXPECT_EQ(l0->pos()->y, 7.0f);
  EXPECT_EQ(b1->layers()->GetItem(1)->pos()->x, 0.0f);
  // Rows are compared only up to width times bytes per pixel, so any padding in the stride is
  // ignored on both sides.
  for (auto [src, layer] : {std::pair{rgba, l0}, std::pair{r565, b1->layers()->GetItem(1)}}) {
    auto img = drel::Query<IImage>(layer->image());
    ASSERT_TRUE(img);
    EXPECT_EQ(img->pixelFmt(), src->pixelFmt());
    ASSERT_EQ(img->imgData()->Size(), src->imgData()->Size());
    for (int32_t y = 0; y < img->height(); ++y)
      EXPECT_EQ(0, std::memcmp(img->imgData()->Lock() + y * img->stride(), src->imgData()->Lock() + y * src->stride(),
                               size_t(img->width()) * (img->pixelFmt() == PXL_A8R8G8B8 ? 4 : 2)));
  }
  auto p = drel::Query<IImage>(b2->layers()->GetItem(0)->image());
  EXPECT_EQ(p->pixelFmt(), PXL_APAL8);  // the palette has an entry with alpha
  EXPECT_EQ(p->imgData()->GetItem(1), 3);
}

TEST(Mng, ChunkRulesAndConversions) {
  // A 1 x 1 header with bit depth 8 and colour type 2.
  const std::string ihdr = Chunk("IHDR", std::string("\0\0\0\1\0\0\0\1\x08\x02\0\0\0", 13));
  EXPECT_FALSE(LoadBytes(kSig + ihdr));  // no frame yet
  // Each of these files must fail to load. The cases are a flAG chunk with five data bytes, a
  // four-byte liNK inside a frame, a liNK before any frame, a missing signature and an empty PLTE.
  EXPECT_FALSE(LoadBytes(kSig + Chunk("FRAM", "") + Chunk("flAG", "12345")));
  EXPECT_FALSE(LoadBytes(kSig + Chunk("FRAM", "") + Chunk("liNK", "1234")));
  EXPECT_FALSE(LoadBytes(kSig + Chunk("liNK", "12345678")));
  EXPECT_FALSE(LoadBytes("not an mng"));
  EXPECT_FALSE(LoadBytes(kSig + Chunk("PLTE", "")));
  // The 12-byte empty chunk is cut to 10 bytes, so its CRC field ends early.
  EXPECT_FALSE(LoadBytes(kSig + Chunk("FRAM", "").substr(0, 10)));
  EXPECT_FALSE(LoadBytes(kSig + BE(0xFFFFFFF8u) + "FRAM" + std::string(8, '\0')));  // a length near 2^32
  // A 10-entry palette with a 4-byte tRNS leaves entries 4 to 9 opaque.
  auto a = LoadBytes(kSig + Chunk("PLTE", std::string(30, '\x01')) + Chunk("tRNS", std::string(4, '\x10')));
  // The palette's 30 bytes give 10 three-byte entries.
  ASSERT_TRUE(a);
  // Alpha sits in the top byte, so entry 3 carries the tRNS value 0x10 and entry 9 gets 0xFF.
  EXPECT_EQ(a->palette()->packedColors()->GetItem(3) >> 24, 0x10u);
  EXPECT_EQ(a->palette()->packedColors()->GetItem(9) >> 24, 0xFFu);
  // Here 6 bytes give two entries, and four tRNS values for two entries fail the load.
  EXPECT_FALSE(LoadBytes(kSig + Chunk("PLTE", std::string(6, '\x01')) + Chunk("tRNS", std::string(4, '\x10'))));

  auto h = Mng();
  // A format with no conversion set maps to itself.
  EXPECT_EQ(h->GetLoadConversion(PXL_R8G8B8), PXL_R8G8B8);
  // The conversion applies at load time, so an image saved as R5G6B5 comes back as X1R5G5B5.
  h->SetLoadConversion(PXL_R5G6B5, PXL_X1R5G5B5);
  auto sys = drel::CreateInstance<IGraphicsSystem>("drelgraphics.GraphicsSystem");
  auto frame = drel::DrelObject<CImageFrame>::Create();
  AddLayer(frame.get(), sys->CreateImage(3, 3, PXL_R5G6B5).get(), "x", Point{0, 0, 0});
  auto frames = drel::DrelObject<CImageFrameSeq>::Create();
  frames->Insert(0, frame.get());
  auto anim = drel::DrelObject<CImageAnim>::Create();
  anim->frames(frames.get());
  ASSERT_TRUE(h->Save(anim.get(), "c.mng"));
  auto back = LoadBytes(gfxtest::Res().files["c.mng"]);
  ASSERT_TRUE(back);
  EXPECT_EQ(drel::Query<IImage>(back->frames()->GetItem(0)->layers()->GetItem(0)->image())->pixelFmt(), PXL_X1R5G5B5);
  h->SetLoadConversion(PXL_R5G6B5, PXL_R5G6B5);
  EXPECT_EQ(h->GetLoadConversion(PXL_R5G6B5), PXL_R5G6B5);
  h->SetLoadConversion(PXL_A8, PXL_A8);
  // Clearing removes the A8 mapping set just before, and A8 again maps to itself.
  h->ClearAllLoadConversions();
  EXPECT_EQ(h->GetLoadConversion(PXL_A8), PXL_A8);

  // Damaged image data fails the load.
  std::string damaged = gfxtest::Res().files["c.mng"];
  // find returns the first IDAT type in the file; the byte right after it is the first data byte
  // of that chunk, and seven of its bits are flipped.
  const size_t idat = damaged.find("IDAT");
  ASSERT_NE(idat, std::string::npos);
  damaged[idat + 4] ^= 0x7F;
  EXPECT_FALSE(LoadBytes(damaged));
}

// The reader decodes the subset its writer produces: one complete zlib
// stream of unfiltered, non-interlaced rows per IHDR. Anything else fails.
TEST(Mng, OnlyTheSubsetDecodes) {
  // LoadBytes touches gfxtest::Res() before it calls Mng(), so the install has to happen here
  // first.
  Mng();
  // Each row is a zero filter byte followed by two three-byte pixels: row 0 holds 1 to 6 and row 1
  // holds 7 to 12.
  const std::string rows("\0\x01\x02\x03\x04\x05\x06\0\x07\x08\x09\x0A\x0B\x0C", 14);  // 2 x 2 RGB
  const std::string idat = Chunk("IDAT", Deflate(rows));
  auto good = LoadBytes(OneImage(Ihdr(2, 2, 2), idat));
  ASSERT_TRUE(good);
  auto img = drel::Query<IImage>(good->frames()->GetItem(0)->layers()->GetItem(0)->image());
  ASSERT_TRUE(img);
  // With three bytes per pixel stored blue, green, red, byte 5 of row 1 is the red of its second
  // pixel (10, 11, 12), which is 10.
  EXPECT_EQ(img->imgData()->GetItem(0), 3);  // blue first in memory
  EXPECT_EQ(img->imgData()->GetItem(img->stride() + 5), 10);

  std::string filtered = rows;
  // Byte 7 is row 1's filter byte, and setting it to 1 marks the row as filtered.
  filtered[7] = 1;
  // The unfiltered stream is split after 6 bytes across two IDAT chunks, dropped at its last 5
  // bytes, or given a missing or extra row.
  const std::string z = Deflate(rows);
  const struct {
    const char* what;
    std::string file;
  } bad[] = {
      {"filtered row", OneImage(Ihdr(2, 2, 2), Chunk("IDAT", Deflate(filtered)))},
      {"split IDAT", OneImage(Ihdr(2, 2, 2), Chunk("IDAT", z.substr(0, 6)) + Chunk("IDAT", z.substr(6)))},
      {"interlaced", OneImage(Ihdr(2, 2, 2, 1), idat)},
      {"IDAT without IHDR", OneImage("", idat)},
      {"second IDAT", OneImage(Ihdr(2, 2, 2), idat + idat)},
      {"stream cut short", OneImage(Ihdr(2, 2, 2), Chunk("IDAT", z.substr(0, z.size() - 5)))},
      {"rows missing", OneImage(Ihdr(2, 2, 2), Chunk("IDAT", Deflate(rows.substr(0, 7))))},
      {"rows left over", OneImage(Ihdr(2, 2, 2), Chunk("IDAT", Deflate(rows + rows.substr(0, 7))))},
      {"unknown colour type", OneImage(Ihdr(2, 2, 5), idat)},
      {"no stream", OneImage(Ihdr(2, 2, 2), Chunk("IDAT", ""))},
  };
  // Streaming b.what names the failing case in the test output.
  for (const auto& b : bad) EXPECT_FALSE(LoadBytes(b.file)) << b.what;

  // Rows of no pixels still carry their filter bytes; an empty image has an
  // empty stream.
  EXPECT_TRUE(LoadBytes(OneImage(Ihdr(0, 3, 0), Chunk("IDAT", Deflate(std::string(3, '\0'))))));
  EXPECT_TRUE(LoadBytes(OneImage(Ihdr(0, 0, 6), Chunk("IDAT", Deflate("")))));
}

// A declared image is backed by what its stream can yield and stays within
// the loaders' cap before anything is made for it.
TEST(Mng, DeclaredSizesMustBeBacked) {
  Mng();
  // The row is 13 bytes, one filter byte plus 4 RGB pixels, so these headers declare far more than
  // the stream yields.
  const std::string oneRow = Chunk("IDAT", Deflate(std::string(13, '\0')));
  const std::string files[] = {
      OneImage(Ihdr(4, 83886082, 2), oneRow),  // 1 GB of RGB over one row
      OneImage(Ihdr(1, 100000000, 0), oneRow),  // 10^8 rows
      OneImage(Ihdr(4096, 4096, 6), oneRow),  // 64 MiB, within the cap, over 20 bytes
      OneImage(Ihdr(8193, 8192, 6), Chunk("IDAT", std::string(300000, '\0'))),  // past the cap
  };
  for (const std::string& f : files) {
    gfxtest::Res().notices.clear();
    EXPECT_FALSE(LoadBytes(f));
    EXPECT_EQ(Created(), 1);  // the animation alone: no image was made
  }
}

TEST(Mng, SaveSkipsUnreadableLayersAndReportsFailures) {
  auto h = Mng();
  auto sys = drel::CreateInstance<IGraphicsSystem>("drelgraphics.GraphicsSystem");
  auto frame = drel::DrelObject<CImageFrame>::Create();
  // The A8PAL8 and PXL_UNKNOWN layers are dropped by the save; only the LUM8 layer reads back,
  // upper-cased as "LUM".
  AddLayer(frame.get(), sys->CreateImage(2, 2, PXL_A8PAL8).get(), "a8pal8", Point{0, 0, 0});
  AddLayer(frame.get(), sys->CreateImage(2, 2, PXL_UNKNOWN).get(), "unknown", Point{0, 0, 0});
  AddLayer(frame.get(), sys->CreateImage(3, 1, PXL_LUM8).get(), "lum", Point{0, 0, 0});
  auto frames = drel::DrelObject<CImageFrameSeq>::Create();
  frames->Insert(0, frame.get());
  auto anim = drel::DrelObject<CImageAnim>::Create();
  anim->frames(frames.get());
  ASSERT_TRUE(h->Save(anim.get(), "s.mng"));
  auto back = LoadBytes(gfxtest::Res().files["s.mng"]);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->frames()->GetItem(0)->layers()->Size(), 1u);
  EXPECT_STREQ(back->frames()->GetItem(0)->layers()->GetItem(0)->name(), "LUM");

  // Fake writes fail while this flag is set, and Save returns false; the flag is then cleared so
  // the saves below can write.
  gfxtest::Res().failWrites = true;
  EXPECT_FALSE(h->Save(anim.get(), "f.mng"));
  gfxtest::Res().failWrites = false;

  // An image whose bytes cannot hold its rows fails the save rather than
  // writing an empty image.
  struct LyingImage : CImage {
    // A 64-pixel ARGB row is 256 bytes, but this claimed stride spaces the 64 rows 4096 bytes
    // apart, beyond the image's data.
    int32_t stride() override { return 4096; }
  };
  auto liar = drel::DrelObject<LyingImage>::Create();
  ASSERT_TRUE(liar->Init(64, 64, PXL_A8R8G8B8));
  AddLayer(frame.get(), liar.get(), "liar", Point{0, 0, 0});
  // The prior contents show whether the failed save touched the file.
  gfxtest::Res().files["l.mng"] = "old";
  EXPECT_FALSE(h->Save(anim.get(), "l.mng"));
  EXPECT_EQ(gfxtest::Res().files["l.mng"], "old");  // refused before the file is opened
}

// A layer whose name is a new string on every read, as a script's layer's
// is: a name read before reads as '#' once the name is read again.
class RenamingLayer : public CImageLayer {
 public:
  // Each read fills the previously returned string with '#' without changing its length, then
  // hands out a fresh copy. Only the most recent pointer still reads the real name.
  const char* name() override {
    if (!given_.empty()) std::fill(given_.back().begin(), given_.back().end(), '#');
    given_.push_back(fixed);
    return given_.back().c_str();
  }
  std::string fixed;

 private:
  std::deque<std::string> given_;  // kept in place, so no read is left dangling
};

TEST(Mng, SaveReadsALayerNameOnce) {
  auto h = Mng();
  auto sys = drel::CreateInstance<IGraphicsSystem>("drelgraphics.GraphicsSystem");
  auto frame = drel::DrelObject<CImageFrame>::Create();
  auto layer = drel::DrelObject<RenamingLayer>::Create();
  layer->fixed = "a layer name longer than any string kept inline";
  layer->image(sys->CreateImage(2, 2, PXL_A8R8G8B8).get());
  frame->layers()->Insert(0, layer.get());
  auto frames = drel::DrelObject<CImageFrameSeq>::Create();
  frames->Insert(0, frame.get());
  auto anim = drel::DrelObject<CImageAnim>::Create();
  anim->frames(frames.get());
  ASSERT_TRUE(h->Save(anim.get(), "n.mng"));
  auto back = LoadBytes(gfxtest::Res().files["n.mng"]);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->frames()->GetItem(0)->layers()->Size(), 1u);
  // If the save had read the name twice and written from the first pointer, this name would read
  // back as '#' characters.
  EXPECT_STREQ(back->frames()->GetItem(0)->layers()->GetItem(0)->name(),
               "A LAYER NAME LONGER THAN ANY STRING KEPT INLINE");
}

}  // namespace
