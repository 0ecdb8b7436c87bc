// Pixel engine throughput against pixman and SDL2, in one run and on the same
// buffers: megapixels per second for every hot kernel at 64x64, 512x512 and
// 1920x1080 on opaque, transparent, random-alpha and sprite-like content, and
// calls per second for glyph-sized keyed copies. memcpy / memset of the same
// bytes stand for the memory limit. Before timing, every peer's result is
// compared with ours (8-bit channels within 2, 16-bit fields within 1), so the
// figures compare equal work. A table of our figures and the ratios is
// printed at the end, its title naming the level (and for AVX2 how palette
// entries are fetched). DREL_PIXEL_DISABLE=avx2,sse2 measures lower levels;
// PIXEL_BENCH_MIN_TIME sets the seconds per figure (default 0.05).
// Run with SDL_VIDEODRIVER=dummy.
#include <SDL.h>
#include <benchmark/benchmark.h>
#include <pixman.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "drelpixel/pixel.h"
#include "fakes.h"
#include "kernels.h"
#include "objects.h"

using namespace drelpixel;

namespace {

struct Size {
  int w, h;
  const char* name;
};
const Size kSizes[] = {{64, 64, "64x64"}, {512, 512, "512x512"}, {1920, 1080, "1920x1080"}};
const char* const kContents[] = {"opaque", "transparent", "random", "sprite"};

// ------------------------------------------------------------------ buffers

int Bpp(PixelFormat f) { return int(BitsPerPixel(f) / 8); }

struct Image {
  PixelFormat format;
  int w, h, stride;
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> palette;
  Image(PixelFormat f, int w, int h) : format(f), w(w), h(h), stride(w * Bpp(f)), bytes(size_t(stride) * h) {}
  uint8_t* Row(int y) { return bytes.data() + size_t(y) * stride; }
  uint32_t Px32(int x, int y) {
    uint32_t v;
    std::memcpy(&v, Row(y) + x * 4, 4);
    return v;
  }
  PixelSurface Surface() {
    return PixelSurface(format, bytes.data(), w, h, stride, palette.empty() ? nullptr : palette.data());
  }
};

// A8R8G8B8 content. sprite: an opaque disc with a soft edge on a transparent
// ground, as game sprites are.
Image MakeSource(const char* content, int w, int h, uint32_t seed) {
  Image img(PXL_A8R8G8B8, w, h);
  std::mt19937 rng(seed);
  const double cx = w / 2.0, cy = h / 2.0, rad = std::min(w, h) * 0.45, edge = std::max(2.0, rad * 0.08);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint32_t rgb = rng() & 0xFFFFFF;
      uint32_t a = 0;
      if (!std::strcmp(content, "opaque")) a = 255;
      else if (!std::strcmp(content, "random")) a = rng() & 0xFF;
      else if (!std::strcmp(content, "sprite")) {
        const double d = rad - std::hypot(x + 0.5 - cx, y + 0.5 - cy);
        a = d >= edge ? 255 : d <= 0 ? 0 : uint32_t(255 * d / edge);
      }
      const uint32_t v = (a << 24) | rgb;
      std::memcpy(img.Row(y) + x * 4, &v, 4);
    }
  return img;
}

Image MakeDest(PixelFormat f, int w, int h, uint32_t seed) {
  Image img(f, w, h);
  std::mt19937 rng(seed);
  for (auto& b : img.bytes) b = uint8_t(rng());
  if (Bpp(f) == 4)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) img.Row(y)[x * 4 + 3] = 255;  // opaque destinations
  return img;
}

// Premultiplied copy for pixman's OVER.
Image Premultiplied(Image& s) {
  Image p(PXL_A8R8G8B8, s.w, s.h);
  for (int y = 0; y < s.h; ++y)
    for (int x = 0; x < s.w; ++x) {
      const uint32_t v = s.Px32(x, y), a = v >> 24;
      auto m = [&](int sh) { return ((((v >> sh) & 255) * a + 127) / 255) << sh; };
      const uint32_t r = (a << 24) | m(16) | m(8) | m(0);
      std::memcpy(p.Row(y) + x * 4, &r, 4);
    }
  return p;
}

