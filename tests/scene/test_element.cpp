// The element base: time model, sinks, children and scene edits.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "helpers.h"

using namespace scenetest;
using V = std::vector<std::string>;

TEST(Element, RunStopSeekAndPauseNotifyOnceEach) {
  auto e = Named("e");
  auto c = Named("c");
  auto rec = Recorder();
  e->AddChild(c.get());
  e->RegisterEventSink(rec.get());
  e->RegisterEventSink(rec.get());  // registered once
  e->paused(true);                  // stopped: ignored
  EXPECT_FALSE(e->paused());
  e->Stop(nullptr);                 // stopped: nothing
  e->rate(2.0f);
  e->Run(nullptr);
  e->Run(nullptr);
  e->Seek(0.5f);
  EXPECT_FLOAT_EQ(e->time(), 0.5f);  // the rate is not applied
  EXPECT_FLOAT_EQ(c->time(), 0.5f);
  e->paused(true);
  e->paused(true);
  e->Seek(1.0f);  // paused: time stands still, children too
  EXPECT_FLOAT_EQ(e->time(), 0.5f);
  EXPECT_FLOAT_EQ(c->time(), 0.5f);
  e->paused(false);
  e->Stop(nullptr);
  EXPECT_FLOAT_EQ(e->time(), 0.0f);
  EXPECT_EQ(rec->log, (V{"0:e", "1:e", "3:e", "4:e", "2:e"}));
}

TEST(Element, SinkUnregisteringItselfOrAnotherDuringEvent) {
  auto e = Named("e");
  auto a = Recorder(), b = Recorder(), c = Recorder();
  a->on_event = [&](int32_t, ISceneElement*) {
    e->UnregisterEventSink(a.get());
    e->UnregisterEventSink(b.get());  // b is not told in this round
  };
  e->RegisterEventSink(a.get());
  e->RegisterEventSink(b.get());
  e->RegisterEventSink(c.get());
  e->SendEvent(SCENE_USER_BEGIN, e.get());
  EXPECT_EQ(a->log.size(), 1u);
  EXPECT_TRUE(b->log.empty());
  EXPECT_EQ(c->log.size(), 1u);
}

TEST(Element, SendEventReachesSubtreesInPreOrderWithTheSource) {
  auto r = Named("r"), a = Named("a"), b = Named("b"), a1 = Named("a1"), src = Named("src");
  r->AddChild(a.get());
  r->AddChild(b.get());
  a->AddChild(a1.get());
  auto rec = Recorder();
  std::vector<std::string> order;
  for (auto* x : {r.get(), a.get(), a1.get(), b.get()}) {
    auto s = Recorder();
    s->on_event = [&order, x](int32_t code, ISceneElement* source) {
      order.push_back(NameOf(x) + "/" + std::to_string(code) + "/" + NameOf(source));
    };
    x->RegisterEventSink(s.get());
  }
  r->SendEvent(SCENE_USER_BEGIN, src.get());
  EXPECT_EQ(order, (V{"r/5/src", "a/5/src", "a1/5/src", "b/5/src"}));
}

TEST(Element, ChildrenEdits) {
  struct Case {
    int start;  // children before
    int32_t index;
    V expect;
  };
  for (const Case& k : {Case{3, -1, {"0", "1", "c", "2"}}, Case{0, -1, {"c"}}, Case{3, -10, {"c", "0", "1", "2"}},
                        Case{3, 7, {"0", "1", "2", "c"}}, Case{2, 1, {"0", "c", "1"}}}) {
    auto e = Named("e");
    for (int i = 0; i < k.start; ++i) e->AddChild(Named(std::to_string(i)).get());
    EXPECT_TRUE(e->InsertChild(k.index, Named("c").get()));
    EXPECT_EQ(Names(e.get()), k.expect) << k.start << " " << k.index;
  }
  auto e = Named("e");
  auto c = Named("c");
  EXPECT_TRUE(e->AddChild(c.get()));
  EXPECT_FALSE(e->AddChild(c.get()));       // already present
  EXPECT_TRUE(e->InsertChild(0, c.get()));  // no duplicate test
  EXPECT_FALSE(e->AddChild(nullptr));
  EXPECT_FALSE(e->InsertChild(0, nullptr));
  EXPECT_FALSE(e->RemoveChild(nullptr));
  EXPECT_TRUE(e->RemoveChild(c.get()));
  EXPECT_EQ(Names(e.get()), V{"c"});
  EXPECT_FALSE(e->RemoveChild(e.get()));
  EXPECT_FALSE(e->InsertAbove(nullptr));
  auto p = Named("p");
  EXPECT_TRUE(c->InsertAbove(p.get()));
  EXPECT_EQ(Names(p.get()), V{"c"});
  EXPECT_TRUE(p->InsertBelow(Named("q").get()));
  e->RemoveChildren();
  EXPECT_TRUE(Names(e.get()).empty());
}

