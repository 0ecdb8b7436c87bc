// The printing layer, the print device and the print render target: page
// growth, what is printed, and where it goes.
#include <cairo.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "display/print.h"
#include "drelpixel/pixel.h"
#include "fake_res.h"
#include "objects.h"

using namespace drelgraphics;
using drel::InterfacePtr;
namespace fs = std::filesystem;

namespace {

InterfacePtr<IGraphicsSystem> System() {
  gfxtest::Install();
  return drel::CreateInstance<IGraphicsSystem>("drelgraphics.GraphicsSystem");
}

// An opaque A8R8G8B8 image whose every pixel differs from its neighbours.
InterfacePtr<IImage> Patterned(int32_t w, int32_t h, uint32_t seed) {
  InterfacePtr<IImage> img = System()->CreateImage(w, h, PXL_A8R8G8B8);
  uint8_t* p = img->imgData()->Lock();
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const uint32_t v = 0xFF000000u | (((x * 7 + seed) & 0xFF) << 16) | (((y * 13 + seed * 3) & 0xFF) << 8) |
                         ((x + y + seed * 5) & 0xFF);
      std::memcpy(p + y * img->stride() + x * 4, &v, 4);
    }
  return img;
}

uint32_t Pixel32(IImage* img, int32_t x, int32_t y) {
  uint32_t v;
  std::memcpy(&v, img->imgData()->Lock() + y * img->stride() + x * 4, 4);
  return v & 0xFFFFFFu;
}

// A 24-bit page pixel as 0xRRGGBB.
uint32_t PagePixel(IImage* page, int32_t x, int32_t y) {
  const uint8_t* p = page->imgData()->Lock() + y * page->stride() + x * 3;
  return (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
}

// The page a script expects: white, with opaque images pasted at their
// places (page coordinates).
struct Expected {
  int32_t w, h;
  std::vector<uint32_t> px;
  Expected(int32_t w, int32_t h) : w(w), h(h), px(size_t(w) * h, 0xFFFFFFu) {}
  void Paste(IImage* img, int32_t at_x, int32_t at_y) {
    for (int32_t y = 0; y < img->height(); ++y)
      for (int32_t x = 0; x < img->width(); ++x)
        if (at_x + x >= 0 && at_x + x < w && at_y + y >= 0 && at_y + y < h)
          px[size_t(at_y + y) * w + at_x + x] = Pixel32(img, x, y);
  }
};

void ExpectPage(IImage* page, const Expected& e) {
  ASSERT_TRUE(page);
  ASSERT_EQ(page->width(), e.w);
  ASSERT_EQ(page->height(), e.h);
  int bad = 0;
  for (int32_t y = 0; y < e.h && bad < 5; ++y)
    for (int32_t x = 0; x < e.w && bad < 5; ++x)
      if (PagePixel(page, x, y) != e.px[size_t(y) * e.w + x]) {
        ADD_FAILURE() << "pixel " << x << "," << y << ": " << std::hex << PagePixel(page, x, y) << " expected "
                      << e.px[size_t(y) * e.w + x];
        ++bad;
      }
}

InterfacePtr<CPrintRenderTarget> NewTarget() {
  System();
  return drel::DrelObject<CPrintRenderTarget>::Create();
}

void Draw(IRenderTarget* t, IImageBase* img, Rect dst) { t->RenderImage(img, 1.0f, &dst, nullptr); }

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "drelprint-XXXXXX").string();
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sends later prints to `backend`, which stays owned by the printer.
template <class B>
B* UseBackend(std::unique_ptr<B> backend) {
  B* raw = backend.get();
  auto holder = std::make_shared<std::unique_ptr<B>>(std::move(backend));
  SetPrintBackendFactory([holder]() -> std::unique_ptr<drelprint::PrintBackend> { return std::move(*holder); });
  return raw;
}

drelprint::FileBackend* UseFiles(const std::string& dir, drelprint::DocumentFormat format, drelprint::Paper paper) {
  return UseBackend(std::make_unique<drelprint::FileBackend>(dir, format, paper));
}

class PrintTest : public ::testing::Test {
 protected:
  void TearDown() override { SetPrintBackendFactory(nullptr); }
};

// ---- the layer ----

