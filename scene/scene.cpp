// Scenes, iterators, the point collider and the scene manager.
#include "components.h"

#include "drel/module.h"

namespace drelscene {

void CPointCollider::Collide(ISceneElement* element) {
  drel::InterfacePtr<IColliderEvent> cb = callback_;  // the callback may clear itself
  if (!cb) return;
  drel::InterfacePtr<ICollider> keep(static_cast<ICollider*>(this));
  cb->Collide(static_cast<ICollider*>(this), element);
}

bool CScene::Init() {
  elements_ = drel::DrelObject<detail::CElementSeq>::Create();
  return static_cast<bool>(elements_);
}

void CScene::AddElement(ISceneElement* element) {
  if (!element || elements_->Holds(element->GetIdentity())) return;
  elements_->Insert(static_cast<int32_t>(elements_->Size()), element);
}

void CScene::RemoveElement(ISceneElement* element) {
  if (!element) return;
  const int32_t i = elements_->IndexOf(element->GetIdentity());
  if (i >= 0) elements_->Erase(i);
}

drel::InterfacePtr<ISceneIterator> CScene::Begin() {
  // A hidden root holds its own list of the top-level elements, so changes
  // to the scene do not change a walk that has begun.
  drel::InterfacePtr<CSceneElement> root = drel::DrelObject<CSceneElement>::Create();
  if (!root) return {};
  drel::InterfacePtr<ISceneElementSeq> kids = root->children();
  for (uint32_t i = 0; i < elements_->Size(); ++i) {
    drel::InterfacePtr<ISceneElement> e = elements_->GetItem(static_cast<int32_t>(i));
    if (!kids->Insert(static_cast<int32_t>(kids->Size()), e.get())) return {};
  }
  drel::InterfacePtr<CSceneIterator> it = drel::DrelObject<CSceneIterator>::Create();
  if (!it) return {};
  it->Push(root.get(), 0);
  return it;
}

drel::InterfacePtr<ICollider> CScene::CreatePointCollider(float x, float y, float z) {
  drel::InterfacePtr<CPointCollider> c = drel::DrelObject<CPointCollider>::Create();
  if (!c) return {};
  const Point p{x, y, z};
  c->point(&p);
  return drel::InterfacePtr<ICollider>(static_cast<ICollider*>(c.get()));
}

void CSceneIterator::Push(ISceneElement* element, int32_t next) {
  if (!element) return;
  stack_.push_back({drel::InterfacePtr<ISceneElement>(element), next});
  ++moves_;
}

bool CSceneIterator::OnPath(const void* id) const {
  for (const Entry& e : stack_)
    if (e.element->GetIdentity() == id) return true;
  return false;
}

drel::InterfacePtr<ISceneElement> CSceneIterator::NextElement() {
  drel::InterfacePtr<ISceneIterator> keep(this);
  while (!stack_.empty()) {
    Entry& top = stack_.back();
    if (top.next < 0) {
      top.next = 0;
      ++moves_;
      return top.element;
    }
    drel::InterfacePtr<ISceneElement> owner = top.element;
    // A script's `children` may walk this iterator on (or drop entries):
    // then the stack is read again from its new top.
    const uint64_t moves = moves_;
    drel::InterfacePtr<ISceneElementSeq> kids = owner->children();
    if (moves_ != moves) continue;
    Entry& now = stack_.back();
    if (!kids || static_cast<uint32_t>(now.next) >= kids->Size()) {
      // The entry's element is released once it is off the stack.
      drel::InterfacePtr<ISceneElement> done = std::move(now.element);
      stack_.pop_back();
      ++moves_;
      continue;
    }
    drel::InterfacePtr<ISceneElement> child = kids->GetItem(now.next);
    ++now.next;
    ++moves_;
    // Null entries are skipped, and an element already on the path (a cycle
    // made by editing a children sequence directly) is not entered again.
    if (!child || OnPath(child->GetIdentity())) continue;
    stack_.push_back({child, 0});
    return child;
  }
  return {};
}

drel::InterfacePtr<IScene> CSceneManager::CreateScene() {
  drel::InterfacePtr<CScene> s = drel::DrelObject<CScene>::Create();
  if (!s || !s->Init()) return {};
  return s;
}

drel::InterfacePtr<ISceneElementSeq> CSceneManager::CreateElementSeq() {
  return drel::NewSeq<ISceneElementSeq>();
}

drel::InterfacePtr<ISceneIterator> CSceneManager::CreateIterator(ISceneElement* root) {
  drel::InterfacePtr<CSceneIterator> it = drel::DrelObject<CSceneIterator>::Create();
  if (!it) return {};
  it->Push(root, -1);  // a null root iterates nothing
  return it;
}

namespace {
const drel::ComponentEntry kComponents[] = {
    {"Transform", &drel::MakeComponent<CTransform>},
    {"SceneManager", &drel::MakeComponent<CSceneManager>},
};
}  // namespace

drel::IObject* CreateComponent(const char* short_name, const drel::InterfaceId* iid) {
  return drel::CreateFromTable(kComponents, short_name, iid);
}

}  // namespace drelscene
