// The module's component factory.
#include "formats/handlers.h"
#include "objects.h"

namespace drelgraphics {

namespace {
// Short names this module answers, each with its maker; GraphicsSystem goes through
// MakeSingletonComponent, every handler through MakeComponent.
const drel::ComponentEntry kComponents[] = {
    {"GraphicsSystem", &drel::MakeSingletonComponent<CGraphicsSystem>},
    {"PngHandler", &drel::MakeComponent<CPngHandler>},
    {"MngHandler", &drel::MakeComponent<CMngHandler>},
    {"TargaHandler", &drel::MakeComponent<CTargaHandler>},
    {"AnimHandler", &drel::MakeComponent<CAnimHandler>},
    {"RleHandler", &drel::MakeComponent<CRleHandler>},
};
}  // namespace

// The lookup of short_name and iid in the table is left entirely to drel::CreateFromTable.
drel::IObject* CreateComponent(const char* short_name, const drel::InterfaceId* iid) {
  return drel::CreateFromTable(kComponents, short_name, iid);
}

}  // namespace drelgraphics
