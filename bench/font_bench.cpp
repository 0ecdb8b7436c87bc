// Text rendering of the font module against SDL2 blitting the same glyph
// rectangles from the same atlas, in one run: a 1,000-character paragraph
// wrapped into a 400x300 box, and 32-character strings. Our figure is a
// whole CreateImageString (measuring, wrapping, a new image, its clearing
// and the glyph blits); the SDL2 peer gets the glyph placements ready-made
// and does a new surface, its clearing and one SDL_BlitSurface per glyph,
// either as a plain copy (the same pixels as ours, checked before timing)
// or alpha-blended. A table of texts per second and our ratio to each peer
// is printed at the end. FONT_BENCH_MIN_TIME sets the seconds per figure
// (default 0.2). Run with SDL_VIDEODRIVER=dummy, or through
// bench/font_bench.py, which adds pygame to the same run.
#include <SDL.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "drel/core.h"
#include "fontimpl.h"
#include "glyph_strip.h"
#include "objects.h"
#include "ratio.h"

using drel::InterfacePtr;

namespace {

constexpr int32_t kBoxW = 400, kBoxH = 300, kHeight = 14;
constexpr uint8_t kFirst = 0x20, kEnd = 0x7F;

struct Atlas {
  drelsupport::GlyphStrip strip;
  InterfacePtr<drelfont::CFont> font;
  SDL_Surface* surface = nullptr;
  int32_t Width(char c) const { return strip.glyphs[size_t(uint8_t(c) - kFirst)].width; }
};

Atlas& TheAtlas() {
  static Atlas a = [] {
    Atlas a;
    DrelRegisterModule("drelgraphics", &drelgraphics::CreateComponent, nullptr);
    std::vector<drelsupport::GlyphSpec> specs;
    for (int c = kFirst; c < kEnd; ++c) specs.push_back({4 + (c * 7) % 6, 10 + c % 3});
    a.strip = drelsupport::MakeStrip(specs, kHeight);
    for (uint32_t& p : a.strip.pixels)
      if ((p >> 24) == 0) p = 0;  // a clean atlas: a copy and a keyed copy agree
    auto gs = drel::CreateInstance<drelgraphics::IGraphicsSystem>("drelgraphics.GraphicsSystem");
    auto img = drelsupport::StripImage(gs.get(), a.strip);
    const drelfont::AsciiData ad{kFirst, kEnd, ' ', 'a'};
    a.font = drel::DrelObject<drelfont::CFont>::Create();
    if (!a.font->InitFromImage(img.get(), "bench", &ad)) std::abort();
    a.surface = SDL_CreateRGBSurfaceWithFormatFrom(a.strip.pixels.data(), a.strip.width, a.strip.height, 32,
                                                   a.strip.width * 4, SDL_PIXELFORMAT_ARGB8888);
    if (!a.surface) std::abort();
    return a;
  }();
  return a;
}

// Words of 2 to 9 letters and digits, one space apart.
std::string Words(std::mt19937& rng, size_t length) {
  std::string s;
  while (s.size() < length) {
    if (!s.empty()) s += ' ';
    const int n = 2 + int(rng() % 8);
    for (int i = 0; i < n; ++i) s += char(rng() % 5 == 0 ? '0' + rng() % 10 : 'a' + rng() % 26);
  }
  s.resize(length);
  if (s.back() == ' ') s.back() = 'x';
  return s;
}

struct Text {
  std::string text;
  int32_t w, h;  // the image's size
  std::vector<SDL_Rect> src, dst;
};

// The glyph placements of a left-aligned text, wrapped greedily at single
// spaces into a box (w 0: one line), laid out here independently of the
// font module.
Text Layout(const std::string& text, int32_t boxW, int32_t boxH) {
  const Atlas& a = TheAtlas();
  Text t{text, boxW, boxH, {}, {}};
  std::vector<std::string> lines;
  if (boxW == 0) {
    lines.push_back(text);
    t.w = 0;
    for (char c : text) t.w += a.Width(c);
    t.h = kHeight;
  } else {
    std::string line, word;
    auto width = [&](const std::string& s) {
      int32_t w = 0;
      for (char c : s) w += a.Width(c);
      return w;
    };
    size_t pos = 0;
    for (;;) {
      const size_t end = text.find(' ', pos);
      word = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      const std::string cand = line.empty() ? word : line + " " + word;
      if (width(cand) > boxW) {
        lines.push_back(line);
        line = word;
      } else {
        line = cand;
      }
      if (end == std::string::npos) break;
      pos = end + 1;
    }
    lines.push_back(line);
  }
  int32_t y = 0;
  for (const std::string& line : lines) {
    int32_t x = 0;
    for (char c : line) {
      const drelgraphics::Rect& g = a.strip.glyphs[size_t(uint8_t(c) - kFirst)];
      if (c != ' ') {
        t.src.push_back({g.x, g.y, g.width, g.height});
        t.dst.push_back({x, y, g.width, g.height});
      }
      x += g.width;
    }
    y += kHeight;
  }
  return t;
}

std::vector<Text> g_paragraph, g_strings;

InterfacePtr<drelgraphics::IImage> Ours(const Text& t, bool boxed) {
  return drel::Query<drelgraphics::IImage>(TheAtlas().font->CreateImageString(
      t.text.c_str(), boxed ? kBoxW : 0, boxed ? kBoxH : 0, drelfont::HJUSTIFY_LEFT, drelfont::VJUSTIFY_TOP, 0));
}

SDL_Surface* Sdl(const Text& t, SDL_BlendMode mode) {
  SDL_Surface* s = SDL_CreateRGBSurfaceWithFormat(0, t.w, t.h, 32, SDL_PIXELFORMAT_ARGB8888);
  SDL_FillRect(s, nullptr, 0);
  SDL_Surface* atlas = TheAtlas().surface;
  SDL_SetSurfaceBlendMode(atlas, mode);
  for (size_t i = 0; i < t.src.size(); ++i) {
    SDL_Rect d = t.dst[i];
    SDL_BlitSurface(atlas, &t.src[i], s, &d);
  }
  return s;
}

// Our image and the SDL2 copy hold the same pixels.
void CheckSame(const Text& t, bool boxed) {
  auto img = Ours(t, boxed);
  SDL_Surface* s = Sdl(t, SDL_BLENDMODE_NONE);
  bool same = img && img->width() == s->w && img->height() == s->h;
  const std::vector<uint32_t> ours = same ? drelsupport::ImagePixels(img.get()) : std::vector<uint32_t>{};
  for (int y = 0; same && y < s->h; ++y)
    same = std::memcmp(static_cast<uint8_t*>(s->pixels) + y * s->pitch, ours.data() + size_t(y) * size_t(s->w),
                       size_t(s->w) * 4) == 0;
  SDL_FreeSurface(s);
  if (!same) {
    std::fprintf(stderr, "font_bench: the peers draw different pixels for \"%.40s\"\n", t.text.c_str());
    std::exit(1);
  }
}

void Register(const std::string& name, std::function<void()> op, double minTime) {
  benchmark::RegisterBenchmark(name.c_str(),
                               [op](benchmark::State& st) {
                                 for (auto _ : st) op();
                                 st.SetItemsProcessed(int64_t(st.iterations()));
                               })
      ->MinTime(minTime);
}

}  // namespace

