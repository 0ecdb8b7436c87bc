// Run-length image blits: drawing straight from a COMPRESS_DRLE stream.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include "drelpixel/pixel.h"
#include "kernels.h"

namespace drelpixel {
namespace {

using drelgraphics::ICompressedImage;

constexpr uint32_t kKindMask = 0xC0;

// Checks the rows up to the last drawn one: every run ends inside its row
// and every payload lies inside the stream. The next control byte's position
// depends on this one, so the work per run is a few operations on it, with no
// branch on the kind (which follows no pattern).
template <int ValueBytes>
bool StreamIsSound(const uint8_t* s, size_t size, int32_t width, int32_t lastRow) {
  size_t pos = 0;
  for (int32_t y = 0; y <= lastRow; ++y) {
    int64_t x = 0;
    while (x < width) {
      if (pos >= size) return false;
      const uint32_t c = s[pos];
      const size_t step = RleRunBytes<ValueBytes>(c);
      x += int64_t(c & 0x3F) + 1;
      if ((x > width) | (step > size - pos)) return false;
      pos += step;
    }
  }
  return true;
}

bool StreamIsSound(const uint8_t* s, size_t size, int32_t width, int32_t lastRow, int valueBytes) {
  return valueBytes == 4 ? StreamIsSound<4>(s, size, width, lastRow) : StreamIsSound<1>(s, size, width, lastRow);
}

// Row kernels of the level in use for the runs of one call: opaque runs as
// the conversion (unscaled) or the scaled blend, translucent runs as the
// alpha or scaled blend, and the fill of the destination's pixel size.
struct RleRows {
  Kernel opaque;
  Kernel blend;
  FillKernel fill;
};

// Runs this long and longer go to the row kernels; shorter ones are drawn
// pixel by pixel here, with the same per-pixel operations.
constexpr int32_t kRowRun = 4;

// One walker for the four families: Clipped selects the column window test,
// Scaled the operators. Opaque runs of the unscaled families are written as
// the conversion writes them; every other drawn pixel goes through the alpha
// or scaled blend of the same pair. Opaque repeat runs are fills.
template <PixelFormat D, PixelFormat S, bool Clipped, bool Scaled>
void RleKernel(const uint8_t* s, const RleWindow& win, int32_t width, const KernelParams& params,
               const RleRows& rows) {
  using OpaqueOp = std::conditional_t<Scaled, ops::ScaledAlphaBlend<D, S>, ops::Convert<D, S>>;
  using BlendOp = std::conditional_t<Scaled, ops::ScaledAlphaBlend<D, S>, ops::AlphaBlend<D, S>>;
  constexpr int vb = fmt::Bytes(S), db = fmt::Bytes(D);
  const int32_t lastRow = win.sy + win.h - 1;
  const int32_t x0 = Clipped ? win.sx : 0;
  const int32_t x1 = Clipped ? win.sx + win.w : width;
  for (int32_t y = 0; y <= lastRow; ++y) {
    const bool drawn = y >= win.sy;
    uint8_t* row = win.dstRow0 + win.dstStride * static_cast<ptrdiff_t>(y - win.sy);
    int32_t x = 0;
    while (x < width) {
      const uint8_t c = *s++;
      const int32_t n = (c & 0x3F) + 1;
      const uint32_t kind = c & kKindMask;
      // Visible columns of the run.
      int32_t from = x, to = x + n;
      if constexpr (Clipped) {
        if (from < x0) from = x0;
        if (to > x1) to = x1;
      }
      if (kind == RLE_OPAQUE || kind == RLE_TRANSLUCENT) {
        if (drawn && from < to) {
          uint8_t* d = row + ptrdiff_t(from - x0) * db;
          const uint8_t* v = s + ptrdiff_t(from - x) * vb;
          if (to - from >= kRowRun) {
            (kind == RLE_OPAQUE ? rows.opaque : rows.blend)(d, 0, v, 0, uint32_t(to - from), 1, false,
                                                             false, &params);
          } else {
            for (int32_t i = from; i < to; ++i, d += db, v += vb) {
              if (kind == RLE_OPAQUE)
                OpaqueOp::Apply(d, v, params);
              else
                BlendOp::Apply(d, v, params);
            }
          }
        }
        s += ptrdiff_t(n) * vb;
      } else if (kind == RLE_REPEAT) {
        if (drawn && from < to) {
          uint8_t* d = row + ptrdiff_t(from - x0) * db;
          const uint32_t m = uint32_t(to - from);
          if (!Scaled && fmt::Alpha<S>(s, params.palette) == 255) {
            uint8_t value[4];
            ops::Convert<D, S>::Apply(value, s, params);
            rows.fill(d, 0, m, 1, value);
          } else if (m >= uint32_t(kRowRun)) {
            uint8_t values[64 * vb];
            for (uint32_t i = 0; i < m; ++i) std::memcpy(values + i * vb, s, vb);
            rows.blend(d, 0, values, 0, m, 1, false, false, &params);
          } else {
            for (uint32_t i = 0; i < m; ++i, d += db) BlendOp::Apply(d, s, params);
          }
        }
        s += vb;
      }
      x += n;
    }
  }
}

using RleFn = void (*)(const uint8_t*, const RleWindow&, int32_t, const KernelParams&, const RleRows&);

// ---------------------------------------------------------------- drawing forms

#include "rle_form.inc"

// The scalar level's run operations over a form.
struct ScalarFormRuns {
  static void Copy(uint8_t* d, const uint8_t* s, uint32_t bytes) { std::memcpy(d, s, bytes); }
  static void Fill(uint8_t* d, uint32_t value, uint32_t bytes) {
    for (; bytes >= 4; bytes -= 4, d += 4) std::memcpy(d, &value, 4);
    if (bytes) std::memcpy(d, &value, 2);
  }
  template <PixelFormat D>
  static void Blend(uint8_t* d, const uint32_t* w, uint32_t n, uint32_t skip, uint32_t m, const uint8_t*) {
    BlendWeightedEach<D>(d, w, n, skip, m);
  }
};

template <PixelFormat D>
constexpr RleFormWalker ScalarFormWalker(bool clipped) {
  return clipped ? &FormWalk<ScalarFormRuns, D, true> : &FormWalk<ScalarFormRuns, D, false>;
}

// The scalar walker of forms for a destination the forms are made for.
RleFormWalker ScalarFormWalkerFor(PixelFormat dst, bool clipped) {
  switch (dst) {
    case PXL_X8R8G8B8: return ScalarFormWalker<PXL_X8R8G8B8>(clipped);
    case PXL_A8R8G8B8: return ScalarFormWalker<PXL_A8R8G8B8>(clipped);
    case PXL_R5G6B5: return ScalarFormWalker<PXL_R5G6B5>(clipped);
    default: return ScalarFormWalker<PXL_X1R5G5B5>(clipped);
  }
}

// Repeat runs at least this long stay fills (or repeated blends); shorter
// ones join the literal pixels around them.
constexpr uint32_t kFormRepeatRun = 16;

// Opaque stretches shorter than this between or beside translucent pixels of
// a 16-bit form are blended at full weight with them (which gives the
// conversion), so that a few short ops become one.
constexpr size_t kFormCopyRun = 16;
// The 2-byte pixels the kernels blend at once.
constexpr size_t kFormBlock = 8;

// Writes a form's ops. Drawn pixels that follow each other gather in a
// segment; a segment becomes copy ops for its opaque stretches and blend ops
// for the rest (in 16-bit forms, blends of at least a block where the
// segment allows).
class FormWriter {
 public:
  FormWriter(RleFormFamily family, std::vector<uint32_t>& words) : family_(family), words_(words) {}