TEST(PrintLayer, FitToPageKeepsTheShapeAndCentres) {
  struct Case {
    double areaW, areaH, w, h;
    drelprint::Placement want;
  } cases[] = {
      {290, 70, 290, 70, {0, 0, 290, 70}},      // printable area equal to the page: scale 1
      {600, 800, 100, 50, {0, 250, 600, 300}},  // limited by the width
      {600, 800, 50, 100, {100, 0, 400, 800}},  // limited by the height
      {100, 100, 3, 7, {28, 0, 42, 100}},       // truncated to whole points
      {100, 100, 0, 7, {0, 0, 0, 0}},           // nothing to place
  };
  for (const Case& c : cases) {
    const drelprint::Placement p = drelprint::FitToPage(c.areaW, c.areaH, c.w, c.h);
    EXPECT_EQ(p.x, c.want.x) << c.w << "x" << c.h;
    EXPECT_EQ(p.y, c.want.y) << c.w << "x" << c.h;
    EXPECT_EQ(p.width, c.want.width) << c.w << "x" << c.h;
    EXPECT_EQ(p.height, c.want.height) << c.w << "x" << c.h;
  }
  const drelprint::Paper l = drelprint::Landscape({100, 200, 1, 2, 3, 4});
  EXPECT_EQ(l.width, 200);
  EXPECT_EQ(l.height, 100);
  EXPECT_EQ(l.left, 4);
  EXPECT_EQ(l.top, 3);
  EXPECT_EQ(l.right, 2);
  EXPECT_EQ(l.bottom, 1);
}

TEST(PrintLayer, BackendTableAndCupsWithoutServer) {
  // No reachable server and no default named anywhere: no destination.
  setenv("CUPS_SERVER", "/nonexistent/drel-cups.sock", 1);
  unsetenv("PRINTER");
  unsetenv("LPDEST");
  auto cups = drelprint::CreateBackend(nullptr);
  ASSERT_TRUE(cups);
  drelprint::Destination d;
  EXPECT_FALSE(cups->DefaultDestination(&d));
  EXPECT_EQ(cups->format(), drelprint::DocumentFormat::kPdf);
  auto none = drelprint::CreateBackend("none");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->DefaultDestination(&d));
  EXPECT_FALSE(drelprint::CreateBackend("CUPS"));
  size_t n = 0;
  EXPECT_STREQ(drelprint::BackendTable(&n)[0].name, "cups");
  EXPECT_EQ(n, 2u);
}

// A back end whose spooler fails during the first job.
class FailingSpooler final : public drelprint::PrintBackend {
 public:
  int submits = 0;
  bool DefaultDestination(drelprint::Destination* out) override {
    out->name = "failing";
    out->paper = {200, 200, 0, 0, 0, 0};
    return true;
  }
  drelprint::SubmitResult Submit(const drelprint::Destination&, const std::string&,
                                 const std::vector<uint8_t>&) override {
    ++submits;
    return drelprint::SubmitResult::kFailed;
  }
};

TEST(PrintLayer, SpoolerFailureAbandonsEveryLaterDocument) {
  auto backend = std::make_unique<FailingSpooler>();
  FailingSpooler* spooler = backend.get();
  drelprint::Printer printer(std::move(backend));
  const uint8_t pixels[12] = {};
  const drelprint::PageBitmap page{pixels, 2, 2, 6};
  EXPECT_EQ(printer.PrintPage(page, {0, 0, 2, 2}, "a"), drelprint::PrintResult::kFailed);
  EXPECT_FALSE(printer.continuing());
  EXPECT_EQ(printer.PrintPage(page, {0, 0, 2, 2}, "b"), drelprint::PrintResult::kAborted);
  EXPECT_EQ(spooler->submits, 1);
  // A part outside the page, or a page whose rows are too short, prints nothing.
  EXPECT_EQ(printer.PrintPage(page, {2, 0, 5, 5}, "c"), drelprint::PrintResult::kNothingToPrint);
  EXPECT_EQ(printer.PrintPage({pixels, 2, 2, 5}, {0, 0, 2, 2}, "d"), drelprint::PrintResult::kNothingToPrint);
}

// ---- page growth ----

