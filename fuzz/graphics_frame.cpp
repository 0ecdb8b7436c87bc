// Fuzz target for the frame of the screen render target: sequences of
// RenderImage's queueing (any rectangles, alpha including NaN and
// infinities, mirroring), composition (shared or separate back buffer,
// outlines, profiling, back buffer reuse), cache Init and Clear, pixel
// writes with and without announcement, images released while queued, and
// an image implemented outside the module whose size disagrees with its
// bytes. Every composition must keep to its surfaces and empty the queue.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "display/frame.h"
#include "frame_fixture.h"
#include "fuzz_reader.h"

using namespace drelgraphics;
using drel::InterfacePtr;

namespace {

// Adds this target's value shapes on top of the shared reader. Every read uses the same cursor, so
// each operation consumes its arguments in the order the calls below are made.
struct Reader : fuzzinput::Reader {
  int32_t Coord() {
    // A byte below 250 maps to b - 60, so ordinary coordinates run from -60 to 189. For example,
    // byte 0 gives -60 and byte 100 gives 40. Bytes 250-255 give the far extremes.
    return fuzzinput::Reader::Coord(fuzzinput::kFarExtremes, [](uint8_t b) { return int32_t(b) - 60; });
  }
  // The low three bits pick a fixed value for 0-4. For 5-7, the next four bytes are read
  // big-endian as float bits, so negatives, denormals and other NaNs can appear too. Past the end,
  // Word gives 0, which is 0.0f.
  float Alpha() {
    const uint8_t b = Byte();
    switch (b % 8) {
      case 0: return 1.0f;
      case 1: return std::numeric_limits<float>::quiet_NaN();
      case 2: return std::numeric_limits<float>::infinity();
      case 3: return 0.999f;
      case 4: return 0.0009f;
      default: {
        const uint32_t bits = Word();
        float a;
        std::memcpy(&a, &bits, 4);
        return a;
      }
    }
  }
};

// Eight entries, so `% 8` reaches each one, including PXL_UNKNOWN.
const PixelFormat kFormats[] = {PXL_X8R8G8B8, PXL_R5G6B5, PXL_X1R5G5B5, PXL_R8G8B8,
                                PXL_A8R8G8B8, PXL_PAL8,   PXL_UNKNOWN,  PXL_A1R5G5B5};

// An image made outside the module: it reports the size it is told, while
// its bytes hold far fewer rows.
class LyingImage : public IImage {
 public:
  using Interfaces = drel::Interfaces<IImage, IImageBase, drelres::IResource>;
  // MakePool passes one input byte as the byte count, so the sequence holds at most 255 bytes,
  // while width, height and stride come from Coord and can reach INT32_MAX.
  LyingImage(PixelFormat f, int32_t w, int32_t h, int32_t stride, uint32_t bytes)
      : format_(f), w_(w), h_(h), stride_(stride), bytes_(drel::NewSeq<drel::IByteSeq>()) {
    bytes_->Resize(bytes);
  }
  const char* locator() override { return ""; }
  // Reports 0 whatever its dimensions are.
  int32_t size() override { return 0; }
  void priority(drelres::ResourcePriority) override {}
  drelres::ResourcePriority priority() override { return drelres::PRIORITY_DEFAULT; }
  InterfacePtr<drelres::IResource> Clone(drelres::CloneType) override { return {}; }
  PixelFormat pixelFmt() override { return format_; }
  int32_t width() override { return w_; }
  int32_t height() override { return h_; }
  InterfacePtr<drel::IByteSeq> imgData() override { return bytes_; }
  void palette(IPalette* p) override { palette_ = p; }
  InterfacePtr<IPalette> palette() override { return palette_; }
  int32_t stride() override { return stride_; }
  void alphaMask(IImageBase*) override {}
  InterfacePtr<IImageBase> alphaMask() override { return {}; }
  void Fill(const Color*, const Rect*) override {}
  void Copy(IImage*, const Rect*, const Rect*) override {}
  void Composite(IImageBase*, float, const Rect*, const Rect*) override {}
  void DrawLine(const ScreenPoint*, const ScreenPoint*, const Color*) override {}
  InterfacePtr<IImage> GenerateAlphaMask() override { return {}; }
  InterfacePtr<ICompressedImage> Compress(CompressionType) override { return {}; }

