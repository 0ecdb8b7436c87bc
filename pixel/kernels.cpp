// The dispatch tables, built from the per-pixel operations. Slots whose
// computation is identical share one kernel.
#include "kernels.h"

#include <utility>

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
  } else if constexpr ((D == PXL_X8R8G8B8 && S == PXL_APAL8) ||
                       (D == PXL_A8R8G8B8 && S == PXL_APAL8)) {
    return &RowLoop<Convert<PXL_X8R8G8B8, PXL_PAL8>>;  // CopyPaletteEntry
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

template <int... Di>
constexpr KernelTable BuildReference(std::integer_sequence<int, Di...>) {
  KernelTable t{};
  (FillRow<Di>(t, std::make_integer_sequence<int, 12>{}), ...);
  return t;
}

constexpr KernelTable kReference = BuildReference(std::make_integer_sequence<int, 12>{});

// Faster instruction-set levels overlay their row kernels here, once, when
// the library loads; a level may leave any slot to the one below it.
KernelTable BuildActive() {
  KernelTable t = kReference;
  return t;
}

const KernelTable kActive = BuildActive();

}  // namespace

const KernelTable& ReferenceKernels() { return kReference; }
const KernelTable& ActiveKernels() { return kActive; }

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