// ------------------------------------------------------------------ peers

pixman_format_code_t PixmanFormat(PixelFormat f) {
  switch (f) {
    case PXL_A8R8G8B8: return PIXMAN_a8r8g8b8;
    case PXL_X8R8G8B8: return PIXMAN_x8r8g8b8;
    case PXL_R5G6B5: return PIXMAN_r5g6b5;
    case PXL_X1R5G5B5: return PIXMAN_x1r5g5b5;
    case PXL_PAL8: return PIXMAN_c8;
    default: return PIXMAN_a8r8g8b8;
  }
}
uint32_t SdlFormat(PixelFormat f) {
  switch (f) {
    case PXL_A8R8G8B8: return SDL_PIXELFORMAT_ARGB8888;
    case PXL_X8R8G8B8: return SDL_PIXELFORMAT_RGB888;
    case PXL_R5G6B5: return SDL_PIXELFORMAT_RGB565;
    case PXL_X1R5G5B5: return SDL_PIXELFORMAT_RGB555;
    case PXL_PAL8: return SDL_PIXELFORMAT_INDEX8;
    default: return SDL_PIXELFORMAT_ARGB8888;
  }
}

struct PixmanImage {
  pixman_image_t* img;
  pixman_indexed_t indexed;
  explicit PixmanImage(Image& i) {
    img = pixman_image_create_bits(PixmanFormat(i.format), i.w, i.h, reinterpret_cast<uint32_t*>(i.bytes.data()),
                                   i.stride);
    if (i.format == PXL_PAL8) {
      std::memset(&indexed, 0, sizeof indexed);
      for (int k = 0; k < 256; ++k) indexed.rgba[k] = i.palette[k];
      pixman_image_set_indexed(img, &indexed);
    }
  }
  ~PixmanImage() { pixman_image_unref(img); }
};

struct SdlSurface {
  SDL_Surface* s;
  explicit SdlSurface(Image& i) {
    s = SDL_CreateRGBSurfaceWithFormatFrom(i.bytes.data(), i.w, i.h, Bpp(i.format) * 8, i.stride,
                                           SdlFormat(i.format));
    if (i.format == PXL_PAL8) {
      SDL_Color c[256];
      for (int k = 0; k < 256; ++k)
        c[k] = SDL_Color{uint8_t(i.palette[k] >> 16), uint8_t(i.palette[k] >> 8), uint8_t(i.palette[k]), 255};
      SDL_SetPaletteColors(s->format->palette, c, 0, 256);
    }
  }
  ~SdlSurface() { SDL_FreeSurface(s); }
};

// ------------------------------------------------------------------ equal work

// Largest difference between two destinations: 8-bit channels (colour
// only for X8R8G8B8) or 16-bit fields. The 6-bit green field of R5G6B5 is
// compared at 5 bits: SDL2 blends it with the alpha narrowed to 5 bits
// (alpha >> 3, as the red and blue fields), we with 6 bits (alpha >> 2), so
// SDL2's green is off by up to 2 in 6-bit units where ours is exact; at 5
// bits both sides do the same work.
int MaxDiff(Image& a, Image& b) {
  int worst = 0;
  for (int y = 0; y < a.h; ++y)
    for (int x = 0; x < a.w; ++x) {
      const uint8_t* p = a.Row(y) + x * Bpp(a.format);
      const uint8_t* q = b.Row(y) + x * Bpp(a.format);
      if (Bpp(a.format) == 4) {
        const int n = a.format == PXL_X8R8G8B8 ? 3 : 4;
        for (int c = 0; c < n; ++c) worst = std::max(worst, std::abs(int(p[c]) - int(q[c])));
      } else {
        uint16_t u, v;
        std::memcpy(&u, p, 2);
        std::memcpy(&v, q, 2);
        const bool six = a.format == PXL_R5G6B5;
        const int shifts[3] = {0, six ? 6 : 5, six ? 11 : 10};
        const int masks[3] = {31, 31, 31};
        for (int c = 0; c < 3; ++c)
          worst = std::max(worst, std::abs(int((u >> shifts[c]) & masks[c]) - int((v >> shifts[c]) & masks[c])));
      }
    }
  return worst;
}

