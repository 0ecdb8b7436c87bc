// The component factories of the modules the sprite tests and benchmarks
// register with the core, and the sound module's back-end hook.
#pragma once

#include <memory>

#include "drel/core.h"
#include "drelaudio/audio.h"

namespace drelres {
drel::IObject* CreateComponent(const char* short_name, const drel::InterfaceId* iid);
}
namespace drelgraphics {
drel::IObject* CreateComponent(const char* short_name, const drel::InterfaceId* iid);
}
namespace drelsound {
using BackendFactory = std::unique_ptr<drelaudio::Backend> (*)();
void SetBackendFactory(BackendFactory f);
drelaudio::Mixer* ActiveMixer();  // the active sound system's
drel::IObject* CreateComponent(const char* short_name, const drel::InterfaceId* iid);
}  // namespace drelsound
namespace drelevents {
drel::IObject* CreateComponent(const char* short_name, const drel::InterfaceId* iid);
}
namespace drelxml {
drel::IObject* CreateComponent(const char* short_name, const drel::InterfaceId* iid);
}
namespace drelsprite {
drel::IObject* CreateComponent(const char* short_name, const drel::InterfaceId* iid);
}