TEST(PrintTarget, PageGrowsToCoverEveryImage) {
  auto t = NewTarget();
  auto a = Patterned(100, 50, 1), b = Patterned(100, 50, 2);
  Draw(t.get(), a.get(), {10, 20, 100, 50});
  EXPECT_EQ(t->width(), 100u);
  EXPECT_EQ(t->height(), 50u);
  Draw(t.get(), b.get(), {200, 0, 100, 50});
  const Rect* r = t->viewport();
  EXPECT_EQ((std::vector<int32_t>{r->x, r->y, r->width, r->height}), (std::vector<int32_t>{10, 0, 290, 70}));
  Expected e(290, 70);
  e.Paste(a.get(), 0, 20);
  e.Paste(b.get(), 190, 0);
  ExpectPage(t->page().get(), e);
}

TEST(PrintTarget, GrowthLimitsAndRefusals) {
  auto img = Patterned(100, 50, 3);
  {
    // 5001 pixels wide is refused: the page keeps its size, the image is clipped.
    auto t = NewTarget();
    Draw(t.get(), img.get(), {0, 0, 100, 50});
    Draw(t.get(), img.get(), {4901, 0, 100, 50});
    EXPECT_EQ(t->width(), 100u);
    Draw(t.get(), img.get(), {4900, 0, 100, 50});
    EXPECT_EQ(t->width(), 5000u);
  }
  {
    // Far left is ignored; within reach the page grows to the left.
    auto t = NewTarget();
    Draw(t.get(), img.get(), {-6000, 0, 100, 50});
    EXPECT_FALSE(t->page());
    Draw(t.get(), img.get(), {0, 0, 100, 50});
    Draw(t.get(), img.get(), {-4000, 0, 100, 50});
    EXPECT_EQ(t->viewport()->x, -4000);
    EXPECT_EQ(t->width(), 4100u);
    EXPECT_EQ(PagePixel(t->page().get(), 0, 0), Pixel32(img.get(), 0, 0));
    EXPECT_EQ(PagePixel(t->page().get(), 4000, 0), Pixel32(img.get(), 0, 0));
    EXPECT_EQ(PagePixel(t->page().get(), 200, 0), 0xFFFFFFu);
  }
  {
    // Rectangles without area never make or grow a page.
    auto t = NewTarget();
    for (Rect r : {Rect{0, 0, 0, 50}, Rect{0, 0, 100, 0}, Rect{0, 0, -100, 50}, Rect{0, 0, 100, -50}})
      Draw(t.get(), img.get(), r);
    EXPECT_FALSE(t->page());
    Draw(t.get(), img.get(), {0, 0, 100, 50});
    Draw(t.get(), img.get(), {-50, 0, -100, 50});
    EXPECT_EQ(t->width(), 100u);
  }
  {
    // Edges near the end of the 32-bit range: the bounding box is computed
    // without wrapping.
    auto t = NewTarget();
    const int32_t x = INT32_MAX - 100;
    Draw(t.get(), img.get(), {x, 0, 100, 50});
    Draw(t.get(), img.get(), {x + 50, 0, 100, 50});
    EXPECT_EQ(t->viewport()->x, x);
    EXPECT_EQ(t->width(), 150u);
    EXPECT_EQ(PagePixel(t->page().get(), 149, 0), Pixel32(img.get(), 99, 0));
  }
  {
    // The first page keeps to the cap too, whether drawn or set as viewport.
    const struct {
      Rect r;
      uint32_t width;  // of the page made; 0: none
    } cases[] = {
        {{0, 0, 5001, 10}, 0},
        {{0, 0, 10, 5001}, 0},
        {{-3, 0, 5000, 10}, 5000},
    };
    for (const auto& c : cases) {
      auto drawn = NewTarget();
      Draw(drawn.get(), img.get(), c.r);
      EXPECT_EQ(drawn->width(), c.width) << c.r.width << "x" << c.r.height;
      auto framed = NewTarget();
      framed->viewport(&c.r);
      EXPECT_EQ(framed->width(), c.width) << c.r.width << "x" << c.r.height;
      Draw(framed.get(), img.get(), {0, 0, 100, 50});  // a refused viewport still holds the page back
      EXPECT_EQ(framed->width(), c.width);
    }
  }
}