// Per 32-bit destination from a 16-bit source: compared in field units
// (the widening rules of the libraries differ in the low bits).
int MaxDiffNarrowed(Image& a, Image& b, PixelFormat srcFormat) {
  int worst = 0;
  const int gshift = srcFormat == PXL_R5G6B5 ? 2 : 3;
  for (int y = 0; y < a.h; ++y)
    for (int x = 0; x < a.w; ++x) {
      const uint32_t u = a.Px32(x, y), v = b.Px32(x, y);
      const int sh[3] = {3, gshift, 3};
      for (int c = 0; c < 3; ++c)
        worst = std::max(worst, std::abs(int(((u >> (8 * c)) & 255) >> sh[c]) - int(((v >> (8 * c)) & 255) >> sh[c])));
    }
  return worst;
}

struct Check {
  std::string peer;
  int diff;
  int limit;
};
std::map<std::string, std::vector<Check>> g_checks;  // by case name

// ------------------------------------------------------------------ cases

// One timed operation; peers share the case's buffers.
using Op = std::function<void()>;

struct Case {
  std::string name;     // kernel/size/content
  double pixels;        // per call
  std::vector<std::pair<std::string, Op>> impls;  // "ours" first
};
std::vector<std::unique_ptr<Case>> g_cases;
std::vector<std::unique_ptr<Image>> g_images;
std::vector<std::unique_ptr<PixmanImage>> g_pixman;
std::vector<std::unique_ptr<SdlSurface>> g_sdl;
std::vector<drel::InterfacePtr<drelgraphics::ICompressedImage>> g_rle;

Image* Keep(Image img) {
  g_images.push_back(std::make_unique<Image>(std::move(img)));
  return g_images.back().get();
}
pixman_image_t* Pix(Image* i) {
  g_pixman.push_back(std::make_unique<PixmanImage>(*i));
  return g_pixman.back()->img;
}
SDL_Surface* Sdl(Image* i) {
  g_sdl.push_back(std::make_unique<SdlSurface>(*i));
  return g_sdl.back()->s;
}

// Runs ours and each peer once from the same destination and records the
// largest difference.
void CheckWork(Case& c, Image* dst, int limit, PixelFormat narrowFrom = PXL_UNKNOWN) {
  const std::vector<uint8_t> start = dst->bytes;
  c.impls[0].second();
  const std::vector<uint8_t> ours = dst->bytes;
  for (size_t i = 1; i < c.impls.size(); ++i) {
    if (c.impls[i].first == "memcpy" || c.impls[i].first == "memset") continue;
    dst->bytes = start;
    c.impls[i].second();
    Image mine = *dst;
    mine.bytes = ours;
    const int d = narrowFrom != PXL_UNKNOWN ? MaxDiffNarrowed(mine, *dst, narrowFrom) : MaxDiff(mine, *dst);
    // pixman blends onto 16-bit destinations at 8 bits per channel from a
    // premultiplied source (itself rounded) and truncates back to the fields:
    // two roundings, up to 2 apart from our exact field blend.
    const bool pixman16 = c.impls[i].first == "pixman" && Bpp(dst->format) == 2 && limit == 1;
    // SDL2 scales each pixel's alpha by the surface's alpha modulation with
    // its own rounding ((a * mod) / 255), the engine as ((a * f) >> 16) & 255:
    // the blend weights differ by one step, the results by up to 3.
    const bool sdlScaled = c.impls[i].first == "sdl2" && c.name.rfind("scaled_", 0) == 0;
    g_checks[c.name].push_back({c.impls[i].first, d, sdlScaled ? 3 : pixman16 ? 2 : limit});
  }
  dst->bytes = start;
}

