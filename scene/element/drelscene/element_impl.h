// CSceneElementImpl: the base implementation of every ISceneElement
// operation. Element classes of every module derive from it (through their
// own interface, which derives from ISceneElement) and override only what
// they do differently. Compiled into each module that has elements.
#pragma once

#include <cstdint>
#include <exception>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "drel/core.h"
#include "drel/failures.h"
#include "drelscene/scene.h"

namespace drelscene {
namespace detail {

// True when `from` is the element with identity `target` or has it anywhere
// below it. Shared elements are visited once, so a cyclic graph made by
// editing a children sequence directly still ends.
bool Reaches(ISceneElement* from, const void* target);

// Index of the first element of `seq` with identity `id`, or -1.
int32_t IndexOf(ISceneElementSeq* seq, const void* id);

// The children sequence of an element, and the top-level elements of a
// scene: the core's interface sequence, which also counts the elements it
// holds by identity, so that the duplicate test of AddChild and AddElement
// costs the same however many siblings there are. Scripts and other modules
// edit it through its operations, each of which keeps the count (before
// anything is released, since a release can run a script that edits the
// sequence again); a bulk edit, or a Lock through which the elements may be
// written, lets the count go, and the next test counts afresh.
class CElementSeq : public drel::CInterfaceSeqImpl<CElementSeq, ISceneElementSeq, ISceneElement> {
  using Base = drel::CInterfaceSeqImpl<CElementSeq, ISceneElementSeq, ISceneElement>;

 public:
  bool SetItem(int32_t i, ISceneElement* e) override;
  bool Insert(int32_t i, ISceneElement* e) override;
  bool Erase(int32_t i) override;
  bool ReplaceRange(uint32_t b, uint32_t e, ISceneElementSeq* other) override;
  void Resize(uint32_t n) override;
  ISceneElement** Lock() override;

  // True when an element with identity `id` is among the elements.
  bool Holds(const void* id);
  // Grows with every edit of the elements: an edit under way tells from it
  // whether a script it ran changed them.
  uint64_t changes() const { return changes_; }
  // Index of the first element with identity `id`, or -1.
  int32_t IndexOf(const void* id);

 private:
  // True when the count stands (made afresh if it was let go of).
  bool Counted();
  void Count(ISceneElement* e);
  void Uncount(ISceneElement* e);
  void Forget() {
    counted_ = false;
    counts_.clear();
  }

  std::unordered_map<const void*, uint32_t> counts_;  // elements per identity
  bool counted_ = false;
  uint64_t changes_ = 0;
};

// True when `seq` holds an element with identity `id`. `at` is where it
// was last seen: a sequence that counts nothing (a script's) is searched
// only when it no longer stands there, and `at` is then where it does.
bool SeqHolds(ISceneElementSeq* seq, const void* id);
bool SeqHolds(ISceneElementSeq* seq, const void* id, int32_t& at);

// Finds the parent of `element` in `scene`: the first element, in pre-order,
// whose children include it, and those children. False when it is
// top-level or not in the scene.
bool FindParent(IScene* scene, ISceneElement* element, drel::InterfacePtr<ISceneElement>& parent,
                int32_t& index, drel::InterfacePtr<ISceneElementSeq>* siblings = nullptr);

// A child that a scene edit put under another element (`to`) while the
// element it came from still holds it (until the edit's end); settled once
// an edit run meanwhile took it out of that element and decided where it
// stays. The identities are kept with them, so that edits of other threads
// compare them under the shared lock without calling anything.
struct MovedChild {
  drel::InterfacePtr<ISceneElement> child;
  drel::InterfacePtr<ISceneElement> to;
  bool settled = false;
  const void* child_id = nullptr;
  const void* to_id = nullptr;
};
using Moved = std::vector<MovedChild>;

// A scene edit under way (on any thread, in any module) for its lifetime:
// it puts children of the element `from` under another element and drops
// them from `from` at its end. An edit that a script runs meanwhile, or
// that another thread runs while that script lets it in, and that moves one
// of those children or their copies settles them (Dropped), so that each
// child ends in one place. The list of edits and their `moved` entries are
// read and written under the shared lock only.
class EditInFlight {
 public:
  EditInFlight(const void* from, Moved* moved);
  ~EditInFlight();
  EditInFlight(const EditInFlight&) = delete;
  EditInFlight& operator=(const EditInFlight&) = delete;

