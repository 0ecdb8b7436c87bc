// Fuzz target: a screen render target over the display layer's in-memory
// back end, driven by a sequence of operations read from the input: frames
// with images of every kind at any rectangles, alphas (NaN included) and
// mirrorings, mode changes, window messages (resizes that lose the surface,
// repaints, closes, close and mode commands, activation, keys, mouse and
// game controllers), failing surface restores, windows that lend their
// surfaces and are seen or not, clear colours, palettes,
// outlines, cursors (from images and from cursor files written by the
// input), titles, viewports, profiling and the profile graph, and polls of
// the target's event sources with their handled flags switched.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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
std::string* g_cursorPath = nullptr;
uint32_t g_joystick = 0;

// The window messages a script's window gets, by index.
constexpr uint32_t kMessages[] = {
    dreldisplay::kMsgClose,       dreldisplay::kMsgCommand,     dreldisplay::kMsgSysCommand,
    dreldisplay::kMsgActivate,    dreldisplay::kMsgMove,        dreldisplay::kMsgKeyDown,
    dreldisplay::kMsgKeyUp,       dreldisplay::kMsgChar,        dreldisplay::kMsgSysKeyDown,
    dreldisplay::kMsgSysKeyUp,    dreldisplay::kMsgMouseMove,   dreldisplay::kMsgLButtonDown,
    dreldisplay::kMsgLButtonUp,   dreldisplay::kMsgRButtonDown, dreldisplay::kMsgRButtonUp,
    dreldisplay::kMsgMButtonDown, dreldisplay::kMsgMButtonUp,   dreldisplay::kMsgMouseWheel,
    dreldisplay::kMsgXButtonDown, dreldisplay::kMsgXButtonUp,   dreldisplay::kMsgTimer,
};
// wParam values that mean something to one of them.
constexpr uint64_t kParams[] = {
    dreldisplay::kCommandClose, dreldisplay::kCommandModeToggle, dreldisplay::kSysCommandMaximize,
    dreldisplay::kActivateActive, dreldisplay::kActivateInactive, 0x0D, 0x1B, 0x10, 0x70, 'A',
    uint64_t(120) << 16, uint64_t(0xFF88) << 16, uint64_t(1) << 16, uint64_t(2) << 16,
};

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
  g_joystick = g_fake->AddJoystick("pad");
  // Cursor files written by the input go to one file of this run.
  char path[] = "/tmp/fuzz_display_cursorXXXXXX";
  const int fd = mkstemp(path);
  if (fd >= 0) close(fd);
  g_cursorPath = new std::string(path);
  std::atexit([] { std::remove(g_cursorPath->c_str()); });
}

// Polls the target's sources as the main loop does: the display thread's
// messages first, then every source with its handled flag as the input says.
void Poll(Reader& in) {
  dreldisplay::Display::Get().Sync();
  auto& em = *gfxtest::FakeEvents();
  const uint8_t handled = in.Byte();
  size_t k = 0;
  for (auto* s : em.sources) s->handled((handled >> (k++ % 8)) & 1);
  em.Poll();
  em.events.clear();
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
    switch (in.Byte() % 24) {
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
      case 8: {
        // Surfaces that fail to come back, windows that lend their
        // surfaces or stop lending them, and windows seen or not.
        const uint8_t b = in.Byte();
        g_fake->FailSurfaces(b % 4);
        g_fake->LendSurfaces(b & 4);
        g_fake->SeeWindows(!(b & 8));
        break;
      }
      case 9: {
        Color c{float(in.Byte()) / 100.0f, float(in.Byte()) / 255.0f, in.Byte() & 1 ? std::nanf("") : 0.5f, 1.0f};
        target->clearColor(&c);
        break;
      }
      case 10: target->displayDirtyRects(in.Byte() & 1); break;
      case 11: target->palette(in.Byte() & 1 ? g_palette->get() : nullptr); break;
      case 12:
      case 13: {
        const uint8_t m = in.Byte();
        const uint8_t p = in.Byte();
        const uint64_t w = p < 200 ? kParams[p % std::size(kParams)] : uint64_t(in.Word()) << 16 | in.Word();
        const int64_t l = m & 0x80 ? int64_t(in.Word()) << 32 | in.Word() : int64_t(in.Int());
        g_fake->Inject(handle, kMessages[m % std::size(kMessages)], w, l);
        break;
      }
      case 14: Poll(in); break;
      case 15: {
        const uint8_t which = in.Byte();
        auto img = drel::Query<IImage>((*g_images)[which % g_images->size()]);
        const int32_t x = in.Int(), y = in.Int();
        target->SetCursor(x, y, which & 0x80 ? nullptr : img.get());
        break;
      }
      case 16: {
        // A cursor file of the next bytes (a 16-bit length, then the file).
        const size_t len = (size_t(in.Byte()) << 8 | in.Byte()) % 4096;
        FILE* f = std::fopen(g_cursorPath->c_str(), "wb");
        if (f) {
          for (size_t i = 0; i < len && !in.empty(); ++i) std::fputc(in.Byte(), f);
          std::fclose(f);
        }
        target->LoadCursorFile(g_cursorPath->c_str(), int32_t(in.Byte() % 4) - 1);
        break;
      }
      case 17: target->SetCursorByID(int32_t(in.Byte() % 5) - 2); break;
      case 18: target->cursorVisible(in.Byte() & 1); break;
      case 19: {
        char text[24];
        const size_t len = in.Byte() % sizeof text;
        for (size_t i = 0; i < len; ++i) text[i] = char(in.Byte());
        target->title(std::string(text, len).c_str());
        break;
      }
      case 20: {
        Rect r{in.Int(), in.Int(), in.Int(), in.Int()};
        target->viewport(in.Byte() & 1 ? &r : nullptr);
        break;
      }
      case 21: {
        const uint8_t b = in.Byte();
        if (b & 1) target->profilingEnabled(b & 2);
        else target->displayProfileGraph(b & 2);
        break;
      }
      case 22: {
        const uint8_t b = in.Byte();
        g_fake->InjectJoystick(g_joystick, dreldisplay::kMsgJoyAxis + b % 4, in.Byte() % 8, in.Int());
        break;
      }
      case 23: {
        // The mouse's flags (clipping) and a warp of the cursor.
        for (auto* s : gfxtest::FakeEvents()->sources)
          if (auto mouse = drel::Query<drelevents::IMouseInputDevice>(s)) {
            const uint8_t b = in.Byte();
            if (b & 1) mouse->flags(b >> 1);
            else mouse->SetPosition(in.Int(), in.Int());
          }
        break;
      }
    }
  }
  target->RenderEnd();
  dreldisplay::Display::Get().Sync();
  gfxtest::FakeEvents()->Poll();
  gfxtest::FakeEvents()->events.clear();
  target = nullptr;
  g_fake->FailSurfaces(0);
  g_fake->LendSurfaces(false);
  g_fake->SeeWindows(true);
  g_fake->Forget();
  return 0;
}