std::string Name(const char* kernel, const Size& s, const char* content) {
  return std::string(kernel) + "/" + s.name + (content ? std::string("/") + content : "");
}

// The same bytes moved by memcpy: the physical limit of a pass over them.
Op MemcpyOf(Image* dst, size_t srcBytes) {
  auto from = std::make_shared<std::vector<uint8_t>>(srcBytes);
  return [dst, from] {
    std::memcpy(dst->bytes.data(), from->data(), std::min(dst->bytes.size(), from->size()));
    benchmark::DoNotOptimize(dst->bytes.data());
  };
}

// Alpha and scaled alpha blends from A8R8G8B8, and the half blend.
void AddBlends() {
  const PixelFormat dsts[] = {PXL_X8R8G8B8, PXL_A8R8G8B8, PXL_R5G6B5, PXL_X1R5G5B5};
  const char* dname[] = {"x8r8g8b8", "a8r8g8b8", "r5g6b5", "x1r5g5b5"};
  for (const Size& sz : kSizes)
    for (const char* content : kContents) {
      Image* src = Keep(MakeSource(content, sz.w, sz.h, 1));
      Image* pre = Keep(Premultiplied(*src));
      pixman_image_t* psrc = Pix(pre);
      SDL_Surface* ssrc = Sdl(src);
      SDL_Surface* ssrcMod = Sdl(src);
      SDL_SetSurfaceBlendMode(ssrc, SDL_BLENDMODE_BLEND);
      SDL_SetSurfaceBlendMode(ssrcMod, SDL_BLENDMODE_BLEND);
      SDL_SetSurfaceAlphaMod(ssrcMod, 127);
      pixman_color_t half{0, 0, 0, 0x7F7F};
      pixman_image_t* mask = pixman_image_create_solid_fill(&half);
      for (int di = 0; di < 4; ++di) {
        Image* dst = Keep(MakeDest(dsts[di], sz.w, sz.h, 2));
        pixman_image_t* pdst = Pix(dst);
        SDL_Surface* sdst = Sdl(dst);
        const int limit = Bpp(dsts[di]) == 4 ? 2 : 1;
        for (bool scaled : {false, true}) {
          auto c = std::make_unique<Case>();
          c->name = Name((std::string(scaled ? "scaled_" : "alpha_") + dname[di]).c_str(), sz, content);
          c->pixels = double(sz.w) * sz.h;
          const float alpha = scaled ? 0.5f : 1.0f;
          PixelSurface ds = dst->Surface(), ss = src->Surface();
          c->impls.push_back({"ours", [=] { Blit(ds, ss, BLIT_COMPOSITE, alpha, nullptr, nullptr, false, false); }});
          pixman_image_t* m = scaled ? mask : nullptr;
          c->impls.push_back({"pixman", [=] {
                                pixman_image_composite32(PIXMAN_OP_OVER, psrc, m, pdst, 0, 0, 0, 0, 0, 0, sz.w, sz.h);
                              }});
          SDL_Surface* ss2 = scaled ? ssrcMod : ssrc;
          c->impls.push_back({"sdl2", [=] { SDL_BlitSurface(ss2, nullptr, sdst, nullptr); }});
          c->impls.push_back({"memcpy", MemcpyOf(dst, src->bytes.size())});
          CheckWork(*c, dst, limit);
          g_cases.push_back(std::move(c));
        }
      }
    }
  // Half blend: an opaque source at global alpha 0.5.
  for (const Size& sz : kSizes) {
    Image* src = Keep(MakeSource("opaque", sz.w, sz.h, 3));
    src->format = PXL_X8R8G8B8;
    Image* dst = Keep(MakeDest(PXL_X8R8G8B8, sz.w, sz.h, 4));
    pixman_image_t* psrc = Pix(src);
    pixman_image_t* pdst = Pix(dst);
    SDL_Surface* ssrc = Sdl(src);
    SDL_Surface* sdst = Sdl(dst);
    SDL_SetSurfaceBlendMode(ssrc, SDL_BLENDMODE_BLEND);
    SDL_SetSurfaceAlphaMod(ssrc, 128);
    pixman_color_t half{0, 0, 0, 0x8000};
    pixman_image_t* mask = pixman_image_create_solid_fill(&half);
    auto c = std::make_unique<Case>();
    c->name = Name("half_x8r8g8b8", sz, nullptr);
    c->pixels = double(sz.w) * sz.h;
    PixelSurface ds = dst->Surface(), ss = src->Surface();
    c->impls.push_back({"ours", [=] { Blit(ds, ss, BLIT_COMPOSITE, 0.5f, nullptr, nullptr, false, false); }});
    c->impls.push_back({"pixman", [=] {
                          pixman_image_composite32(PIXMAN_OP_OVER, psrc, mask, pdst, 0, 0, 0, 0, 0, 0, sz.w, sz.h);
                        }});
    c->impls.push_back({"sdl2", [=] { SDL_BlitSurface(ssrc, nullptr, sdst, nullptr); }});
    c->impls.push_back({"memcpy", MemcpyOf(dst, src->bytes.size())});
    CheckWork(*c, dst, 2);
    g_cases.push_back(std::move(c));
  }
}

