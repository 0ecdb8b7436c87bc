// Fuzz target: a screen render target over the display layer's in-memory
// back end, driven by a sequence of operations read from the input: frames
// with images of every kind at any rectangles, alphas (NaN included) and
// mirrorings, mode changes, window messages (resizes that lose the surface,
// repaints, closes), failing surface restores, clear colours, palettes and
// outlines.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "display/render_target.h"
#include "dreldisplay/fake.h"
#include "fake_events.h"
#include "fake_res.h"
#include "fuzz_reader.h"
#include "objects.h"

namespace {

using namespace drelgraphics;
using drel::InterfacePtr;

struct Reader : fuzzinput::Reader {
  int32_t Int() {
    // Mostly small values around the target, sometimes any 32-bit value.
    const uint8_t kind = Byte();
    if (kind < 200) return int32_t(int8_t(Byte())) * 4 + int32_t(kind % 8);
    return int32_t(Word());
  }
  float Alpha() {
    switch (Byte() % 6) {
      case 0: return 1.0f;
      case 1: return 0.999f;
      case 2: return std::nanf("");
      case 3: return 0.0009f;
      case 4: return -2.0f;
      default: return float(Byte()) / 255.0f;
    }
  }
};

dreldisplay::FakeBackend* g_fake = nullptr;
std::vector<InterfacePtr<IImageBase>>* g_images = nullptr;
InterfacePtr<IPalette>* g_palette = nullptr;

void SetUp() {
  if (g_fake) return;
  gfxtest::Install();
  gfxtest::InstallEvents();
  auto fake = std::make_unique<dreldisplay::FakeBackend>();
  g_fake = fake.get();
  dreldisplay::Display::Get().Start(std::move(fake));
  auto gs = drel::CreateInstance<IGraphicsSystem>("drelgraphics.GraphicsSystem");
  g_images = new std::vector<InterfacePtr<IImageBase>>;
  const PixelFormat formats[] = {PXL_X8R8G8B8, PXL_A8R8G8B8, PXL_R5G6B5, PXL_X1R5G5B5, PXL_APAL8, PXL_PAL8};
  int k = 0;
  for (PixelFormat f : formats) {
    auto img = gs->CreateImage(24 + 8 * k, 16 + 4 * k, f);
    auto bytes = img->imgData();
    uint8_t* p = bytes->Lock();
    for (uint32_t i = 0; i < bytes->Size(); ++i) p[i] = uint8_t(i * 37 + k * 11);
    bytes->Unlock();
    g_images->push_back(InterfacePtr<IImageBase>(img.get()));
    if (f == PXL_A8R8G8B8 || f == PXL_APAL8) {
      if (f == PXL_APAL8) img->palette(NewAnnouncedPalette(256).get());
      auto rle = img->Compress(COMPRESS_DRLE);
      if (rle) g_images->push_back(InterfacePtr<IImageBase>(rle.get()));
    }
    ++k;
  }
  g_palette = new InterfacePtr<IPalette>(NewAnnouncedPalette(16));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetUp();
  Reader in{{data, size}};
  auto device = drel::CreateInstance<IGraphicsSystem>("drelgraphics.GraphicsSystem")->primaryVideoDev();
  if (!device) return 0;
  const uint8_t shape = in.Byte();
  const PixelFormat formats[] = {PXL_X8R8G8B8, PXL_R5G6B5, PXL_X1R5G5B5, PXL_A8R8G8B8, PXL_R8G8B8, PXL_A1R5G5B5};
  VideoMode mode = (shape & 1) ? VideoMode{640, 480, formats[(shape >> 1) % 6]}
                               : VideoMode{uint32_t(33 + (shape >> 4)), uint32_t(17 + (shape & 14)), formats[(shape >> 1) % 6]};
  auto target = device->CreateRenderTarget(&mode, 0, TARGET_WINDOWED);
  if (!target) return 0;
  auto* t = static_cast<display::CDirectDrawRenderTarget*>(target.get());
  t->restoreWait = std::chrono::milliseconds(20);
  t->restoreRetry = std::chrono::milliseconds(1);
  const uint32_t handle = g_fake->lastWindow();
  for (int op = 0; op < 200 && !in.empty(); ++op) {
    switch (in.Byte() % 12) {
      case 0: target->RenderBegin(in.Byte() % 4); break;
      case 1:
      case 2:
      case 3: {
        const uint8_t which = in.Byte();
        IImageBase* img = which % 9 == 8 ? nullptr : (*g_images)[which % g_images->size()].get();
        const float alpha = in.Alpha();
        const uint8_t rects = in.Byte();
        Rect dst{in.Int(), in.Int(), in.Int(), in.Int()};
        Rect src{in.Int(), in.Int(), in.Int(), in.Int()};
        target->RenderImage(img, alpha, rects & 1 ? &dst : nullptr, rects & 2 ? &src : nullptr);
        break;
      }
      case 4: target->RenderEnd(); break;
      case 5: target->mode(in.Byte() & 1 ? TARGET_FULL_SCREEN : TARGET_WINDOWED); break;
      case 6: g_fake->Inject(handle, dreldisplay::kMsgSize); break;
      case 7: {
        dreldisplay::Rect r{in.Int(), in.Int(), in.Int(), in.Int()};
        g_fake->Inject(handle, dreldisplay::kMsgPaint, 0, 0, r);
        break;
      }
      case 8: g_fake->FailSurfaces(in.Byte() % 4); break;
      case 9: {
        Color c{float(in.Byte()) / 100.0f, float(in.Byte()) / 255.0f, in.Byte() & 1 ? std::nanf("") : 0.5f, 1.0f};
        target->clearColor(&c);
        break;
      }
      case 10: target->displayDirtyRects(in.Byte() & 1); break;
      case 11: target->palette(in.Byte() & 1 ? g_palette->get() : nullptr); break;
    }
  }
  target->RenderEnd();
  dreldisplay::Display::Get().Sync();
  target = nullptr;
  g_fake->FailSurfaces(0);
  g_fake->Forget();
  return 0;
}
