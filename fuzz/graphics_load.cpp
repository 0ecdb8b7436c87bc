// Fuzz target: the input is loaded as a file of one image format through its
// handler (DREL_FUZZ_FORMAT: "png", "tga", "rle" or "mng"). A malformed file
// gives null without reading outside the data or costing more than its
// bytes can back; what loads and saves loads again.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gfxtest::Install();
  const std::string in = std::string("f.") + DREL_FUZZ_FORMAT, out = std::string("g.") + DREL_FUZZ_FORMAT;
  gfxtest::Res().files[in] = std::string(reinterpret_cast<const char*>(data), size);
  auto handler = drel::CreateInstance<drelres::IResourceFormatHandler>(Component(DREL_FUZZ_FORMAT));
  drel::InterfacePtr<drelres::IResource> r = handler->Load(in.c_str());
  if (r && handler->Save(r.get(), out.c_str())) {
    if (!handler->Load(out.c_str())) __builtin_trap();
  }
  gfxtest::Res().Reset();
  return 0;
}