  const void* from;
  Moved* moved;
  EditInFlight* outer = nullptr;  // the edit under way before it, and after
  EditInFlight* inner = nullptr;
};

// True when an edit other than `self` is under way.
bool OthersUnderWay(const EditInFlight* self);

// Room in `moved` for `n` entries, and an entry noted (within that room, so
// it never fails): under the shared lock, since edits of other threads read
// the entries.
void ReserveMoved(Moved& moved, size_t n);
void NoteMoved(Moved& moved, ISceneElement* child, ISceneElement* to);
// Entry `k` of `moved` (its child and where it went), unless it is settled.
bool Unsettled(const Moved& moved, size_t k, drel::InterfacePtr<ISceneElement>& child,
               drel::InterfacePtr<ISceneElement>& to);

// `child` leaves the element `from`, which drops it, by an edit (`self`)
// that puts it under `dest` (null: none). The copy that another edit under
// way made of it from `from` goes, unless it stands under `dest` (that edit
// put it there too); a copy it made under `from` went with the child and
// stands under `dest` now. Failures of the removals go to `failures`.
void Dropped(const void* from, ISceneElement* child, ISceneElement* dest, const EditInFlight* self,
             drel::FailureCollector& failures);

// Reports a failure that no caller receives (with its script error current).
void ReportUnreceived(const std::exception_ptr& failure, drel::IObject* source);

// One step of a walk down the children: the operation and its arguments.
struct WalkCall {
  enum Op : uint8_t { kRun, kStop, kSeek, kSendEvent };
  Op op;
  IScene* scene = nullptr;
  float dt = 0.0f;
  int32_t code = 0;
  ISceneElement* source = nullptr;

  void Apply(ISceneElement* e) const;
};

// Calls `call` on every child of `owner` (`kids`, its children sequence)
// and, through the children's own operations, on their subtrees, in
// pre-order and without recursion, so any depth is walked. The count is read
// afresh at every step; null entries are skipped. When `owner` is the child
// a walk on this thread has just handed the same operation to, its children
// join that walk (after `owner`'s call returns) in place of a nested one.
// An element met again below itself (a cycle made by editing a children
// sequence directly) is not visited there: a real cycle ends the branch.
// A child's failure does not end the walk: it goes to `failures`, and every
// other element still gets its call.
void WalkChildren(ISceneElement* owner, ISceneElementSeq* kids, const WalkCall& call,
                  drel::FailureCollector& failures);

// Holds off the walk in progress on this thread for its lifetime: what a
// sink starts (even the same operation on the element being walked) is a
// walk of its own, done before the sink's call returns.
class OutsideWalk {
 public:
  OutsideWalk();
  ~OutsideWalk();
  OutsideWalk(const OutsideWalk&) = delete;
  OutsideWalk& operator=(const OutsideWalk&) = delete;

 private:
  void* saved_;
};

// Lets go of what a dying element holds (its children sequence, a sound
// series' list). Inside the release of another one on this thread it is put
// off until that release returns, so a chain of any length dies one element
// after another rather than one inside the other (which would exhaust the
// stack).
void ReleaseLater(drel::InterfacePtr<drel::IObject> held) noexcept;

}  // namespace detail

// I is ISceneElement or an interface derived from it.
template <class I = ISceneElement>
class CSceneElementImpl : public I {
  static_assert(std::is_base_of_v<ISceneElement, I>);

 public:
  CSceneElementImpl() : children_(drel::DrelObject<detail::CElementSeq>::Create()) {
    if (!children_) throw std::bad_alloc();
  }
  virtual ~CSceneElementImpl() {
    detail::ReleaseLater(std::move(children_));
    std::vector<drel::InterfacePtr<ISceneEventSink>> sinks = std::move(sinks_);
    for (auto& s : sinks) s.reset();
  }

