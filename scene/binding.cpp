// The drelscene Python module.
#include "components.h"
#include "pyservers.h"

namespace {

using namespace drelscene;
namespace py = drel::py;

// TransformPoint as scripts call it: a point in, the mapped point out.
Point TransformPointOf(ITransform* t, const Point* in) {
  // A null `in` is refused before the transform is reached: a Python TypeError is set and
  // `drel::PyErrorSet` is thrown, so the call returns to the script with that error and
  // `TransformPoint` never receives a null input.
  if (!in) {
    PyErr_SetString(PyExc_TypeError, "TransformPoint needs a drelscene.Point");
    throw drel::PyErrorSet();
  }
  // `out` is value-initialised to zeros and returned by value. The script therefore gets a Point
  // of its own, and any field that `TransformPoint` leaves unwritten reads as 0.
  Point out{};
  t->TransformPoint(in, &out);
  return out;
}

// The module is built on the first call only: the function-local static runs the lambda once, and
// C++ makes that initialisation thread-safe. The module is allocated with `new` and never deleted,
// so the reference returned stays valid for the rest of the process.
py::Module& M() {
  static py::Module* m = [] {
    auto* mod = new py::Module("drelscene");
    // Each interface registered in this function is paired, through `Server<>`, with its
    // `_pyserver` class from pyservers.h.
    mod->Interface<IListener>("IListener").Server<IListener_pyserver>();
    // Point is exposed as a struct whose attributes x, y and z read and write the C++ fields
    // directly.
    mod->Struct<Point>("Point", {py::Member("x", &Point::x), py::Member("y", &Point::y), py::Member("z", &Point::z)});
    mod->Sequence<IPointSeq>("IPointSeq");
    mod->Struct<Vector>("Vector",
                        {py::Member("x", &Vector::x), py::Member("y", &Vector::y), py::Member("z", &Vector::z)});
    mod->Sequence<IVectorSeq>("IVectorSeq");
    // The sixteen Matrix fields keep their C++ names, `_11` through `_44`, as Python attributes.
    mod->Struct<Matrix>(
        "Matrix",
        {py::Member("_11", &Matrix::_11), py::Member("_12", &Matrix::_12), py::Member("_13", &Matrix::_13),
         py::Member("_14", &Matrix::_14), py::Member("_21", &Matrix::_21), py::Member("_22", &Matrix::_22),
         py::Member("_23", &Matrix::_23), py::Member("_24", &Matrix::_24), py::Member("_31", &Matrix::_31),
         py::Member("_32", &Matrix::_32), py::Member("_33", &Matrix::_33), py::Member("_34", &Matrix::_34),
         py::Member("_41", &Matrix::_41), py::Member("_42", &Matrix::_42), py::Member("_43", &Matrix::_43),
         py::Member("_44", &Matrix::_44)});
    // `TransformPoint` is bound to the free function `TransformPointOf` rather than the member.
    // The script passes one Point and gets the mapped Point back, instead of passing an output
    // argument.
    mod->Interface<ITransform>("ITransform")
        .Method<&ITransform::MakeIdentity>("MakeIdentity")
        .Method<&ITransform::MakeView>("MakeView")
        .Method<&ITransform::MakeFrustrum>("MakeFrustrum")
        .Method<&ITransform::MakeOrtho>("MakeOrtho")
        .Method<&TransformPointOf>("TransformPoint")
        .DREL_ATTR(ITransform, matrix)
        .DREL_ATTR(ITransform, xyz)
        .DREL_ATTR(ITransform, hpr)
        .DREL_ATTR(ITransform, x)
        .DREL_ATTR(ITransform, y)
        .DREL_ATTR(ITransform, z)
        .DREL_ATTR(ITransform, heading)
        .DREL_ATTR(ITransform, pitch)
        .DREL_ATTR(ITransform, roll)
        .Server<ITransform_pyserver>();
    // ColliderType has a single value here, the one `CPointCollider::type` returns.
    mod->Enum("ColliderType", {{"COLLIDE_POINT", COLLIDE_POINT}});
    mod->Interface<IColliderEvent>("IColliderEvent")
        .Method<&IColliderEvent::Collide>("Collide")
        .Server<IColliderEvent_pyserver>();
    // `type` is read-only, because a collider's kind is fixed by its class; `threshold` and
    // `collideCallback` can be set.
    mod->Interface<ICollider>("ICollider")
        .Method<&ICollider::Collide>("Collide")
        .DREL_ATTR_RO(ICollider, type)
        .DREL_ATTR(ICollider, threshold)
        .DREL_ATTR(ICollider, collideCallback)
        .Server<ICollider_pyserver>();
    // The base is named by its qualified Python name, "drelscene.ICollider", which is registered
    // just above.
    mod->Interface<IPointCollider>("IPointCollider")
        .Base("drelscene.ICollider")
        .DREL_ATTR(IPointCollider, point)
        .Server<IPointCollider_pyserver>();
    mod->Interface<ITraverser>("ITraverser").Server<ITraverser_pyserver>();
    mod->Interface<IScene>("IScene")
        .Method<&IScene::AddElement>("AddElement")
        .Method<&IScene::RemoveElement>("RemoveElement")
        .Method<&IScene::Begin>("Begin")
        .Method<&IScene::CreatePointCollider>("CreatePointCollider")
        .Server<IScene_pyserver>();
    mod->Interface<ISceneIterator>("ISceneIterator")
        .Method<&ISceneIterator::NextElement>("NextElement")
        .Server<ISceneIterator_pyserver>();
    mod->Enum("SceneEvents", {{"SCENE_RUN", SCENE_RUN},
                              {"SCENE_ADVANCE", SCENE_ADVANCE},
                              {"SCENE_STOP", SCENE_STOP},
                              {"SCENE_PAUSE", SCENE_PAUSE},
                              {"SCENE_RESUME", SCENE_RESUME},
                              {"SCENE_USER_BEGIN", SCENE_USER_BEGIN}});
    mod->Interface<ISceneEventSink>("ISceneEventSink")
        .Method<&ISceneEventSink::Event>("Event")
        .Server<ISceneEventSink_pyserver>();
    mod->Enum("EventReturn", {{"EVENT_NOT_HANDLED", EVENT_NOT_HANDLED}, {"EVENT_HANDLED", EVENT_HANDLED}});
    // The `children` attribute is read-only, but what it returns is the element's own children
    // sequence. Edits a script makes through it change the element's children directly, without
    // the duplicate and descendant tests of `AddChild`.
    mod->Interface<ISceneElement>("ISceneElement")
        .Method<&ISceneElement::AddChild>("AddChild")
        .Method<&ISceneElement::InsertChild>("InsertChild")
        .Method<&ISceneElement::RemoveChild>("RemoveChild")
        .Method<&ISceneElement::RemoveChildren>("RemoveChildren")
        .Method<&ISceneElement::InsertAbove>("InsertAbove")
        .Method<&ISceneElement::InsertBelow>("InsertBelow")
        .Method<&ISceneElement::Remove>("Remove")
        .Method<&ISceneElement::Replace>("Replace")
        .Method<&ISceneElement::ReplaceGraph>("ReplaceGraph")
        .Method<&ISceneElement::Detach>("Detach")
        .Method<&ISceneElement::RegisterEventSink>("RegisterEventSink")
        .Method<&ISceneElement::UnregisterEventSink>("UnregisterEventSink")
        .Method<&ISceneElement::Run>("Run")
        .Method<&ISceneElement::Stop>("Stop")
        .Method<&ISceneElement::Pause>("Pause")
        .Method<&ISceneElement::Seek>("Seek")
        .Method<&ISceneElement::Render>("Render")
        .Method<&ISceneElement::Emit>("Emit")
        .Method<&ISceneElement::Intersect>("Intersect")
        .Method<&ISceneElement::Apply>("Apply")
        .Method<&ISceneElement::SendEvent>("SendEvent")
        .DREL_ATTR(ISceneElement, rate)
        .DREL_ATTR(ISceneElement, time)
        .DREL_ATTR_RO(ISceneElement, duration)
        .DREL_ATTR(ISceneElement, loopCount)
        .DREL_ATTR_RO(ISceneElement, children)
        .DREL_ATTR(ISceneElement, paused)
        .Server<ISceneElement_pyserver>();
    // This is the sequence type that `children` returns and `ISceneManager::CreateElementSeq`
    // hands out.
    mod->Sequence<ISceneElementSeq>("ISceneElementSeq");
    mod->Interface<ISceneManager>("ISceneManager")
        .Method<&ISceneManager::CreateScene>("CreateScene")
        .Method<&ISceneManager::CreateElementSeq>("CreateElementSeq")
        .Method<&ISceneManager::CreateIterator>("CreateIterator")
        .Server<ISceneManager_pyserver>();
    // These short names, "Transform" and "SceneManager", are the ones `drelscene::CreateComponent`
    // answers to.
    mod->Component<ITransform>("Transform");
    mod->Component<ISceneManager>("SceneManager");
    return mod;
  }();
  return *m;
}

}  // namespace

// The module name, the module built by `M()` and the component factory are tied together here into
// the module's entry point.
DREL_PY_MODULE(drelscene, M(), drelscene::CreateComponent)