// COMPRESS_DRLE stream of an A8R8G8B8 image: transparent runs, repeat runs of
// three or more equal opaque pixels, opaque and translucent runs.
std::vector<uint8_t> Encode(Image& img) {
  std::vector<uint8_t> s;
  for (int y = 0; y < img.h; ++y) {
    int x = 0;
    while (x < img.w) {
      const uint32_t v = img.Px32(x, y), a = v >> 24;
      int n = 1;
      const int most = std::min(64, img.w - x);
      auto kindOf = [](uint32_t p) { return (p >> 24) == 0 ? 0xC0 : (p >> 24) == 255 ? 0x00 : 0x40; };
      const int kind = kindOf(v);
      if (a == 255) {
        while (n < most && img.Px32(x + n, y) == v) ++n;
        if (n >= 3) {
          s.push_back(uint8_t(0x80 | (n - 1)));
          s.insert(s.end(), img.Row(y) + x * 4, img.Row(y) + x * 4 + 4);
          x += n;
          continue;
        }
        n = 1;
      }
      while (n < most && kindOf(img.Px32(x + n, y)) == kind) ++n;
      s.push_back(uint8_t(kind | (n - 1)));
      if (kind != 0xC0) s.insert(s.end(), img.Row(y) + x * 4, img.Row(y) + (x + n) * 4);
      x += n;
    }
  }
  return s;
}

// Run-length blits, also of sprites of 16x16, where the fixed cost of a
// call and of a run counts most.
void AddRle() {
  const PixelFormat dsts[] = {PXL_X8R8G8B8, PXL_A8R8G8B8, PXL_R5G6B5, PXL_X1R5G5B5};
  const char* dname[] = {"x8r8g8b8", "a8r8g8b8", "r5g6b5", "x1r5g5b5"};
  const Size sizes[] = {{16, 16, "16x16"}, kSizes[0], kSizes[1], kSizes[2]};
  for (const Size& sz : sizes)
    for (const char* content : kContents) {
      Image* src = Keep(MakeSource(content, sz.w, sz.h, 5));
      // The graphics module's image, as its run-length file reader makes it.
      const std::vector<uint8_t> stream = Encode(*src);
      auto img = drel::DrelObject<drelgraphics::CCompressedImage>::Create();
      img->Init(sz.w, sz.h, PXL_A8R8G8B8, drelgraphics::COMPRESS_DRLE, sz.w * sz.h * 4, int32_t(stream.size()),
                stream.data());
      g_rle.push_back(img);
      drelgraphics::ICompressedImage* raw = img.get();
      for (int di = 0; di < 4; ++di) {
        Image* dst = Keep(MakeDest(dsts[di], sz.w, sz.h, 6));
        SDL_Surface* sdst = Sdl(dst);
        SDL_Surface* ssrc = Sdl(src);
        SDL_SetSurfaceBlendMode(ssrc, SDL_BLENDMODE_BLEND);
        SDL_SetSurfaceRLE(ssrc, 1);
        auto c = std::make_unique<Case>();
        c->name = Name((std::string("rle_") + dname[di]).c_str(), sz, content);
        c->pixels = double(sz.w) * sz.h;
        PixelSurface ds = dst->Surface();
        c->impls.push_back({"ours", [=] { BlitRle(ds, raw, 1.0f, nullptr, nullptr, false); }});
        c->impls.push_back({"sdl2", [=] { SDL_BlitSurface(ssrc, nullptr, sdst, nullptr); }});
        c->impls.push_back({"memcpy", MemcpyOf(dst, src->bytes.size())});
        CheckWork(*c, dst, Bpp(dsts[di]) == 4 ? 2 : 1);
        g_cases.push_back(std::move(c));
      }
    }
}