  void rate(float r) override { rate_ = r; }
  float rate() override { return rate_; }
  // The time is kept in double precision, so that steps of a microsecond
  // still count after hours; a float set reads back as the same float.
  void time(float t) override { time_ = t; }
  float time() override { return static_cast<float>(time_); }
  float duration() override { return 0.0f; }
  void loopCount(int32_t n) override { loopCount_ = n; }
  int32_t loopCount() override { return loopCount_; }
  drel::InterfacePtr<ISceneElementSeq> children() override { return children_; }

  // Acts only while running; setting the value it has does nothing.
  // A sink's failure is raised once every sink was told.
  void paused(bool p) override {
    if (!running_ || p == paused_) return;
    drel::InterfacePtr<ISceneElement> keep(Element());
    paused_ = p;
    NotifySinks(p ? SCENE_PAUSE : SCENE_RESUME, Element());
  }
  bool paused() override { return paused_; }

  // Refused for null, for a child already present, and for an element that
  // would become its own descendant. The descendant test reads the child's
  // subtree (a script's children among it), which may add the child
  // meanwhile: it is looked for again after.
  bool AddChild(ISceneElement* child) override {
    if (!child) return false;
    drel::InterfacePtr<ISceneElement> keep(child);
    const void* id = child->GetIdentity();
    if (children_->Holds(id)) return false;
    if (detail::Reaches(child, Element()->GetIdentity())) return false;
    if (children_->Holds(id)) return false;
    return children_->Insert(static_cast<int32_t>(children_->Size()), child);
  }
  // A negative index counts from the end; no duplicate test.
  bool InsertChild(int32_t index, ISceneElement* child) override {
    if (!child) return false;
    drel::InterfacePtr<ISceneElement> keep(child);
    if (detail::Reaches(child, Element()->GetIdentity())) return false;
    const int64_t n = children_->Size();
    int64_t i = index;
    if (i < 0) i += n;
    if (i < 0) i = 0;
    if (i > n) i = n;
    return children_->Insert(static_cast<int32_t>(i), child);
  }
  bool RemoveChild(ISceneElement* child) override {
    if (!child) return false;
    const int32_t i = children_->IndexOf(child->GetIdentity());
    if (i < 0) return false;
    drel::InterfacePtr<ISceneElement> keep(Element());
    return children_->Erase(i);
  }
  void RemoveChildren() override {
    drel::InterfacePtr<ISceneElement> keep(Element());
    while (children_->Size() > 0)
      if (!children_->Erase(0)) break;
  }
  bool InsertAbove(ISceneElement* parent) override {
    if (!parent) return false;
    drel::InterfacePtr<ISceneElement> keep(parent);
    return parent->AddChild(Element());
  }
  bool InsertBelow(ISceneElement* child) override { return Element()->AddChild(child); }

  // The scene edits are whole or nothing: when a step raises (a script
  // parent's own edit, or the descendant test reading a script's children),
  // the steps done so far are taken back and the first error is raised, so
  // no child is left under both elements and the element keeps its place.
  // After every step that can run a script, the edit looks again whether
  // this element still stands under its parent with the children it had:
  // when an edit run by that script moved it, or changed its children, the
  // edit is taken back the same way and does nothing more (Replace and
  // ReplaceGraph give false).
  void Remove(IScene* scene) override {
    drel::InterfacePtr<ISceneElement> keep(Element());
    drel::InterfacePtr<ISceneElement> parent;
    drel::InterfacePtr<ISceneElementSeq> siblings;
    int32_t index = 0;
    if (!detail::FindParent(scene, Element(), parent, index, &siblings)) return;
    detail::Moved moved;
    detail::EditInFlight flight(Element()->GetIdentity(), &moved);
    const uint64_t kids = children_->changes();
    bool stands = true;
    drel::FailureCollector failures;
    failures.Run([&] {
      stands = MoveChildren(parent.get(), moved, kids, siblings.get(), index);
      if (stands) parent->RemoveChild(Element());
    });
    if (failures.failed() || !stands) {
      TakeBack(moved, failures);
      failures.Rethrow();
      return;
    }
    Finish(parent.get(), &flight, true, parent.get());
  }
  bool Replace(IScene* scene, ISceneElement* other) override { return Swap(scene, other, true); }
  bool ReplaceGraph(IScene* scene, ISceneElement* other) override { return Swap(scene, other, false); }
  void Detach(IScene* scene) override {
    drel::InterfacePtr<ISceneElement> keep(Element());
    drel::InterfacePtr<ISceneElement> parent;
    int32_t index = 0;
    if (!detail::FindParent(scene, Element(), parent, index)) return;
    if (parent->RemoveChild(Element())) Finish(parent.get(), nullptr, false, nullptr);
  }

