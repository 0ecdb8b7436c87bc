// The PNG handler, over files written here with libpng.
#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_res.h"
#include "objects.h"

using namespace drelgraphics;
using drel::InterfacePtr;

namespace {

// libpng write callback: appends each block of output to the std::string passed as the io pointer
// in png_set_write_fn.
void Append(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), n);
}
// Flush callback for png_set_write_fn. There is nothing to flush because the output already sits
// in the string.
void NoFlush(png_structp) {}

// A w x h PNG whose byte i of each row is (row * 31 + i * 7) & 0xFF.
std::string MakePng(int w, int h, int depth, int colorType, bool interlace, const png_color_8* sbit = nullptr) {
  // libpng reports errors by longjmp back to the setjmp below. That path frees both structs and
  // returns an empty string.
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, Append, NoFlush);
  png_set_IHDR(png, info, w, h, depth, colorType, interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Palette images get a two-entry PLTE, and their pixel bytes alternate between 0 and 1, so every
  // index stays within it.
  if (colorType == PNG_COLOR_TYPE_PALETTE) {
    png_color pal[2] = {{0, 0, 0}, {255, 255, 255}};
    png_set_PLTE(png, info, pal, 2);
  }
  if (sbit) png_set_sBIT(png, info, const_cast<png_color_8*>(sbit));
  png_write_info(png, info);
  // Returns 7 for Adam7 and 1 otherwise. libpng wants every full row once per pass and picks out
  // that pass's pixels itself.
  const int passes = png_set_interlace_handling(png);
  // libpng sets the row length from depth and colour type, so a 5-pixel RGB row at depth 8 is 15
  // bytes.
  std::vector<std::vector<uint8_t>> rows(h, std::vector<uint8_t>(png_get_rowbytes(png, info)));
  for (int y = 0; y < h; ++y)
    for (size_t i = 0; i < rows[y].size(); ++i)
      rows[y][i] = colorType == PNG_COLOR_TYPE_PALETTE ? uint8_t((y + i) & 1) : uint8_t((y * 31 + i * 7) & 0xFF);
  for (int p = 0; p < passes; ++p)
    for (int y = 0; y < h; ++y) png_write_row(png, rows[y].data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Each call runs gfxtest::Install and then creates a new PngHandler.
InterfacePtr<drelres::IResourceFormatHandler> Handler() {
  gfxtest::Install();
  return drel::CreateInstance<drelres::IResourceFormatHandler>("drelgraphics.PngHandler");
}

// Stores the bytes as the file t.png and loads it. A refused file yields a null image.
InterfacePtr<IImage> Load(const std::string& bytes) {
  gfxtest::Res().files["t.png"] = bytes;
  return drel::Query<IImage>(Handler()->Load("t.png"));
}

TEST(Png, FormatsFromColourTypeAndSbit) {
  // png_color_8 holds red, green, blue, gray and alpha. The sBIT values pick the 16-bit formats:
  // 5/6/5 gives R5G6B5, 5/5/5 gives X1R5G5B5, and with 1 alpha bit it gives A1R5G5B5.
  png_color_8 s565{5, 6, 5, 0, 0}, s555{5, 5, 5, 0, 0}, s5551{5, 5, 5, 0, 1};
  struct Case {
    int colorType;
    const png_color_8* sbit;
    PixelFormat format;
  } cases[] = {
      {PNG_COLOR_TYPE_GRAY, nullptr, PXL_LUM8},        {PNG_COLOR_TYPE_RGB, nullptr, PXL_R8G8B8},
      {PNG_COLOR_TYPE_RGB, &s565, PXL_R5G6B5},         {PNG_COLOR_TYPE_RGB, &s555, PXL_X1R5G5B5},
      {PNG_COLOR_TYPE_PALETTE, nullptr, PXL_PAL8},     {PNG_COLOR_TYPE_GRAY_ALPHA, nullptr, PXL_A8LUM8},
      {PNG_COLOR_TYPE_RGB_ALPHA, nullptr, PXL_A8R8G8B8}, {PNG_COLOR_TYPE_RGB_ALPHA, &s5551, PXL_A1R5G5B5},
  };
  for (const Case& c : cases) {
    auto img = Load(MakePng(5, 3, 8, c.colorType, false, c.sbit));
    ASSERT_TRUE(img) << c.colorType;
    EXPECT_EQ(img->pixelFmt(), c.format) << c.colorType;
    EXPECT_EQ(img->width(), 5);
    // Even the palette PNG loads as a PAL8 image with no palette attached.
    EXPECT_FALSE(img->palette());
  }
}

TEST(Png, RgbIsBlueFirstInMemoryAndRoundTrips) {
  const std::string file = MakePng(3, 2, 8, PNG_COLOR_TYPE_RGB, false);
  auto img = Load(file);
  ASSERT_TRUE(img);
  // Loaded RGB pixels are stored blue first, so byte 0 holds the file's third byte.
  const uint8_t* p = img->imgData()->Lock();
  EXPECT_EQ(p[0], 14);  // file bytes R G B = 0, 7, 14
  EXPECT_EQ(p[2], 0);
  auto interlaced = Load(MakePng(3, 2, 8, PNG_COLOR_TYPE_RGB, true));
  ASSERT_TRUE(interlaced);
  // The interlaced file with the same pixels decodes to identical bytes.
  EXPECT_EQ(0, std::memcmp(p, interlaced->imgData()->Lock(), img->imgData()->Size()));

  // Each format is saved and loaded back; A8R8G8B8, R5G6B5 and A8LUM8 must return in the same
  // format.
  for (PixelFormat f : {PXL_A8R8G8B8, PXL_R5G6B5, PXL_A8LUM8, PXL_X8R8G8B8}) {
    gfxtest::Install();
    auto sys = drel::CreateInstance<IGraphicsSystem>("drelgraphics.GraphicsSystem");
    auto src = sys->CreateImage(7, 3, f);
    auto bytes = src->imgData();
    for (uint32_t i = 0; i < bytes->Size(); ++i) bytes->SetItem(int32_t(i), uint8_t(i * 13));
    // Byte 3 of each pixel is set to 0xFF. This image comes back as R8G8B8, and only its format is
    // checked.
    if (f == PXL_X8R8G8B8)
      for (uint32_t i = 3; i < bytes->Size(); i += 4) bytes->SetItem(int32_t(i), 0xFF);
    ASSERT_TRUE(Handler()->Save(src.get(), "out.png")) << f;
    gfxtest::Res().files["t.png"] = gfxtest::Res().files["out.png"];
    auto back = drel::Query<IImage>(Handler()->Load("t.png"));
    ASSERT_TRUE(back) << f;
    if (f == PXL_X8R8G8B8) {
      EXPECT_EQ(back->pixelFmt(), PXL_R8G8B8);
      continue;
    }
    EXPECT_EQ(back->pixelFmt(), f);
    // Rows are compared one at a time at each image's own stride, over width × bytes per pixel (4
    // for A8R8G8B8, 2 for the others), so row padding is not compared.
    for (int y = 0; y < 3; ++y)
      EXPECT_EQ(0, std::memcmp(bytes->Lock() + y * src->stride(), back->imgData()->Lock() + y * back->stride(),
                               size_t(src->width()) * (f == PXL_A8R8G8B8 ? 4 : 2)))
          << f;
  }
}

TEST(Png, RefusedFilesAndImages) {
  // 16-bit RGB and 4-bit grey files are both refused.
  for (int depth : {16, 4}) EXPECT_FALSE(Load(MakePng(4, 4, depth, depth == 16 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, false)));
  EXPECT_FALSE(Load("not a png file at all"));
  const std::string good = MakePng(8, 8, 8, PNG_COLOR_TYPE_RGB, false);
  // A file cut in half is refused, as are one with a byte flipped 20 from the end and a missing
  // name.
  EXPECT_FALSE(Load(good.substr(0, good.size() / 2)));
  std::string bad = good;
  bad[bad.size() - 20] ^= 0x55;  // damaged image data or end chunk
  EXPECT_FALSE(Load(bad));
  EXPECT_FALSE(Handler()->Load("missing.png"));

  gfxtest::Install();
  auto sys = drel::CreateInstance<IGraphicsSystem>("drelgraphics.GraphicsSystem");
  // Refused before the file is opened: the file there stays as it was.
  gfxtest::Res().files["x.png"] = "old";
  // Save refuses A8, APAL8 and PAL8 images, and x.png keeps its old content.
  for (PixelFormat f : {PXL_A8, PXL_APAL8, PXL_PAL8})
    EXPECT_FALSE(Handler()->Save(sys->CreateImage(2, 2, f).get(), "x.png")) << f;
  EXPECT_EQ(gfxtest::Res().files["x.png"], "old");
  // A compressed image cannot be saved either.
  auto c = sys->CreateImage(2, 2, PXL_A8R8G8B8)->Compress(COMPRESS_DRLE);
  EXPECT_FALSE(Handler()->Save(c.get(), "x.png"));
  // The handler names its format "png", and LoadStream returns nothing.
  EXPECT_STREQ(Handler()->format(), "png");
  EXPECT_FALSE(Handler()->LoadStream("t.png"));
}

}  // namespace
