// Helpers of the element base that need no template.
#include <algorithm>
#include <unordered_set>

#include "drelscene/element_impl.h"

namespace drelscene::detail {

void WalkCall::Apply(ISceneElement* e) const {
  switch (op) {
    case kRun: e->Run(scene); break;
    case kStop: e->Stop(scene); break;
    case kSeek: e->Seek(dt); break;
    case kSendEvent: e->SendEvent(code, source); break;
  }
}

namespace {

// A walk in progress on this thread: the children sequences still being
// walked, outermost first (the path from the walk's start to the element
// called last), and the child just handed the walk's operation.
struct Walker {
  struct Frame {
    const void* id;  // the owner's identity
    drel::InterfacePtr<ISceneElement> owner;
    drel::InterfacePtr<ISceneElementSeq> kids;
    uint32_t next;
    WalkCall call;
    drel::InterfacePtr<IScene> scene;  // what the call points to, held
    drel::InterfacePtr<ISceneElement> source;
  };
  // Short paths are searched in place; past this depth a set answers.
  static constexpr size_t kScanDepth = 32;

  std::vector<Frame> frames;
  std::unordered_set<const void*> path;  // the owners, once the path was deep
  bool deep = false;
  const void* handed = nullptr;
  WalkCall::Op handed_op = WalkCall::kRun;
  Walker* outer = nullptr;

  bool OnPath(const void* id) const {
    if (deep) return path.count(id) != 0;
    for (const Frame& f : frames)
      if (f.id == id) return true;
    return false;
  }
  void Push(const void* id, ISceneElement* owner, ISceneElementSeq* kids, const WalkCall& call) {
    frames.push_back({id, drel::InterfacePtr<ISceneElement>(owner), drel::InterfacePtr<ISceneElementSeq>(kids), 0, call,
                      drel::InterfacePtr<IScene>(call.scene), drel::InterfacePtr<ISceneElement>(call.source)});
    if (deep) {
      path.insert(id);
    } else if (frames.size() > kScanDepth) {
      for (const Frame& f : frames) path.insert(f.id);
      deep = true;
    }
  }
  void Pop() {
    if (deep) path.erase(frames.back().id);
    frames.pop_back();
  }
};

// The walk in progress on this thread, one for every module: a child of
// another module joins the walk of its parent's module.
Walker* CurrentWalk() { return static_cast<Walker*>(*DrelThreadSlot(DREL_SLOT_SCENE_WALK)); }
void SetCurrentWalk(Walker* w) { *DrelThreadSlot(DREL_SLOT_SCENE_WALK) = w; }

// Makes a walk the thread's current one for its lifetime.
class CurrentWalker {
 public:
  explicit CurrentWalker(Walker& w) : w_(w) {
    w_.outer = CurrentWalk();
    SetCurrentWalk(&w_);
  }
  ~CurrentWalker() { SetCurrentWalk(w_.outer); }
  CurrentWalker(const CurrentWalker&) = delete;
  CurrentWalker& operator=(const CurrentWalker&) = delete;

