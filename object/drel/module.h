// A module's component factory: `<module>CreateComponent` looks the short
// name up in a table, makes the component (or gets the singleton), runs its
// Init where it has one and answers the requested interface.
#pragma once

#include <cstring>
#include <iterator>

#include "drel/core.h"

namespace drel {

struct ComponentEntry {
  const char* name;                  // short name, compared byte for byte
  InterfacePtr<IObject> (*make)();   // the module's reference, or null
};

namespace detail {
template <class T>
concept HasInit = requires(T& t) {
  { t.Init() } -> std::convertible_to<bool>;
};
template <class T>
InterfacePtr<IObject> Initialised(InterfacePtr<T> p) {
  if (!p) return {};
  if constexpr (HasInit<T>) {
    if (!p->Init()) return {};
  }
  return InterfacePtr<IObject>(detail::AsObject(p.get()));
}
}  // namespace detail

// Made anew on every request.
template <class T>
InterfacePtr<IObject> MakeComponent() {
  return detail::Initialised(DrelObject<T>::Create());
}

// One object per module; its Init runs on every request and guards itself.
template <class T>
InterfacePtr<IObject> MakeSingletonComponent() {
  return detail::Initialised(DrelSingletonObject<T>::GetOrCreate());
}

inline IObject* CreateFromTable(const ComponentEntry* begin, const ComponentEntry* end,
                                const char* name, const InterfaceId* iid) {
  if (!name || !iid) return nullptr;
  for (const ComponentEntry* e = begin; e != end; ++e) {
    if (std::strcmp(e->name, name) != 0) continue;
    InterfacePtr<IObject> obj = e->make();
    if (!obj) return nullptr;
    return obj->QueryInterface(iid).detach();
  }
  return nullptr;
}

template <size_t N>
IObject* CreateFromTable(const ComponentEntry (&table)[N], const char* name, const InterfaceId* iid) {
  return CreateFromTable(std::begin(table), std::end(table), name, iid);
}

}  // namespace drel
