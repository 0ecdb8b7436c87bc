// The collision pass with its broad phase against the direct pass, over
// random scenes: two copies of each scene, one run each way, must hear the
// same callbacks in the same order with the same positions and end in the
// same state, bit for bit. The scenes hold every kind, zero sizes, NaN and
// negative sizes, masses and flags, a tree, and callbacks that move
// colliders, change flags and velocities, edit the sequence and run passes
// of their own.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "broadphase.h"
#include "colliders.h"
#include "foreign.h"

using namespace drelcollisionlib;
using drel::DrelObject;
using drel::InterfacePtr;

namespace {


uint32_t Bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

struct World;

// Records every call and, by the world's dice, edits the world.
class Script : public IColliderCallback {
 public:
  using Interfaces = drel::Interfaces<IColliderCallback>;
  explicit Script(World* w) : world(w) {}
  void Callback(ICollider* c, ICollider* o) override;
  World* world;
};

struct World {
  std::mt19937 rng;
  bool direct;
  InterfacePtr<IColliderFactory> f = drel::Query<IColliderFactory>(DrelObject<CColliderFactory>::Create());
  InterfacePtr<CCollisionSystem> sys = DrelObject<CCollisionSystem>::Create();
  std::vector<InterfacePtr<ICollider>> pool;  // every collider ever made, by number
  InterfacePtr<IColliderSeq> moving = f->Sequence();
  InterfacePtr<IColliderTree> tree = f->Tree();
  InterfacePtr<Script> script;
  std::vector<std::string> log;
  int depth = 0;

  World(uint32_t seed, bool direct) : rng(seed), direct(direct) { script = DrelObject<Script>::Create(this); }

  float U(float a, float b) { return std::uniform_real_distribution<float>(a, b)(rng); }
  int I(int n) { return int(rng() % uint32_t(n)); }
  // Mostly plain numbers, sometimes zero, negative or NaN.
  float Size(float typical) {
    switch (I(40)) {
      case 0: return 0.0f;
      case 1: return -typical;
      case 2: return std::nanf("");
      default: return U(0.2f, typical);
    }
  }
  Point At(float spread) {
    Point p{U(-spread, spread), U(-spread, spread), U(-2, 2)};
    if (I(60) == 0) p.y = std::nanf("");
    return p;
  }

  InterfacePtr<ICollider> Make(int kind, float spread) {
    InterfacePtr<ICollider> c;
    const Point at = At(spread);
    auto extent = [&](auto b) {
      const float w = Size(4), h = Size(4);
      const Point hi{at.x + w, at.y + h, at.z + Size(3)};
      b->min(&at);
      b->max(&hi);
      return b;
    };
    switch (kind) {
      case 0: c = extent(f->Box()); break;
      case 1: {
        auto s = f->Sphere();
        s->center(&at);
        s->radius(Size(2));
        c = s;
        break;
      }
      case 2: {
        auto s = f->Cylinder();
        s->center(&at);
        s->radius(Size(2));
        s->height(Size(6));
        c = s;
        break;
      }
      case 3: {
        auto s = f->RinkCorner();
        s->center(&at);
        s->radius(Size(6));
        s->height(Size(6));
        s->orientation(RinkCornerOrientation_PY(I(4)));
        c = s;
        break;
      }
      case 4: {
        auto b = extent(f->Boards());
        b->orientation(BoardsOrientation_PY(I(4)));
        c = b;
        break;
      }
      default: {
        auto g = extent(f->Goal());
        const Point lo{at.x + 0.2f, at.y + 0.2f, at.z}, hi{at.x + 1.5f, at.y + 1.5f, at.z + 1};
        g->internalMin(&lo);
        g->internalMax(&hi);
        g->orientation(GoalOrientation_PY(I(2)));
        c = g;
        break;
      }
    }
    Point v{U(-3, 3), U(-3, 3), I(4) == 0 ? U(-2, 2) : 0.0f};
    if (I(10) == 0) v = Point{0, 0, 0};
    c->velocity(&v);
    const float masses[] = {0, 0, 0, 1, 2, std::nanf("")};
    c->mass(masses[I(6)]);
    c->flags(I(3) == 0 ? int32_t(rng() & 15) : I(2) == 0 ? CF_IGNORE_FLAGGED_OBJECTS : 0);
    c->ident(std::to_string(pool.size()).c_str());
    if (I(3) != 0) c->callback(script.get());
    pool.push_back(c);
    return c;
  }

