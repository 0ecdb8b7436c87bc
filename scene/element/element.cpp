// Helpers of the element base that need no template.
#include <unordered_set>

#include "drelscene/element_impl.h"

namespace drelscene::detail {

namespace {
thread_local int g_walk_depth = 0;
}

WalkDepth::WalkDepth() : ok_(g_walk_depth < kLimit) { ++g_walk_depth; }
WalkDepth::~WalkDepth() { --g_walk_depth; }

bool Reaches(ISceneElement* from, const void* target) {
  if (!from) return false;
  if (from->GetIdentity() == target) return true;
  std::unordered_set<const void*> seen{from->GetIdentity()};
  std::vector<drel::InterfacePtr<ISceneElement>> todo{drel::InterfacePtr<ISceneElement>(from)};
  while (!todo.empty()) {
    drel::InterfacePtr<ISceneElement> e = std::move(todo.back());
    todo.pop_back();
    drel::InterfacePtr<ISceneElementSeq> kids = e->children();
    if (!kids) continue;
    for (uint32_t i = 0; i < kids->Size(); ++i) {
      drel::InterfacePtr<ISceneElement> c = kids->GetItem(static_cast<int32_t>(i));
      if (!c) continue;
      const void* id = c->GetIdentity();
      if (id == target) return true;
      if (seen.insert(id).second) todo.push_back(std::move(c));
    }
  }
  return false;
}

int32_t IndexOf(ISceneElementSeq* seq, const void* id) {
  if (!seq) return -1;
  const uint32_t n = seq->Size();
  for (uint32_t i = 0; i < n && i < seq->Size(); ++i) {
    drel::InterfacePtr<ISceneElement> c = seq->GetItem(static_cast<int32_t>(i));
    if (c && c->GetIdentity() == id) return static_cast<int32_t>(i);
  }
  return -1;
}

bool FindParent(IScene* scene, ISceneElement* element, drel::InterfacePtr<ISceneElement>& parent,
                int32_t& index) {
  if (!scene || !element) return false;
  drel::InterfacePtr<IScene> keep(scene);
  const void* id = element->GetIdentity();
  drel::InterfacePtr<ISceneIterator> it = scene->Begin();
  if (!it) return false;
  while (drel::InterfacePtr<ISceneElement> e = it->NextElement()) {
    drel::InterfacePtr<ISceneElementSeq> kids = e->children();
    const int32_t i = IndexOf(kids.get(), id);
    if (i >= 0) {
      parent = std::move(e);
      index = i;
      return true;
    }
  }
  return false;
}

}  // namespace drelscene::detail
