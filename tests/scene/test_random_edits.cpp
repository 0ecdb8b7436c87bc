// A randomised run of scene edits, with sinks that edit the tree while they
// are being told about it. Run under AddressSanitizer in CI: every walk must
// hold what it reads, and no edit may build a cycle.
#include <gtest/gtest.h>

#include <random>

#include "helpers.h"

using namespace scenetest;

namespace {

struct World;

class CEditingSink : public ISceneEventSink {
 public:
  using Interfaces = drel::Interfaces<ISceneEventSink>;
  explicit CEditingSink(World* w) : world(w) {}
  virtual ~CEditingSink() = default;
  void Event(int32_t code, ISceneElement* source) override;
  World* world;
};

struct World {
  std::mt19937 rng{12345};
  std::vector<InterfacePtr<ISceneElement>> elements;
  std::vector<InterfacePtr<ISceneEventSink>> sinks;
  InterfacePtr<IScene> scene = NewScene();
  InterfacePtr<ISceneManager> manager = drel::DrelObject<CSceneManager>::Create();
  int depth = 0;
  long events = 0;

  World() {
    for (int i = 0; i < 24; ++i) elements.push_back(Named("e" + std::to_string(i)));
    for (int i = 0; i < 4; ++i) sinks.push_back(InterfacePtr<ISceneEventSink>(drel::DrelObject<CEditingSink>::Create(this).get()));
  }
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
  ISceneElement* Any() { return elements[Pick(static_cast<int>(elements.size()))].get(); }
  // Sometimes an element nobody else holds, so that edits free things.
  InterfacePtr<ISceneElement> AnyOrFresh() {
    if (Pick(8) == 0) return Named("fresh");
    return InterfacePtr<ISceneElement>(Any());
  }

  void Edit() {
    ++depth;
    InterfacePtr<ISceneElement> e(Any());
    InterfacePtr<ISceneElement> o = AnyOrFresh();
    switch (Pick(22)) {
      case 0: case 1: case 2: e->AddChild(o.get()); break;
      case 3: e->InsertChild(Pick(7) - 3, o.get()); break;
      case 4: case 5: e->RemoveChild(o.get()); break;
      case 6: if (Pick(4) == 0) e->RemoveChildren(); break;
      case 7: e->InsertAbove(o.get()); break;
      case 8: e->InsertBelow(o.get()); break;
      case 9: e->Remove(scene.get()); break;
      case 10: e->Replace(scene.get(), o.get()); break;
      case 11: e->ReplaceGraph(scene.get(), o.get()); break;
      case 12: e->Detach(scene.get()); break;
      case 13: e->RegisterEventSink(sinks[Pick(4)].get()); break;
      case 14: e->UnregisterEventSink(sinks[Pick(4)].get()); break;
      case 15: if (depth < 3) e->Run(scene.get()); break;
      case 16: if (depth < 3) e->Stop(scene.get()); break;
      case 17: if (depth < 3) e->Seek(0.25f); break;
      case 18: e->paused(Pick(2) == 0); break;
      case 19: if (depth < 3) e->SendEvent(SCENE_USER_BEGIN, o.get()); break;
      case 20: if (Pick(2)) scene->AddElement(e.get()); else scene->RemoveElement(e.get()); break;
      case 21: {
        auto it = Pick(2) ? scene->Begin() : manager->CreateIterator(e.get());
        for (int n = 0; n < 64 && it->NextElement(); ++n) {
        }
        break;
      }
    }
    --depth;
  }
};

void CEditingSink::Event(int32_t, ISceneElement*) {
  ++world->events;
  if (world->depth < 3 && world->Pick(2) == 0) world->Edit();
}

}  // namespace

TEST(RandomEdits, HundredThousandEditsStayCleanAndAcyclic) {
  const int before = CNamed::live;
  {
    World w;
    for (int i = 0; i < 100000; ++i) w.Edit();
    EXPECT_GT(w.events, 0);
    for (auto& e : w.elements)
      EXPECT_FALSE([&] {
        auto kids = e->children();
        for (uint32_t i = 0; i < kids->Size(); ++i)
          if (drelscene::detail::Reaches(kids->GetItem(int32_t(i)).get(), e->GetIdentity())) return true;
        return false;
      }()) << NameOf(e.get()) << " is its own descendant";
    for (auto& e : w.elements) {
      e->RemoveChildren();
      for (auto& s : w.sinks) e->UnregisterEventSink(s.get());
    }
  }
  EXPECT_EQ(CNamed::live, before);
}