 private:
  Walker& w_;
};

}  // namespace

OutsideWalk::OutsideWalk() : saved_(CurrentWalk()) { SetCurrentWalk(nullptr); }
OutsideWalk::~OutsideWalk() { SetCurrentWalk(static_cast<Walker*>(saved_)); }

void WalkChildren(ISceneElement* owner, ISceneElementSeq* kids, const WalkCall& call,
                  drel::FailureCollector& failures) {
  if (!owner || !kids || kids->Size() == 0) return;
  const void* id = owner->GetIdentity();
  Walker* current = CurrentWalk();
  if (current && current->handed == id && current->handed_op == call.op) {
    // The child just called by that walk: its children join the walk.
    current->handed = nullptr;
    if (!current->OnPath(id)) current->Push(id, owner, kids, call);
    return;
  }
  Walker w;
  CurrentWalker hold(w);
  w.frames.reserve(16);
  w.Push(id, owner, kids, call);
  while (!w.frames.empty()) {
    Walker::Frame& f = w.frames.back();
    if (f.next >= f.kids->Size()) {
      w.Pop();
      continue;
    }
    drel::InterfacePtr<ISceneElement> c = f.kids->GetItem(static_cast<int32_t>(f.next++));
    if (!c) continue;
    const void* cid = c->GetIdentity();
    if (w.OnPath(cid)) continue;  // a cycle: the element is above itself
    const WalkCall step = f.call;  // the frames may move during the call
    w.handed = cid;
    w.handed_op = step.op;
    failures.Run([&] { step.Apply(c.get()); }, c.get());
    w.handed = nullptr;  // also when the call failed before its own walk
  }
}

using Released = std::vector<drel::InterfacePtr<drel::IObject>>;

void ReleaseLater(drel::InterfacePtr<drel::IObject> held) noexcept {
  if (!held) return;
  // What was put off while a release runs on this thread (in any module);
  // null when none runs.
  void** slot = DrelThreadSlot(DREL_SLOT_SCENE_RELEASE);
  if (auto* pending = static_cast<Released*>(*slot)) {
    try {
      pending->push_back(std::move(held));
    } catch (...) {  // no room to put it off: released here, one level deeper
    }
    return;
  }
  Released released;
  *slot = &released;
  held.reset();
  while (!released.empty()) {
    drel::InterfacePtr<drel::IObject> next = std::move(released.back());
    released.pop_back();
    next.reset();  // may put off more
  }
  *slot = nullptr;
}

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

bool CElementSeq::SetItem(int32_t i, ISceneElement* e) {
  if (!s_.valid_index(i)) return false;
  ++changes_;
  Count(e);
  Uncount(s_.items_[static_cast<size_t>(i)]);
  return Base::SetItem(i, e);
}

bool CElementSeq::Insert(int32_t i, ISceneElement* e) {
  ++changes_;
  if (!Base::Insert(i, e)) return false;
  Count(e);
  return true;
}

bool CElementSeq::Erase(int32_t i) {
  if (!s_.valid_index(i)) return false;
  ++changes_;
  Uncount(s_.items_[static_cast<size_t>(i)]);
  return Base::Erase(i);
}

// The count follows the range: the elements it held are held here until the
// count no longer has them, so the releases of the edit, which can run
// scripts, come after it. A sequence copied into itself is counted afresh.
bool CElementSeq::ReplaceRange(uint32_t b, uint32_t e, ISceneElementSeq* other) {
  ++changes_;
  const uint32_t n = s_.size();
  const uint32_t end = other ? std::max(b, e) : e;
  if (!counted_ || other == this || b > n || end > n || b > end) {
    Forget();
    return Base::ReplaceRange(b, e, other);
  }
  std::vector<drel::InterfacePtr<ISceneElement>> held;
  try {
    held.reserve(end - b);
  } catch (...) {
    Forget();
    return Base::ReplaceRange(b, e, other);
  }
  for (uint32_t i = b; i < end; ++i) held.emplace_back(s_.items_[i]);
  if (!Base::ReplaceRange(b, e, other)) return false;
  for (const auto& x : held) Uncount(x.get());
  const uint32_t added = s_.size() - (n - (end - b));
  for (uint32_t i = b; i < b + added; ++i) Count(s_.items_[i]);
  return true;
}

void CElementSeq::Resize(uint32_t n) {
  ++changes_;
  Forget();
  Base::Resize(n);
}

ISceneElement** CElementSeq::Lock() {
  ISceneElement** p = Base::Lock();
  if (p) Forget();
  return p;
}

bool CElementSeq::Holds(const void* id) {
  if (Counted()) return counts_.count(id) != 0;
  return IndexOf(id) >= 0;
}

int32_t CElementSeq::IndexOf(const void* id) {
  if (Counted() && counts_.count(id) == 0) return -1;
  const std::vector<ISceneElement*>& items = s_.items_;
  for (size_t i = 0; i < items.size(); ++i)
    if (items[i] && items[i]->GetIdentity() == id) return static_cast<int32_t>(i);
  return -1;
}

bool CElementSeq::Counted() {
  if (counted_) return true;
  // Elements may still be written through a Lock not yet matched.
  if (s_.locks_ > 0) return false;
  try {
    for (ISceneElement* e : s_.items_)
      if (e) ++counts_[e->GetIdentity()];
  } catch (...) {  // no room for the count: the elements are searched
    counts_.clear();
    return false;
  }
  counted_ = true;
  return true;
}

void CElementSeq::Count(ISceneElement* e) {
  if (!counted_ || !e) return;
  try {
    ++counts_[e->GetIdentity()];
  } catch (...) {
    Forget();
  }
}

void CElementSeq::Uncount(ISceneElement* e) {
  if (!counted_ || !e) return;
  auto it = counts_.find(e->GetIdentity());
  if (it == counts_.end()) {
    Forget();
    return;
  }
  if (--it->second == 0) counts_.erase(it);
}

bool FindParent(IScene* scene, ISceneElement* element, drel::InterfacePtr<ISceneElement>& parent,
                int32_t& index, drel::InterfacePtr<ISceneElementSeq>* siblings) {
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
      if (siblings) *siblings = std::move(kids);
      return true;
    }
  }
  return false;
}

