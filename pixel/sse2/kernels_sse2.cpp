// SSE2 row kernels: the baseline of every x86-64 processor.
#include <emmintrin.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "../kernels.h"

namespace drelpixel::sse2 {
namespace {

using V = __m128i;
constexpr uint32_t kPx = 4;
constexpr int kAllBits = 0xFFFF;

inline V Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const V*>(p)); }
inline void Store(uint8_t* p, V v) { _mm_storeu_si128(reinterpret_cast<V*>(p), v); }
inline void Stream(uint8_t* p, V v) { _mm_stream_si128(reinterpret_cast<V*>(p), v); }
inline void Fence() { _mm_sfence(); }
inline V Zero() { return _mm_setzero_si128(); }
inline V Set32(uint32_t v) { return _mm_set1_epi32(static_cast<int>(v)); }
inline V Set16(uint16_t v) { return _mm_set1_epi16(static_cast<short>(v)); }
inline V And(V a, V b) { return _mm_and_si128(a, b); }
inline V Or(V a, V b) { return _mm_or_si128(a, b); }
inline V AndNot(V mask, V b) { return _mm_andnot_si128(mask, b); }
inline V Add8(V a, V b) { return _mm_add_epi8(a, b); }
inline V Add16(V a, V b) { return _mm_add_epi16(a, b); }
inline V Sub16(V a, V b) { return _mm_sub_epi16(a, b); }
inline V Mullo16(V a, V b) { return _mm_mullo_epi16(a, b); }
inline V Mulhi16u(V a, V b) { return _mm_mulhi_epu16(a, b); }
inline V Add32(V a, V b) { return _mm_add_epi32(a, b); }
inline V CmpEq32(V a, V b) { return _mm_cmpeq_epi32(a, b); }
template <int N> inline V Srli16(V a) { return _mm_srli_epi16(a, N); }
template <int N> inline V Srai16(V a) { return _mm_srai_epi16(a, N); }
template <int N> inline V Srli32(V a) { return _mm_srli_epi32(a, N); }
template <int N> inline V Slli32(V a) { return _mm_slli_epi32(a, N); }
inline V Unpacklo8(V a) { return _mm_unpacklo_epi8(a, _mm_setzero_si128()); }
inline V Unpackhi8(V a) { return _mm_unpackhi_epi8(a, _mm_setzero_si128()); }
inline V Unpacklo32(V a, V b) { return _mm_unpacklo_epi32(a, b); }
inline V Unpackhi32(V a, V b) { return _mm_unpackhi_epi32(a, b); }
inline V Packus16(V a, V b) { return _mm_packus_epi16(a, b); }
inline int MaskBits(V a) { return _mm_movemask_epi8(a); }
inline V LoadHalf16(const uint8_t* p) {
  return _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const V*>(p)), _mm_setzero_si128());
}
// Lanes hold values below 65536: sign-extended so the signed pack keeps them.
inline void StoreHalf16(uint8_t* p, V v) {
  const V s = _mm_srai_epi32(_mm_slli_epi32(v, 16), 16);
  _mm_storel_epi64(reinterpret_cast<V*>(p), _mm_packs_epi32(s, s));
}
inline V Gather(const uint32_t* pal, const uint8_t* i) {
  return _mm_set_epi32(static_cast<int>(pal[i[3]]), static_cast<int>(pal[i[2]]),
                       static_cast<int>(pal[i[1]]), static_cast<int>(pal[i[0]]));
}

// No masked 32-bit stores at this level: the last partial block of a row
// goes through copies (these are never called).
constexpr bool kMasked32 = false;
inline V LaneMask(uint32_t) { return _mm_setzero_si128(); }
inline V MaskLoad32(const uint8_t*, V) { return _mm_setzero_si128(); }
inline void MaskStore32(uint8_t*, V, V) {}

#include "../isa_kernels.inc"

}  // namespace

void Overlay(KernelTable& t) { Lay(t); }

}  // namespace drelpixel::sse2
