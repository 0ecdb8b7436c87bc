// Fuzz target: the input is loaded as an anim file through its handler; a
// malformed document must give null without reading outside the data.
#include <cstdint>
#include <string>

#include "fake_res.h"
#include "objects.h"

namespace drelxml {
drel::IObject* CreateComponent(const char* short_name, const drel::InterfaceId* iid);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gfxtest::Install();
  if (!DrelIsModuleRegistered("drelxml")) DrelRegisterModule("drelxml", &drelxml::CreateComponent, nullptr);
  gfxtest::Res().files["f.anim"] = std::string(reinterpret_cast<const char*>(data), size);
  auto handler = drel::CreateInstance<drelres::IResourceFormatHandler>("drelgraphics.AnimHandler");
  drel::InterfacePtr<drelres::IResource> r = handler->Load("f.anim");
  if (r) r->size();
  gfxtest::Res().notices.clear();
  gfxtest::Res().files.clear();
  return 0;
}