// A layer of 20,000 children, edited through its children sequence as
// scripts and other modules edit it (an element put in place of another, a
// null, erased, inserted twice, a slice cut out, shortened, written through
// a lock): after each edit, AddChild of every element is refused exactly for
// those among the children, the others go to the end, and the order holds.
TEST(Element, AWideLayerRefusesExactlyItsChildrenThroughEveryKindOfEdit) {
  constexpr int kChildren = 20000;
  auto layer = Named("layer");
  InterfacePtr<ISceneElementSeq> seq = layer->children();
  std::vector<InterfacePtr<ISceneElement>> all;
  for (int i = 0; i < kChildren; ++i) all.push_back(Named(std::to_string(i)));
  all.push_back(Named("outsider"));
  all.push_back(Named("locked in"));
  ISceneElement* outsider = all[kChildren].get();
  ISceneElement* locked_in = all[kChildren + 1].get();
  std::vector<ISceneElement*> model;  // what the children should be
  for (int i = 0; i < kChildren; ++i) {
    ASSERT_TRUE(layer->AddChild(all[i].get()));
    model.push_back(all[i].get());
  }
  auto check = [&](const std::string& after, bool add_outsiders) {
    std::unordered_map<ISceneElement*, int> in;
    for (ISceneElement* m : model) ++in[m];
    for (size_t i = 0; i < all.size() - (add_outsiders ? 0 : 2); ++i) {
      ISceneElement* x = all[i].get();
      const bool added = layer->AddChild(x);
      ASSERT_EQ(added, in[x] == 0) << after << ": " << NameOf(x);
      if (added) model.push_back(x);
    }
    std::vector<ISceneElement*> now;
    for (uint32_t i = 0; i < seq->Size(); ++i) now.push_back(seq->GetItem(int32_t(i)).get());
    ASSERT_EQ(now, model) << after;
  };
  check("built", false);
  struct Edit {
    const char* what;
    std::function<void()> edit;
  };
  const Edit edits[] = {
      {"SetItem",
       [&] {
         seq->SetItem(5, outsider);
         model[5] = outsider;
       }},
      {"SetItem null",
       [&] {
         seq->SetItem(2, nullptr);
         model[2] = nullptr;
       }},
      {"Erase",
       [&] {
         seq->Erase(0);
         model.erase(model.begin());
       }},
      {"Insert twice, RemoveChild once",
       [&] {
         seq->Insert(0, model[100]);
         layer->RemoveChild(model[100]);  // the first of the two
       }},
      {"RemoveChild",
       [&] {
         ISceneElement* x = model[100];
         layer->RemoveChild(x);
         model.erase(model.begin() + 100);
       }},
      {"ReplaceRange",
       [&] {
         auto spliced = drel::NewSeq<ISceneElementSeq>();
         spliced->Insert(0, outsider);
         ASSERT_TRUE(seq->ReplaceRange(0, 10, spliced.get()));
         model.erase(model.begin(), model.begin() + 10);
         model.insert(model.begin(), outsider);
       }},
      {"ReplaceRange, cut",
       [&] {
         ASSERT_TRUE(seq->ReplaceRange(5, 15, nullptr));
         model.erase(model.begin() + 5, model.begin() + 15);
       }},
      {"ReplaceRange, appended",
       [&] {
         auto tail = drel::NewSeq<ISceneElementSeq>();
         tail->Insert(0, model[7]);
         tail->Insert(1, outsider);
         const uint32_t n = seq->Size();
         ASSERT_TRUE(seq->ReplaceRange(n, n, tail.get()));
         model.insert(model.end(), {model[7], outsider});
       }},
      {"ReplaceRange, from itself",
       [&] {
         ASSERT_TRUE(seq->ReplaceRange(0, 3, seq.get()));
         std::vector<ISceneElement*> copy = model;
         model.erase(model.begin(), model.begin() + 3);
         model.insert(model.begin(), copy.begin(), copy.end());
       }},
      {"Resize",
       [&] {
         seq->Resize(seq->Size() - 1);
         model.pop_back();
       }},
      {"Lock",
       [&] {
         ISceneElement** p = seq->Lock();
         ASSERT_NE(p, nullptr);
         locked_in->AddRef();
         ISceneElement* old = std::exchange(p[3], locked_in);
         seq->Unlock();
         old->Release();  // `all` still holds it
         model[3] = locked_in;
       }},
  };
  for (const Edit& e : edits) {
    e.edit();
    check(e.what, true);
  }
}

