// Frame composition speed: one 640x480 frame of a display-format background
// and N moving 64x64 sprites, queued and composed into a back buffer, as a
// screen render target does between RenderBegin and RenderEnd (presentation
// not included). Sprites are per-pixel alpha images ("alpha"), opaque
// 24-bit images ("rgb24", drawn in software) or opaque images in the display
// format ("display", copied straight where nothing else draws). The SDL2
// peer blits the same pixels onto an SDL surface of the display format
// (background copy, sprites with SDL's blend mode), the work a pygame frame
// of blit(bg), blits(sprites) does. "reuse" leaves alone the cells of the
// back buffer that get the same copies as in the last frame. Counters:
// frames per second, the share of frames composed from dirty cells, their
// mean coverage.
// Run with SDL_VIDEODRIVER=dummy.
#include <SDL.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include "display/frame.h"
#include "frame_fixture.h"

using namespace drelgraphics;
using drel::InterfacePtr;

namespace {

constexpr int32_t kWidth = 640, kHeight = 480, kSprite = 64, kFrames = 8;

enum Kind { kAlpha, kRgb24, kDisplay };
const char* const kKindNames[] = {"alpha", "rgb24", "display"};

// A round sprite: opaque inside, a soft edge, transparent corners.
uint32_t SpriteArgb(int32_t x, int32_t y, uint32_t tint) {
  const double d = std::hypot(x - 31.5, y - 31.5);
  const uint32_t a = d < 24 ? 255u : d < 32 ? uint32_t(255 * (32 - d) / 8) : 0u;
  return a << 24 | ((tint + uint32_t(x * 3)) & 0xFF) << 16 | (((tint >> 8) + uint32_t(y * 3)) & 0xFF) << 8 | (tint >> 16 & 0xFF);
}

struct Sprite {
  float x, y, dx, dy;
  int image;
};

struct Scene {
  Scene(PixelFormat format, Kind kind, int n) : rng(42) {
    auto sys = gfxtest::GraphicsSystem();
    bg = sys->CreateImage(kWidth, kHeight, format);
    gfxtest::FillPixels(bg.get(), [](int32_t x, int32_t y) {
      return 0xFF000000u | uint32_t(x * 255 / kWidth) << 16 | uint32_t(y * 255 / kHeight) << 8 | 0x60u;
    });
    const PixelFormat spriteFormat = kind == kAlpha ? PXL_A8R8G8B8 : kind == kRgb24 ? PXL_R8G8B8 : format;
    for (int i = 0; i < kFrames; ++i) {
      const uint32_t tint = rng();
      // Drawn through the pixel engine so every format gets the same colours.
      auto argb = sys->CreateImage(kSprite, kSprite, PXL_A8R8G8B8);
      gfxtest::FillPixels(argb.get(), [&](int32_t x, int32_t y) {
        const uint32_t p = SpriteArgb(x, y, tint);
        return kind == kAlpha ? p : p | 0xFF000000u;
      });
      auto img = sys->CreateImage(kSprite, kSprite, spriteFormat);
      img->Copy(argb.get(), nullptr, nullptr);
      images.push_back(img);
      argbImages.push_back(argb);
    }
    std::uniform_real_distribution<float> px(-kSprite / 2, kWidth - kSprite / 2), py(-kSprite / 2, kHeight - kSprite / 2),
        v(-3, 3);
    for (int i = 0; i < n; ++i) sprites.push_back(Sprite{px(rng), py(rng), v(rng), v(rng), i % kFrames});
  }
  void Move() {
    for (Sprite& s : sprites) {
      s.x += s.dx;
      s.y += s.dy;
      if (s.x < -kSprite / 2 || s.x > kWidth - kSprite / 2) s.dx = -s.dx;
      if (s.y < -kSprite / 2 || s.y > kHeight - kSprite / 2) s.dy = -s.dy;
    }
  }
  std::mt19937 rng;
  InterfacePtr<IImage> bg;
  std::vector<InterfacePtr<IImage>> images, argbImages;
  std::vector<Sprite> sprites;
};

void BM_Compose(benchmark::State& state) {
  const PixelFormat format = PixelFormat(state.range(0));
  const int n = int(state.range(1));
  const Kind kind = Kind(state.range(2));
  Scene scene(format, kind, n);
  gfxtest::Buffer back(format, kWidth, kHeight), comp(format, kWidth, kHeight);
  display::CFrame frame;
  frame.InitCache(format);
  frame.reuseBackBuffer(state.range(3) != 0);
  std::mutex backLock;
  double partial = 0, coverage = 0;
  for (auto _ : state) {
    scene.Move();
    frame.Queue(scene.bg.get(), nullptr, 1.0f, nullptr, nullptr, kWidth, kHeight);
    for (const Sprite& s : scene.sprites) {
      const Rect dst{int32_t(s.x), int32_t(s.y), kSprite, kSprite};
      frame.Queue(scene.images[s.image].get(), nullptr, 1.0f, &dst, nullptr, kWidth, kHeight);
    }
    frame.Compose(back.Surface(), comp.Surface(), false, nullptr, &backLock);
    partial += frame.lastStats().partial;
    coverage += frame.lastStats().coverage;
  }
  const double frames = double(state.iterations());
  state.counters["fps"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
  state.counters["partial"] = partial / frames;
  state.counters["coverage"] = coverage / frames;
  state.SetLabel(kKindNames[kind]);
}

Uint32 SdlFormat(PixelFormat f) {
  switch (f) {
    case PXL_R5G6B5: return SDL_PIXELFORMAT_RGB565;
    case PXL_X1R5G5B5: return SDL_PIXELFORMAT_RGB555;
    case PXL_R8G8B8: return SDL_PIXELFORMAT_RGB24;
    default: return SDL_PIXELFORMAT_RGB888;
  }
}

// The SDL2 peer: the same scene blitted onto a display-format surface.
void BM_SdlBlits(benchmark::State& state) {
  const PixelFormat format = PixelFormat(state.range(0));
  const int n = int(state.range(1));
  const Kind kind = Kind(state.range(2));
  Scene scene(format, kind, n);
  const Uint32 sdlFormat = SdlFormat(format);
  SDL_Surface* screen = SDL_CreateRGBSurfaceWithFormat(0, kWidth, kHeight, 0, sdlFormat);
  auto wrap = [&](IImage* img, Uint32 f) {
    InterfacePtr<drel::IByteSeq> bytes = img->imgData();
    return SDL_CreateRGBSurfaceWithFormatFrom(bytes->Lock(), img->width(), img->height(), 0, img->stride(), f);
  };
  SDL_Surface* bg = wrap(scene.bg.get(), sdlFormat);
  SDL_SetSurfaceBlendMode(bg, SDL_BLENDMODE_NONE);
  std::vector<SDL_Surface*> sprites;
  for (auto& img : scene.images) {
    const Uint32 f = kind == kAlpha ? Uint32(SDL_PIXELFORMAT_ARGB8888) : kind == kRgb24 ? Uint32(SDL_PIXELFORMAT_RGB24) : sdlFormat;
    SDL_Surface* s = wrap(img.get(), f);
    SDL_SetSurfaceBlendMode(s, kind == kAlpha ? SDL_BLENDMODE_BLEND : SDL_BLENDMODE_NONE);
    sprites.push_back(s);
  }
  for (auto _ : state) {
    scene.Move();
    SDL_BlitSurface(bg, nullptr, screen, nullptr);
    for (const Sprite& s : scene.sprites) {
      SDL_Rect dst{int(s.x), int(s.y), kSprite, kSprite};
      SDL_BlitSurface(sprites[s.image], nullptr, screen, &dst);
    }
    benchmark::DoNotOptimize(screen->pixels);
  }
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.SetLabel(kKindNames[kind]);
  for (SDL_Surface* s : sprites) SDL_FreeSurface(s);
  SDL_FreeSurface(bg);
  SDL_FreeSurface(screen);
}

// format, n, kind and, for composition, whether the back buffer is reused.
void Args(benchmark::internal::Benchmark* b, bool compose) {
  for (int64_t format : {int64_t(PXL_X8R8G8B8), int64_t(PXL_R5G6B5)})
    for (int64_t kind : {int64_t(kAlpha), int64_t(kRgb24), int64_t(kDisplay)})
      for (int64_t n : {10, 100, 1000}) {
        if (compose) {
          b->Args({format, n, kind, 0});
          b->Args({format, n, kind, 1});
        } else {
          b->Args({format, n, kind});
        }
      }
  if (compose)
    b->ArgNames({"format", "n", "kind", "reuse"});
  else
    b->ArgNames({"format", "n", "kind"});
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Compose)->Apply([](benchmark::internal::Benchmark* b) { Args(b, true); });
BENCHMARK(BM_SdlBlits)->Apply([](benchmark::internal::Benchmark* b) { Args(b, false); });

}  // namespace

BENCHMARK_MAIN();
