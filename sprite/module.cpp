// The module's component factory.
#include "drel/module.h"
#include "sprite_objects.h"

namespace drelsprite {

namespace {
// The two sprite entries wrap what NewSprite and NewTalkieSprite return as IObject; the Bink
// handler is built by the generic maker.
const drel::ComponentEntry kComponents[] = {
    {"Sprite", [] { return InterfacePtr<drel::IObject>(NewSprite().get()); }},
    {"TalkieSprite", [] { return InterfacePtr<drel::IObject>(NewTalkieSprite().get()); }},
    {"BinkHandler", &drel::MakeComponent<CBinkHandler>},
};
}  // namespace

// Looks up short_name in the table above, passing the requested interface along.
drel::IObject* CreateComponent(const char* short_name, const drel::InterfaceId* iid) {
  return drel::CreateFromTable(kComponents, short_name, iid);
}

}  // namespace drelsprite
