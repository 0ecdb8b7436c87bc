// AVX2 row kernels, laid over the SSE2 level when the processor has AVX2.
// Built with AVX2 code generation: nothing here may run before that test.
#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "../kernels.h"

namespace drelpixel::avx2 {
namespace {

using V = __m256i;
constexpr uint32_t kPx = 8;
constexpr int kAllBits = -1;

inline V Load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const V*>(p)); }
inline void Store(uint8_t* p, V v) { _mm256_storeu_si256(reinterpret_cast<V*>(p), v); }
inline void Stream(uint8_t* p, V v) { _mm256_stream_si256(reinterpret_cast<V*>(p), v); }
inline void Fence() { _mm_sfence(); }
inline V Zero() { return _mm256_setzero_si256(); }
inline V Set32(uint32_t v) { return _mm256_set1_epi32(static_cast<int>(v)); }
inline V Set16(uint16_t v) { return _mm256_set1_epi16(static_cast<short>(v)); }
inline V And(V a, V b) { return _mm256_and_si256(a, b); }
inline V Or(V a, V b) { return _mm256_or_si256(a, b); }
inline V AndNot(V mask, V b) { return _mm256_andnot_si256(mask, b); }
inline V Add8(V a, V b) { return _mm256_add_epi8(a, b); }
inline V Add16(V a, V b) { return _mm256_add_epi16(a, b); }
inline V Sub16(V a, V b) { return _mm256_sub_epi16(a, b); }
inline V Mullo16(V a, V b) { return _mm256_mullo_epi16(a, b); }
inline V Mulhi16u(V a, V b) { return _mm256_mulhi_epu16(a, b); }
inline V Add32(V a, V b) { return _mm256_add_epi32(a, b); }
inline V CmpEq32(V a, V b) { return _mm256_cmpeq_epi32(a, b); }
template <int N> inline V Srli16(V a) { return _mm256_srli_epi16(a, N); }
template <int N> inline V Srai16(V a) { return _mm256_srai_epi16(a, N); }
template <int N> inline V Srli32(V a) { return _mm256_srli_epi32(a, N); }
template <int N> inline V Slli32(V a) { return _mm256_slli_epi32(a, N); }
// Unpacks and packs work within 128-bit halves; used in pairs they keep the
// pixel order.
inline V Unpacklo8(V a) { return _mm256_unpacklo_epi8(a, _mm256_setzero_si256()); }
inline V Unpackhi8(V a) { return _mm256_unpackhi_epi8(a, _mm256_setzero_si256()); }
inline V Unpacklo32(V a, V b) { return _mm256_unpacklo_epi32(a, b); }
inline V Unpackhi32(V a, V b) { return _mm256_unpackhi_epi32(a, b); }
inline V Packus16(V a, V b) { return _mm256_packus_epi16(a, b); }
inline int MaskBits(V a) { return _mm256_movemask_epi8(a); }
inline __m128i CastLow128(V a) { return _mm256_castsi256_si128(a); }
inline V LoadHalf16(const uint8_t* p) {
  return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
inline void StoreHalf16(uint8_t* p, V v) {
  const __m128i packed = _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), packed);
}
// Two vectors of four 8-byte pixels each: PairLo gives pixels 0, 1 | 4, 5
// and PairHi 2, 3 | 6, 7, as Unpacklo8 / Unpackhi8 of eight 4-byte pixels.
inline V PairLo(V a, V b) { return _mm256_permute2x128_si256(a, b, 0x20); }
inline V PairHi(V a, V b) { return _mm256_permute2x128_si256(a, b, 0x31); }
inline V Lane3(V a) { return _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(a, 0xFF), 0xFF); }
inline V Set64(uint64_t v) { return _mm256_set1_epi64x(static_cast<long long>(v)); }
// The palette entries of eight indices: by the gather instruction, or by one
// load each, put in place four to a 128-bit half.
inline V Gather(const uint32_t* pal, const uint8_t* i) {
  const V idx = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(i)));
  return _mm256_i32gather_epi32(reinterpret_cast<const int*>(pal), idx, 4);
}
inline __m128i FourEntries(const uint32_t* pal, const uint8_t* i) {
  __m128i v = _mm_cvtsi32_si128(static_cast<int>(pal[i[0]]));
  v = _mm_insert_epi32(v, static_cast<int>(pal[i[1]]), 1);
  v = _mm_insert_epi32(v, static_cast<int>(pal[i[2]]), 2);
  return _mm_insert_epi32(v, static_cast<int>(pal[i[3]]), 3);
}
inline V Loads(const uint32_t* pal, const uint8_t* i) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(FourEntries(pal, i)), FourEntries(pal, i + 4), 1);
}

// Fewer than kPx pixels of a row: 4-byte pixels through masked moves (lanes
// past n read as 0 and are not written), 2-byte ones built in a register from
// single moves. No wide load ever reads what narrow stores just wrote.
inline V FirstLanes(uint32_t n) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}
inline V LoadPx32(const uint8_t* p, uint32_t n) {
  return _mm256_maskload_epi32(reinterpret_cast<const int*>(p), FirstLanes(n));
}
inline void StorePx32(uint8_t* p, V v, uint32_t n) {
  _mm256_maskstore_epi32(reinterpret_cast<int*>(p), FirstLanes(n), v);
}
// k (0 to 3) 16-bit values into the low bits of a 64-bit word, and back.
inline uint64_t LoadUnits16(const uint8_t* p, uint32_t k) {
  uint32_t a = 0;
  uint16_t b = 0;
  if (k >= 2) std::memcpy(&a, p, 4);
  if (k & 1) std::memcpy(&b, p + (k & 2) * 2, 2);
  return k == 1 ? b : (uint64_t(a) | (uint64_t(b) << 32));
}
inline void StoreUnits16(uint8_t* p, uint64_t v, uint32_t k) {
  if (k == 1) {
    const uint16_t b = uint16_t(v);
    std::memcpy(p, &b, 2);
    return;
  }
  if (k >= 2) {
    const uint32_t a = uint32_t(v);
    std::memcpy(p, &a, 4);
  }
  if (k == 3) {
    const uint16_t b = uint16_t(v >> 32);
    std::memcpy(p + 4, &b, 2);
  }
}
inline V LoadPx16(const uint8_t* p, uint32_t n) {
  uint64_t lo, hi = 0;
  if (n >= 4) {
    std::memcpy(&lo, p, 8);
    hi = LoadUnits16(p + 8, n - 4);
  } else {
    lo = LoadUnits16(p, n);
  }
  return _mm256_cvtepu16_epi32(_mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo)));
}
inline void StorePx16(uint8_t* p, V v, uint32_t n) {
  const __m128i packed = _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  const uint64_t lo = static_cast<uint64_t>(_mm_cvtsi128_si64(packed));
  if (n >= 4) {
    std::memcpy(p, &lo, 8);
    StoreUnits16(p + 8, static_cast<uint64_t>(_mm_extract_epi64(packed, 1)), n - 4);
  } else {
    StoreUnits16(p, lo, n);
  }
}

#include "../isa_kernels.inc"

}  // namespace

void Overlay(KernelTable& t) { Lay(t); }

void GatherTwins(GatherTwin (&twins)[kGatherTwins]) {
  twins[0] = {&Run<PaletteConvert<0xFF000000u, Gather>>, &Run<PaletteConvert<0xFF000000u, Loads>>};
  twins[1] = {&Run<PaletteConvert<0, Gather>>, &Run<PaletteConvert<0, Loads>>};
}

}  // namespace drelpixel::avx2
