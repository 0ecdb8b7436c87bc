// Shared set-up of the event-stream tests: the real events and XML modules
// and the stand-in resource module registered with the core, helpers that
// build entries and elements, and a receiver that records what it gets.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "condition.h"
#include "drelevents/events.h"
#include "evb.h"
#include "evt.h"
#include "fake_drelres.h"
#include "manager.h"
#include "playback.h"
#include "streamdata.h"

namespace drelxml {
// Declared here so that RegisterAll can hand the XML module's factory to the core.
drel::IObject* CreateComponent(const char* short_name, const drel::InterfaceId* iid);
}

namespace evs {

using drel::InterfacePtr;
using namespace drelevents;

inline void RegisterAll() {
  evfake::Install();
  DrelRegisterModule("drelxml", &drelxml::CreateComponent, nullptr);
  DrelRegisterModule("drelevents", &drelevents::CreateComponent, nullptr);
}

inline InterfacePtr<drelxml::IXmlSystem> Xml() {
  return drel::CreateInstance<drelxml::IXmlSystem>("drelxml.XmlSystem");
}

// Each attribute is inserted at the sequence's current Size, which appends it, so the attributes
// keep the order given in kv.
inline InterfacePtr<drelxml::IAttrSeq> Attrs(std::vector<std::pair<std::string, std::string>> kv) {
  auto xml = Xml();
  auto seq = xml->CreateAttrSeq();
  for (auto& [k, v] : kv) {
    auto a = xml->CreateAttr();
    a->name(k.c_str());
    a->value(v.c_str());
    seq->Insert(static_cast<int32_t>(seq->Size()), a.get());
  }
  return seq;
}

inline InterfacePtr<drelxml::IElement> Element(const char* name, InterfacePtr<drelxml::IAttrSeq> attrs) {
  auto el = Xml()->CreateElement();
  el->name(name);
  el->attrs(attrs.get());
  return el;
}

// The entry's fields are set directly. The data sequence is created only when data is non-empty;
// otherwise data_ keeps its default.
inline InterfacePtr<CStreamEvent> Entry(float t, Event e, std::vector<InterfacePtr<drelxml::IElement>> data = {}) {
  auto entry = drel::DrelObject<CStreamEvent>::Create();
  entry->timestamp_ = t;
  entry->event_ = e;
  if (!data.empty()) {
    entry->data_ = Xml()->CreateElementSeq();
    for (auto& el : data) entry->data_->Insert(static_cast<int32_t>(entry->data_->Size()), el.get());
  }
  return entry;
}

inline InterfacePtr<IEventStream> Stream(std::vector<InterfacePtr<CStreamEvent>> entries, const char* locator = "mem") {
  auto seq = drel::NewSeq<IStreamEventSeq>();
  for (auto& e : entries) seq->Insert(static_cast<int32_t>(seq->Size()), e.get());
  return drel::DrelObject<CEventStream>::Create(seq, locator);
}

inline std::string Bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// A code element holding a block, as the readers make it.
inline InterfacePtr<drelxml::IElement> CodeElement(const std::vector<uint8_t>& block) {
  auto seq = Xml()->CreateAttrSeq();
  auto a = NewBinaryAttribute("value", block.data(), static_cast<uint32_t>(block.size()));
  seq->Insert(0, a.get());
  return Element("code", seq);
}

struct Got {
  uint32_t cls, type;
  float value;
  uint32_t device, element;
};

// Raise records a copy of each event's fields and then runs the optional action. It returns
// EVENT_NOT_HANDLED whatever the action does.
class Log : public IEventReciever {
 public:
  using Interfaces = drel::Interfaces<IEventReciever>;
  std::vector<Got> got;
  std::function<void(const Event&)> action;
  int32_t Raise(const Event* e) override {
    got.push_back({e->eventClass, e->eventType, e->value, e->deviceID, e->elementID});
    if (action) action(*e);
    return EVENT_NOT_HANDLED;
  }
};

// Nanoseconds that move only when the test says so.
class ManualClock final : public Clock {
 public:
  // Starts at one second; with a Frequency of 1e9, each unit is one nanosecond.
  int64_t now = 1'000'000'000;
  std::function<void()> on_now;
  int64_t Now() override {
    // on_now runs before each read, so a test can advance now at the moment the manager asks for
    // the time.
    if (on_now) on_now();
    return now;
  }
  int64_t Frequency() override { return 1'000'000'000; }
};

// A fixture with the module's own event manager singleton.
class EvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterAll();
    em = drel::CreateInstance<IEventManager>("drelevents.EventManager");
    ASSERT_TRUE(em);
    mgr = static_cast<CEventManager*>(em.get());
    // Flushing at the start keeps events that earlier tests left in the shared manager out of this
    // test's Drain.
    mgr->FlushEventQueue();
  }
  void TearDown() override {
    // Any clock a test installed is detached before the final flush.
    mgr->SetClock(nullptr);
    mgr->FlushEventQueue();
  }
  // Everything the sources have, in order.
  std::vector<Event> Drain() {
    std::vector<Event> out;
    Event e;
    while (mgr->DequeueEvent(&e)) out.push_back(e);
    return out;
  }

  InterfacePtr<IEventManager> em;
  CEventManager* mgr = nullptr;
};

}  // namespace evs
