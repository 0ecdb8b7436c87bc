// The resource and event managers create each other on first use; resource
// events and preloading then run through the real main loop.
#include <gtest/gtest.h>

#include <functional>

#include "drel/module.h"
#include "drelevents/events.h"
#include "res_fixtures.h"
#include "resource_manager.h"
#include "stream_manager.h"

namespace drelevents {
drel::IObject* CreateComponent(const char* short_name, const drel::InterfaceId* iid);
}

namespace drelres::test {
namespace {

using drelevents::Event;

class Receiver : public drelevents::IEventReciever {
 public:
  using Interfaces = drel::Interfaces<drelevents::IEventReciever>;
  std::function<void(const Event&)> action;
  int32_t Raise(const Event* e) override {
    if (action) action(*e);
    return drelevents::EVENT_NOT_HANDLED;
  }
};

class ManagersCycle : public ScratchDir {};

TEST_F(ManagersCycle, EachCreatesTheOtherAndResourceEventsReachReceivers) {
  DrelRegisterModule("drelres", &drelres::CreateComponent, nullptr);
  DrelRegisterModule("drelevents", &drelevents::CreateComponent, nullptr);

  auto rm = drel::CreateInstance<IResourceManager>("drelres.ResourceManager");
  ASSERT_TRUE(rm);
  InterfacePtr<CResourceManager> impl = drel::DrelSingletonObject<CResourceManager>::Existing();
  ASSERT_EQ(static_cast<IResourceManager*>(impl.get()), rm.get());
  EXPECT_TRUE(impl->handled());
  auto em = drel::CreateInstance<drelevents::IEventManager>("drelevents.EventManager");
  ASSERT_TRUE(em);
  auto source = em->GetEventSource(drelevents::CLASS_RESOURCE, 0);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->GetIdentity(), rm->GetIdentity());
  EXPECT_FALSE(em->GetEventSource(drelevents::CLASS_RESOURCE, 1));

  auto handler = drel::DrelObject<TestHandler>::Create(rm.get(), "dat");
  rm->RegisterFormatHandler(handler.get());
  rm->verboseOutput(false);
  WriteFile("level.dat", std::string(20000, 'L'));
  auto h = rm->Preload("level.dat");
  ASSERT_TRUE(h);

  // The loop runs until the preload is served and its resource's RES_CREATED
  // has come back as an event; a tick timer stops it at the latest after 1000
  // passes.
  std::vector<Event> seen;
  auto receiver = drel::DrelObject<Receiver>::Create();
  receiver->action = [&](const Event& e) {
    if (e.eventClass == drelevents::CLASS_RESOURCE) {
      seen.push_back(e);
      em->StopEventLoop();
    }
  };
  auto classes = drel::CreateInstance<drel::ISystem>("drel.System")->CreateUInt32Seq();
  classes->Insert(0, drelevents::CLASS_RESOURCE);
  em->RegisterEventReciever(classes.get(), receiver.get());
  int passes = 0;
  auto guard = drel::DrelObject<Receiver>::Create();
  guard->action = [&](const Event&) {
    if (++passes >= 1000) em->StopEventLoop();
  };
  auto timer = em->CreateTimer();
  timer->tickFrequency(-1.0);
  timer->eventReciever(guard.get());
  em->InstallTimer(timer.get());
  em->maxLoopFrequency(20.0);
  em->StartEventLoop();
  em->UninstallTimer(timer.get());
  em->UnregisterEventReciever(receiver.get());

  ASSERT_TRUE(h->isLoaded());
  EXPECT_EQ(h->GetResource()->size(), 20000);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].eventType, static_cast<uint32_t>(RES_CREATED));
  EXPECT_EQ(seen[0].value, 1.0f);
  EXPECT_EQ(seen[0].deviceID, drel::IdentityToken(h->GetResource().get()));
  EXPECT_EQ(seen[0].elementID, 0u);

  // Neither manager dies of the modules' releases alone; breaking the cycle
  // lets both go.
  h.reset();
  handler.reset();
  source.reset();
  impl->DetachEventManager();
  EXPECT_FALSE(em->GetEventSource(drelevents::CLASS_RESOURCE, 0));
  impl.reset();
  rm.reset();
  em.reset();
  DrelRunExitHooks();
  EXPECT_EQ(TestResource::live, 0);
}

}  // namespace
}  // namespace drelres::test