TEST(PrintTarget, ViewportFixesThePage) {
  auto t = NewTarget();
  auto img = Patterned(100, 50, 4);
  const Rect vp{0, 0, 800, 600};
  t->viewport(&vp);
  EXPECT_EQ(t->width(), 800u);
  Draw(t.get(), img.get(), {750, 580, 100, 50});
  Draw(t.get(), img.get(), {-50, -20, 100, 50});
  Expected e(800, 600);
  e.Paste(img.get(), 750, 580);
  e.Paste(img.get(), -50, -20);
  ExpectPage(t->page().get(), e);
  // Set after drawing, a viewport moves the page rectangle but keeps the image.
  const Rect later{0, 0, 1000, 1000};
  t->viewport(&later);
  EXPECT_EQ(t->width(), 800u);
  EXPECT_EQ(t->viewport()->width, 1000);
  // Null lets the page grow again.
  t->viewport(nullptr);
  Draw(t.get(), img.get(), {1000, 0, 100, 50});
  EXPECT_EQ(t->width(), 1100u);
}

TEST(PrintTarget, CompressedImagesAndBorrowedPalettes) {
  auto t = NewTarget();
  auto img = Patterned(4, 4, 5);
  Draw(t.get(), img.get(), {0, 0, 4, 4});
  InterfacePtr<ICompressedImage> c = img->Compress(COMPRESS_DRLE);
  ASSERT_TRUE(c);
  Draw(t.get(), System()->CreateImage(4, 4, PXL_A8R8G8B8).get(), {4, 0, 4, 4});  // transparent: grows only
  Draw(t.get(), c.get(), {4, 0, 4, 4});
  EXPECT_EQ(PagePixel(t->page().get(), 4, 0), 0xFFFFFFu);

  // A palettised image without a palette is drawn with the target's and
  // gets none back.
  InterfacePtr<IImage> pal8 = System()->CreateImage(2, 1, PXL_PAL8);
  pal8->imgData()->SetItem(1, 1);
  InterfacePtr<CPalette> palette = NewPlainPalette(2);
  palette->packedColors()->SetItem(0, 0xFF112233u);
  palette->packedColors()->SetItem(1, 0xFF445566u);
  t->palette(palette.get());
  EXPECT_EQ(t->palette().get(), static_cast<IPalette*>(palette.get()));
  Draw(t.get(), pal8.get(), {0, 0, 2, 1});
  EXPECT_EQ(PagePixel(t->page().get(), 0, 0), 0x112233u);
  EXPECT_EQ(PagePixel(t->page().get(), 1, 0), 0x445566u);
  EXPECT_FALSE(pal8->palette());
}

// A palette whose own code runs while a drawing reads its entries, as a
// script's palette may.
class MeddlingPalette : public CPalette {
 public:
  std::function<void()> meddle;  // run once
  InterfacePtr<drel::IUInt32Seq> packedColors() override {
    if (auto m = std::exchange(meddle, nullptr)) m();
    return CPalette::packedColors();
  }
};

InterfacePtr<MeddlingPalette> Meddling(uint32_t entry1) {
  auto p = drel::DrelObject<MeddlingPalette>::Create();
  EXPECT_TRUE(p->Init());
  p->packedColors()->Resize(2);
  p->packedColors()->SetItem(1, entry1);
  return p;
}

// A PXL_PAL8 image of palette index 1.
InterfacePtr<IImage> Ones(int32_t w, int32_t h) {
  InterfacePtr<IImage> img = System()->CreateImage(w, h, PXL_PAL8);
  for (int32_t i = 0; i < w * h; ++i) img->imgData()->SetItem(i, 1);
  return img;
}

