// Fuzz target: a byte string drives a sequence of scene edits over a small
// pool of elements, with sinks that edit the tree while they are told about
// it. Every walk must hold what it reads and no edit may build a cycle.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "components.h"

namespace {

using drel::InterfacePtr;
using namespace drelscene;

// Declared ahead because the sink and Run refer to each other.
struct Run;

// On every event, the next input bit may start another Edit, so the tree is edited while
// notifications are still being delivered.
class CEditingSink : public ISceneEventSink {
 public:
  using Interfaces = drel::Interfaces<ISceneEventSink>;
  explicit CEditingSink(Run* r) : run(r) {}
  virtual ~CEditingSink() = default;
  void Event(int32_t, ISceneElement*) override;
  // Not owned; it points to the Run on the entry function's stack.
  Run* run;
};

struct Run {
  Run(const uint8_t* d, size_t n) : data(d), size(n) {}
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  // Counts nested Edit calls. Run, Stop, Seek, SendEvent and sink re-entry happen only below 3,
  // which bounds the recursion.
  int depth = 0;
  std::vector<InterfacePtr<ISceneElement>> elements;
  std::vector<InterfacePtr<ISceneEventSink>> sinks;
  InterfacePtr<IScene> scene;
  InterfacePtr<ISceneManager> manager = drel::DrelObject<CSceneManager>::Create();

  uint8_t Next() { return pos < size ? data[pos++] : 0; }
  bool More() const { return pos < size; }
  // The pool holds eight elements before any edit, so the modulo never divides by zero.
  ISceneElement* Elem() { return elements[Next() % elements.size()].get(); }

  void Edit() {
    if (!More()) return;
    ++depth;
    const uint8_t op = Next();
    InterfacePtr<ISceneElement> e(Elem());
    // e and o may be the same element, for example when both bytes are 3.
    InterfacePtr<ISceneElement> o(Elem());
    switch (op % 20) {
      case 0: e->AddChild(o.get()); break;
      // The int8_t cast gives indices from -128 to 127, negatives included.
      case 1: e->InsertChild(static_cast<int8_t>(Next()), o.get()); break;
      case 2: e->RemoveChild(o.get()); break;
      case 3: e->RemoveChildren(); break;
      case 4: e->InsertAbove(o.get()); break;
      case 5: e->InsertBelow(o.get()); break;
      case 6: e->Remove(scene.get()); break;
      case 7: e->Replace(scene.get(), o.get()); break;
      case 8: e->ReplaceGraph(scene.get(), o.get()); break;
      case 9: e->Detach(scene.get()); break;
      case 10: e->RegisterEventSink(sinks[Next() % sinks.size()].get()); break;
      case 11: e->UnregisterEventSink(sinks[Next() % sinks.size()].get()); break;
      case 12: if (depth < 3) e->Run(scene.get()); break;
      case 13: if (depth < 3) e->Stop(scene.get()); break;
      case 14: if (depth < 3) e->Seek(0.5f); break;
      case 15: e->paused(Next() & 1); break;
      case 16: if (depth < 3) e->SendEvent(SCENE_USER_BEGIN, o.get()); break;
      case 17: scene->AddElement(e.get()); break;
      case 18: scene->RemoveElement(e.get()); break;
      case 19: {
        auto it = (Next() & 1) ? scene->Begin() : manager->CreateIterator(e.get());
        // The walk stops after 256 steps even if the iterator keeps going.
        for (int n = 0; n < 256 && it->NextElement(); ++n) {
        }
        break;
      }
    }
    --depth;
  }
};

void CEditingSink::Event(int32_t, ISceneElement*) {
  // A byte is consumed only when depth is below 3.
  if (run->depth < 3 && (run->Next() & 1)) run->Edit();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Run r(data, size);
  r.scene = r.manager->CreateScene();
  for (int i = 0; i < 8; ++i) r.elements.push_back(drel::DrelObject<CSceneElement>::Create().get());
  for (int i = 0; i < 3; ++i)
    r.sinks.push_back(InterfacePtr<ISceneEventSink>(drel::DrelObject<CEditingSink>::Create(&r).get()));
  while (r.More()) r.Edit();
  // An element whose child reaches it again means a cycle.
  for (auto& e : r.elements)
    for (uint32_t i = 0; i < e->children()->Size(); ++i)
      if (detail::Reaches(e->children()->GetItem(static_cast<int32_t>(i)).get(), e->GetIdentity()))
        __builtin_trap();  // a cycle was built
  // Drops links and sink registrations before r goes out of scope.
  for (auto& e : r.elements) {
    e->RemoveChildren();
    for (auto& s : r.sinks) e->UnregisterEventSink(s.get());
  }
  return 0;
}
