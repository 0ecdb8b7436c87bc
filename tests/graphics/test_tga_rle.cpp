// The TGA handler and run-length animation files.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_res.h"
#include "objects.h"

using namespace drelgraphics;
using drel::InterfacePtr;

namespace {

// Calls gfxtest::Install before each creation, so every handler made here reads the fake resource
// store that the tests fill.
InterfacePtr<drelres::IResourceFormatHandler> Handler(const char* name) {
  gfxtest::Install();
  return drel::CreateInstance<drelres::IResourceFormatHandler>(name);
}

// Lays out the 18-byte TGA header little-endian: byte 1 colour-map type, 2 image type, 3-6 first
// map entry and map length, 7 map entry bits, 12-15 width and height, 16 depth, 17 descriptor;
// byte 0, the id length, stays zero so the body follows the header directly.
std::string Tga(uint8_t type, uint16_t w, uint16_t h, uint8_t depth, uint8_t desc, const std::vector<uint8_t>& body,
                uint8_t mapType = 0, uint16_t first = 0, uint16_t len = 0, uint8_t entryBits = 0) {
  std::string s(18, '\0');
  s[1] = char(mapType);
  s[2] = char(type);
  s[3] = char(first), s[4] = char(first >> 8);
  s[5] = char(len), s[6] = char(len >> 8);
  s[7] = char(entryBits);
  s[12] = char(w), s[13] = char(w >> 8);
  s[14] = char(h), s[15] = char(h >> 8);
  s[16] = char(depth);
  s[17] = char(desc);
  s.append(body.begin(), body.end());
  return s;
}

// Each call overwrites the same "t.tga" entry, so only the latest bytes are loaded; the result is
// null when loading fails or the object does not answer IImage.
InterfacePtr<IImage> LoadTga(const std::string& bytes) {
  gfxtest::Res().files["t.tga"] = bytes;
  return drel::Query<IImage>(Handler("drelgraphics.TargaHandler")->Load("t.tga"));
}

TEST(Tga, RowsOrderFormatsAndColourMaps) {
  // 24-bit bottom-up: the last file row is image row 0.
  auto img = LoadTga(Tga(2, 2, 2, 24, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  ASSERT_TRUE(img);
  EXPECT_EQ(img->pixelFmt(), PXL_R8G8B8);
  // Rows are 6 bytes, so file bytes 7..12 become row 0 at offset 0 and bytes 1..6 start one stride
  // later.
  EXPECT_EQ(img->imgData()->GetItem(0), 7);
  EXPECT_EQ(img->imgData()->GetItem(img->stride()), 1);
  // Descriptor 0x28 sets bit 5, a top-left origin, plus 8 attribute bits; with one 4-byte pixel
  // per row, byte 3 of the first file row stays at offset 3.
  auto top = LoadTga(Tga(2, 1, 2, 32, 0x28, {1, 2, 3, 4, 5, 6, 7, 8}));
  ASSERT_TRUE(top);
  EXPECT_EQ(top->imgData()->GetItem(3), 4);
  EXPECT_EQ(LoadTga(Tga(2, 1, 1, 16, 0, {0xFF, 0x7F}))->pixelFmt(), PXL_A1R5G5B5);

  // A map of 3 entries from index 2 at 24 bits: the palette has 2 + 3 = 5 slots, slots below 2 are
  // zero, slot 2 takes file bytes 9, 8, 7 as blue, green, red with alpha 0xFF, and pixel byte 2
  // stays an index.
  auto mapped = LoadTga(Tga(1, 1, 1, 8, 0, {9, 8, 7, 6, 5, 4, 3, 2, 1, 2}, 1, 2, 3, 24));
  ASSERT_TRUE(mapped);
  auto packed = mapped->palette()->packedColors();
  ASSERT_EQ(packed->Size(), 5u);
  EXPECT_EQ(packed->GetItem(0), 0u);
  EXPECT_EQ(packed->GetItem(2), 0xFF070809u);
  EXPECT_EQ(mapped->imgData()->GetItem(0), 2);
  // 2 + 255 gives 257 slots, one more than 8-bit indices reach; refused even though 800 bytes hold
  // the 765 map bytes and the pixel.
  EXPECT_FALSE(LoadTga(Tga(1, 1, 1, 8, 0, std::vector<uint8_t>(800, 0), 1, 2, 255, 24)));  // 257 entries

  // A 128-pixel run packet in a 100-pixel row: the next row starts afresh.
  auto rle = LoadTga(Tga(11, 100, 2, 8, 0x20, {0xFF, 5, 0xE3, 9}));
  ASSERT_TRUE(rle);
  // 0xFF is a run of 0x7F + 1 = 128 fives, 28 past the end of row 0; those are dropped, and 0xE3,
  // a run of 0x63 + 1 = 100 nines, fills row 1 from its start.
  EXPECT_EQ(rle->imgData()->GetItem(99), 5);
  EXPECT_EQ(rle->imgData()->GetItem(rle->stride()), 9);

  // Rejected in turn: image type 0, greyscale type 3 at 32 bits, zero width, 3 of 12 pixel bytes,
  // run packet 0x83 of four pixels with 2 of its 3 value bytes, and 10 bytes, short of the header.
  for (const std::string& bad : {Tga(0, 1, 1, 8, 0, {1}), Tga(3, 1, 1, 32, 0, {1, 2, 3, 4}), Tga(2, 0, 1, 24, 0, {}),
                                 Tga(2, 2, 2, 24, 0, {1, 2, 3}), Tga(10, 4, 1, 24, 0, {0x83, 1, 2}),
                                 std::string(10, '\0')})
    EXPECT_FALSE(LoadTga(bad));
  // Saving through the Targa handler is expected to fail, even for the valid image loaded above.
  EXPECT_FALSE(Handler("drelgraphics.TargaHandler")->Save(img.get(), "x.tga"));
}

// Pixels a header declares must be in the file before the image is made.
TEST(Tga, DeclaredPixelsMustBeInTheFile) {
  Handler("drelgraphics.TargaHandler");
  const std::string files[] = {
      Tga(2, 65535, 8191, 32, 0, {}),                      // 2 GB, nothing stored
      Tga(2, 4096, 4096, 32, 0, std::vector<uint8_t>(1000, 0)),  // 64 MiB over 1000 bytes
      Tga(10, 4096, 4096, 32, 0, {0xFF, 1, 2, 3, 4}),       // one packet for 16M pixels
      Tga(11, 200, 2, 8, 0, {0xFF, 1, 0xFF, 1, 0xFF, 1}),   // a row of 200 needs two packets
      Tga(1, 1, 1, 8, 0, {1, 2, 3, 4}, 1, 0, 2, 24),           // colour map cut short
  };
  for (const std::string& f : files) {
    // Cleared per file so an empty list after the load belongs to this file alone.
    gfxtest::Res().notices.clear();
    EXPECT_FALSE(LoadTga(f));
    EXPECT_TRUE(gfxtest::Res().notices.empty());  // no image was made
  }
  // Each row is 0xFF, a run of 128, then 0xC7, a run of 0x47 + 1 = 72: exactly 200 pixels per row,
  // so this header loads.
  EXPECT_TRUE(LoadTga(Tga(11, 200, 2, 8, 0, {0xFF, 1, 0xC7, 1, 0xFF, 1, 0xC7, 1})));
}

// One frame with one layer: a 3 by 2 image whose bytes run i * 40 + 1 wrapped to 8 bits, layer
// flags 5, 12.5 frames per second and a 16-entry palette with entry 3 set, so the fields checked
// after saving hold non-default values.
InterfacePtr<IImageAnim> SampleAnim(PixelFormat f) {
  gfxtest::Install();
  auto sys = drel::CreateInstance<IGraphicsSystem>("drelgraphics.GraphicsSystem");
  auto img = sys->CreateImage(3, 2, f);
  for (uint32_t i = 0; i < img->imgData()->Size(); ++i) img->imgData()->SetItem(int32_t(i), uint8_t(i * 40 + 1));
  auto layer = drel::DrelObject<CImageLayer>::Create();
  // Seventy characters, more than a loaded name keeps: SaveAndLoadBack reads it back as 63
  // upper-case letters.
  layer->name(std::string(70, 'n').c_str());
  layer->image(img.get());
  layer->imageFlags(5);
  auto frame = drel::DrelObject<CImageFrame>::Create();
  frame->layers()->Insert(0, layer.get());
  auto frames = drel::DrelObject<CImageFrameSeq>::Create();
  frames->Insert(0, frame.get());
  auto anim = drel::DrelObject<CImageAnim>::Create();
  anim->frames(frames.get());
  anim->framesPerSecond(12.5f);
  anim->palette(NewPlainPalette(16).get());
  anim->palette()->packedColors()->SetItem(3, 0x12345678);
  return InterfacePtr<IImageAnim>(anim.get());
}

TEST(RleAnim, SaveAndLoadBack) {
  auto h = Handler("drelgraphics.RleHandler");
  auto anim = SampleAnim(PXL_A8R8G8B8);
  ASSERT_TRUE(h->Save(anim.get(), "a.rle"));
  // After Save the sample's own layer image must answer ICompressedImage; its sizes are what the
  // loaded copy is compared with.
  auto saved = drel::Query<ICompressedImage>(anim->frames()->GetItem(0)->layers()->GetItem(0)->image());
  ASSERT_TRUE(saved);
  auto back = drel::Query<IImageAnim>(h->Load("a.rle"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->framesPerSecond(), 12.5f);
  EXPECT_STREQ(back->locator(), "a.rle");
  EXPECT_EQ(back->palette()->packedColors()->Size(), 256u);
  EXPECT_EQ(back->palette()->packedColors()->GetItem(3), 0x12345678u);
  auto layer = back->frames()->GetItem(0)->layers()->GetItem(0);
  EXPECT_EQ(std::string(layer->name()), std::string(63, 'N'));
  EXPECT_EQ(layer->imageFlags(), 5);
  auto img = drel::Query<ICompressedImage>(layer->image());
  ASSERT_TRUE(img);
  EXPECT_EQ(img->compressedSize(), saved->compressedSize());
  EXPECT_EQ(img->originalSize(), saved->originalSize());
  EXPECT_EQ(back->Compress(COMPRESS_DRLE, true), back);

  gfxtest::Res().files["b.rle"] = "old";
  EXPECT_FALSE(h->Save(SampleAnim(PXL_R5G6B5).get(), "b.rle"));
  EXPECT_EQ(gfxtest::Res().files["b.rle"], "old");  // refused before the file is opened
}

TEST(RleAnim, MalformedFiles) {
  auto h = Handler("drelgraphics.RleHandler");
  // A 16-byte file: the magic, a zero word, a zero frame count at offset 8 and one more word; it
  // loads as an animation with no frames and no palette.
  std::string empty = "\xF2\x65\x6C\x72";
  empty += std::string(4, '\0') + std::string(4, '\0') + std::string("\x00\x56\x34\x12", 4);
  gfxtest::Res().files["e.rle"] = empty;
  auto anim = drel::Query<IImageAnim>(h->Load("e.rle"));
  ASSERT_TRUE(anim);
  EXPECT_EQ(anim->frames()->Size(), 0u);
  EXPECT_FALSE(anim->palette());

  ASSERT_TRUE(h->Save(SampleAnim(PXL_A8R8G8B8).get(), "good.rle"));
  const std::string good = gfxtest::Res().files["good.rle"];
  std::vector<std::string> bad = {"XXXX" + good.substr(4)};
  // Cuts fall inside the 16-byte header, at 1040 after the 1024-byte palette of 256 entries, at
  // 1056 after the 16-byte frame record, and one byte short of the last stream.
  for (size_t cut : {size_t(10), size_t(1040), size_t(1056), good.size() - 1}) bad.push_back(good.substr(0, cut));
  std::string huge = good;
  huge[8] = '\xFF';  // frame count far past the data
  bad.push_back(huge);
  // In the layer record, offset 104 is the stream-size word, after 16 bytes of position and flags,
  // 64 of name and six words, as OneLayer writes them; its low byte becomes 1.
  std::string size = good;
  size[1040 + 16 + 104] = '\x01';  // stream size that does not match its runs
  bad.push_back(size);
  for (const std::string& b : bad) {
    gfxtest::Res().files["bad.rle"] = b;
    EXPECT_FALSE(h->Load("bad.rle"));
  }
}

// A layer record of the given size and stream, in a file of one frame.
std::string OneLayer(uint32_t width, uint32_t height, const std::string& stream, uint32_t format = PXL_A8R8G8B8,
                     uint32_t compression = COMPRESS_DRLE, const std::string& name = "") {
  auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  // File header of magic, zero, a frame count of 1 and a zero word; no palette bytes come before
  // the frame record.
  std::string f = u32(0x726C65F2u) + u32(0) + u32(1) + u32(0);
  f += std::string(12, '\0') + u32(1);                                       // frame at 0, 0, 0 with one layer
  f += std::string(16, '\0') + name + std::string(64 - name.size(), '\0');  // position, flags, name
  f += u32(format) + u32(width) + u32(height) + u32(0);                      // no palette
  // The original size is width * height * 4 in 32-bit arithmetic, followed by compression, stream
  // length and the stream itself.
  f += u32(width * height * 4) + u32(compression) + u32(uint32_t(stream.size())) + stream;
  return f;
}

// Layer sizes stay within the loaders' cap and are backed by their streams:
// rows of no pixels have an empty stream and are not walked.
TEST(RleAnim, LayerSizesWithinTheCap) {
  auto h = Handler("drelgraphics.RleHandler");
  // 0xC1 has kind bits 0xC0 and count 1 + 1 = 2 with no payload, so it exactly covers a 2 by 1
  // layer; the same byte left over in a zero-width layer fails.
  const struct {
    std::string file;
    bool loads;
  } cases[] = {
      {OneLayer(0, 0x7FFFFFFF, ""), false},
      {OneLayer(16385, 16384, std::string(1, '\xFF')), false},
      {OneLayer(0, 5, ""), true},
      {OneLayer(0, 5, std::string(1, '\xC0')), false},
      {OneLayer(2, 1, "\xC1"), true},
      {OneLayer(2, 1, "\xC1", PXL_R5G6B5), false},
      {OneLayer(2, 1, "\xC1", PXL_A8R8G8B8, COMPRESS_UNKNOWN), false},
  };
  for (const auto& c : cases) {
    gfxtest::Res().files["c.rle"] = c.file;
    EXPECT_EQ(bool(h->Load("c.rle")), c.loads);
  }
  // A name filling its 64 bytes without a NUL is read up to the field's end.
  gfxtest::Res().files["n.rle"] = OneLayer(2, 1, "\xC1", PXL_A8R8G8B8, COMPRESS_DRLE, std::string(64, 'n'));
  auto named = drel::Query<IImageAnim>(h->Load("n.rle"));
  ASSERT_TRUE(named);
  // The 64-byte name is read to the end of its field and comes back upper-cased.
  EXPECT_EQ(std::string(named->frames()->GetItem(0)->layers()->GetItem(0)->name()), std::string(64, 'N'));
}

}  // namespace