  void Build(int movers, int statics, float spread) {
    auto fixed = f->Sequence();
    for (int i = 0; i < statics; ++i) {
      const int kinds[] = {0, 3, 4, 5};
      fixed->Insert(int32_t(fixed->Size()), Make(kinds[I(4)], spread).get());
    }
    tree->Init(fixed.get());
    for (int i = 0; i < movers; ++i) moving->Insert(int32_t(moving->Size()), Make(I(6), spread).get());
    // Some static colliders also move, and some colliders come twice.
    for (int i = 0; i < statics / 4; ++i) moving->Insert(int32_t(I(int(moving->Size()) + 1)), fixed->GetItem(I(statics)).get());
    for (int i = 0; i < 3; ++i) moving->Insert(int32_t(I(int(moving->Size()) + 1)), moving->GetItem(I(movers)).get());
    moving->Insert(int32_t(I(int(moving->Size()) + 1)), nullptr);
  }

  // One collider as wide as the scene, at a random place in the sequence.
  void AddWide(int kind, float spread) {
    InterfacePtr<ICollider> c = Make(kind, spread);
    const Point lo{-spread, -spread, -1}, hi{spread, spread, 1};
    if (auto b = drel::Query<IBoxCollider>(c)) {
      b->min(&lo);
      b->max(&hi);
    } else if (auto bd = drel::Query<IBoardsCollider>(c)) {
      bd->min(&lo);
      bd->max(&hi);
    } else if (auto g = drel::Query<IGoalCollider>(c)) {
      g->min(&lo);
      g->max(&hi);
    } else if (auto sp = drel::Query<ISphereCollider>(c)) {
      sp->radius(spread);
    } else if (auto cy = drel::Query<ICylinderCollider>(c)) {
      cy->radius(spread);
      cy->height(4);
    } else if (auto rc = drel::Query<IRinkCornerCollider>(c)) {
      rc->radius(spread);
      rc->height(4);
    }
    c->mass(0);
    moving->Insert(int32_t(I(int(moving->Size()) + 1)), c.get());
  }

  int Number(ICollider* c) {
    for (size_t i = 0; i < pool.size(); ++i)
      if (pool[i].get() == c) return int(i);
    return -1;
  }

  std::string State(ICollider* c) {
    std::string s = c->type();
    auto put = [&](const Point* p) {
      if (!p) return;
      s += " " + std::to_string(Bits(p->x)) + "," + std::to_string(Bits(p->y)) + "," + std::to_string(Bits(p->z));
    };
    put(c->velocity());
    s += " f" + std::to_string(c->flags()) + " t" + std::to_string(c->tagData());
    if (auto b = drel::Query<IBoxCollider>(c)) {
      put(b->min());
      put(b->max());
    } else if (auto sp = drel::Query<ISphereCollider>(c)) {
      put(sp->center());
    } else if (auto cy = drel::Query<ICylinderCollider>(c)) {
      put(cy->center());
    } else if (auto rc = drel::Query<IRinkCornerCollider>(c)) {
      put(rc->center());
    } else if (auto bd = drel::Query<IBoardsCollider>(c)) {
      put(bd->min());
      put(bd->max());
    } else if (auto g = drel::Query<IGoalCollider>(c)) {
      put(g->min());
      put(g->max());
    }
    return s;
  }

  std::string Everything() {
    std::string s;
    for (auto& c : pool) s += State(c.get()) + "\n";
    s += "seq:";
    for (uint32_t i = 0; i < moving->Size(); ++i) s += " " + std::to_string(Number(moving->GetItem(int32_t(i)).get()));
    return s;
  }