void AddConversions() {
  struct Conv {
    const char* name;
    PixelFormat dst, src;
  };
  const Conv convs[] = {{"convert_r5g6b5_from_a8r8g8b8", PXL_R5G6B5, PXL_A8R8G8B8},
                        {"convert_x1r5g5b5_from_a8r8g8b8", PXL_X1R5G5B5, PXL_A8R8G8B8},
                        {"convert_a8r8g8b8_from_r5g6b5", PXL_A8R8G8B8, PXL_R5G6B5},
                        {"convert_a8r8g8b8_from_x1r5g5b5", PXL_A8R8G8B8, PXL_X1R5G5B5},
                        {"convert_a8r8g8b8_from_pal8", PXL_A8R8G8B8, PXL_PAL8},
                        {"convert_x8r8g8b8_from_pal8", PXL_X8R8G8B8, PXL_PAL8},
                        {"copy_a8r8g8b8", PXL_A8R8G8B8, PXL_A8R8G8B8}};
  for (const Conv& cv : convs)
    for (const Size& sz : kSizes) {
      Image* src = Keep(MakeDest(cv.src, sz.w, sz.h, 7));
      if (cv.src == PXL_PAL8) {
        std::mt19937 rng(8);
        for (int k = 0; k < 256; ++k) src->palette.push_back(0xFF000000u | (rng() & 0xFFFFFF));
      }
      if (cv.src == PXL_X1R5G5B5)  // bit 15 as SDL and pixman leave it
        for (size_t i = 1; i < src->bytes.size(); i += 2) src->bytes[i] &= 0x7F;
      Image* dst = Keep(MakeDest(cv.dst, sz.w, sz.h, 9));
      pixman_image_t* psrc = Pix(src);
      pixman_image_t* pdst = Pix(dst);
      SDL_Surface* ssrc = Sdl(src);
      SDL_Surface* sdst = Sdl(dst);
      SDL_SetSurfaceBlendMode(ssrc, SDL_BLENDMODE_NONE);
      auto c = std::make_unique<Case>();
      c->name = Name(cv.name, sz, nullptr);
      c->pixels = double(sz.w) * sz.h;
      PixelSurface ds = dst->Surface(), ss = src->Surface();
      c->impls.push_back({"ours", [=] { Blit(ds, ss, BLIT_COPY, 1.0f, nullptr, nullptr, false, false); }});
      c->impls.push_back({"pixman", [=] {
                            pixman_image_composite32(PIXMAN_OP_SRC, psrc, nullptr, pdst, 0, 0, 0, 0, 0, 0, sz.w, sz.h);
                          }});
      c->impls.push_back({"sdl2", [=] { SDL_BlitSurface(ssrc, nullptr, sdst, nullptr); }});
      c->impls.push_back({"memcpy", MemcpyOf(dst, src->bytes.size())});
      const bool widen = cv.src == PXL_R5G6B5 || cv.src == PXL_X1R5G5B5;
      CheckWork(*c, dst, widen ? 0 : Bpp(cv.dst) == 4 ? 2 : 1, widen ? cv.src : PXL_UNKNOWN);
      g_cases.push_back(std::move(c));
    }
}