  // A pixel of an opaque run (or of any run whose alpha is 255): the
  // conversion into the destination's format.
  void Opaque(uint32_t x, uint32_t c) { Add(x, c, true); }
  void Translucent(uint32_t x, uint32_t c) { Add(x, c, false); }
  void Fill(uint32_t x, uint32_t n, uint32_t c) {
    Close();
    words_.push_back(FormHead(x, n, kFormFill));
    words_.push_back(family_ == kForm32 ? c : Packed16(c) * 0x00010001u);
  }
  void BlendRep(uint32_t x, uint32_t n, uint32_t c) {
    Close();
    words_.push_back(FormHead(x, n, kFormBlendRep));
    if (family_ == kForm32) {
      Weigh32(c);
    } else {
      uint16_t f[6] = {};
      Weigh16(c, false, f, 1);
      for (int i = 0; i < 6; i += 2) words_.push_back(uint32_t(f[i]) | uint32_t(f[i + 1]) << 16);
    }
  }
  // Ends the segment.
  void Close() {
    const size_t n = colors_.size();
    if (n == 0) return;
    // Which pixels are blended: the translucent ones and, in 16-bit forms,
    // the short opaque stretches of a segment with translucent pixels.
    std::vector<bool> blend(n);
    bool anyTranslucent = false;
    for (size_t i = 0; i < n; ++i) anyTranslucent |= blend[i] = !opaque_[i];
    if (family_ != kForm32 && anyTranslucent) {
      for (size_t i = 0; i < n;) {
        size_t j = i;
        while (j < n && opaque_[j]) ++j;
        if (j - i < kFormCopyRun)
          for (size_t k = i; k < j; ++k) blend[k] = true;
        i = j == i ? i + 1 : j;
      }
    }
    if (family_ != kForm32) {
      // A blend shorter than a block of eight takes opaque neighbours (on its
      // right, then its left) until it fills one.
      for (size_t i = 0; i < n;) {
        if (!blend[i]) {
          ++i;
          continue;
        }
        size_t j = i;
        while (j < n && blend[j]) ++j;
        while (j - i < kFormBlock && j < n) blend[j++] = true;
        while (j - i < kFormBlock && i > 0) blend[--i] = true;
        i = j;
      }
    }
    for (size_t i = 0; i < n;) {
      size_t j = i + 1;
      while (j < n && blend[j] == blend[i]) ++j;
      if (blend[i])
        EmitBlend(i, j);
      else
        EmitCopy(i, j);
      i = j;
    }
    colors_.clear();
    opaque_.clear();
  }