  void Pass() {
    if (direct)
      sys->HandleCollisionsDirect(moving.get(), tree.get());
    else
      sys->HandleCollisions(moving.get(), tree.get());
  }

  void Edit(ICollider* c, ICollider* o) {
    auto pick = [&]() -> ICollider* { return pool[size_t(I(int(pool.size())))].get(); };
    switch (I(16)) {
      case 0: {  // move the other one a little
        if (auto s = drel::Query<ISphereCollider>(o)) {
          Point p = *s->center();
          p.x += U(-2, 2);
          s->center(&p);
        } else if (auto b = drel::Query<IBoxCollider>(o)) {
          Point p = *b->max();
          p.y += U(-2, 2);
          b->max(&p);
        } else if (auto cy = drel::Query<ICylinderCollider>(o)) {
          Point p = *cy->center();
          p.y += U(-3, 3);
          cy->center(&p);
          cy->radius(Size(2));
        }
        break;
      }
      case 1: {  // move some collider far into the middle
        ICollider* t = pick();
        if (auto s = drel::Query<ISphereCollider>(t)) {
          const Point p = *c->velocity();
          s->center(&p);
        }
        break;
      }
      case 2: pick()->flags(int32_t(rng() & 15)); break;
      case 10:
      case 11:
      case 12:
        // Flags of candidates still to come change after the gather.
        if (moving->Size()) {
          InterfacePtr<ICollider> t = moving->GetItem(I(int(moving->Size())));
          if (t) t->flags(t->flags() ^ CF_IGNORE_THIS_OBJECT);
        }
        break;
      case 3: {
        Point v{U(-4, 4), U(-4, 4), 0};
        c->velocity(&v);
        break;
      }
      case 4:
        if (moving->Size()) moving->Erase(int32_t(I(int(moving->Size()))));
        break;
      case 5: moving->Insert(int32_t(I(int(moving->Size()) + 1)), pick()); break;
      case 6: moving->Insert(int32_t(I(int(moving->Size()) + 1)), Make(I(6), 15).get()); break;
      case 7:
        if (I(8) == 0) moving->Insert(int32_t(moving->Size()), DrelObject<Foreign>::Create().get());
        break;
      case 8:
        if (depth < 2 && I(4) == 0) {
          ++depth;
          log.push_back("nested pass");
          Pass();
          --depth;
        }
        break;
      case 9: o->mass(o->mass() + 1); break;
      default: break;
    }
  }
};

void Script::Callback(ICollider* c, ICollider* o) {
  World& w = *world;
  w.log.push_back(std::to_string(w.Number(c)) + " hears " + std::to_string(w.Number(o)) + ": " + w.State(c) + " | " +
                  w.State(o));
  w.Edit(c, o);
}

void Compare(uint32_t seed, int movers, int statics, float spread, int passes, int wide = -1) {
  World broad(seed, false), direct(seed, true);
  broad.Build(movers, statics, spread);
  direct.Build(movers, statics, spread);
  if (wide >= 0) {
    broad.AddWide(wide, spread);
    direct.AddWide(wide, spread);
  }
  ASSERT_EQ(broad.Everything(), direct.Everything());
  for (int p = 0; p < passes; ++p) {
    broad.Pass();
    direct.Pass();
    ASSERT_EQ(broad.log.size(), direct.log.size()) << "seed " << seed << " pass " << p;
    for (size_t i = 0; i < broad.log.size(); ++i)
      ASSERT_EQ(broad.log[i], direct.log[i]) << "seed " << seed << " pass " << p << " call " << i;
    ASSERT_EQ(broad.Everything(), direct.Everything()) << "seed " << seed << " pass " << p;
    broad.log.clear();
    direct.log.clear();
  }
}

}  // namespace

TEST(BroadPhase, SameCallbacksAndStatesAsTheDirectPass) {
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE(seed);
    Compare(seed, 40, 12, 12.0f, 6);
  }
}

