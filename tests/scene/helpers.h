// Small native helpers for the scene tests.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "components.h"

namespace scenetest {

using drel::InterfacePtr;
using namespace drelscene;

// An element that counts its live instances and carries a name.
class CNamed : public CSceneElementImpl<ISceneElement> {
 public:
  using Interfaces = drel::Interfaces<ISceneElement>;
  // Each constructor raises live and each destructor lowers it, so a test can compare live before
  // and after a block to see that every element it made was freed.
  explicit CNamed(std::string n) : name(std::move(n)) { ++live; }
  ~CNamed() override { --live; }
  std::string name;
  static inline int live = 0;
};

inline InterfacePtr<ISceneElement> Named(const std::string& n) {
  return InterfacePtr<ISceneElement>(drel::DrelObject<CNamed>::Create(n).get());
}
// Gives "null" for a null element and "?" for any element that is not a CNamed, so a log can show
// either case.
inline std::string NameOf(ISceneElement* e) {
  if (!e) return "null";
  auto* n = dynamic_cast<CNamed*>(e);
  return n ? n->name : std::string("?");
}

// Records every event it is told as "code:source".
class CRecorder : public ISceneEventSink {
 public:
  using Interfaces = drel::Interfaces<ISceneEventSink>;
  virtual ~CRecorder() = default;
  // The entry is logged before on_event runs, so a hook that throws still leaves its event in log.
  void Event(int32_t code, ISceneElement* source) override {
    log.push_back(std::to_string(code) + ":" + NameOf(source));
    if (on_event) on_event(code, source);
  }
  std::vector<std::string> log;
  std::function<void(int32_t, ISceneElement*)> on_event;
};

inline InterfacePtr<CRecorder> Recorder() { return drel::DrelObject<CRecorder>::Create(); }

// Lists the children in sequence order, read by index from the children sequence.
inline std::vector<std::string> Names(ISceneElement* e) {
  std::vector<std::string> r;
  InterfacePtr<ISceneElementSeq> k = e->children();
  for (uint32_t i = 0; i < k->Size(); ++i) r.push_back(NameOf(k->GetItem(int32_t(i)).get()));
  return r;
}

// Calls NextElement until it yields null, so the names come in the iterator's own order.
inline std::vector<std::string> Walk(ISceneIterator* it) {
  std::vector<std::string> r;
  while (InterfacePtr<ISceneElement> e = it->NextElement()) r.push_back(NameOf(e.get()));
  return r;
}

inline InterfacePtr<IScene> NewScene() {
  return drel::DrelObject<CSceneManager>::Create()->CreateScene();
}

}  // namespace scenetest