bool SeqHolds(ISceneElementSeq* seq, const void* id) {
  if (!seq) return false;
  if (auto* own = dynamic_cast<CElementSeq*>(seq)) return own->Holds(id);
  return IndexOf(seq, id) >= 0;
}

bool SeqHolds(ISceneElementSeq* seq, const void* id, int32_t& at) {
  if (!seq) return false;
  if (auto* own = dynamic_cast<CElementSeq*>(seq)) return own->Holds(id);
  if (at >= 0 && static_cast<uint32_t>(at) < seq->Size()) {
    drel::InterfacePtr<ISceneElement> e = seq->GetItem(at);
    if (e && e->GetIdentity() == id) return true;
  }
  at = IndexOf(seq, id);
  return at >= 0;
}

namespace {
// The scene edits under way, last begun first. Threads edit one after
// another (scripts let each other's in), so that an edit of one thread
// stands to those of another as to a nested one.
EditInFlight* LastEdit() { return static_cast<EditInFlight*>(*DrelSharedSlot(DREL_SHARED_SCENE_EDITS)); }
void SetLastEdit(EditInFlight* r) { *DrelSharedSlot(DREL_SHARED_SCENE_EDITS) = r; }

class SharedLock {
 public:
  SharedLock() { DrelSharedLock(); }
  ~SharedLock() { DrelSharedUnlock(); }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;
};
}  // namespace

EditInFlight::EditInFlight(const void* from_id, Moved* moved_children) : from(from_id), moved(moved_children) {
  SharedLock lock;
  outer = LastEdit();
  if (outer) outer->inner = this;
  SetLastEdit(this);
}

// Edits of several threads need not end last begun first.
EditInFlight::~EditInFlight() {
  SharedLock lock;
  if (outer) outer->inner = inner;
  if (inner)
    inner->outer = outer;
  else
    SetLastEdit(outer);
}

bool OthersUnderWay(const EditInFlight* self) {
  SharedLock lock;
  for (const EditInFlight* r = LastEdit(); r; r = r->outer)
    if (r != self) return true;
  return false;
}

void ReserveMoved(Moved& moved, size_t n) {
  SharedLock lock;
  moved.reserve(n);
}

void NoteMoved(Moved& moved, ISceneElement* child, ISceneElement* to) {
  const void* child_id = child->GetIdentity();
  const void* to_id = to->GetIdentity();
  SharedLock lock;
  moved.push_back({drel::InterfacePtr<ISceneElement>(child), drel::InterfacePtr<ISceneElement>(to), false, child_id, to_id});
}

bool Unsettled(const Moved& moved, size_t k, drel::InterfacePtr<ISceneElement>& child,
               drel::InterfacePtr<ISceneElement>& to) {
  SharedLock lock;
  if (k >= moved.size() || moved[k].settled) return false;
  child = moved[k].child;
  to = moved[k].to;
  return true;
}

void Dropped(const void* from, ISceneElement* child, ISceneElement* dest, const EditInFlight* self,
             drel::FailureCollector& failures) {
  drel::InterfacePtr<ISceneElement> keep(child), keep_dest(dest);
  const void* id = child->GetIdentity();
  const void* dest_id = dest ? dest->GetIdentity() : nullptr;
  // A removal can run a script (and let other threads in): each is made
  // with the lock let go, once its entry is settled, and the entries are
  // looked through afresh after it. An entry settled or moved on to `dest`
  // matches no more, so each is acted on once.
  for (;;) {
    drel::InterfacePtr<ISceneElement> to;  // let go of after the lock
    {
      SharedLock lock;
      for (EditInFlight* r = LastEdit(); r && !to; r = r->outer) {
        if (r == self) continue;
        for (MovedChild& m : *r->moved) {
          if (m.settled || m.child_id != id) continue;
          if (r->from != from) {
            // The copy went with its place's children. The element it
            // leaves is held by the edit that drops it: nothing ends here.
            if (dest && m.to_id == from) {
              m.to = drel::InterfacePtr<ISceneElement>(dest);
              m.to_id = dest_id;
            }
            continue;
          }
          m.settled = true;
          if (m.to_id == dest_id) continue;  // that edit put it there too
          to = m.to;
          break;
        }
      }
    }
    if (!to) return;
    failures.Run([&] { to->RemoveChild(child); }, to.get());
  }
}

void ReportUnreceived(const std::exception_ptr& failure, drel::IObject* source) {
  if (const DrelFailureHooks* h = DrelGetFailureHooks()) h->report(&failure, nullptr, source);
}

}  // namespace drelscene::detail