void AddFills() {
  for (PixelFormat f : {PXL_A8R8G8B8, PXL_R5G6B5})
    for (const Size& sz : kSizes) {
      Image* dst = Keep(MakeDest(f, sz.w, sz.h, 10));
      SDL_Surface* sdst = Sdl(dst);
      const uint32_t colour = 0xFF336699u;
      uint8_t v16[2];
      PixelSurface probe(PXL_R5G6B5, v16, 1, 1, 2, nullptr);
      FillRect(probe, colour, nullptr);
      uint16_t pixel16;
      std::memcpy(&pixel16, v16, 2);
      const uint32_t pixel = f == PXL_R5G6B5 ? pixel16 : colour;
      const int bpp = Bpp(f) * 8;
      auto c = std::make_unique<Case>();
      c->name = Name(f == PXL_R5G6B5 ? "fill_r5g6b5" : "fill_a8r8g8b8", sz, nullptr);
      c->pixels = double(sz.w) * sz.h;
      PixelSurface ds = dst->Surface();
      c->impls.push_back({"ours", [=] { FillRect(ds, colour, nullptr); }});
      c->impls.push_back({"pixman", [=] {
                            pixman_fill(reinterpret_cast<uint32_t*>(dst->bytes.data()), dst->stride / 4, bpp, 0, 0,
                                        sz.w, sz.h, pixel);
                          }});
      c->impls.push_back({"sdl2", [=] { SDL_FillRect(sdst, nullptr, pixel); }});
      c->impls.push_back({"memset", [=] {
                            std::memset(dst->bytes.data(), 0x5A, dst->bytes.size());
                            benchmark::DoNotOptimize(dst->bytes.data());
                          }});
      CheckWork(*c, dst, Bpp(f) == 4 ? 2 : 1);
      g_cases.push_back(std::move(c));
    }
}

// Glyph-sized keyed copies (8x12, A8R8G8B8 with transparent pixels) onto a
// frame, at a new place each call; SDL2 copies an X8R8G8B8 glyph with a
// colour key.
void AddGlyphs() {
  Image* glyph = Keep(MakeSource("sprite", 8, 12, 11));
  Image* keyed = Keep(Image(PXL_X8R8G8B8, 8, 12));
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 8; ++x) {
      const uint32_t v = glyph->Px32(x, y);
      const uint32_t k = (v >> 24) == 0 ? 0x00FF00FFu : (v & 0xFFFFFF) == 0xFF00FF ? 0xFE00FF : (v & 0xFFFFFF);
      const uint32_t g = (v >> 24) == 0 ? v : (v | 0xFF000000u);
      std::memcpy(glyph->Row(y) + x * 4, &g, 4);
      std::memcpy(keyed->Row(y) + x * 4, &k, 4);
    }
  Image* dst = Keep(MakeDest(PXL_X8R8G8B8, 640, 480, 12));
  SDL_Surface* sglyph = Sdl(keyed);
  SDL_SetColorKey(sglyph, SDL_TRUE, 0x00FF00FF);
  SDL_Surface* sdst = Sdl(dst);
  auto c = std::make_unique<Case>();
  c->name = "keyed_glyph_8x12";
  c->pixels = 1;  // per call
  PixelSurface ds = dst->Surface(), gs = glyph->Surface();
  auto pos = std::make_shared<int>(0);
  c->impls.push_back({"ours", [=] {
                        const int i = (*pos)++ & 1023;
                        const Rect r{(i * 8) % 632, (i / 79) * 12 % 468, 8, 12};
                        Blit(ds, gs, BLIT_KEYED, 1.0f, &r, nullptr, false, false);
                      }});
  auto pos2 = std::make_shared<int>(0);
  c->impls.push_back({"sdl2", [=] {
                        const int i = (*pos2)++ & 1023;
                        SDL_Rect r{(i * 8) % 632, (i / 79) * 12 % 468, 8, 12};
                        SDL_BlitSurface(sglyph, nullptr, sdst, &r);
                      }});
  *pos = 0;
  *pos2 = 0;
  CheckWork(*c, dst, 0);
  *pos = 0;
  *pos2 = 0;
  g_cases.push_back(std::move(c));
}

