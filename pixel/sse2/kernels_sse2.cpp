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
inline __m128i CastLow128(V a) { return a; }
inline V LoadHalf16(const uint8_t* p) {
  return _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const V*>(p)), _mm_setzero_si128());
}
// Lanes hold values below 65536: sign-extended so the signed pack keeps them.
inline void StoreHalf16(uint8_t* p, V v) {
  const V s = _mm_srai_epi32(_mm_slli_epi32(v, 16), 16);
  _mm_storel_epi64(reinterpret_cast<V*>(p), _mm_packs_epi32(s, s));
}
inline V PairLo(V a, V) { return a; }
inline V PairHi(V, V b) { return b; }
inline V Lane3(V a) { return _mm_shufflehi_epi16(_mm_shufflelo_epi16(a, 0xFF), 0xFF); }
inline V Set64(uint64_t v) { return _mm_set1_epi64x(static_cast<long long>(v)); }

// Fewer than kPx (1 to 3) pixels of a row, moved one unit at a time into
// and out of a register; lanes past n read as 0. No wide load ever reads
// what narrow stores just wrote.
inline uint32_t Unit32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline V LoadPx32(const uint8_t* p, uint32_t n) {
  if (n == 1) return _mm_cvtsi32_si128(static_cast<int>(Unit32(p)));
  const V two = _mm_loadl_epi64(reinterpret_cast<const V*>(p));
  if (n == 2) return two;
  return _mm_unpacklo_epi64(two, _mm_cvtsi32_si128(static_cast<int>(Unit32(p + 8))));
}
inline void StorePx32(uint8_t* p, V v, uint32_t n) {
  if (n == 1) {
    const uint32_t a = static_cast<uint32_t>(_mm_cvtsi128_si32(v));
    std::memcpy(p, &a, 4);
    return;
  }
  _mm_storel_epi64(reinterpret_cast<V*>(p), v);
  if (n == 3) {
    const uint32_t c = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(v, 8)));
    std::memcpy(p + 8, &c, 4);
  }
}
inline V LoadPx16(const uint8_t* p, uint32_t n) {
  uint64_t u = 0;
  if (n >= 2) {
    uint32_t a;
    std::memcpy(&a, p, 4);
    u = a;
  }
  if (n & 1) {
    uint16_t b;
    std::memcpy(&b, p + (n & 2) * 2, 2);
    u |= uint64_t(b) << ((n & 2) * 16);
  }
  return _mm_unpacklo_epi16(_mm_cvtsi64_si128(static_cast<long long>(u)), _mm_setzero_si128());
}
inline void StorePx16(uint8_t* p, V v, uint32_t n) {
  const V s = _mm_srai_epi32(_mm_slli_epi32(v, 16), 16);
  const uint64_t u = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_packs_epi32(s, s)));
  if (n >= 2) {
    const uint32_t a = uint32_t(u);
    std::memcpy(p, &a, 4);
  }
  if (n & 1) {
    const uint16_t b = uint16_t(u >> ((n & 2) * 16));
    std::memcpy(p + (n & 2) * 2, &b, 2);
  }
}

#include "../isa_kernels.inc"

}  // namespace

void Overlay(KernelTable& t) { Lay(t); }

}  // namespace drelpixel::sse2
