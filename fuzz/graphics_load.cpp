// Fuzz target: the input is loaded as a file of one image format through its
// handler (DREL_FUZZ_FORMAT: "png", "tga", "rle" or "mng"). A malformed file
// gives null without reading outside the data or costing more than its
// bytes can back; what loads and saves loads again. PNG inputs get correct
// chunk CRCs first, so that mutations reach past libpng's CRC check.
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fake_res.h"
#include "objects.h"

namespace {

const char* Component(const char* format) {
  if (std::strcmp(format, "png") == 0) return "drelgraphics.PngHandler";
  if (std::strcmp(format, "tga") == 0) return "drelgraphics.TargaHandler";
  if (std::strcmp(format, "rle") == 0) return "drelgraphics.RleHandler";
  return "drelgraphics.MngHandler";
}

// Rewrites the CRC of every whole chunk after the 8-byte signature.
void FixPngCrcs(std::string& f) {
  size_t at = 8;
  while (f.size() >= 12 && at <= f.size() - 12) {
    const auto* p = reinterpret_cast<const uint8_t*>(f.data()) + at;
    const uint64_t n = uint64_t(p[0]) << 24 | uint64_t(p[1]) << 16 | uint64_t(p[2]) << 8 | p[3];
    if (n > f.size() - at - 12) return;
    const uint32_t crc = uint32_t(crc32(0, p + 4, uInt(n + 4)));
    for (int i = 0; i < 4; ++i) f[at + 8 + n + i] = char(crc >> (24 - 8 * i));
    at += 12 + n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gfxtest::Install();
  const std::string in = std::string("f.") + DREL_FUZZ_FORMAT, out = std::string("g.") + DREL_FUZZ_FORMAT;
  std::string file(reinterpret_cast<const char*>(data), size);
  if (std::strcmp(DREL_FUZZ_FORMAT, "png") == 0) FixPngCrcs(file);
  gfxtest::Res().files[in] = file;
  auto handler = drel::CreateInstance<drelres::IResourceFormatHandler>(Component(DREL_FUZZ_FORMAT));
  drel::InterfacePtr<drelres::IResource> r = handler->Load(in.c_str());
  if (r && handler->Save(r.get(), out.c_str())) {
    if (!handler->Load(out.c_str())) __builtin_trap();
  }
  gfxtest::Res().Reset();
  return 0;
}
