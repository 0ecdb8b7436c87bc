// Fuzz target: animation XML whose "resource" elements name other animation
// files, themselves and an image. The input holds up to three documents,
// a.anim, b.anim and c.anim, separated by NUL bytes; a.anim is loaded. Loads
// reach the handlers through a resource manager without a cache, so every
// nesting is really walked: it must stay bounded, and a malformed document
// gives null without reading outside the data.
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
  auto& res = gfxtest::Res();
  res.handlers["anim"] = drel::CreateInstance<drelres::IResourceFormatHandler>("drelgraphics.AnimHandler");
  res.handlers["tga"] = drel::CreateInstance<drelres::IResourceFormatHandler>("drelgraphics.TargaHandler");
  // A 1 x 1 grey image.
  res.files["i.tga"] = std::string("\0\0\3\0\0\0\0\0\0\0\0\0\1\0\1\0\x08\x20\x7F", 19);
  const std::string input(reinterpret_cast<const char*>(data), size);
  size_t at = 0;
  for (const char* name : {"a.anim", "b.anim", "c.anim"}) {
    const size_t end = std::min(input.find('\0', at), input.size());
    res.files[name] = input.substr(std::min(at, input.size()), end - std::min(at, end));
    at = end + 1;
  }
  drel::InterfacePtr<drelres::IResource> r = res.handlers["anim"]->Load("a.anim");
  if (r) r->size();
  // Nested loads are bounded: at most 64 of them, each naming at most as
  // many files as its document has elements.
  if (res.loads.size() > 65 * (input.size() / 20 + 1)) __builtin_trap();
  res.Reset();
  return 0;
}