 private:
  PixelFormat format_;
  int32_t w_, h_, stride_;
  InterfacePtr<drel::IByteSeq> bytes_;
  InterfacePtr<IPalette> palette_;
};

// Builds the images in a fixed order and reads the input in that order, so the same bytes always
// give the same pool.
std::vector<InterfacePtr<IImageBase>> MakePool(Reader& in, PixelFormat display) {
  auto sys = gfxtest::GraphicsSystem();
  std::vector<InterfacePtr<IImageBase>> pool;
  uint32_t seed = in.Word();
  auto make = [&](int32_t w, int32_t h, PixelFormat f) {
    InterfacePtr<IImage> img = sys->CreateImage(w, h, f);
    // Each pixel advances the shared seed by a fixed step, so contents differ between images and
    // depend on the first input word.
    if (img) gfxtest::FillPixels(img.get(), [&](int32_t x, int32_t y) { return (seed += 0x9E3779B9u) ^ uint32_t(x * y); });
    return img;
  };
  // The first two images take the display format, with sides of 1-80; the next two take fixed
  // formats, with sides of 1-40.
  pool.emplace_back(make(1 + in.Byte() % 80, 1 + in.Byte() % 80, display).get());
  pool.emplace_back(make(1 + in.Byte() % 80, 1 + in.Byte() % 80, display).get());
  pool.emplace_back(make(1 + in.Byte() % 40, 1 + in.Byte() % 40, PXL_A8R8G8B8).get());
  pool.emplace_back(make(1 + in.Byte() % 40, 1 + in.Byte() % 40, PXL_R8G8B8).get());
  pool.emplace_back(make(16, 16, PXL_PAL8).get());  // drawn with the target's palette
  auto apal = make(12, 9, PXL_APAL8);
  // The palette is built from the seed after the filling has advanced it, so it varies with the
  // input.
  if (apal) apal->palette(gfxtest::MakePalette(seed).get());
  pool.emplace_back(apal.get());
  // Only the compressed form stays in the pool; the uncompressed source is a temporary.
  if (auto argb = make(1 + in.Byte() % 40, 1 + in.Byte() % 40, PXL_A8R8G8B8))
    pool.emplace_back(argb->Compress(COMPRESS_DRLE).get());
  if (apal) pool.emplace_back(apal->Compress(COMPRESS_DRLE).get());
  auto plain = drel::DrelObject<CImage>::Create();
  // Made directly rather than through the graphics system, and kept only when Init succeeds.
  if (plain->Init(20, 20, display)) pool.emplace_back(plain.get());
  const PixelFormat lieFormat = kFormats[in.Byte() % 8];
  pool.emplace_back(
      drel::DrelObject<LyingImage>::Create(lieFormat, in.Coord(), in.Coord(), in.Coord(), in.Byte()).get());
  return pool;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gfxtest::Install();
  Reader in{{data, size}};
  // Width runs 0-199 and height 0-149, so zero-sized targets occur.
  const PixelFormat format = kFormats[in.Byte() % 8];
  const int32_t w = in.Byte() % 200, h = in.Byte() % 150;
  gfxtest::Buffer back(format, w, h), comp(format, w, h);
  std::vector<InterfacePtr<IImageBase>> pool = MakePool(in, format);
  // Fixed seed, so the target palette does not depend on the input.
  InterfacePtr<IPalette> targetPalette = gfxtest::MakePalette(7);
  std::mutex lock;
  {
    // The frame lives in its own block, so it and any entries still queued are destroyed before
    // the pool and the notices are cleared.
    display::CFrame frame;
    frame.InitCache(format);
    // Each pass reads at least its opcode byte, so the loop ends when the input runs out.
    while (in.n) {
      const uint8_t op = in.Byte();
      // Opcodes 0-2 all queue, making queueing three times as likely as any other operation.
      switch (op % 9) {
        case 0:
        case 1:
        case 2: {
          IImageBase* img = pool.empty() ? nullptr : pool[in.Byte() % pool.size()].get();
          const float alpha = in.Alpha();
          const uint8_t shape = in.Byte();
          Rect dst{in.Coord(), in.Coord(), in.Coord(), in.Coord()};
          Rect src{in.Coord(), in.Coord(), in.Coord(), in.Coord()};
          // Bit 4 drops the palette, bit 1 the destination and bit 2 the source. For example,
          // shape 5 queues with no palette and no destination rectangle.
          frame.Queue(img, (shape & 4) ? nullptr : targetPalette.get(), alpha, (shape & 1) ? nullptr : &dst,
                      (shape & 2) ? nullptr : &src, w, h);
          break;
        }
        case 3: {
          const uint8_t how = in.Byte();
          const bool shared = how & 1;
          // Bit 1 composes into the back buffer itself, bit 2 sets the flag argument and bit 4
          // passes the lock.
          frame.Compose(back.Surface(), shared ? back.Surface() : comp.Surface(), how & 2, nullptr,
                        (how & 4) ? &lock : nullptr);
          // Every composition must leave the queue empty.
          if (!frame.queue().empty()) __builtin_trap();
          break;
        }
        case 4:
          // The format byte is read only when this branch is taken.
          if (in.Byte() & 1)
            frame.InitCache(kFormats[in.Byte() % 8]);
          else
            frame.ClearCache();
          break;
        case 5: {
          // A pixel write, told or not.
          if (pool.empty()) break;
          IImageBase* img = pool[in.Byte() % pool.size()].get();
          const uint8_t how = in.Byte();
          // Whether Word is read depends on the image and bit 1, so later bytes shift meaning as
          // the pool changes.
          if (auto bytes = img->imgData(); bytes && bytes->Size() && (how & 1))
            bytes->SetItem(int32_t(in.Word() % bytes->Size()), in.Byte());
          // Independent of the write: how 1 writes silently, 2 announces with no change, 3 does
          // both.
          if (how & 2) AnnounceResource(img, drelres::RES_MODIFIED);
          break;
        }
        case 6:
          // The pool lets go of an image; queued entries keep it alive.
          if (!pool.empty()) pool.erase(pool.begin() + in.Byte() % pool.size());
          break;
        case 7:
          frame.reuseBackBuffer(in.Byte() & 1);
          break;
        default:
          // Reached only by opcode 8.
          back.Fill(in.Word());
          comp.Fill(in.Word());
          frame.BackBufferChanged();
          break;
      }
    }
    // A last composition draws whatever is still queued before the frame is destroyed.
    frame.Compose(back.Surface(), comp.Surface(), false, nullptr, &lock);
  }
  pool.clear();
  // Clears this run's announcements so the next input starts without them.
  gfxtest::Res().notices.clear();
  return 0;
}