 private:
  void Add(uint32_t x, uint32_t c, bool opaque) {
    if (!colors_.empty() && x != start_ + colors_.size()) Close();
    if (colors_.empty()) start_ = x;
    colors_.push_back(c);
    opaque_.push_back(opaque);
  }
  void EmitCopy(size_t i, size_t j) {
    words_.push_back(FormHead(uint32_t(start_ + i), uint32_t(j - i), kFormCopy));
    if (family_ == kForm32) {
      words_.insert(words_.end(), colors_.begin() + ptrdiff_t(i), colors_.begin() + ptrdiff_t(j));
      return;
    }
    for (size_t k = i; k < j; k += 2)
      words_.push_back(Packed16(colors_[k]) | (k + 1 < j ? Packed16(colors_[k + 1]) << 16 : 0));
  }
  void EmitBlend(size_t i, size_t j) {
    words_.push_back(FormHead(uint32_t(start_ + i), uint32_t(j - i), kFormBlend));
    if (family_ == kForm32) {
      for (size_t k = i; k < j; ++k) Weigh32(colors_[k]);
      return;
    }
    const size_t n = j - i;
    std::vector<uint16_t> planes(5 * n + 1, 0);
    for (size_t k = 0; k < n; ++k) Weigh16(colors_[i + k], opaque_[i + k], &planes[k], n);
    for (size_t k = 0; k + 1 < planes.size(); k += 2)
      words_.push_back(uint32_t(planes[k]) | uint32_t(planes[k + 1]) << 16);
  }
  uint32_t Packed16(uint32_t c) const {
    uint8_t b[2];
    const uint8_t* s = reinterpret_cast<const uint8_t*>(&c);
    const KernelParams none{nullptr, 0};
    if (family_ == kForm565)
      ops::Convert<PXL_R5G6B5, PXL_A8R8G8B8>::Apply(b, s, none);
    else
      ops::Convert<PXL_X1R5G5B5, PXL_A8R8G8B8>::Apply(b, s, none);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8;
  }
  // The weighted pixel of c (kernels.h): two words, or five fields stride
  // apart; full, the weights of alpha 255 (k5 32, kg 2^bits: the blend
  // gives the conversion).
  void Weigh32(uint32_t c) {
    using namespace arith;
    const uint32_t k = A(c) + 1;
    words_.push_back(B(c) * k | (G(c) * k) << 16);
    words_.push_back(R(c) * k | (256 - k) << 16);
  }
  void Weigh16(uint32_t c, bool full, uint16_t* f, size_t stride) const {
    using namespace arith;
    const bool six = family_ == kForm565;
    const uint32_t k = A(c) + 1, k5 = full ? 32 : k >> 3;
    const uint32_t kg = full ? (six ? 64 : 32) : six ? k >> 2 : k5;
    f[0] = uint16_t((B(c) >> 3) * k5);
    f[stride] = uint16_t((G(c) >> (six ? 2 : 3)) * kg);
    f[2 * stride] = uint16_t((R(c) >> 3) * k5);
    f[3 * stride] = uint16_t(32 - k5);
    f[4 * stride] = uint16_t((six ? 64 : 32) - kg);
  }

