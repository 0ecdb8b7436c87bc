// What other modules' bindings share of drelscene's Python face: the
// qualified names of its structs and enums, and the server that forwards the
// scene element's operations to a script's object (the base of every
// Python-implemented element type of every module).
#pragma once

#include "drel/pykit.h"
#include "drelgraphics/camera.h"
#include "drelscene/scene.h"

// Each macro line ties a drelscene struct or enum to its dotted Python name, so bindings in other
// modules that take or return these types use the names the drelscene module gives them.
DREL_PY_NAME(drelscene::Point, "drelscene.Point");
DREL_PY_NAME(drelscene::Vector, "drelscene.Vector");
DREL_PY_NAME(drelscene::Matrix, "drelscene.Matrix");
DREL_PY_NAME(drelscene::ColliderType, "drelscene.ColliderType");
DREL_PY_NAME(drelscene::SceneEvents, "drelscene.SceneEvents");
DREL_PY_NAME(drelscene::EventReturn, "drelscene.EventReturn");

namespace drelscene {

template <class I>
class SceneElementServer : public drel::py::PyServer<I> {
  using E = ISceneElement;
  using S = IScene;

 public:
  // Properties map to a script attribute of the same name through Set and Get, while operations go
  // through Call; this-> and template are needed because PyServer<I> is a dependent base.
  void rate(float r) override { this->Set("rate", r); }
  float rate() override { return this->template Get<float>("rate"); }
  void time(float t) override { this->Set("time", t); }
  float time() override { return this->template Get<float>("time"); }
  float duration() override { return this->template Get<float>("duration"); }
  void loopCount(int32_t n) override { this->Set("loopCount", n); }
  int32_t loopCount() override { return this->template Get<int32_t>("loopCount"); }
  drel::InterfacePtr<ISceneElementSeq> children() override {
    return this->template Get<drel::InterfacePtr<ISceneElementSeq>>("children");
  }
  void paused(bool p) override { this->Set("paused", p); }
  bool paused() override { return this->template Get<bool>("paused"); }
  // The bool results of the child and graph edits are the script method's return values; the
  // server adds no checks of its own before forwarding.
  bool AddChild(E* c) override { return this->template Call<bool>("AddChild", c); }
  bool InsertChild(int32_t i, E* c) override { return this->template Call<bool>("InsertChild", i, c); }
  bool RemoveChild(E* c) override { return this->template Call<bool>("RemoveChild", c); }
  void RemoveChildren() override { this->template Call<void>("RemoveChildren"); }
  bool InsertAbove(E* p) override { return this->template Call<bool>("InsertAbove", p); }
  bool InsertBelow(E* c) override { return this->template Call<bool>("InsertBelow", c); }
  void Remove(S* s) override { this->template Call<void>("Remove", s); }
  bool Replace(S* s, E* o) override { return this->template Call<bool>("Replace", s, o); }
  bool ReplaceGraph(S* s, E* o) override { return this->template Call<bool>("ReplaceGraph", s, o); }
  void Detach(S* s) override { this->template Call<void>("Detach", s); }
  void RegisterEventSink(ISceneEventSink* s) override { this->template Call<void>("RegisterEventSink", s); }
  void UnregisterEventSink(ISceneEventSink* s) override { this->template Call<void>("UnregisterEventSink", s); }
  void Run(S* s) override { this->template Call<void>("Run", s); }
  void Stop(S* s) override { this->template Call<void>("Stop", s); }
  void Pause() override { this->template Call<void>("Pause"); }
  void Seek(float dt) override { this->template Call<void>("Seek", dt); }
  void Render(drelgraphics::ICamera* c) override { this->template Call<void>("Render", c); }
  void Emit(IListener* l) override { this->template Call<void>("Emit", l); }
  bool Intersect(ICollider* c) override { return this->template Call<bool>("Intersect", c); }
  void Apply(ITraverser* t) override { this->template Call<void>("Apply", t); }
  // The event code and source go to the script unchanged, whatever range the code is in.
  void SendEvent(int32_t code, E* source) override { this->template Call<void>("SendEvent", code, source); }
};

}  // namespace drelscene