  void RegisterEventSink(ISceneEventSink* sink) override {
    if (!sink || SinkIndex(sink->GetIdentity()) >= 0) return;
    sinks_.emplace_back(sink);
  }
  void UnregisterEventSink(ISceneEventSink* sink) override {
    if (!sink) return;
    const int64_t i = SinkIndex(sink->GetIdentity());
    if (i < 0) return;
    drel::InterfacePtr<ISceneEventSink> dropped = std::move(sinks_[static_cast<size_t>(i)]);
    sinks_.erase(sinks_.begin() + i);
  }  // the sink is released here, after the list no longer holds it

  // Run, Stop, Seek and SendEvent tell every sink and walk every child even
  // when one of them fails; the first failure is raised when all is done
  // (later ones are reported as failures no caller receives), so the state
  // the element took and the calls due to the others are never lost.
  void Run(IScene* scene) override {
    if (running_) return;
    drel::InterfacePtr<ISceneElement> keep(Element());
    drel::InterfacePtr<IScene> keep_scene(scene);
    time_ = 0.0;
    running_ = true;
    paused_ = false;
    drel::FailureCollector failures;
    NotifySinks(SCENE_RUN, Element(), failures);
    Walk({detail::WalkCall::kRun, scene}, failures);
    failures.Rethrow();
  }
  void Stop(IScene* scene) override {
    if (!running_) return;
    drel::InterfacePtr<ISceneElement> keep(Element());
    drel::InterfacePtr<IScene> keep_scene(scene);
    time_ = 0.0;
    running_ = false;
    paused_ = false;
    drel::FailureCollector failures;
    NotifySinks(SCENE_STOP, Element(), failures);
    Walk({detail::WalkCall::kStop, scene}, failures);
    failures.Rethrow();
  }
  void Pause() override {}
  // The per-tick advance; the rate is not applied here.
  void Seek(float dt) override {
    if (!running_ || paused_) return;
    drel::InterfacePtr<ISceneElement> keep(Element());
    time_ += dt;
    drel::FailureCollector failures;
    NotifySinks(SCENE_ADVANCE, Element(), failures);
    Walk({detail::WalkCall::kSeek, nullptr, dt}, failures);
    failures.Rethrow();
  }
  void Render(drelgraphics::ICamera*) override {}
  void Emit(IListener*) override {}
  bool Intersect(ICollider*) override { return false; }
  void Apply(ITraverser*) override {}
  // Tells this element's sinks, then every child's subtree, in pre-order.
  void SendEvent(int32_t code, ISceneElement* source) override {
    drel::InterfacePtr<ISceneElement> keep(Element());
    drel::InterfacePtr<ISceneElement> keep_source(source);
    drel::FailureCollector failures;
    NotifySinks(code, source, failures);
    Walk({detail::WalkCall::kSendEvent, nullptr, 0.0f, code, source}, failures);
    failures.Rethrow();
  }

  bool running() const { return running_; }

 protected:
  ISceneElement* Element() { return static_cast<ISceneElement*>(this); }