TEST(Element, EditsThatWouldMakeACycleAreRefused) {
  auto a = Named("a"), b = Named("b"), c = Named("c");
  auto scene = NewScene();
  EXPECT_FALSE(a->AddChild(a.get()));
  EXPECT_FALSE(a->InsertChild(0, a.get()));
  EXPECT_FALSE(a->InsertAbove(a.get()));
  EXPECT_FALSE(a->InsertBelow(a.get()));
  ASSERT_TRUE(a->AddChild(b.get()));
  ASSERT_TRUE(b->AddChild(c.get()));
  EXPECT_FALSE(c->AddChild(a.get()));     // a is above c
  EXPECT_FALSE(b->InsertAbove(c.get()));  // b under c, while c is under b
  EXPECT_FALSE(c->InsertChild(-1, b.get()));
  // Sharing an element under several parents stays legal.
  auto d = Named("d");
  EXPECT_TRUE(d->AddChild(c.get()));
  EXPECT_TRUE(a->AddChild(d.get()));
  // Replacing with an element that contains the parent is refused unchanged.
  scene->AddElement(a.get());
  EXPECT_FALSE(c->ReplaceGraph(scene.get(), a.get()));
  EXPECT_FALSE(c->Replace(scene.get(), b.get()));
  EXPECT_EQ(Names(b.get()), V{"c"});
  // Replacing an element with itself changes nothing and succeeds ...
  EXPECT_TRUE(c->Replace(scene.get(), c.get()));
  EXPECT_TRUE(c->ReplaceGraph(scene.get(), c.get()));
  EXPECT_EQ(Names(b.get()), V{"c"});
  // ... but a top-level element still has no parent.
  EXPECT_FALSE(a->Replace(scene.get(), a.get()));
  a->RemoveChildren();
  b->RemoveChildren();
  d->RemoveChildren();
}

TEST(Element, SceneEdits) {
  auto scene = NewScene();
  auto p = Named("P"), x = Named("X"), a = Named("A"), y = Named("Y"), b = Named("B"), c = Named("C");
  scene->AddElement(p.get());
  p->AddChild(x.get());
  p->AddChild(a.get());
  p->AddChild(y.get());
  a->AddChild(b.get());
  a->AddChild(c.get());
  a->Remove(scene.get());
  EXPECT_EQ(Names(p.get()), (V{"X", "Y", "B", "C"}));
  EXPECT_TRUE(Names(a.get()).empty());

  // ReplaceGraph keeps both subtrees; N takes the index.
  auto n = Named("N");
  y->AddChild(a.get());
  EXPECT_TRUE(y->ReplaceGraph(scene.get(), n.get()));
  EXPECT_EQ(Names(p.get()), (V{"X", "N", "B", "C"}));
  EXPECT_EQ(Names(y.get()), V{"A"});

  // Replace hands the children over.
  auto m = Named("M");
  n->AddChild(y.get());
  EXPECT_TRUE(n->Replace(scene.get(), m.get()));
  EXPECT_EQ(Names(p.get()), (V{"X", "M", "B", "C"}));
  EXPECT_EQ(Names(m.get()), V{"Y"});
  EXPECT_TRUE(Names(n.get()).empty());
  EXPECT_FALSE(m->Replace(scene.get(), nullptr));
  EXPECT_FALSE(n->Replace(scene.get(), m.get()));  // not in the scene

  // Detach of a top-level element changes nothing; of a child, keeps its children.
  p->Detach(scene.get());
  EXPECT_EQ(Walk(scene->Begin().get()), (V{"P", "X", "M", "Y", "A", "B", "C"}));
  m->Detach(scene.get());
  EXPECT_EQ(Names(p.get()), (V{"X", "B", "C"}));
  EXPECT_EQ(Names(m.get()), V{"Y"});
  m->Remove(nullptr);  // no scene: nothing
  y->RemoveChildren();
}