TEST(BroadPhase, SameOverLargerSparseScenes) {
  for (uint32_t seed = 100; seed <= 104; ++seed) {
    SCOPED_TRACE(seed);
    Compare(seed, 400, 100, 120.0f, 3);
  }
}

// One collider that meets most of the others beside many small ones: its
// turn is searched once and follows its own moves (responses push it,
// callbacks move it and the others) without searching the rest again, with
// the same callbacks, in the same order, and the same states as the direct
// pass.
TEST(BroadPhase, OneWideColliderBesideMany) {
  // Over the wider scenes the wide one is too large for the cells of the
  // small ones and is held by a coarser grid, or by none.
  struct Row {
    const char* what;
    int kind;
    float spread;
  } rows[] = {{"box", 0, 15},         {"sphere", 1, 15},        {"cylinder", 2, 15},
              {"rink corner", 3, 15}, {"boards", 4, 15},        {"goal", 5, 15},
              {"box", 0, 150},        {"boards", 4, 150},       {"sphere", 1, 150},
              {"box", 0, 2500},       {"cylinder", 2, 2500},    {"box", 0, 60000}};
  for (const Row& r : rows)
    for (uint32_t seed = 200; seed <= 205; ++seed) {
      SCOPED_TRACE(::testing::Message() << r.what << " across " << r.spread << ", seed " << seed);
      Compare(seed, 150, 20, r.spread, 4, r.kind);
    }
}

// The shapes' boxes hold every place their tests can meet: checked against
// the intersection tests themselves on pairs placed at random near each
// other.
TEST(BroadPhase, BoxesHoldEveryMeeting) {
  World w(7, false);
  std::vector<InterfacePtr<ICollider>> all;
  for (int i = 0; i < 400; ++i) all.push_back(w.Make(w.I(6), 3.0f));
  int met = 0;
  for (auto& a : all)
    for (auto& b : all) {
      if (!a->TestIntersection(b.get())) continue;
      ++met;
      Extent reach, presence;
      auto* sa = dynamic_cast<NativeCollider*>(a.get())->Common()->Shape();
      auto* sb = dynamic_cast<NativeCollider*>(b.get())->Common()->Shape();
      if (!ReachOf(*sa, &reach) || !PresenceOf(*sb, &presence)) continue;
      for (int i = 0; i < 3; ++i) {
        EXPECT_LE(reach.lo[i], presence.hi[i]) << a->type() << " " << b->type();
        EXPECT_LE(presence.lo[i], reach.hi[i]) << a->type() << " " << b->type();
      }
    }
  EXPECT_GT(met, 400);
}

namespace {
// Callbacks that log "handler>other" and run an action once.
class OnceScript : public IColliderCallback {
 public:
  using Interfaces = drel::Interfaces<IColliderCallback>;
  void Callback(ICollider* c, ICollider* o) override {
    log += std::string(c->ident()) + ">" + o->ident() + " ";
    if (action) {
      auto a = std::move(action);
      action = nullptr;
      a();
    }
  }
  std::string log;
  std::function<void()> action;
};

// A sphere running along +x into a row of boxes; the first box's callback
// runs `edit` on the row. The log of the pass with the broad phase and of
// the direct pass must agree.
void Row(const std::function<void(std::vector<InterfacePtr<IBoxCollider>>&, ISphereCollider*)>& setup,
         const std::function<void(std::vector<InterfacePtr<IBoxCollider>>&, ISphereCollider*)>& edit) {
  std::string logs[2];
  for (int direct = 0; direct < 2; ++direct) {
    auto f = drel::Query<IColliderFactory>(DrelObject<CColliderFactory>::Create());
    auto seq = f->Sequence();
    auto s = f->Sphere();
    const Point c{0, 0, 0}, v{1, 0, 0};
    s->center(&c);
    s->radius(1);
    s->velocity(&v);
    s->ident("s");
    auto script = DrelObject<OnceScript>::Create();
    s->callback(script.get());
    seq->Insert(0, s.get());
    std::vector<InterfacePtr<IBoxCollider>> boxes;
    for (int i = 0; i < 4; ++i) {
      auto b = f->Box();
      const Point lo{0.5f, -5, -5}, hi{3, 5, 5};
      b->min(&lo);
      b->max(&hi);
      b->ident(std::to_string(i).c_str());
      b->flags(CF_SIGNAL_ONLY);
      seq->Insert(int32_t(seq->Size()), b.get());
      boxes.push_back(b);
    }
    setup(boxes, s.get());
    script->action = [&] { edit(boxes, s.get()); };
    auto sys = DrelObject<CCollisionSystem>::Create();
    if (direct)
      sys->HandleCollisionsDirect(seq.get(), nullptr);
    else
      sys->HandleCollisions(seq.get(), nullptr);
    logs[direct] = script->log;
  }
  EXPECT_EQ(logs[0], logs[1]);
  EXPECT_NE(logs[0], "");
}
}  // namespace

