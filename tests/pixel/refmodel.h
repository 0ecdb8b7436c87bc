// A reference model of the pixel engine, written apart from the kernels and
// straight from the per-pixel rules: runtime switches over formats, plain
// integer channels, floor division written out, and clipping by brute-force
// mapping of every destination pixel. Slow on purpose; tests only.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "drelpixel/pixel.h"

namespace ref {

using namespace drelgraphics;

struct Col {
  int a, r, g, b;
};

// Bytes per pixel by format code range; 0 for any code outside 1..12, which Blit's raw copy
// refuses when flipping.
inline int Bpp(uint32_t f) {
  if (f >= 1 && f <= 4) return 1;
  if (f >= 5 && f <= 9) return 2;
  if (f == 10) return 3;
  if (f == 11 || f == 12) return 4;
  return 0;
}
inline bool Valid(uint32_t f) { return f >= 1 && f <= 12; }
inline bool Pal(uint32_t f) { return f == PXL_PAL8 || f == PXL_APAL8 || f == PXL_A8PAL8; }
inline bool Alpha(uint32_t f) {
  return f == PXL_A8 || f == PXL_APAL8 || f == PXL_A8LUM8 || f == PXL_A8PAL8 || f == PXL_A1R5G5B5 ||
         f == PXL_A8R8G8B8;
}
// Sources whose pixels may read as alpha 0.
inline bool Skippable(uint32_t f) { return Alpha(f) && f != PXL_A8PAL8; }
inline bool Is16Colour(uint32_t f) { return f == PXL_R5G6B5 || f == PXL_X1R5G5B5; }

// Shifts left 3 and fills the low bits with 7 when odd: 31 gives 255, 30 gives 240, 1 gives 15;
// Widen6 does the same with 3, so 63 gives 255.
inline int Widen5(int v) { return v * 8 + ((v % 2) ? 7 : 0); }
inline int Widen6(int v) { return v * 4 + ((v % 2) ? 3 : 0); }

// Grey level; lum8Order: (g + r) + b, otherwise (g + b) + r.
inline int Lum(bool lum8Order, int r, int g, int b) {
  // volatile makes each weight be read at run time so the products are computed in double as
  // written; the sum is truncated, so the addition order can move a result across a whole number.
  volatile double wg = 0.7154, wr = 0.2125, wb = 0.0721;
  double pg = wg * g, pr = wr * r, pb = wb * b;
  double sum;
  if (lum8Order) {
    double first = pg + pr;
    sum = first + pb;
  } else {
    double first = pg + pb;
    sum = first + pr;
  }
  return static_cast<int>(std::trunc(sum));
}

// Floor of n / d for d > 0, without shifts.
inline int FloorDiv(int n, int d) {
  // Division truncates toward zero, so a negative quotient with a remainder steps down one: -7 / 4
  // gives -1, then -2, the floor of -1.75.
  int q = n / d;
  if (n % d != 0 && n < 0) q -= 1;
  return q;
}

struct Palette {
  const uint32_t* entries = nullptr;
  uint32_t count = 0;
  // Any index at or past count, a negative one cast up included, and any index into an empty
  // palette reads 0.
  uint32_t Entry(int i) const { return static_cast<uint32_t>(i) < count ? entries[i] : 0u; }
};

inline int U16(const uint8_t* p) { return p[0] | (p[1] << 8); }
inline void Put16(uint8_t* p, int v) {
  p[0] = static_cast<uint8_t>(v & 0xFF);
  p[1] = static_cast<uint8_t>((v >> 8) & 0xFF);
}
// Entries are 0xAARRGGBB: 0x12345678 gives a 0x12, r 0x34, g 0x56, b 0x78.
inline Col FromPacked(uint32_t e) {
  return Col{int(e >> 24), int((e >> 16) & 255), int((e >> 8) & 255), int(e & 255)};
}

// Unpacks one pixel to 8-bit channels; multi-byte colour formats store blue first, and an unknown
// code reads as all zeros.
inline Col Read(uint32_t f, const uint8_t* p, const Palette& pal) {
  switch (f) {
    case PXL_A8: return Col{p[0], 0, 0, 0};
    case PXL_LUM8: return Col{255, p[0], p[0], p[0]};
    case PXL_PAL8: {
      Col c = FromPacked(pal.Entry(p[0]));
      c.a = 255;
      return c;
    }
    case PXL_APAL8: return FromPacked(pal.Entry(p[0]));
    case PXL_A8LUM8: return Col{p[1], p[0], p[0], p[0]};
    // The second byte is not used: like PAL8, the colour is the palette entry with alpha forced to
    // 255.
    case PXL_A8PAL8: {
      Col c = FromPacked(pal.Entry(p[0]));
      c.a = 255;
      return c;
    }
    case PXL_R5G6B5: {
      int v = U16(p);
      return Col{255, Widen5(v >> 11), Widen6((v >> 5) & 63), Widen5(v & 31)};
    }
    case PXL_X1R5G5B5:
    case PXL_A1R5G5B5: {
      int v = U16(p);
      // The top bit alone decides alpha, 0 or 255; X1R5G5B5 ignores it.
      int a = f == PXL_X1R5G5B5 ? 255 : ((v >> 15) ? 255 : 0);
      return Col{a, Widen5((v >> 10) & 31), Widen5((v >> 5) & 31), Widen5(v & 31)};
    }
    case PXL_R8G8B8: return Col{255, p[2], p[1], p[0]};
    case PXL_X8R8G8B8: return Col{255, p[2], p[1], p[0]};
    case PXL_A8R8G8B8: return Col{p[3], p[2], p[1], p[0]};
  }
  return Col{0, 0, 0, 0};
}

// order: 0 = the destination's own, 1 = LUM8 order, 2 = A8LUM8 order.
inline void Write(uint32_t f, uint8_t* p, Col c, int order = 0) {
  // Order 0 sums in LUM8 order for every destination except A8LUM8.
  bool lum8 = order == 0 ? f != PXL_A8LUM8 : order == 1;
  switch (f) {
    case PXL_A8: p[0] = uint8_t(c.a); break;
    case PXL_LUM8: p[0] = uint8_t(Lum(lum8, c.r, c.g, c.b)); break;
    case PXL_A8LUM8:
      p[0] = uint8_t(Lum(lum8, c.r, c.g, c.b));
      p[1] = uint8_t(c.a);
      break;
    // Channels are truncated to their fields: white packs to 31 * 2048 + 63 * 32 + 31 = 65535;
    // palette formats have no case and are left unwritten.
    case PXL_R5G6B5: Put16(p, (c.r / 8) * 2048 + (c.g / 4) * 32 + c.b / 8); break;
    case PXL_X1R5G5B5: Put16(p, (c.r / 8) * 1024 + (c.g / 8) * 32 + c.b / 8); break;
    case PXL_A1R5G5B5:
      Put16(p, (c.a >= 128 ? 32768 : 0) + (c.r / 8) * 1024 + (c.g / 8) * 32 + c.b / 8);
      break;
    case PXL_R8G8B8:
      p[0] = uint8_t(c.b);
      p[1] = uint8_t(c.g);
      p[2] = uint8_t(c.r);
      break;
    case PXL_X8R8G8B8:
      p[0] = uint8_t(c.b);
      p[1] = uint8_t(c.g);
      p[2] = uint8_t(c.r);
      // The fourth byte is written 0 here, whereas Convert's direct A8R8G8B8 copy keeps alpha in
      // it.
      p[3] = 0;
      break;
    case PXL_A8R8G8B8:
      p[0] = uint8_t(c.b);
      p[1] = uint8_t(c.g);
      p[2] = uint8_t(c.r);
      p[3] = uint8_t(c.a);
      break;
  }
}

// Pairs with a shortcut copy bytes instead of going through channels, so their results can differ
// from Read then Write; the rest use the destination's own luminance order.
inline void Convert(uint32_t D, uint32_t S, uint8_t* d, const uint8_t* s, const Palette& pal) {
  if (D == S) {
    std::memcpy(d, s, Bpp(S));
  } else if (D == PXL_LUM8 && S == PXL_A8) {
    d[0] = s[0];
  } else if (D == PXL_X1R5G5B5 && S == PXL_A1R5G5B5) {
    d[0] = s[0];
    d[1] = s[1];
  } else if (D == PXL_X8R8G8B8 && S == PXL_A8R8G8B8) {
    std::memcpy(d, s, 4);
  } else if (D == PXL_X8R8G8B8 && (S == PXL_PAL8 || S == PXL_APAL8)) {
    uint32_t e = pal.Entry(s[0]);
    for (int i = 0; i < 4; ++i) d[i] = uint8_t(e >> (8 * i));
  } else if (D == PXL_X8R8G8B8 && S == PXL_A8PAL8) {
    uint32_t e = pal.Entry(s[0]);
    for (int i = 0; i < 3; ++i) d[i] = uint8_t(e >> (8 * i));
    d[3] = s[1];
  } else if (D == PXL_LUM8 && S == PXL_X8R8G8B8) {
    Write(D, d, Read(S, s, pal), 2);
  } else if (D == PXL_A8LUM8 && S == PXL_A8R8G8B8) {
    Write(D, d, Read(S, s, pal), 1);
  } else {
    Write(D, d, Read(S, s, pal));
  }
}

inline void Keyed(uint32_t D, uint32_t S, uint8_t* d, const uint8_t* s, const Palette& pal) {
  // Skips only sources that can read alpha 0; A8PAL8 reads 255 and is never skipped.
  if (Skippable(S) && Read(S, s, pal).a == 0) return;
  Convert(D, S, d, s, pal);
}

inline void Half(uint32_t D, uint32_t S, uint8_t* d, const uint8_t* s, const Palette& pal) {
  Col c = Read(S, s, pal);
  if (Skippable(S) && c.a == 0) return;
  // 16-colour destinations with these sources average in field units: red 200 over a field of 10
  // gives (25 + 10) / 2 = 17.
  if (Is16Colour(D) && (S == PXL_A8R8G8B8 || S == PXL_APAL8)) {
    int v = U16(d);
    if (D == PXL_R5G6B5) {
      int r = (c.r / 8 + (v >> 11)) / 2, g = (c.g / 4 + ((v >> 5) & 63)) / 2, b = (c.b / 8 + (v & 31)) / 2;
      Put16(d, r * 2048 + g * 32 + b);
    } else {
      int r = (c.r / 8 + ((v >> 10) & 31)) / 2, g = (c.g / 8 + ((v >> 5) & 31)) / 2,
          b = (c.b / 8 + (v & 31)) / 2;
      Put16(d, r * 1024 + g * 32 + b);
    }
    return;
  }
  // Otherwise the destination is read without a palette, averaged per 8-bit channel and written
  // opaque.
  Col o = Read(D, d, Palette{});
  Write(D, d, Col{255, (c.r + o.r) / 2, (c.g + o.g) / 2, (c.b + o.b) / 2});
}

inline void BlendWeighted(uint32_t D, uint8_t* d, Col s, int k, bool fields) {
  if (fields) {
    int v = U16(d);
    // Scales k to the field's bits and divides by 1 << n: for 5 bits, k 256 becomes 32 / 32 and
    // gives the source field exactly.
    auto mix = [&](int sn, int dn, int n) { return dn + FloorDiv((sn - dn) * (k >> (8 - n)), 1 << n); };
    if (D == PXL_R5G6B5) {
      Put16(d, mix(s.r >> 3, v >> 11, 5) * 2048 + mix(s.g >> 2, (v >> 5) & 63, 6) * 32 +
                   mix(s.b >> 3, v & 31, 5));
    } else {
      Put16(d, mix(s.r >> 3, (v >> 10) & 31, 5) * 1024 + mix(s.g >> 3, (v >> 5) & 31, 5) * 32 +
                   mix(s.b >> 3, v & 31, 5));
    }
    return;
  }
  Col o = Read(D, d, Palette{});
  // k runs 1..256: destination 0, source 255 and k 129 give floor(255 * 129 / 256) = 128.
  auto mix = [&](int sc, int dc) { return dc + FloorDiv((sc - dc) * k, 256); };
  Write(D, d, Col{255, mix(s.r, o.r), mix(s.g, o.g), mix(s.b, o.b)});
}

inline void AlphaBlend(uint32_t D, uint32_t S, uint8_t* d, const uint8_t* s, const Palette& pal) {
  if (D == PXL_A8R8G8B8 && S == PXL_A8) {
    d[3] = s[0];
    return;
  }
  if (!Skippable(S)) {
    Convert(D, S, d, s, pal);
    return;
  }
  Col c = Read(S, s, pal);
  if (c.a == 0) return;
  // Opaque pixels are converted, except A1R5G5B5 onto A8LUM8, which is written in LUM8 order.
  if (c.a == 255) {
    if (D == PXL_A8LUM8 && S == PXL_A1R5G5B5)
      Write(D, d, c, 1);
    else
      Convert(D, S, d, s, pal);
    return;
  }
  // Partial alpha blends with weight alpha + 1; only APAL8 and A8R8G8B8 onto 16-colour
  // destinations blend in fields.
  BlendWeighted(D, d, c, c.a + 1, Is16Colour(D) && (S == PXL_APAL8 || S == PXL_A8R8G8B8));
}

inline void Scaled(uint32_t D, uint32_t S, uint8_t* d, const uint8_t* s, const Palette& pal, uint32_t f) {
  Col c = Read(S, s, pal);
  // f is (global alpha byte + 1) * 256, so source alpha 255 under global 127 gives 255 * 32768 >>
  // 16 = 127, weight 128.
  int e = int(((uint32_t(c.a) * f) >> 16) & 255);
  if (e == 0) return;
  BlendWeighted(D, d, c, e + 1, Is16Colour(D));
}

inline int AlphaByte(float alpha) {
  double p = double(alpha) * 255.0;
  // NaN and values beyond 32-bit signed range give 0; others truncate toward zero and keep the low
  // byte: 1.0 gives 255, 1.5 gives 382 and so 126, -0.5 gives -127 and so 129.
  if (std::isnan(p) || p >= 2147483648.0 || p <= -2147483649.0) return 0;
  long long t = static_cast<long long>(p);
  return static_cast<int>(static_cast<unsigned long long>(t) & 255u);
}

struct Surface {
  uint32_t format;
  uint8_t* data;
  int width, height;
  long stride;
  Palette pal;
  // y * stride with a signed stride, so a negative stride walks back from row 0 as bottom-up
  // buffers need.
  uint8_t* Pixel(long x, long y) const { return data + y * stride + x * Bpp(format); }
};

struct Pair {
  long dx, dy, sx, sy;
};

// Calls fn(dx, dy, sx, sy) for every (destination pixel, source pixel) pair
// of a blit, in destination order, from the mapping alone; the number of pairs.
template <class Fn>
long ForEachPair(const Surface& dst, const Rect* dr, int sw, int sh, const Rect* sr, bool fx, bool fy, Fn fn) {
  Rect d = dr ? *dr : Rect{0, 0, dst.width, dst.height};
  Rect s = sr ? *sr : Rect{0, 0, sw, sh};
  // No scaling: the extent is the smaller width and height of the two rectangles; a zero or
  // negative one gives no pairs.
  long long w0 = std::min<long long>(d.width, s.width), h0 = std::min<long long>(d.height, s.height);
  long count = 0;
  for (long Y = 0; Y < dst.height; ++Y)
    for (long X = 0; X < dst.width; ++X) {
      // Every destination pixel is mapped back in 64-bit; with d at x -1 width 3 over a 3-wide
      // source, X 0 maps to source 1, X 1 to 2, and source column 0 is lost.
      long long i = X - (long long)d.x, j = Y - (long long)d.y;
      if (i < 0 || i >= w0 || j < 0 || j >= h0) continue;
      long long si = fx ? w0 - 1 - i : i, sj = fy ? h0 - 1 - j : j;
      long long SX = s.x + si, SY = s.y + sj;
      if (SX < 0 || SX >= sw || SY < 0 || SY >= sh) continue;
      ++count;
      fn(X, Y, long(SX), long(SY));
    }
  return count;
}
inline long CountPairs(const Surface& dst, const Rect* dr, int sw, int sh, const Rect* sr, bool fx, bool fy) {
  return ForEachPair(dst, dr, sw, sh, sr, fx, fy, [](long, long, long, long) {});
}

enum Op { kConvert, kKeyed, kHalf, kAlpha, kScaled, kBytes, kNone };

// The whole blit. Source and destination must not share memory.
inline bool Blit(const Surface& dst, const Surface& src, uint32_t mode, float alpha, const Rect* dr,
                 const Rect* sr, bool fx, bool fy) {
  if (!dst.data || !src.data) return false;
  // A blit with no pairs succeeds before the mode or formats are looked at, even with an unknown
  // mode.
  if (CountPairs(dst, dr, src.width, src.height, sr, fx, fy) == 0) return true;
  const uint32_t D = dst.format, S = src.format;
  Op op = kNone;
  uint32_t factor = 0;
  // Same formats copy raw bytes, when flipped only if the size is known; different formats
  // convert, except into a palette destination.
  auto copy = [&]() -> Op {
    if (D != S) return Pal(D) ? kNone : kConvert;
    if (!fx) return kBytes;
    return Bpp(S) ? kBytes : kNone;
  };
  switch (mode) {
    case 0: op = copy(); break;
    case 1: op = Alpha(S) ? kKeyed : copy(); break;
    case 2: op = Pal(D) ? kNone : kHalf; break;
    case 3: {
      int a = AlphaByte(alpha);
      // Pal(D) is tested before a == 0, so zero alpha onto a palette destination fails while
      // elsewhere it succeeds drawing nothing; a of 64 gives factor 65 * 256 = 16640.
      if (!Alpha(S) && a == 127) op = Pal(D) ? kNone : kHalf;
      else if (!Alpha(S) && a == 255) op = copy();
      else if (Pal(D)) op = kNone;
      else if (a == 0) return true;
      else if (Alpha(S) && a == 255) op = kAlpha;
      else {
        op = kScaled;
        factor = uint32_t(a + 1) * 256;
      }
      break;
    }
    default: return false;
  }
  if (op == kNone) return false;
  // Raw byte copies skip these checks; every other op needs valid formats, a non-palette
  // destination and entries for a palette source.
  if (op != kBytes) {
    if (!Valid(D) || !Valid(S) || Pal(D)) return false;
    if (Pal(S) && !src.pal.entries) return false;
  }
  ForEachPair(dst, dr, src.width, src.height, sr, fx, fy, [&](long dx, long dy, long sx, long sy) {
    uint8_t* d = dst.Pixel(dx, dy);
    const uint8_t* s = src.Pixel(sx, sy);
    switch (op) {
      case kBytes: std::memcpy(d, s, Bpp(S)); break;
      case kConvert: Convert(D, S, d, s, src.pal); break;
      case kKeyed: Keyed(D, S, d, s, src.pal); break;
      case kHalf: Half(D, S, d, s, src.pal); break;
      case kAlpha: AlphaBlend(D, S, d, s, src.pal); break;
      case kScaled: Scaled(D, S, d, s, src.pal, factor); break;
      default: break;
    }
  });
  return true;
}

// Run-length blits, from the stream's per-pixel meaning.
struct RlePixel {
  int kind;  // 0x00, 0x40, 0x80, 0xC0
  // Points into the stream: one value per pixel for 0x00 and 0x40, one shared value for 0x80, null
  // for 0xC0.
  const uint8_t* value;
};

// Decodes a sound stream into per-pixel kinds and values; false if damaged.
inline bool DecodeRle(const std::vector<uint8_t>& s, int width, int height, int valueBytes,
                      std::vector<RlePixel>& out) {
  out.assign(size_t(width) * height, RlePixel{0xC0, nullptr});
  size_t pos = 0;
  for (int y = 0; y < height; ++y) {
    int x = 0;
    while (x < width) {
      if (pos >= s.size()) return false;
      int c = s[pos++];
      // Low six bits hold count - 1 and the top two the kind: 0x85 is six pixels of kind 0x80
      // sharing one value.
      int n = (c & 63) + 1, kind = c & 0xC0;
      // A packet may not cross the end of its row; zero-width rows read no bytes.
      if (x + n > width) return false;
      for (int i = 0; i < n; ++i) {
        const uint8_t* v = nullptr;
        if (kind == 0x00 || kind == 0x40) v = &s[0] + pos + size_t(i) * valueBytes;
        if (kind == 0x80) v = &s[0] + pos;
        out[size_t(y) * width + x + i] = RlePixel{kind, v};
      }
      // 0x43 with 4-byte values covers four pixels and takes 16 bytes.
      size_t payload = kind == 0xC0 ? 0 : kind == 0x80 ? valueBytes : size_t(n) * valueBytes;
      if (pos + payload > s.size()) return false;
      pos += payload;
      x += n;
    }
  }
  return true;
}

// BlitRle over a stream that is sound for all its rows (damage is tested
// apart). palette null: the image has none.
inline bool BlitRle(const Surface& dst, uint32_t S, int width, int height, const std::vector<uint8_t>& stream,
                    const Palette* palette, float alpha, const Rect* dr, const Rect* sr) {
  if (!dst.data) return false;
  Rect d = dr ? *dr : Rect{0, 0, dst.width, dst.height};
  Rect s = sr ? *sr : Rect{0, 0, width, height};
  if (CountPairs(dst, &d, width, height, &s, false, false) == 0) return true;
  const uint32_t D = dst.format;
  if (S != PXL_A8R8G8B8 && S != PXL_APAL8 && S != PXL_PAL8) return false;
  if (!(D == PXL_R5G6B5 || D == PXL_X1R5G5B5 || D == PXL_R8G8B8 || D == PXL_X8R8G8B8 || D == PXL_A8R8G8B8))
    return false;
  if (S != PXL_A8R8G8B8 && !palette) return false;
  std::vector<RlePixel> px;
  // Values are 4 bytes for A8R8G8B8, otherwise a 1-byte index; a damaged stream fails the whole
  // blit before any pixel is written.
  if (!DecodeRle(stream, width, height, S == PXL_A8R8G8B8 ? 4 : 1, px)) return false;
  Palette pal = palette ? *palette : Palette{};
  int A = AlphaByte(alpha);
  ForEachPair(dst, &d, width, height, &s, false, false, [&](long dx, long dy, long sx, long sy) {
    const RlePixel& rp = px[size_t(sy) * width + sx];
    if (rp.kind == 0xC0) return;
    uint8_t* out = dst.Pixel(dx, dy);
    Col c = Read(S, rp.value, pal);
    bool fields = Is16Colour(D);
    if (A == 255) {
      // At full global alpha, kind 0x00 pixels are converted whatever their alpha; others convert
      // at 255, blend with weight a + 1 below it and are skipped at 0.
      if (rp.kind == 0x00 || c.a == 255) {
        Convert(D, S, out, rp.value, pal);
      } else if (c.a != 0) {
        BlendWeighted(D, out, c, c.a + 1, fields);
      }
    } else {
      // The pixel's alpha is scaled by the global byte: 255 at 127 gives 255 * 128 >> 8 = 127,
      // weight 128.
      int e = (c.a * (A + 1)) >> 8;
      if (e != 0) BlendWeighted(D, out, c, e + 1, fields);
    }
  });
  return true;
}

}  // namespace ref