  RleFormFamily family_;
  std::vector<uint32_t>& words_;
  std::vector<uint32_t> colors_;
  std::vector<bool> opaque_;
  size_t start_ = 0;
};

// The form of a sound A8R8G8B8 stream: each pixel as the walkers draw it at
// full alpha (opaque runs converted whatever their alpha; other runs by each
// value's alpha: 0 skipped, 255 converted, the rest blended). False when it
// would take more than limitWords words.
bool MakeForm(RleFormFamily family, const uint8_t* s, int32_t width, int32_t height, size_t limitWords,
              RleForm& form) {
  std::vector<uint32_t>& words = form.words;
  words.assign(size_t(height) + 1 + kFormSlackWords, 0);
  const size_t base = words.size();
  FormWriter out(family, words);
  for (int32_t y = 0; y < height; ++y) {
    words[size_t(y)] = uint32_t(words.size() - base);
    uint32_t x = 0;
    while (x < uint32_t(width)) {
      const uint32_t c = *s++;
      const uint32_t n = (c & 0x3F) + 1;
      const uint32_t kind = c & kKindMask;
      if (kind == RLE_TRANSPARENT) {
        out.Close();
      } else if (kind == RLE_REPEAT) {
        const uint32_t v = arith::Load32(s);
        s += 4;
        const uint32_t a = v >> 24;
        if (a == 0)
          out.Close();
        else if (n >= kFormRepeatRun)
          a == 255 ? out.Fill(x, n, v) : out.BlendRep(x, n, v);
        else
          for (uint32_t i = 0; i < n; ++i) a == 255 ? out.Opaque(x + i, v) : out.Translucent(x + i, v);
      } else {
        for (uint32_t i = 0; i < n; ++i, s += 4) {
          const uint32_t v = arith::Load32(s), a = v >> 24;
          if (kind == RLE_OPAQUE || a == 255)
            out.Opaque(x + i, v);
          else if (a == 0)
            out.Close();
          else
            out.Translucent(x + i, v);
        }
      }
      x += n;
    }
    out.Close();
    if (words.size() > limitWords) return false;
  }
  words[size_t(height)] = uint32_t(words.size() - base);
  // Solid: every row one copy op of the whole width, in whole words; the
  // heads go and the rows' pixels close up.
  const size_t db = family == kForm32 ? 4 : 2, rowWords = size_t(width) * db / 4;
  bool solid = size_t(width) * db % 4 == 0;
  for (int32_t y = 0; solid && y < height; ++y)
    solid = words[size_t(y) + 1] - words[size_t(y)] == rowWords + 1 &&
            words[base + words[size_t(y)]] == FormHead(0, uint32_t(width), kFormCopy);
  if (solid) {
    for (int32_t y = 0; y < height; ++y) {
      const size_t from = base + words[size_t(y)] + 1, to = base + size_t(y) * rowWords;
      std::memmove(&words[to], &words[from], rowWords * 4);
      words[size_t(y)] = uint32_t(y * rowWords);
    }
    words[size_t(height)] = uint32_t(height * rowWords);
    words.resize(base + size_t(height) * rowWords);
  }
  form.solid = solid;
  words.resize(words.size() + kFormSlackWords, 0);
  words.shrink_to_fit();
  form.width = width;
  form.height = height;
  return true;
}

template <PixelFormat D, PixelFormat S>
constexpr RleFn Pick(bool clipped, bool scaled) {
  if (clipped) return scaled ? &RleKernel<D, S, true, true> : &RleKernel<D, S, true, false>;
  return scaled ? &RleKernel<D, S, false, true> : &RleKernel<D, S, false, false>;
}

template <PixelFormat S>
RleFn PickDst(PixelFormat d, bool clipped, bool scaled) {
  switch (d) {
    case PXL_R5G6B5: return Pick<PXL_R5G6B5, S>(clipped, scaled);
    case PXL_X1R5G5B5: return Pick<PXL_X1R5G5B5, S>(clipped, scaled);
    case PXL_R8G8B8: return Pick<PXL_R8G8B8, S>(clipped, scaled);
    case PXL_X8R8G8B8: return Pick<PXL_X8R8G8B8, S>(clipped, scaled);
    case PXL_A8R8G8B8: return Pick<PXL_A8R8G8B8, S>(clipped, scaled);
    default: return nullptr;
  }
}

RleFn ChooseKernel(PixelFormat src, PixelFormat dst, bool clipped, bool scaled) {
  switch (src) {
    case PXL_A8R8G8B8: return PickDst<PXL_A8R8G8B8>(dst, clipped, scaled);
    case PXL_APAL8: return PickDst<PXL_APAL8>(dst, clipped, scaled);
    case PXL_PAL8: return PickDst<PXL_PAL8>(dst, clipped, scaled);
    default: return nullptr;
  }
}

}  // namespace

// What the engine keeps of one image: a form per kind of destination and how
// far each has come.
struct RleForms::Store {
  enum State : uint8_t { kNotDrawn, kDrawnOnce, kMade, kRefused };
  RleForm forms[kNumFormFamilies];
  State state[kNumFormFamilies] = {};
  const uint8_t* stream = nullptr;
  size_t size = 0;
};

RleForms::RleForms() = default;
RleForms::~RleForms() = default;
void RleForms::Clear() { store_.reset(); }
size_t RleForms::Bytes() const {
  size_t n = 0;
  if (store_)
    for (const RleForm& f : store_->forms) n += f.words.capacity() * sizeof(uint32_t);
  return n;
}
RleForms::Store& RleForms::store() {
  if (!store_) store_ = std::make_unique<Store>();
  return *store_;
}

namespace {

// The form of a family for a sound stream, made at its second draw; null
// while there is none.
const RleForm* FormFor(RleForms& forms, RleFormFamily family, const RleStreamView& view, int32_t width,
                       int32_t height) {
  if (width > kFormMaxWidth) return nullptr;
  RleForms::Store& st = forms.store();
  if (st.stream != view.stream || st.size != view.size) {
    // New forms, also where the owner moved its bytes without clearing.
    st = RleForms::Store{};
    st.stream = view.stream;
    st.size = view.size;
  }
  RleForm& form = st.forms[family];
  switch (st.state[family]) {
    case RleForms::Store::kMade:
      return form.width == width && form.height == height ? &form : nullptr;
    case RleForms::Store::kNotDrawn:
      st.state[family] = RleForms::Store::kDrawnOnce;
      return nullptr;
    case RleForms::Store::kRefused:
      return nullptr;
    case RleForms::Store::kDrawnOnce:
      break;
  }
  // Twice the stream and the row table, in words.
  const size_t limit = view.size / 2 + size_t(height) + 1 + 256;
  bool made = false;
  try {
    made = MakeForm(family, view.stream, width, height, limit, form);
  } catch (const std::bad_alloc&) {
    made = false;
  }
  if (!made) {
    form = RleForm{};
    st.state[family] = RleForms::Store::kRefused;
    return nullptr;
  }
  st.state[family] = RleForms::Store::kMade;
  return &form;
}

}  // namespace

bool RleStreamIsBlank(const uint8_t* stream, size_t size) {
  uint8_t all = 0xC0;
  for (size_t i = 0; i < size; ++i) all &= stream[i];
  return all == 0xC0;
}

namespace {

// The image class made known by its module, or null.
std::atomic<const RleStreamType*> g_knownType{nullptr};

// The known class when src is an object of exactly that class, else null.
const RleStreamType* KnownTypeOf(ICompressedImage* src) {
  const RleStreamType* known = g_knownType.load(std::memory_order_acquire);
  return known && typeid(*src) == *known->type ? known : nullptr;
}

// The destination formats the walkers draw onto.
bool DrawsOnto(PixelFormat d) {
  return d == PXL_R5G6B5 || d == PXL_X1R5G5B5 || d == PXL_R8G8B8 || d == PXL_X8R8G8B8 || d == PXL_A8R8G8B8;
}

}  // namespace

bool KnowRleStreamType(const RleStreamType& type) {
  const RleStreamType* none = nullptr;
  if (g_knownType.compare_exchange_strong(none, &type, std::memory_order_acq_rel)) return true;
  return none == &type;
}

bool BlitRle(const PixelSurface& dst, ICompressedImage* src, float alpha, const Rect* dstRect,
             const Rect* srcRect, bool clipped) {
  if (!dst.GetRow(0) || !src) return false;
  const PixelFormat srcFormat = src->pixelFmt();
  drel::InterfacePtr<drelgraphics::IPalette> palette = src->palette();

  // An A8R8G8B8 image without palette (so nothing to announce) of the
  // known class whose stream is known blank draws nothing, wherever it goes:
  // it leaves before any other work. Other images' views are read after the
  // palette's announcement, as its listeners may change the stream.
  // (The view is made in place: a copy of the returned one would wait on
  // the stores that wrote it.)
  const bool early = !palette && srcFormat == PXL_A8R8G8B8;
  const RleStreamType* known = early ? KnownTypeOf(src) : nullptr;
  RleStreamView view = known ? known->view(src) : RleStreamView{};
  if (known && view.sound && view.blank && DrawsOnto(dst.format)) return true;

  const int32_t width = src->width(), height = src->height();
  Rect dr, sr;
  ResolveRect(dr, dstRect, dst);
  sr = srcRect ? *srcRect : Rect{0, 0, width, height};
  ClipBlitRects(dr, dst.width, dst.height, sr, width, height, false, false);
  if (dr.width < 1 || dr.height < 1) return true;

  const uint32_t a = AlphaByte(alpha);

  // Palette entries: locked for their address and unlocked at once (the
  // unlock announces the palette, whatever follows). The kernels read the
  // first 256 entries, copied while the sequence is locked: a script's
  // palette may hand out a new sequence on every read, and a listener of
  // the announcement may grow the sequence, which moves its storage. The
  // call holds the sequence until it returns.
  const bool paletted = srcFormat != PXL_A8R8G8B8;
  drel::InterfacePtr<drel::IUInt32Seq> colors;
  uint32_t entries[256];
  bool hasEntries = false;
  if (palette && (colors = palette->packedColors())) {
    if (const uint32_t* locked = colors->Lock()) {
      if (paletted) {
        const uint32_t n = std::min<uint32_t>(colors->Size(), 256);
        std::memcpy(entries, locked, sizeof(uint32_t) * n);
        std::memset(entries + n, 0, sizeof(uint32_t) * (256 - n));
      }
      hasEntries = true;
    }
    colors->Unlock();
  }
  // The stream: the graphics module's images say whether it is known sound
  // (its own class without a reference, any other through the interface);
  // any other image's stream is checked here, up to the last drawn row. Its
  // sequence is held to the end; nothing from here on calls out, so the
  // bytes stay where the lock found them.
  drel::InterfacePtr<drel::IByteSeq> bytes;
  if (!known) {
    if (const RleStreamType* own = early ? nullptr : KnownTypeOf(src)) {
      view = own->view(src);
    } else if (drel::InterfacePtr<IRleStreamSource> source = drel::Query<IRleStreamSource>(src)) {
      view = source->StreamView();
    } else if ((bytes = src->imgData())) {
      view.stream = bytes->Lock();
      view.size = view.stream ? bytes->Size() : 0;
      bytes->Unlock();
    }
  }

  const bool whole = !clipped && dr.width == width && dr.height == height;
  const RleFn kernel = ChooseKernel(srcFormat, dst.format, !whole, a != 255);
  if (!kernel) return false;

  KernelParams params{nullptr, (a + 1) * 256};
  if (paletted) {
    if (!hasEntries) return false;
    params.palette = entries;
  }
  if (!view.stream) return false;
  if (view.sound) {
    if (view.blank) return true;
  } else if (!StreamIsSound(view.stream, view.size, width, sr.y + sr.height - 1, paletted ? 1 : 4)) {
    return false;
  }

  RleWindow win{sr.x, sr.y, sr.width, sr.height,
                dst.GetRow(dr.y) + static_cast<ptrdiff_t>(dr.x) * fmt::Bytes(dst.format), dst.stride};
  const KernelTable& table = ActiveKernels();
  if (srcFormat == PXL_A8R8G8B8) {
    int slot = -1;
    RleFormFamily family = kForm32;
    switch (dst.format) {
      case PXL_X8R8G8B8: slot = kRleX8R8G8B8; break;
      case PXL_A8R8G8B8: slot = kRleA8R8G8B8; break;
      case PXL_R5G6B5:
        slot = kRleR5G6B5;
        family = kForm565;
        break;
      case PXL_X1R5G5B5:
        slot = kRleX1R5G5B5;
        family = kForm555;
        break;
      default: break;
    }
    if (slot >= 0 && a == 255 && view.forms && view.sound) {
      if (const RleForm* form = FormFor(*view.forms, family, view, width, height)) {
        const RleFormWalker walker = table.rleForm[slot][!whole];
        (walker ? walker : ScalarFormWalkerFor(dst.format, !whole))(*form, win);
        return true;
      }
    }
    if (slot >= 0) {
      if (const RleWalker walker = table.rle32[slot][!whole][a != 255]) {
        walker(view.stream, win, width, params);
        return true;
      }
    }
  }
  const int si = srcFormat - 1, di = dst.format - 1;
  const RleRows rows{table.k[a != 255 ? kOpScaled : kOpConvert][di][si],
                     table.k[a != 255 ? kOpScaled : kOpAlpha][di][si], table.fill[fmt::Bytes(dst.format)]};
  kernel(view.stream, win, width, params, rows);
  return true;
}

}  // namespace drelpixel
