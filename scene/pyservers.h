// Python-implemented forms of the scene interfaces: each operation calls the
// script's method or attribute of the same name.
#pragma once

#include "drelscene/pyface.h"

namespace drelscene {

// IListener and ITraverser declare no operations of their own, so their servers add nothing to
// PyServer.
class IListener_pyserver : public drel::py::PyServer<IListener> {};
class ITraverser_pyserver : public drel::py::PyServer<ITraverser> {};

// Every ITransform operation is forwarded to the script. Unlike the templated servers, this base
// does not depend on a template parameter, so Call, Get and Set are named without this->.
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
    // The script is called even when out is null; its result is then dropped.
    Point p = Call<Point>("TransformPoint", in);
    if (out) *out = p;
  }
  // The matrix, xyz and hpr accessors pass pointers both ways: the setters hand the caller's
  // pointer to the script, and the getters return the pointer that the script's attribute converts
  // to.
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
  // type is read from the script's attribute, so the kind a script collider reports is whatever
  // the script sets, not something fixed by the server class.
  ColliderType type() override { return this->template Get<ColliderType>("type"); }
  void threshold(float t) override { this->Set("threshold", t); }
  float threshold() override { return this->template Get<float>("threshold"); }
  void collideCallback(IColliderEvent* cb) override { this->Set("collideCallback", cb); }
  drel::InterfacePtr<IColliderEvent> collideCallback() override {
    return this->template Get<drel::InterfacePtr<IColliderEvent>>("collideCallback");
  }
  // Collide goes to the script's Collide method, which decides on its own whether to call the
  // stored callback; nothing here reads collideCallback first.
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
  // The walk ends when the script returns a null element, as ISceneIterator requires; the server
  // keeps no position itself.
  drel::InterfacePtr<ISceneElement> NextElement() override {
    return Call<drel::InterfacePtr<ISceneElement>>("NextElement");
  }
};

class ISceneEventSink_pyserver : public drel::py::PyServer<ISceneEventSink> {
 public:
  void Event(int32_t code, ISceneElement* source) override { Call<void>("Event", code, source); }
};

// The element server is pyface.h's shared SceneElementServer template, with ISceneElement itself
// as the interface.
class ISceneElement_pyserver : public SceneElementServer<ISceneElement> {};

class ISceneManager_pyserver : public drel::py::PyServer<ISceneManager> {
 public:
  drel::InterfacePtr<IScene> CreateScene() override { return Call<drel::InterfacePtr<IScene>>("CreateScene"); }
  drel::InterfacePtr<ISceneElementSeq> CreateElementSeq() override {
    return Call<drel::InterfacePtr<ISceneElementSeq>>("CreateElementSeq");
  }
  drel::InterfacePtr<ISceneIterator> CreateIterator(ISceneElement* root) override {
    // The root is handed to the script, which builds the iterator; the server adds no null check.
    return Call<drel::InterfacePtr<ISceneIterator>>("CreateIterator", root);
  }
};

}  // namespace drelscene
