// Python-implemented forms of the scene interfaces: each operation calls the
// script's method or attribute of the same name.
#pragma once

#include "drel/pykit.h"
#include "drelscene/scene.h"

DREL_PY_NAME(drelscene::Point, "drelscene.Point");
DREL_PY_NAME(drelscene::Vector, "drelscene.Vector");
DREL_PY_NAME(drelscene::Matrix, "drelscene.Matrix");
DREL_PY_NAME(drelscene::ColliderType, "drelscene.ColliderType");
DREL_PY_NAME(drelscene::SceneEvents, "drelscene.SceneEvents");
DREL_PY_NAME(drelscene::EventReturn, "drelscene.EventReturn");

namespace drelscene {

class IListener_pyserver : public drel::py::PyServer<IListener> {};
class ITraverser_pyserver : public drel::py::PyServer<ITraverser> {};

class ITransform_pyserver : public drel::py::PyServer<ITransform> {
 public:
  void MakeIdentity() override { Call<void>("MakeIdentity"); }
  void MakeView(float a, float b, float c, float d) override { Call<void>("MakeView", a, b, c, d); }
  void MakeFrustrum(float a, float b, float c, float d, float e, float f) override {
    Call<void>("MakeFrustrum", a, b, c, d, e, f);
  }
  void MakeOrtho(float a, float b, float c, float d, float e, float f) override {
    Call<void>("MakeOrtho", a, b, c, d, e, f);
  }
  // The script returns the mapped point; it is stored in the caller's.
  void TransformPoint(const Point* in, Point* out) override {
    Point p = Call<Point>("TransformPoint", in);
    if (out) *out = p;
  }
  void matrix(const Matrix* m) override { Set("matrix", m); }
  const Matrix* matrix() override { return Get<const Matrix*>("matrix"); }
  void xyz(const Point* p) override { Set("xyz", p); }
  const Point* xyz() override { return Get<const Point*>("xyz"); }
  void hpr(const Vector* v) override { Set("hpr", v); }
  const Vector* hpr() override { return Get<const Vector*>("hpr"); }
  void x(float v) override { Set("x", v); }
  float x() override { return Get<float>("x"); }
  void y(float v) override { Set("y", v); }
  float y() override { return Get<float>("y"); }
  void z(float v) override { Set("z", v); }
  float z() override { return Get<float>("z"); }
  void heading(float v) override { Set("heading", v); }
  float heading() override { return Get<float>("heading"); }
  void pitch(float v) override { Set("pitch", v); }
  float pitch() override { return Get<float>("pitch"); }
  void roll(float v) override { Set("roll", v); }
  float roll() override { return Get<float>("roll"); }
};

class IColliderEvent_pyserver : public drel::py::PyServer<IColliderEvent> {
 public:
  void Collide(ICollider* c, ISceneElement* e) override { Call<void>("Collide", c, e); }
};

template <class I>
class ColliderServer : public drel::py::PyServer<I> {
 public:
  ColliderType type() override { return this->template Get<ColliderType>("type"); }
  void threshold(float t) override { this->Set("threshold", t); }
  float threshold() override { return this->template Get<float>("threshold"); }
  void collideCallback(IColliderEvent* cb) override { this->Set("collideCallback", cb); }
  drel::InterfacePtr<IColliderEvent> collideCallback() override {
    return this->template Get<drel::InterfacePtr<IColliderEvent>>("collideCallback");
  }
  void Collide(ISceneElement* e) override { this->template Call<void>("Collide", e); }
};

class ICollider_pyserver : public ColliderServer<ICollider> {};

class IPointCollider_pyserver : public ColliderServer<IPointCollider> {
 public:
  void point(const Point* p) override { Set("point", p); }
  const Point* point() override { return Get<const Point*>("point"); }
};

class IScene_pyserver : public drel::py::PyServer<IScene> {
 public:
  void AddElement(ISceneElement* e) override { Call<void>("AddElement", e); }
  void RemoveElement(ISceneElement* e) override { Call<void>("RemoveElement", e); }
  drel::InterfacePtr<ISceneIterator> Begin() override { return Call<drel::InterfacePtr<ISceneIterator>>("Begin"); }
  drel::InterfacePtr<ICollider> CreatePointCollider(float x, float y, float z) override {
    return Call<drel::InterfacePtr<ICollider>>("CreatePointCollider", x, y, z);
  }
};

class ISceneIterator_pyserver : public drel::py::PyServer<ISceneIterator> {
 public:
  drel::InterfacePtr<ISceneElement> NextElement() override {
    return Call<drel::InterfacePtr<ISceneElement>>("NextElement");
  }
};

class ISceneEventSink_pyserver : public drel::py::PyServer<ISceneEventSink> {
 public:
  void Event(int32_t code, ISceneElement* source) override { Call<void>("Event", code, source); }
};

class ISceneElement_pyserver : public drel::py::PyServer<ISceneElement> {
 public:
  void rate(float r) override { Set("rate", r); }
  float rate() override { return Get<float>("rate"); }
  void time(float t) override { Set("time", t); }
  float time() override { return Get<float>("time"); }
  float duration() override { return Get<float>("duration"); }
  void loopCount(int32_t n) override { Set("loopCount", n); }
  int32_t loopCount() override { return Get<int32_t>("loopCount"); }
  drel::InterfacePtr<ISceneElementSeq> children() override {
    return Get<drel::InterfacePtr<ISceneElementSeq>>("children");
  }
  void paused(bool p) override { Set("paused", p); }
  bool paused() override { return Get<bool>("paused"); }
  bool AddChild(ISceneElement* c) override { return Call<bool>("AddChild", c); }
  bool InsertChild(int32_t i, ISceneElement* c) override { return Call<bool>("InsertChild", i, c); }
  bool RemoveChild(ISceneElement* c) override { return Call<bool>("RemoveChild", c); }
  void RemoveChildren() override { Call<void>("RemoveChildren"); }
  bool InsertAbove(ISceneElement* p) override { return Call<bool>("InsertAbove", p); }
  bool InsertBelow(ISceneElement* c) override { return Call<bool>("InsertBelow", c); }
  void Remove(IScene* s) override { Call<void>("Remove", s); }
  bool Replace(IScene* s, ISceneElement* o) override { return Call<bool>("Replace", s, o); }
  bool ReplaceGraph(IScene* s, ISceneElement* o) override { return Call<bool>("ReplaceGraph", s, o); }
  void Detach(IScene* s) override { Call<void>("Detach", s); }
  void RegisterEventSink(ISceneEventSink* s) override { Call<void>("RegisterEventSink", s); }
  void UnregisterEventSink(ISceneEventSink* s) override { Call<void>("UnregisterEventSink", s); }
  void Run(IScene* s) override { Call<void>("Run", s); }
  void Stop(IScene* s) override { Call<void>("Stop", s); }
  void Pause() override { Call<void>("Pause"); }
  void Seek(float dt) override { Call<void>("Seek", dt); }
  void Render(drelgraphics::ICamera* c) override { Call<void>("Render", c); }
  void Emit(IListener* l) override { Call<void>("Emit", l); }
  bool Intersect(ICollider* c) override { return Call<bool>("Intersect", c); }
  void Apply(ITraverser* t) override { Call<void>("Apply", t); }
  void SendEvent(int32_t code, ISceneElement* source) override { Call<void>("SendEvent", code, source); }
};

class ISceneManager_pyserver : public drel::py::PyServer<ISceneManager> {
 public:
  drel::InterfacePtr<IScene> CreateScene() override { return Call<drel::InterfacePtr<IScene>>("CreateScene"); }
  drel::InterfacePtr<ISceneElementSeq> CreateElementSeq() override {
    return Call<drel::InterfacePtr<ISceneElementSeq>>("CreateElementSeq");
  }
  drel::InterfacePtr<ISceneIterator> CreateIterator(ISceneElement* root) override {
    return Call<drel::InterfacePtr<ISceneIterator>>("CreateIterator", root);
  }
};

}  // namespace drelscene