// The palette's code draws far off, which grows the page, and tries to end
// and begin a page: both are refused, and the image is drawn on the grown
// page. Code that raises gives the target's lent palette back.
TEST(PrintTarget, PaletteCodeDuringADrawing) {
  auto t = NewTarget();
  auto earlier = Patterned(4, 4, 6), far = Patterned(4, 4, 7);
  Draw(t.get(), earlier.get(), {0, 0, 4, 4});
  auto green = Meddling(0xFF00FF00u);
  int refused = 0;
  const std::function<void()> meddle = [&] {
    Draw(t.get(), far.get(), {100, 100, 4, 4});
    try {
      t->RenderEnd();
    } catch (const std::runtime_error&) {
      ++refused;
    }
    try {
      t->RenderBegin(0);
    } catch (const std::runtime_error&) {
      ++refused;
    }
  };
  for (bool lent : {false, true}) {
    SCOPED_TRACE(lent ? "the target's palette" : "the image's own");
    auto img = Ones(4, 4);
    green->meddle = meddle;
    if (lent) t->palette(green.get());
    else img->palette(green.get());
    refused = 0;
    Draw(t.get(), img.get(), {0, 0, 4, 4});
    EXPECT_EQ(refused, 2);
    EXPECT_EQ(t->width(), 104u);
    EXPECT_EQ(t->height(), 104u);
    EXPECT_EQ(PagePixel(t->page().get(), 0, 0), 0x00FF00u);
    EXPECT_EQ(PagePixel(t->page().get(), 100, 100), Pixel32(far.get(), 0, 0));
    EXPECT_EQ(img->palette().get() == static_cast<IPalette*>(green.get()), !lent);
    Draw(t.get(), earlier.get(), {0, 0, 4, 4});
  }
  // Raising code: the error reaches the caller, the palette is back, and
  // the target draws and ends pages again.
  auto raising = Meddling(0xFF00FF00u);
  raising->meddle = [] { throw std::runtime_error("raised"); };
  t->palette(raising.get());
  auto img = Ones(4, 4);
  EXPECT_THROW(Draw(t.get(), img.get(), {0, 0, 4, 4}), std::runtime_error);
  EXPECT_FALSE(img->palette());
  EXPECT_EQ(PagePixel(t->page().get(), 0, 0), Pixel32(earlier.get(), 0, 0));
  EXPECT_TRUE(t->RenderBegin(0));
  Draw(t.get(), img.get(), {0, 0, 4, 4});
  EXPECT_EQ(PagePixel(t->page().get(), 0, 0), 0x00FF00u);
}

TEST(PrintTarget, EverythingElseDoesNothing) {
  auto t = NewTarget();
  const Color black{0, 0, 0, 0};
  t->clearColor(&black);
  t->title("x");
  t->mode(TARGET_WINDOWED);
  t->zClear(5.0f);
  t->hint(RENDER_BEST);
  t->displayDirtyRects(true);
  t->cursorVisible(true);
  EXPECT_EQ(t->title(), nullptr);
  EXPECT_EQ(t->format(), PXL_R8G8B8);
  EXPECT_EQ(t->mode(), TARGET_DEFAULT);
  EXPECT_EQ(t->clearColor()->r, 1.0f);
  EXPECT_EQ(t->clearColor()->a, 1.0f);
  EXPECT_EQ(t->zClear(), 0.0f);
  EXPECT_EQ(t->hint(), RENDER_DEFAULT);
  EXPECT_FALSE(t->displayDirtyRects());
  EXPECT_FALSE(t->cursorVisible());
  EXPECT_FALSE(t->LoadCursorFile("/dev/null", 1));
  EXPECT_FALSE(t->backbuffer());
  EXPECT_EQ(t->xformWorld(), nullptr);
  EXPECT_EQ(t->xformProjection(), nullptr);
  EXPECT_EQ(t->width(), 0u);
  EXPECT_TRUE(drel::Query<drel::IObject>(t.get()));
  EXPECT_TRUE(drel::Query<IRenderTarget>(t.get()));
  EXPECT_FALSE(drel::Query<IPrintDevice>(t.get()));
}

// ---- devices ----

TEST_F(PrintTest, DevicesFromTheGraphicsSystem) {
  auto sys = System();
  EXPECT_FALSE(sys->printDevices());
  InterfacePtr<IPrintDevice> a = sys->primaryPrintDev(), b = sys->primaryPrintDev();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(a->CreateRenderTarget().get(), a->CreateRenderTarget().get());
  EXPECT_NE(a->CreateRenderTarget().get(), b->CreateRenderTarget().get());
  EXPECT_TRUE(drel::Query<IPrintDevice>(a.get()));
  EXPECT_FALSE(drel::Query<IRenderTarget>(a.get()));
}

// ---- printing ----

bool HaveTool(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The value of one "Name:   value" line of pdfinfo's report.
std::string InfoField(const std::string& info, const std::string& name) {
  std::istringstream in(info);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name + ":", 0) == 0) {
      const size_t start = line.find_first_not_of(' ', name.size() + 1);
      return start == std::string::npos ? "" : line.substr(start);
    }
  return "<missing>";
}

