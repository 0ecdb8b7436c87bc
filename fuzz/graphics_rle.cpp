// Fuzz target: the input is loaded as a rle file through its handler; a
// malformed file must give null without reading outside the data.
#include <cstdint>
#include <string>

#include "fake_res.h"
#include "objects.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gfxtest::Install();
  gfxtest::Res().files["f.rle"] = std::string(reinterpret_cast<const char*>(data), size);
  auto handler = drel::CreateInstance<drelres::IResourceFormatHandler>("drelgraphics.RleHandler");
  drel::InterfacePtr<drelres::IResource> r = handler->Load("f.rle");
  if (r && handler->Save(r.get(), "g.rle")) {
    // What was saved loads again.
    if (!handler->Load("g.rle")) __builtin_trap();
  }
  gfxtest::Res().notices.clear();
  gfxtest::Res().files.clear();
  return 0;
}