// A sink that edits the tree it is told about must not free what the walk
// reads: the walk holds each child and re-reads the count.
TEST(Element, SinksEditingChildrenDuringWalks) {
  const int before = CNamed::live;
  {
    auto root = Named("root");
    for (int i = 0; i < 4; ++i) root->AddChild(Named(std::to_string(i)).get());
    auto rec = Recorder();
    rec->on_event = [&](int32_t, ISceneElement*) {
      root->RemoveChildren();  // drops every child, the one being walked too
      root->AddChild(Named("late").get());
    };
    InterfacePtr<ISceneElement> first = root->children()->GetItem(0);
    first->RegisterEventSink(rec.get());
    first = nullptr;
    root->Run(nullptr);
    root->Seek(0.1f);
    root->SendEvent(SCENE_USER_BEGIN, nullptr);
    root->Stop(nullptr);
    EXPECT_EQ(Names(root.get()), V{"late"});
    root->children()->Insert(0, nullptr);  // null children are skipped
    root->Run(nullptr);
    root->Stop(nullptr);
    root->RemoveChildren();
  }
  EXPECT_EQ(CNamed::live, before);
}

// A sink that fails does not end the walk: every other sink and child is
// still told, once and in order, and the first failure leaves the operation
// after it (a later one, with nobody to report it to, is dropped).
TEST(Element, AFailingSinkLosesNothingDue) {
  struct Case {
    const char* op;
    V fail;  // the sinks that throw, once each
  };
  for (const Case& k : {Case{"run", {"r1"}}, Case{"run", {"a", "b"}}, Case{"stop", {"r2", "g"}}, Case{"seek", {"a"}},
                        Case{"seek", {"r1", "b"}}, Case{"send", {"g"}}, Case{"send", {"r1", "a"}},
                        Case{"pause", {"r1", "r2"}}}) {
    const std::string op = k.op;
    auto root = Named("root"), a = Named("a"), b = Named("b"), g = Named("g");
    root->AddChild(a.get());
    root->AddChild(b.get());
    a->AddChild(g.get());
    V heard;
    std::vector<InterfacePtr<CRecorder>> sinks;
    auto sink = [&](ISceneElement* e, const std::string& name) {
      auto s = Recorder();
      bool armed = std::find(k.fail.begin(), k.fail.end(), name) != k.fail.end();
      s->on_event = [&heard, name, armed](int32_t, ISceneElement*) mutable {
        heard.push_back(name);
        if (std::exchange(armed, false)) throw std::runtime_error(name);
      };
      e->RegisterEventSink(s.get());
      sinks.push_back(s);
    };
    if (op != "run") root->Run(nullptr);  // before the sinks: they hear only the operation
    sink(root.get(), "r1");
    sink(root.get(), "r2");
    sink(a.get(), "a");
    sink(g.get(), "g");
    sink(b.get(), "b");
    std::string raised;
    try {
      if (op == "run") root->Run(nullptr);
      if (op == "stop") root->Stop(nullptr);
      if (op == "seek") root->Seek(0.25f);
      if (op == "send") root->SendEvent(SCENE_USER_BEGIN, nullptr);
      if (op == "pause") root->paused(true);
    } catch (const std::runtime_error& e) {
      raised = e.what();
    }
    EXPECT_EQ(raised, k.fail.front()) << op;
    const V told = op == "pause" ? V{"r1", "r2"} : V{"r1", "r2", "a", "g", "b"};
    EXPECT_EQ(heard, told) << op;
    heard.clear();
    if (op == "run") {
      root->Run(nullptr);  // running already: nothing
      root->Seek(0.25f);   // the children were run
      EXPECT_EQ(heard, (V{"r1", "r2", "a", "g", "b"})) << op;
    } else if (op == "stop") {
      root->Seek(0.25f);
      EXPECT_TRUE(heard.empty()) << op;
    } else if (op == "seek") {
      for (auto* e : {root.get(), a.get(), g.get(), b.get()}) EXPECT_FLOAT_EQ(e->time(), 0.25f) << op;
    }
  }
}