// A binary PPM (as pdftoppm writes it) as 0xRRGGBB values.
bool ReadPpm(const std::string& path, int32_t& w, int32_t& h, std::vector<uint32_t>& px) {
  std::istringstream in(ReadFile(path));
  std::string magic;
  int maxval = 0;
  if (!(in >> magic >> w >> h >> maxval) || magic != "P6" || maxval != 255 || w <= 0 || h <= 0) return false;
  in.get();
  px.assign(size_t(w) * h, 0);
  for (uint32_t& v : px) {
    unsigned char rgb[3];
    if (!in.read(reinterpret_cast<char*>(rgb), 3)) return false;
    v = (uint32_t(rgb[0]) << 16) | (uint32_t(rgb[1]) << 8) | rgb[2];
  }
  return true;
}

bool ReadPng(const std::string& path, int32_t& w, int32_t& h, std::vector<uint32_t>& px) {
  cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
  const bool ok = cairo_surface_status(s) == CAIRO_STATUS_SUCCESS;
  if (ok) {
    w = cairo_image_surface_get_width(s);
    h = cairo_image_surface_get_height(s);
    const int stride = cairo_image_surface_get_stride(s);
    const uint8_t* data = cairo_image_surface_get_data(s);
    px.assign(size_t(w) * h, 0);
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) {
        uint32_t v;
        std::memcpy(&v, data + y * stride + x * 4, 4);
        px[size_t(y) * w + x] = v & 0xFFFFFFu;
      }
  }
  cairo_surface_destroy(s);
  return ok;
}

void ExpectImage(int32_t w, int32_t h, const std::vector<uint32_t>& px, const Expected& e) {
  ASSERT_EQ(w, e.w);
  ASSERT_EQ(h, e.h);
  int bad = 0;
  for (size_t i = 0; i < px.size() && bad < 5; ++i)
    if (px[i] != e.px[i]) {
      ADD_FAILURE() << "printed pixel " << i % w << "," << i / w << ": " << std::hex << px[i] << " expected "
                    << e.px[i];
      ++bad;
    }
}

// The example page: 100 x 50 at (10, 20), then at (200, 0); the page
// rectangle starts at x 10.
Expected DrawExample(IRenderTarget* t) {
  auto a = Patterned(100, 50, 6), b = Patterned(100, 50, 7);
  Draw(t, a.get(), {10, 20, 100, 50});
  Draw(t, b.get(), {200, 0, 100, 50});
  Expected e(290, 70);
  e.Paste(a.get(), 0, 20);
  e.Paste(b.get(), 190, 0);
  return e;
}

TEST_F(PrintTest, PrintedPdfAtScaleOneEqualsThePage) {
  if (!HaveTool("pdftoppm") || !HaveTool("pdfinfo")) GTEST_SKIP() << "poppler-utils not installed";
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // Portrait paper whose landscape printable area is exactly the page.
  drelprint::FileBackend* files = UseFiles(dir.path(), drelprint::DocumentFormat::kPdf, {70, 290, 0, 0, 0, 0});
  InterfacePtr<IRenderTarget> t = System()->primaryPrintDev()->CreateRenderTarget();  // the device is gone
  const Expected e = DrawExample(t.get());
  EXPECT_TRUE(t->RenderEnd());
  EXPECT_EQ(t->width(), 0u);
  EXPECT_EQ(t->height(), 0u);
  ASSERT_EQ(files->jobs().size(), 1u);
  EXPECT_EQ(files->jobs()[0].title, "Talvern");
  const std::string pdf = files->jobs()[0].path, out = dir.path() + "/render";
  ASSERT_EQ(std::system(("pdftoppm -r 72 -singlefile '" + pdf + "' '" + out + "'").c_str()), 0);
  int32_t w = 0, h = 0;
  std::vector<uint32_t> px;
  ASSERT_TRUE(ReadPpm(out + ".ppm", w, h, px));
  ExpectImage(w, h, px, e);
  ASSERT_EQ(std::system(("pdfinfo '" + pdf + "' > '" + dir.path() + "/info.txt'").c_str()), 0);
  const std::string info = ReadFile(dir.path() + "/info.txt");
  EXPECT_EQ(InfoField(info, "Title"), "Talvern") << info;
  EXPECT_EQ(InfoField(info, "Pages"), "1") << info;
}

