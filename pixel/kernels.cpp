// The dispatch tables, built from the per-pixel operations. Slots whose
// computation is identical share one kernel.
#include "kernels.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace drelpixel {
namespace {

using namespace ops;

constexpr PixelFormat F(int i) { return static_cast<PixelFormat>(i + 1); }

// Pairs whose bytes need no change, and the other shared conversions.
template <PixelFormat D, PixelFormat S>
constexpr Kernel ConvertKernel() {
  if constexpr (D == S || (D == PXL_LUM8 && S == PXL_A8) ||
                (D == PXL_X1R5G5B5 && S == PXL_A1R5G5B5) ||
                (D == PXL_X8R8G8B8 && S == PXL_A8R8G8B8)) {
    return &RowLoop<RawCopy<Bytes(S)>>;
  } else if constexpr ((D == PXL_X8R8G8B8 || D == PXL_A8R8G8B8) && S == PXL_APAL8) {
    return &PaletteRows<0>;  // CopyPaletteEntry
  } else if constexpr (D == PXL_X8R8G8B8 && S == PXL_PAL8) {
    return &PaletteRows<0>;  // the entry whole
  } else if constexpr (D == PXL_A8R8G8B8 && S == PXL_PAL8) {
    return &PaletteRows<0xFF000000u>;
  } else if constexpr (D == PXL_A8 && !CanBeTransparent(S)) {
    return &RowLoop<Convert<PXL_A8, PXL_LUM8>>;  // FillOpaqueA8
  } else if constexpr (D == PXL_X1R5G5B5 && S == PXL_A8) {
    return &RowLoop<Convert<PXL_R5G6B5, PXL_A8>>;  // ClearPixels16
  } else {
    return &RowLoop<Convert<D, S>>;
  }
}

template <PixelFormat D, PixelFormat S>
constexpr Kernel KeyedKernel() {
  if constexpr (!CanBeTransparent(S)) return ConvertKernel<D, S>();
  else if constexpr (D == PXL_X1R5G5B5 && S == PXL_A8) return &RowLoop<Keyed<PXL_R5G6B5, PXL_A8>>;
  else if constexpr (D == PXL_LUM8 && S == PXL_A8) return &RowLoop<Keyed<PXL_A8, PXL_A8>>;
  else if constexpr (D == PXL_X1R5G5B5 && S == PXL_A1R5G5B5) return &RowLoop<Keyed<S, S>>;
  else if constexpr (D == PXL_X8R8G8B8 && S == PXL_A8R8G8B8) return &RowLoop<Keyed<S, S>>;
  else if constexpr (D == PXL_A8R8G8B8 && S == PXL_APAL8) return &RowLoop<Keyed<PXL_X8R8G8B8, S>>;
  else return &RowLoop<Keyed<D, S>>;
}

template <PixelFormat D, PixelFormat S>
constexpr Kernel HalfKernel() {
  if constexpr (D == PXL_A8 && !CanBeTransparent(S)) return ConvertKernel<D, S>();  // FillOpaqueA8
  else return &RowLoop<Half<D, S>>;
}

template <PixelFormat D, PixelFormat S>
constexpr Kernel AlphaKernel() {
  if constexpr (!CanBeTransparent(S)) return ConvertKernel<D, S>();
  else return &RowLoop<AlphaBlend<D, S>>;
}

template <PixelFormat D, PixelFormat S>
constexpr Kernel ScaledKernel() {
  return &RowLoop<ScaledAlphaBlend<D, S>>;
}

template <int Di, int... Si>
constexpr void FillRow(KernelTable& t, std::integer_sequence<int, Si...>) {
  constexpr PixelFormat D = F(Di);
  if constexpr (!UsesPalette(D)) {
    ((t.k[kOpConvert][Di][Si] = ConvertKernel<D, F(Si)>()), ...);
    ((t.k[kOpKeyed][Di][Si] = KeyedKernel<D, F(Si)>()), ...);
    ((t.k[kOpHalf][Di][Si] = HalfKernel<D, F(Si)>()), ...);
    ((t.k[kOpAlpha][Di][Si] = AlphaKernel<D, F(Si)>()), ...);
    ((t.k[kOpScaled][Di][Si] = ScaledKernel<D, F(Si)>()), ...);
  }
}

template <int N>
void FillRectN(uint8_t* p, ptrdiff_t stride, uint32_t width, uint32_t height, const uint8_t* value) {
  for (uint32_t y = 0; y < height; ++y, p += stride) {
    uint8_t* d = p;
    for (uint32_t x = 0; x < width; ++x, d += N) std::memcpy(d, value, N);
  }
}

void CopyRowsPlain(uint8_t* dst, ptrdiff_t dstStride, const uint8_t* src, ptrdiff_t srcStride,
                   size_t rowBytes, uint32_t height) {
  for (uint32_t y = 0; y < height; ++y, dst += dstStride, src += srcStride) std::memcpy(dst, src, rowBytes);
}

template <int... Di>
constexpr KernelTable BuildReference(std::integer_sequence<int, Di...>) {
  KernelTable t{};
  (FillRow<Di>(t, std::make_integer_sequence<int, 12>{}), ...);
  t.fill[1] = &FillRectN<1>;
  t.fill[2] = &FillRectN<2>;
  t.fill[3] = &FillRectN<3>;
  t.fill[4] = &FillRectN<4>;
  t.copyRows = &CopyRowsPlain;
  return t;
}

constexpr KernelTable kReference = BuildReference(std::make_integer_sequence<int, 12>{});

// The processor test lives here, in baseline code; the AVX2 overlay (built
// with AVX2 code generation) is called only once the test has passed.
bool CpuHasAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx");
}