TEST(Element, SinkReleasedWhenElementDies) {
  auto rec = Recorder();
  {
    auto e = Named("e");
    e->RegisterEventSink(rec.get());
    e->UnregisterEventSink(nullptr);
    e->UnregisterEventSink(Recorder().get());
  }
  EXPECT_EQ(static_cast<drel::DrelObject<CRecorder>*>(rec.get())->RefCount(), 1);
}

TEST(Element, ALongChainDiesWithoutDeepening) {
  // Released on a thread with a small stack: each element dying inside its
  // parent's release would need far more than it has.
  constexpr int kChain = 50000;
  const int before = CNamed::live;
  {
    auto root = Named("0");
    ISceneElement* last = root.get();
    for (int i = 1; i < kChain; ++i) {
      auto e = Named("e");
      ASSERT_TRUE(last->AddChild(e.get()));
      last = e.get();
    }
    ASSERT_EQ(CNamed::live, before + kChain);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t t;
    auto release = [](void* p) -> void* {
      static_cast<InterfacePtr<ISceneElement>*>(p)->reset();
      return nullptr;
    };
    ASSERT_EQ(pthread_create(&t, &attr, release, &root), 0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
  }
  EXPECT_EQ(CNamed::live, before);
}

TEST(Element, BaseDefaults) {
  auto e = Named("e");
  EXPECT_FLOAT_EQ(e->rate(), 1.0f);
  EXPECT_EQ(e->loopCount(), 1);
  EXPECT_FLOAT_EQ(e->duration(), 0.0f);
  EXPECT_FALSE(e->Intersect(nullptr));
  EXPECT_EQ(e->children().get(), e->children().get());  // the live sequence
  e->time(3.0f);  // any state, no notification
  EXPECT_FLOAT_EQ(e->time(), 3.0f);
}

// Other modules derive their element interfaces from ISceneElement and
// build on the same base.
namespace {
struct ISpriteLike : ISceneElement {
  DREL_INTERFACE("drelscene_test.ISpriteLike");
  virtual int32_t frame() = 0;
};
class CSpriteLike : public CSceneElementImpl<ISpriteLike> {
 public:
  using Interfaces = drel::Interfaces<ISpriteLike, ISceneElement>;
  int32_t frame() override { return frame_; }
  void Seek(float dt) override {  // a derived time step that still notifies through the base
    CSceneElementImpl<ISpriteLike>::Seek(dt * rate_);
    if (running()) ++frame_;
  }
  int32_t frame_ = 0;
};
}  // namespace

TEST(Element, DerivedInterfacesShareTheBase) {
  InterfacePtr<ISpriteLike> s = drel::DrelObject<CSpriteLike>::Create();
  auto as_element = drel::Query<ISceneElement>(s);
  ASSERT_TRUE(as_element);
  EXPECT_EQ(as_element->GetIdentity(), s->GetIdentity());
  auto parent = Named("p");
  auto rec = Recorder();
  s->RegisterEventSink(rec.get());
  parent->AddChild(as_element.get());
  s->rate(2.0f);
  parent->Run(nullptr);
  parent->Seek(0.25f);
  EXPECT_FLOAT_EQ(s->time(), 0.5f);
  EXPECT_EQ(s->frame(), 1);
  EXPECT_EQ(rec->log.size(), 2u);  // run, advance
  EXPECT_FALSE(as_element->AddChild(parent.get()));
  parent->RemoveChildren();
}