TEST_F(PrintTest, PngPagesLandscapeFittedAndSourceFromColumnZero) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  drelprint::FileBackend* files = UseFiles(dir.path(), drelprint::DocumentFormat::kPng, {70, 290, 0, 0, 0, 0});
  auto device = System()->primaryPrintDev();
  InterfacePtr<IRenderTarget> t = device->CreateRenderTarget();
  const Expected e = DrawExample(t.get());
  EXPECT_TRUE(t->RenderEnd());
  int32_t w = 0, h = 0;
  std::vector<uint32_t> px;
  ASSERT_EQ(files->jobs().size(), 1u);
  ASSERT_TRUE(ReadPng(files->jobs()[0].path, w, h, px));
  ExpectImage(w, h, px, e);

  // A viewport larger than the page set after drawing: the whole page
  // image, nothing past it.
  const Expected again = DrawExample(t.get());
  const Rect big{0, 0, 800, 600};
  t->viewport(&big);
  EXPECT_TRUE(t->RenderEnd());
  ASSERT_EQ(files->jobs().size(), 2u);
  ASSERT_TRUE(ReadPng(files->jobs()[1].path, w, h, px));
  ExpectImage(w, h, px, again);

  // A page higher than wide on A4 with margins: portrait, fitted to the
  // printable area and centred (each page pixel becomes a 20 x 20 block).
  UseFiles(dir.path(), drelprint::DocumentFormat::kPng, {595, 842, 20, 21, 25, 21});
  auto tall = Patterned(20, 40, 8);
  const Rect origin{0, 0, 20, 40};
  t->viewport(&origin);
  Draw(t.get(), tall.get(), origin);
  EXPECT_TRUE(t->RenderEnd());
  ASSERT_TRUE(ReadPng(dir.path() + "/page-0003.png", w, h, px));
  EXPECT_EQ(w, 595);
  EXPECT_EQ(h, 842);
  // Area 550 x 800: scale 20, limited by the width (20 * 20 = 400 fits, 40 * 20 = 800).
  const int32_t left = 20 + (550 - 400) / 2, top = 21;
  EXPECT_EQ(px[size_t(top) * w + left], Pixel32(tall.get(), 0, 0));
  EXPECT_EQ(px[size_t(top + 799) * w + left + 399], Pixel32(tall.get(), 19, 39));
  EXPECT_EQ(px[size_t(top + 30) * w + left + 30], Pixel32(tall.get(), 1, 1));
  EXPECT_EQ(px[size_t(top) * w + left - 1], 0xFFFFFFu);
}

TEST_F(PrintTest, NoDestinationPrintsNothingAndDropsThePage) {
  TempDir dir;
  drelprint::FileBackend* files = UseFiles("", drelprint::DocumentFormat::kPdf, {100, 100, 0, 0, 0, 0});
  InterfacePtr<IRenderTarget> t = System()->primaryPrintDev()->CreateRenderTarget();
  EXPECT_FALSE(t->RenderEnd());  // no page: nothing at all
  DrawExample(t.get());
  EXPECT_FALSE(t->RenderEnd());
  EXPECT_EQ(LastPrintResult(), drelprint::PrintResult::kNoDestination);
  EXPECT_EQ(t->width(), 0u);
  EXPECT_TRUE(files->jobs().empty());
}

TEST_F(PrintTest, EveryDeviceKeepsPrintingWhileOthersComeAndGo) {
  TempDir dir;
  drelprint::FileBackend* files = UseFiles(dir.path(), drelprint::DocumentFormat::kPdf, {300, 300, 0, 0, 0, 0});
  auto sys = System();
  InterfacePtr<IPrintDevice> kept = sys->primaryPrintDev();
  { InterfacePtr<IPrintDevice> other = sys->primaryPrintDev(); }  // made and destroyed
  InterfacePtr<IRenderTarget> t = kept->CreateRenderTarget();
  DrawExample(t.get());
  EXPECT_TRUE(t->RenderEnd());
  EXPECT_EQ(files->jobs().size(), 1u);
}

}  // namespace