struct Levels {
  KernelTable sse2;
  KernelTable avx2;
  bool hasAvx2;
  bool avx2Gathers;
  IsaLevel chosen;
};

// Keeps the faster form of each gathering kernel of the AVX2 table, timed on
// a 64x64 sprite of palette indices; true when a gather form stays.
bool LayFasterPaletteForms(KernelTable& t) {
  constexpr uint32_t kSide = 64;
  std::vector<uint8_t> src(kSide * kSide), dst(kSide * kSide * 4);
  for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 167 + (i >> 6) * 29);
  uint32_t palette[256];
  for (uint32_t i = 0; i < 256; ++i) palette[i] = i * 0x01030507u;
  const KernelParams params{palette, 0};
  const KernelTimer time = [&](Kernel k) {
    const auto start = std::chrono::steady_clock::now();
    k(dst.data(), kSide * 4, src.data(), kSide, kSide, kSide, false, false, &params);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  GatherTwin twins[avx2::kGatherTwins];
  avx2::GatherTwins(twins);
  bool gathers = false;
  for (const GatherTwin& twin : twins) gathers |= KeepFasterForm(t, twin, time);
  return gathers;
}

// True when the comma-separated list holds the word.
bool ListHas(const char* list, const char* word) {
  const size_t n = std::strlen(word);
  for (const char* p = list; *p;) {
    const char* end = std::strchr(p, ',');
    const size_t len = end ? size_t(end - p) : std::strlen(p);
    if (len == n && std::strncmp(p, word, n) == 0) return true;
    if (!end) break;
    p = end + 1;
  }
  return false;
}

// Faster levels overlay their row kernels once, when the library loads; a
// level may leave any slot to the one below it.
Levels BuildLevels() {
  Levels l;
  l.sse2 = kReference;
  sse2::Overlay(l.sse2);
  l.avx2 = l.sse2;
  l.hasAvx2 = CpuHasAvx2();
  l.avx2Gathers = false;
  if (l.hasAvx2) {
    avx2::Overlay(l.avx2);
    l.avx2Gathers = LayFasterPaletteForms(l.avx2);
  }
  l.chosen = l.hasAvx2 ? IsaLevel::kAvx2 : IsaLevel::kSse2;
  if (const char* off = std::getenv("DREL_PIXEL_DISABLE")) {
    if (ListHas(off, "sse2")) l.chosen = IsaLevel::kScalar;
    else if (ListHas(off, "avx2")) l.chosen = IsaLevel::kSse2;
  }
  return l;
}

const Levels kLevels = BuildLevels();

const KernelTable& TableOf(IsaLevel level) {
  switch (level) {
    case IsaLevel::kAvx2: return kLevels.hasAvx2 ? kLevels.avx2 : kLevels.sse2;
    case IsaLevel::kSse2: return kLevels.sse2;
    default: return kReference;
  }
}

const KernelTable* active = &TableOf(kLevels.chosen);
IsaLevel activeLevel = kLevels.chosen;

}  // namespace

bool KeepFasterForm(KernelTable& t, const GatherTwin& twin, const KernelTimer& time) {
  double gathers = HUGE_VAL, loads = HUGE_VAL;
  for (int r = 0; r < kTwinRounds; ++r) {
    gathers = std::min(gathers, time(twin.gathers));
    loads = std::min(loads, time(twin.loads));
  }
  if (gathers < loads) return true;
  for (auto& op : t.k)
    for (auto& row : op)
      for (Kernel& k : row)
        if (k == twin.gathers) k = twin.loads;
  return false;
}

const KernelTable& ReferenceKernels() { return kReference; }
const KernelTable& ActiveKernels() { return *active; }
IsaLevel ActiveLevel() { return activeLevel; }
bool Avx2Gathers() { return kLevels.avx2Gathers; }
bool LevelAvailable(IsaLevel level) { return level != IsaLevel::kAvx2 || kLevels.hasAvx2; }
const KernelTable& KernelsOf(IsaLevel level) { return TableOf(level); }

void testonly::UseLevel(IsaLevel level) {
  if (!LevelAvailable(level)) return;
  active = &TableOf(level);
  activeLevel = level;
}

Kernel CopyKernel(int bytesPerPixel) {
  switch (bytesPerPixel) {
    case 1: return &RowLoop<RawCopy<1>>;
    case 2: return &RowLoop<RawCopy<2>>;
    case 3: return &RowLoop<RawCopy<3>>;
    case 4: return &RowLoop<RawCopy<4>>;
    default: return nullptr;
  }
}

}  // namespace drelpixel