  // Tells the sinks in registration order over the live list, each held by
  // a reference during its call. The entry after a sink is taken before its
  // call: a sink may unregister itself, one registered during the round is
  // told when it was registered before the last sink's call began, and one
  // unregistered before its turn is not told. A sink's failure goes to
  // `failures`, and the later sinks are told all the same.
  void NotifySinks(int32_t code, ISceneElement* source, drel::FailureCollector& failures) {
    if (sinks_.empty()) return;
    detail::OutsideWalk outside;
    size_t i = 0;
    while (i < sinks_.size()) {
      drel::InterfacePtr<ISceneEventSink> sink = sinks_[i];
      drel::InterfacePtr<ISceneEventSink> next = i + 1 < sinks_.size() ? sinks_[i + 1] : nullptr;
      failures.Run([&] { sink->Event(code, source); }, sink.get());
      if (!next) return;
      // Where the next entry stands now: one step on, or where this sink
      // stood when the call unregistered it.
      const void* id = next->GetIdentity();
      const size_t at = i < sinks_.size() && sinks_[i]->GetIdentity() == sink->GetIdentity() ? i + 1 : i;
      if (at < sinks_.size() && sinks_[at]->GetIdentity() == id) {
        i = at;
        continue;
      }
      const int64_t found = SinkIndex(id);
      i = found >= 0 ? static_cast<size_t>(found) : at;
    }
  }

  // The same, raising the first failure once every sink was told.
  void NotifySinks(int32_t code, ISceneElement* source) {
    drel::FailureCollector failures;
    NotifySinks(code, source, failures);
    failures.Rethrow();
  }

  // The walk of Run, Stop, Seek and SendEvent down the children; a child's
  // failure goes to `failures`.
  void Walk(const detail::WalkCall& call, drel::FailureCollector& failures) {
    detail::WalkChildren(Element(), children_.get(), call, failures);
  }

  // Visits the children in order, each held by a reference, reading the
  // count afresh at every step; null entries are skipped.
  template <class F>
  void ForEachChild(F&& f) {
    for (uint32_t i = 0; i < children_->Size(); ++i) {
      drel::InterfacePtr<ISceneElement> c = children_->GetItem(static_cast<int32_t>(i));
      if (c) f(c.get());
    }
  }

  int64_t SinkIndex(const void* id) {
    for (size_t i = 0; i < sinks_.size(); ++i)
      if (sinks_[i] && sinks_[i]->GetIdentity() == id) return static_cast<int64_t>(i);
    return -1;
  }

  bool Swap(IScene* scene, ISceneElement* other, bool move_children) {
    if (!other) return false;
    drel::InterfacePtr<ISceneElement> keep(Element());
    drel::InterfacePtr<ISceneElement> keep_other(other);
    drel::InterfacePtr<ISceneElement> parent;
    drel::InterfacePtr<ISceneElementSeq> siblings;
    int32_t index = 0;
    if (!detail::FindParent(scene, Element(), parent, index, &siblings)) return false;
    const void* id = Element()->GetIdentity();
    if (other->GetIdentity() == id) return true;
    // `other` under the parent must not make the parent its own descendant.
    if (detail::Reaches(other, parent->GetIdentity())) return false;
    if (!detail::SeqHolds(siblings.get(), id)) return false;  // moved by the test's scripts
    // `other` goes in before this element goes out (the same children in
    // the end): a native parent's insert is the step that can raise, and
    // nothing is out of place yet when it does.
    detail::Moved moved;
    detail::EditInFlight flight(id, &moved);
    const uint64_t kids = children_->changes();
    bool inserted = false, stands = true;
    drel::FailureCollector failures;
    failures.Run([&] {
      if (move_children) stands = MoveChildren(other, moved, kids, siblings.get(), index);
      if (!stands) return;
      // In the place this element has now.
      const int32_t at = detail::IndexOf(siblings.get(), id);
      inserted = at >= 0 && parent->InsertChild(at, other);
      // ReplaceGraph leaves the children where they are: only its place counts.
      stands = inserted && Stands(siblings.get(), move_children ? kids : children_->changes(), index);
      if (stands) parent->RemoveChild(Element());
    });
    if (failures.failed() || !stands) {
      if (inserted) failures.Run([&] { parent->RemoveChild(other); }, parent.get());
      TakeBack(moved, failures);
      failures.Rethrow();
      return false;
    }
    Finish(parent.get(), &flight, move_children, other);
    return true;
  }