int main(int argc, char** argv) {
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  std::mt19937 rng(2024);
  for (int i = 0; i < 8; ++i) g_paragraph.push_back(Layout(Words(rng, 1000), kBoxW, kBoxH));
  for (int i = 0; i < 64; ++i) g_strings.push_back(Layout(Words(rng, 32), 0, 0));
  // FONT_BENCH_TEXTS=path writes the texts, one a line, paragraphs first,
  // for peers outside this program (bench/font_bench.py).
  if (const char* out = std::getenv("FONT_BENCH_TEXTS")) {
    if (FILE* f = std::fopen(out, "w")) {
      for (const Text& t : g_paragraph) std::fprintf(f, "P %s\n", t.text.c_str());
      for (const Text& t : g_strings) std::fprintf(f, "S %s\n", t.text.c_str());
      std::fclose(f);
    }
  }
  for (const Text& t : g_paragraph) CheckSame(t, true);
  for (const Text& t : g_strings) CheckSame(t, false);

  const char* mt = std::getenv("FONT_BENCH_MIN_TIME");
  const double minTime = mt ? std::atof(mt) : 0.2;
  struct Case {
    const char* name;
    std::vector<Text>* texts;
    bool boxed;
  } cases[] = {{"paragraph 1000 chars in 400x300", &g_paragraph, true}, {"string 32 chars", &g_strings, false}};
  for (const Case& c : cases) {
    auto k = std::make_shared<size_t>(0);
    const std::vector<Text>* texts = c.texts;
    const bool boxed = c.boxed;
    Register(std::string(c.name) + "/drelfont",
             [=] { benchmark::DoNotOptimize(Ours((*texts)[(*k)++ % texts->size()], boxed).get()); }, minTime);
    Register(std::string(c.name) + "/sdl2 copy",
             [=] { SDL_FreeSurface(Sdl((*texts)[(*k)++ % texts->size()], SDL_BLENDMODE_NONE)); }, minTime);
    Register(std::string(c.name) + "/sdl2 blend",
             [=] { SDL_FreeSurface(Sdl((*texts)[(*k)++ % texts->size()], SDL_BLENDMODE_BLEND)); }, minTime);
  }
  benchmark::Initialize(&argc, argv);
  benchratio::Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Texts per second, from the fastest repetition's time per text.
  auto rate = [&](const std::string& name) {
    const auto it = reporter.seconds.find(name);
    return it == reporter.seconds.end() || it->second <= 0 ? 0.0 : 1.0 / it->second;
  };

  std::printf("\nText rendering: texts per second, and drelfont / peer (above 1.0 = drelfont is faster)\n");
  std::printf("%-34s %14s %14s %14s %9s %9s\n", "case", "drelfont", "sdl2 copy", "sdl2 blend", "vs copy", "vs blend");
  for (const Case& c : cases) {
    const std::string n = c.name;
    const double ours = rate(n + "/drelfont"), copy = rate(n + "/sdl2 copy"), blend = rate(n + "/sdl2 blend");
    if (ours <= 0) continue;
    std::printf("%-34s %14.0f %14.0f %14.0f %9.2f %9.2f\n", c.name, ours, copy, blend, copy > 0 ? ours / copy : 0.0,
                blend > 0 ? ours / blend : 0.0);
  }
  benchmark::Shutdown();
  SDL_FreeSurface(TheAtlas().surface);
  return 0;
}
