// Scenes, iterators, the point collider, the scene manager and the
// module's component factory.
#include <gtest/gtest.h>

#include "helpers.h"

using namespace scenetest;
using V = std::vector<std::string>;

namespace {

struct Cb : IColliderEvent {
  using Interfaces = drel::Interfaces<IColliderEvent>;
  virtual ~Cb() = default;
  void Collide(ICollider* col, ISceneElement* e) override {
    calls.push_back({col, e});
  }
  std::vector<std::pair<ICollider*, ISceneElement*>> calls;
};

InterfacePtr<ISceneManager> Manager() { return drel::DrelObject<CSceneManager>::Create(); }

}  // namespace

TEST(Scene, WalkOrder) {
  auto scene = NewScene();
  auto a = Named("A"), b = Named("B"), a1 = Named("A1"), a2 = Named("A2"), a3 = Named("A3");
  a->AddChild(a1.get());
  a->AddChild(a2.get());
  a1->AddChild(a3.get());
  scene->AddElement(a.get());
  scene->AddElement(b.get());
  scene->AddElement(a.get());  // once
  scene->AddElement(nullptr);
  auto it = scene->Begin();
  EXPECT_EQ(Walk(it.get()), (V{"A", "A1", "A3", "A2", "B"}));
  EXPECT_EQ(it->NextElement(), nullptr);  // keeps returning null
  EXPECT_EQ(Walk(Manager()->CreateIterator(a.get()).get()), (V{"A", "A1", "A3", "A2"}));
  EXPECT_EQ(Walk(Manager()->CreateIterator(b.get()).get()), V{"B"});
  EXPECT_EQ(Walk(Manager()->CreateIterator(nullptr).get()), V{});

  // A shared element is returned in each place.
  b->AddChild(a3.get());
  EXPECT_EQ(Walk(scene->Begin().get()), (V{"A", "A1", "A3", "A2", "B", "A3"}));

  // Removing a top-level element does not change a walk that has begun.
  auto walk = scene->Begin();
  scene->RemoveElement(b.get());
  scene->RemoveElement(nullptr);
  EXPECT_EQ(Walk(walk.get()), (V{"A", "A1", "A3", "A2", "B", "A3"}));
  EXPECT_EQ(Walk(scene->Begin().get()), (V{"A", "A1", "A3", "A2"}));
  EXPECT_EQ(Walk(NewScene()->Begin().get()), V{});
}

// 20,000 top-level elements: each once, in the order added; one removed
// and added again goes to the end.
TEST(Scene, ManyTopLevelElementsEachOnceInOrder) {
  constexpr int kElements = 20000;
  auto scene = NewScene();
  std::vector<InterfacePtr<ISceneElement>> es;
  V expect;
  for (int i = 0; i < kElements; ++i) {
    es.push_back(Named(std::to_string(i)));
    expect.push_back(std::to_string(i));
  }
  for (int round = 0; round < 2; ++round)
    for (auto& e : es) scene->AddElement(e.get());
  scene->RemoveElement(es[7].get());
  scene->AddElement(es[7].get());
  scene->AddElement(es[7].get());
  expect.erase(expect.begin() + 7);
  expect.push_back("7");
  EXPECT_EQ(Walk(scene->Begin().get()), expect);
}

TEST(Scene, IteratorSeesLiveChildrenAndSurvivesCycles) {
  auto a = Named("A"), b = Named("B"), c = Named("C");
  a->AddChild(b.get());
  auto it = Manager()->CreateIterator(a.get());
  EXPECT_EQ(NameOf(it->NextElement().get()), "A");
  a->AddChild(c.get());  // not yet passed: visited
  EXPECT_EQ(Walk(it.get()), (V{"B", "C"}));
  // A cycle made by editing a sequence directly: walks end, nothing recurses
  // without bound.
  c->children()->Insert(0, a.get());
  c->children()->Insert(1, nullptr);
  EXPECT_EQ(Walk(Manager()->CreateIterator(a.get()).get()), (V{"A", "B", "C"}));
  a->Run(nullptr);
  a->Seek(1.0f);
  a->SendEvent(SCENE_USER_BEGIN, a.get());
  a->Stop(nullptr);
  EXPECT_FALSE(b->AddChild(a.get()));
  c->RemoveChildren();  // breaks the cycle so everything is freed
}

TEST(Scene, PointCollider) {
  auto scene = NewScene();
  InterfacePtr<ICollider> c = scene->CreatePointCollider(1, 2, 3);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->type(), COLLIDE_POINT);
  EXPECT_FLOAT_EQ(c->threshold(), 0.0f);
  EXPECT_EQ(c->collideCallback(), nullptr);
  auto pc = drel::Query<IPointCollider>(c);
  ASSERT_TRUE(pc);
  EXPECT_FLOAT_EQ(pc->point()->y, 2.0f);
  EXPECT_TRUE(drel::Query<drel::IObject>(c));
  EXPECT_FALSE(drel::Query<ITransform>(c));

  auto e = Named("e");
  c->Collide(e.get());  // no callback: nothing
  auto cb = drel::DrelObject<Cb>::Create();
  c->collideCallback(cb.get());
  EXPECT_EQ(static_cast<drel::DrelObject<Cb>*>(cb.get())->RefCount(), 2);
  c->Collide(e.get());
  ASSERT_EQ(cb->calls.size(), 1u);
  EXPECT_EQ(cb->calls[0].first, c.get());
  EXPECT_EQ(cb->calls[0].second, e.get());
  c->collideCallback(nullptr);
  EXPECT_EQ(static_cast<drel::DrelObject<Cb>*>(cb.get())->RefCount(), 1);
  EXPECT_FALSE(e->Intersect(c.get()));
}

TEST(Scene, ComponentNamesAndIds) {
  struct Case {
    const char* name;
    const drel::InterfaceId* iid;
    bool made;
  };
  for (const Case& k : {Case{"Transform", &ITransform::kIid, true}, Case{"Transfor", &ITransform::kIid, false},
                        Case{"TransformX", &ITransform::kIid, false}, Case{"transform", &ITransform::kIid, false},
                        Case{"Transform", &IScene::kIid, false}, Case{"Transform", &drel::IObject::kIid, true},
                        Case{"SceneManager", &ISceneManager::kIid, true}, Case{"", &ITransform::kIid, false},
                        Case{"Scene", &IScene::kIid, false}}) {
    InterfacePtr<drel::IObject> o = InterfacePtr<drel::IObject>::adopt(CreateComponent(k.name, k.iid));
    EXPECT_EQ(static_cast<bool>(o), k.made) << k.name;
    if (o && k.iid == &ITransform::kIid) {
      EXPECT_EQ(static_cast<drel::DrelObject<CTransform>*>(static_cast<CTransform*>(static_cast<ITransform*>(o.get())))
                    ->RefCount(),
                1);
    }
  }
  EXPECT_EQ(CreateComponent(nullptr, &ITransform::kIid), nullptr);
}

TEST(Scene, ManagerMakesEmptyThings) {
  auto m = Manager();
  auto seq = m->CreateElementSeq();
  ASSERT_TRUE(seq);
  EXPECT_EQ(seq->Size(), 0u);
  EXPECT_NE(m->CreateScene().get(), m->CreateScene().get());
}
