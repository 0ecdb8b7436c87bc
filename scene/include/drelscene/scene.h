// The scene graph: elements, their event sinks, scenes, iterators, the point
// collider and the scene manager.
#pragma once

#include <cstdint>

#include "drel/core.h"
#include "drelgraphics/camera.h"
#include "drelscene/geometry.h"

namespace drelscene {

struct ISceneElement;
struct ISceneElementSeq;
struct IScene;

// Argument of ISceneElement::Emit; no operations of its own.
struct IListener : drel::IObject {
  DREL_INTERFACE("drelscene.IListener");
};

// Argument of ISceneElement::Apply; no operations of its own.
struct ITraverser : drel::IObject {
  DREL_INTERFACE("drelscene.ITraverser");
};

enum ColliderType : int32_t {
  COLLIDE_POINT = 0,
};

struct ICollider;

// Implemented by scripts: told when a collider is hit.
struct IColliderEvent : drel::IObject {
  DREL_INTERFACE("drelscene.IColliderEvent");
  virtual void Collide(ICollider* collider, ISceneElement* element) = 0;
};

struct ICollider : drel::IObject {
  DREL_INTERFACE("drelscene.ICollider");
  virtual ColliderType type() = 0;
  virtual void threshold(float t) = 0;
  virtual float threshold() = 0;
  virtual void collideCallback(IColliderEvent* cb) = 0;
  virtual drel::InterfacePtr<IColliderEvent> collideCallback() = 0;
  // Hands (this collider, element) to the callback, if one is set.
  virtual void Collide(ISceneElement* element) = 0;
};

struct IPointCollider : ICollider {
  DREL_INTERFACE("drelscene.IPointCollider");
  virtual void point(const Point* p) = 0;
  virtual const Point* point() = 0;
};

struct ISceneIterator : drel::IObject {
  DREL_INTERFACE("drelscene.ISceneIterator");
  // The next element in pre-order, null when the walk is over.
  virtual drel::InterfacePtr<ISceneElement> NextElement() = 0;
};

struct IScene : drel::IObject {
  DREL_INTERFACE("drelscene.IScene");
  virtual void AddElement(ISceneElement* element) = 0;
  virtual void RemoveElement(ISceneElement* element) = 0;
  virtual drel::InterfacePtr<ISceneIterator> Begin() = 0;
  virtual drel::InterfacePtr<ICollider> CreatePointCollider(float x, float y, float z) = 0;
};

// Codes handed to scene-event sinks.
enum SceneEvents : int32_t {
  SCENE_RUN = 0,
  SCENE_ADVANCE = 1,
  SCENE_STOP = 2,
  SCENE_PAUSE = 3,
  SCENE_RESUME = 4,
  SCENE_USER_BEGIN = 5,  // first code free for scripts' own events
};

enum EventReturn : int32_t {
  EVENT_NOT_HANDLED = 0,
  EVENT_HANDLED = 1,
};

struct ISceneEventSink : drel::IObject {
  DREL_INTERFACE("drelscene.ISceneEventSink");
  virtual void Event(int32_t code, ISceneElement* source) = 0;
};

// Everything that plays or draws. Other modules' element interfaces derive
// from it and add their operations after these.
struct ISceneElement : drel::IObject {
  DREL_INTERFACE("drelscene.ISceneElement");
  virtual void rate(float r) = 0;
  virtual float rate() = 0;
  virtual void time(float t) = 0;
  virtual float time() = 0;
  virtual float duration() = 0;
  virtual void loopCount(int32_t n) = 0;
  virtual int32_t loopCount() = 0;
  virtual drel::InterfacePtr<ISceneElementSeq> children() = 0;
  virtual void paused(bool p) = 0;
  virtual bool paused() = 0;
  virtual bool AddChild(ISceneElement* child) = 0;
  virtual bool InsertChild(int32_t index, ISceneElement* child) = 0;
  virtual bool RemoveChild(ISceneElement* child) = 0;
  virtual void RemoveChildren() = 0;
  virtual bool InsertAbove(ISceneElement* parent) = 0;
  virtual bool InsertBelow(ISceneElement* child) = 0;
  virtual void Remove(IScene* scene) = 0;
  virtual bool Replace(IScene* scene, ISceneElement* other) = 0;
  virtual bool ReplaceGraph(IScene* scene, ISceneElement* other) = 0;
  virtual void Detach(IScene* scene) = 0;
  virtual void RegisterEventSink(ISceneEventSink* sink) = 0;
  virtual void UnregisterEventSink(ISceneEventSink* sink) = 0;
  virtual void Run(IScene* scene) = 0;
  virtual void Stop(IScene* scene) = 0;
  virtual void Pause() = 0;
  virtual void Seek(float dt) = 0;
  virtual void Render(drelgraphics::ICamera* camera) = 0;
  virtual void Emit(IListener* listener) = 0;
  virtual bool Intersect(ICollider* collider) = 0;
  virtual void Apply(ITraverser* traverser) = 0;
  virtual void SendEvent(int32_t code, ISceneElement* source) = 0;
};

struct ISceneElementSeq : drel::IInterfaceSeq<ISceneElementSeq, ISceneElement> {
  DREL_INTERFACE("drelscene.ISceneElementSeq");
};

struct ISceneManager : drel::IObject {
  DREL_INTERFACE("drelscene.ISceneManager");
  virtual drel::InterfacePtr<IScene> CreateScene() = 0;
  virtual drel::InterfacePtr<ISceneElementSeq> CreateElementSeq() = 0;
  virtual drel::InterfacePtr<ISceneIterator> CreateIterator(ISceneElement* root) = 0;
};

}  // namespace drelscene
