// Fuzz target: the input is loaded as a png file through its handler; a
// malformed file must give null without reading outside the data.
#include <cstdint>
#include <string>

#include "fake_res.h"
#include "objects.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gfxtest::Install();
  gfxtest::Res().files["f.png"] = std::string(reinterpret_cast<const char*>(data), size);
  auto handler = drel::CreateInstance<drelres::IResourceFormatHandler>("drelgraphics.PngHandler");
  drel::InterfacePtr<drelres::IResource> r = handler->Load("f.png");
  if (r && handler->Save(r.get(), "g.png")) {
    // What was saved loads again.
    if (!handler->Load("g.png")) __builtin_trap();
  }
  gfxtest::Res().notices.clear();
  gfxtest::Res().files.clear();
  return 0;
}