// A candidate's flags count as they were when the handler gathered its
// candidates, whatever a callback changes before the candidate's turn.
TEST(BroadPhase, FlagsChangedAfterTheGatherCountAsBefore) {
  auto ignoring = [](std::vector<InterfacePtr<IBoxCollider>>& b, ISphereCollider* s) {
    s->flags(CF_IGNORE_FLAGGED_OBJECTS);
    b[2]->flags(CF_SIGNAL_ONLY | CF_IGNORE_THIS_OBJECT);
  };
  Row(ignoring, [](std::vector<InterfacePtr<IBoxCollider>>& b, ISphereCollider*) { b[2]->flags(CF_SIGNAL_ONLY); });
  auto plain = [](std::vector<InterfacePtr<IBoxCollider>>&, ISphereCollider* s) { s->flags(CF_IGNORE_FLAGGED_OBJECTS); };
  Row(plain, [](std::vector<InterfacePtr<IBoxCollider>>& b, ISphereCollider*) {
    b[3]->flags(CF_SIGNAL_ONLY | CF_IGNORE_THIS_OBJECT);
  });
}

// Colliders a callback moves into or out of the handler's way, and a handler
// a callback moves, are met where they are at their turn.
TEST(BroadPhase, MovesDuringAHandlersTurnAreSeen) {
  auto far = [](std::vector<InterfacePtr<IBoxCollider>>& b, ISphereCollider*) {
    const Point lo{100, 100, 100}, hi{101, 101, 101};
    for (int i = 2; i < 4; ++i) {
      b[i]->min(&lo);
      b[i]->max(&hi);
    }
  };
  Row(far, [](std::vector<InterfacePtr<IBoxCollider>>& b, ISphereCollider*) {
    const Point lo{0.5f, -5, -5};
    b[3]->min(&lo);
  });
  Row(far, [](std::vector<InterfacePtr<IBoxCollider>>&, ISphereCollider* s) {
    const Point c{100.5f, 100.5f, 100.5f};
    s->center(&c);
  });
  Row([](std::vector<InterfacePtr<IBoxCollider>>&, ISphereCollider*) {},
      [](std::vector<InterfacePtr<IBoxCollider>>& b, ISphereCollider*) {
        const Point hi{-50, -50, -50};
        b[2]->max(&hi);
      });
  // A handler too wide for a search by cells, whose turn walks the rest of
  // the sequence, moved away to where the last two boxes are.
  Row(
      [](std::vector<InterfacePtr<IBoxCollider>>& b, ISphereCollider* s) {
        s->radius(1000);
        const Point lo{1e5f, 1e5f, 1e5f}, hi{1e5f + 1, 1e5f + 1, 1e5f + 1};
        for (int i = 2; i < 4; ++i) {
          b[i]->min(&lo);
          b[i]->max(&hi);
        }
      },
      [](std::vector<InterfacePtr<IBoxCollider>>&, ISphereCollider* s) {
        const Point c{1e5f + 0.5f, 1e5f + 0.5f, 1e5f + 0.5f};
        s->center(&c);
      });
}
