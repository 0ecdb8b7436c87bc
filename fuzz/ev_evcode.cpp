// Fuzz target: raw conditional-code blocks run by the interpreter with a
// registered state sink. Every run ends, within as many steps as the block
// has bytes, and raises at most one event per step.
#include <cstdint>

#include "condition.h"
#include "ev_common.h"

namespace {

class State : public drelevents::IState {
 public:
  using Interfaces = drel::Interfaces<drelevents::IState>;
  const char* name() override { return "b"; }
  int32_t Value() override { return 1; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace evfuzz;
  Setup();
  static InterfacePtr<IEventManager> em = [] {
    auto m = drel::CreateInstance<IEventManager>("drelevents.EventManager");
    auto sink = m->CreateStateSink("a");
    sink->states()->Insert(0, drel::DrelObject<State>::Create().get());
    m->RegisterStateSink(sink.get());
    return m;
  }();
  if (size > UINT32_MAX) return 0;
  std::vector<Event> out;
  uint64_t steps = 0;
  CConditionInterpreter::Run(em.get(), data, static_cast<uint32_t>(size), out, &steps);
  Check(steps <= size);
  Check(out.size() <= steps);
  return 0;
}
