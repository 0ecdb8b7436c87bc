// Fuzz target: sequences of calls on the print render target over the
// printing layer's file back end: images of every kind (palettised with and
// without a palette of their own, run-length compressed, none) at any
// rectangles, alphas (NaN included), pages that grow from any first
// rectangle, viewports that fix the page, target palettes, and pages
// printed as PDF or PNG on a sheet of any size and margins (none, zero,
// negative, larger than the sheet), or with no destination at all. Pages
// stay within the size cap; a printed page is a file of the back end.
//
// Input: the document format and the sheet, then operations, each an
// opcode byte and its arguments (see below).
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "display/print.h"
#include "fake_res.h"
#include "fuzz_reader.h"
#include "objects.h"

namespace {

namespace fs = std::filesystem;
using namespace drelgraphics;
using drel::InterfacePtr;

struct Reader : fuzzinput::Reader {
  int32_t Int() {
    // Mostly small values around the page, sometimes the edges of the cap
    // or any 32-bit value.
    const uint8_t kind = Byte();
    if (kind < 180) return int32_t(int8_t(Byte())) * 8 + int32_t(kind % 8);
    if (kind < 230) return kMaxPageSize + int32_t(int8_t(Byte()));
    if (kind < 240) return -kMaxPageSize + int32_t(int8_t(Byte()));
    return int32_t(Word());
  }
  double Points() {
    const uint8_t b = Byte();
    switch (b % 8) {
      case 0: return 0.0;
      case 1: return -10.0;
      case 2: return std::nan("");
      case 3: return 1e9;
      default: return double(b) * 3.0;
    }
  }
};

struct World {
  std::vector<InterfacePtr<IImageBase>> images;
  InterfacePtr<IPalette> palette;
  fs::path dir;
};
World* g = nullptr;

void SetUp() {
  if (g) return;
  gfxtest::Install();
  g = new World;
  g->dir = fs::temp_directory_path() / ("fuzz_print_target_" + std::to_string(::getpid()));
  std::atexit([] { fs::remove_all(g->dir); });
  auto gs = drel::CreateInstance<IGraphicsSystem>("drelgraphics.GraphicsSystem");
  const PixelFormat formats[] = {PXL_A8R8G8B8, PXL_X8R8G8B8, PXL_R5G6B5, PXL_PAL8, PXL_APAL8, PXL_R8G8B8};
  int k = 0;
  for (PixelFormat f : formats) {
    auto img = gs->CreateImage(5 + 7 * k, 9 - k, f);
    auto bytes = img->imgData();
    uint8_t* p = bytes->Lock();
    for (uint32_t i = 0; i < bytes->Size(); ++i) p[i] = uint8_t(i * 29 + k * 13);
    bytes->Unlock();
    g->images.push_back(InterfacePtr<IImageBase>(img.get()));
    if (f == PXL_A8R8G8B8) g->images.push_back(InterfacePtr<IImageBase>(img->Compress(COMPRESS_DRLE).get()));
    if (f == PXL_APAL8) img->palette(NewAnnouncedPalette(8).get());  // fewer entries than the indices
    ++k;
  }
  g->palette = NewAnnouncedPalette(256);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetUp();
  Reader in{{data, size}};
  const uint8_t head = in.Byte();
  const auto format = head & 1 ? drelprint::DocumentFormat::kPng : drelprint::DocumentFormat::kPdf;
  drelprint::Paper paper{in.Points(), in.Points(), in.Points(), in.Points(), in.Points(), in.Points()};
  if (head & 2) paper = drelprint::Paper{595, 842, 18, 18, 18, 18};
  // An empty directory name is no destination.
  const std::string dir = head & 4 ? std::string() : g->dir.string();
  fs::remove_all(g->dir);
  fs::create_directories(g->dir);
  auto files = std::make_shared<std::unique_ptr<drelprint::FileBackend>>(
      std::make_unique<drelprint::FileBackend>(dir, format, paper));
  drelprint::FileBackend* backend = files->get();
  SetPrintBackendFactory([files]() -> std::unique_ptr<drelprint::PrintBackend> { return std::move(*files); });

  auto target = drel::DrelObject<CPrintRenderTarget>::Create();
  size_t printed = 0;
  for (int op = 0; op < 60 && !in.empty(); ++op) {
    switch (in.Byte() % 8) {
      case 0:
      case 1:
      case 2: {
        const uint8_t which = in.Byte();
        IImageBase* img = which % 9 == 8 ? nullptr : g->images[which % g->images.size()].get();
        const uint8_t a = in.Byte();
        const float alpha = a == 0 ? std::nanf("") : a == 1 ? -1.0f : a == 2 ? 2.0f : float(a) / 255.0f;
        const uint8_t rects = in.Byte();
        Rect dst{in.Int(), in.Int(), in.Int(), in.Int()};
        Rect src{in.Int(), in.Int(), in.Int(), in.Int()};
        target->RenderImage(img, alpha, rects & 1 ? &dst : nullptr, rects & 2 ? &src : nullptr);
        break;
      }
      case 3: {
        Rect r{in.Int(), in.Int(), in.Int(), in.Int()};
        target->viewport(in.Byte() & 1 ? &r : nullptr);
        break;
      }
      case 4: target->palette(in.Byte() & 1 ? g->palette.get() : nullptr); break;
      case 5:
      case 6:
        if (target->RenderEnd()) ++printed;
        break;
      case 7: target->RenderBegin(0); break;
    }
    if (target->width() > uint32_t(kMaxPageSize) || target->height() > uint32_t(kMaxPageSize)) __builtin_trap();
  }
  if (target->RenderEnd()) ++printed;
  // Every page reported printed is a document of the back end.
  if (backend->jobs().size() != printed) __builtin_trap();
  for (const auto& job : backend->jobs())
    if (!fs::is_regular_file(job.path)) __builtin_trap();
  SetPrintBackendFactory(nullptr);
  return 0;
}