// ------------------------------------------------------------------ reporting

std::map<std::string, double> g_rate;  // "case|impl" -> per second

class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      auto it = r.counters.find("items_per_second");
      std::string name = r.run_name.str();
      const size_t cut = name.find("/min_time");
      if (cut != std::string::npos) name.resize(cut);
      // The fastest repetition counts.
      if (it != r.counters.end() && it->second.value > g_rate[name]) g_rate[name] = it->second.value;
    }
  }
};

const char* LevelName() {
  switch (ActiveLevel()) {
    case IsaLevel::kAvx2: return "avx2";
    case IsaLevel::kSse2: return "sse2";
    default: return "scalar";
  }
}

void PrintTable() {
  // The AVX2 level fetches palette entries by the form the loader found
  // faster here.
  const char* palette = ActiveLevel() != IsaLevel::kAvx2 ? "" : Avx2Gathers() ? ", palette gathers" : ", palette loads";
  std::printf("\nPixel engine (%s kernels%s): our figure, and ours / peer (above 1.0 = we are faster)\n", LevelName(),
              palette);
  std::printf("%-46s %12s %8s %8s %8s  %s\n", "case", "ours", "pixman", "sdl2", "mem", "equal work (max diff)");
  for (const auto& c : g_cases) {
    if (!g_rate.count(c->name + "/ours")) continue;  // filtered out
    const double ours = g_rate[c->name + "/ours"];
    const bool calls = c->pixels == 1;
    char fig[32];
    std::snprintf(fig, sizeof fig, calls ? "%.2f Mc/s" : "%.0f MP/s", ours / 1e6);
    auto ratio = [&](const char* peer) {
      static char buf[4][16];
      static int k = 0;
      char* b = buf[k++ & 3];
      const auto it = g_rate.find(c->name + "/" + peer);
      if (it == g_rate.end() || it->second <= 0) std::snprintf(b, 16, "-");
      else std::snprintf(b, 16, "%.2f", ours / it->second);
      return b;
    };
    const char* mem = g_rate.count(c->name + "/memcpy") ? ratio("memcpy") : ratio("memset");
    std::string checks;
    for (const Check& k : g_checks[c->name])
      checks += k.peer + " " + std::to_string(k.diff) + (k.diff <= k.limit ? " ok  " : " OVER  ");
    std::printf("%-46s %12s %8s %8s %8s  %s\n", c->name.c_str(), fig, ratio("pixman"), ratio("sdl2"), mem,
                checks.c_str());
  }
  // The lines tools/bench.sh gathers: our speed over each peer's.
  for (const auto& c : g_cases) {
    const auto ours = g_rate.find(c->name + "/ours");
    if (ours == g_rate.end()) continue;
    for (const char* peer : {"pixman", "sdl2"}) {
      const auto it = g_rate.find(c->name + "/" + peer);
      if (it != g_rate.end() && it->second > 0)
        std::printf("ratio\tpixel %s (%s)\t%s\t%.3f\n", c->name.c_str(), LevelName(), peer, ours->second / it->second);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  AddBlends();
  AddRle();
  AddConversions();
  AddFills();
  AddGlyphs();
  // PIXEL_BENCH_MIN_TIME: seconds per figure (default 0.05).
  const char* mt = std::getenv("PIXEL_BENCH_MIN_TIME");
  const double minTime = mt ? std::atof(mt) : 0.05;
  for (auto& c : g_cases)
    for (auto& impl : c->impls) {
      Op op = impl.second;
      const double px = c->pixels;
      benchmark::RegisterBenchmark((c->name + "/" + impl.first).c_str(),
                                   [op, px](benchmark::State& st) {
                                     for (auto _ : st) op();
                                     st.SetItemsProcessed(int64_t(double(st.iterations()) * px));
                                   })
          ->MinTime(minTime);
    }
  benchmark::Initialize(&argc, argv);
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintTable();
  benchmark::Shutdown();
  return 0;
}