  // True while this element stands where an edit found it: under the parent
  // whose children are `siblings` (last seen at `at`), with the children it
  // had (`kids`, their count of changes).
  bool Stands(ISceneElementSeq* siblings, uint64_t kids, int32_t& at) {
    return children_->changes() == kids && detail::SeqHolds(siblings, Element()->GetIdentity(), at);
  }

  // Adds the children, first to last, to `to`, noting in `moved` those it
  // took; false, part-way, when this element no longer stands where the
  // edit found it. A child that left this element while its add ran (a
  // script the descendant test read moved it) is not this element's to
  // move any more: that add is taken back at once.
  bool MoveChildren(ISceneElement* to, detail::Moved& moved, uint64_t kids, ISceneElementSeq* siblings,
                    int32_t& at) {
    detail::ReserveMoved(moved, children_->Size());  // no note below fails
    for (uint32_t i = 0; i < children_->Size(); ++i) {
      drel::InterfacePtr<ISceneElement> c = children_->GetItem(static_cast<int32_t>(i));
      if (!c) continue;
      if (to->AddChild(c.get())) {
        if (children_->changes() == kids || children_->Holds(c->GetIdentity()))
          detail::NoteMoved(moved, c.get(), to);
        else
          to->RemoveChild(c.get());
      }
      if (!Stands(siblings, kids, at)) return false;
    }
    return true;
  }

  // The end of an edit that took this element out of `parent` (`self`, or
  // null for an edit that copies nothing), settling the copies of edits
  // under way that it moved (see Dropped). With `drop`, this element then
  // drops its children, which stand under `dest` now. A quit request met
  // there is raised once all is done; errors are reported.
  void Finish(ISceneElement* parent, const detail::EditInFlight* self, bool drop, ISceneElement* dest) {
    drel::FailureCollector quits(&detail::ReportUnreceived);
    if (detail::OthersUnderWay(self)) {
      detail::Dropped(parent->GetIdentity(), Element(), nullptr, self, quits);
      if (drop) {
        const void* id = Element()->GetIdentity();
        ForEachChild([&](ISceneElement* c) { detail::Dropped(id, c, dest, self, quits); });
      }
    }
    if (drop) Element()->RemoveChildren();
    quits.Rethrow();
  }

  // Takes the children back from where the edit put them (or where their
  // copies went since), last added first: only those still under this
  // element, where the edit left them too. A child that a nested edit (a
  // script called meanwhile) took out of this element stays where it is
  // now, so it is never left under no element; one whose place such an
  // edit settled is left there. What fails here too goes to `failures`, and
  // the others are still taken back.
  void TakeBack(const detail::Moved& moved, drel::FailureCollector& failures) {
    for (size_t k = moved.size(); k-- > 0;) {
      drel::InterfacePtr<ISceneElement> c, to;
      if (!detail::Unsettled(moved, k, c, to)) continue;
      if (detail::IndexOf(children_.get(), c->GetIdentity()) < 0) continue;
      failures.Run([&] { to->RemoveChild(c.get()); }, to.get());
    }
  }

  std::vector<drel::InterfacePtr<ISceneEventSink>> sinks_;
  drel::InterfacePtr<detail::CElementSeq> children_;
  bool running_ = false;
  bool paused_ = false;
  double time_ = 0.0;  // seconds; summed in double precision
  float rate_ = 1.0f;
  int32_t loopCount_ = 1;
};

// The scene module's own concrete element; adds nothing to the base. It
// serves as the hidden root of scene walks.
class CSceneElement : public CSceneElementImpl<ISceneElement> {
 public:
  using Interfaces = drel::Interfaces<ISceneElement>;
};

}  // namespace drelscene
