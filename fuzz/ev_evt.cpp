// Fuzz target: evt documents read by the XML event-stream reader. A stream
// that loads survives an evb round trip unchanged.
#include <cstdint>

#include "ev_common.h"
#include "evb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace evfuzz;
  Setup();
  static InterfacePtr<drelres::IResourceFormatHandler> evt =
      drel::CreateInstance<drelres::IResourceFormatHandler>("drelevents.EvtHandler");
  Check(static_cast<bool>(evt));
  evfake::State().memory["fuzz.evt"] = std::make_shared<std::string>(reinterpret_cast<const char*>(data), size);
  auto stream = drel::Query<IEventStream>(evt->Load("fuzz.evt"));
  if (!stream) return 0;
  // A code element whose entry stopped being conditional after it is saved
  // as ordinary text: the format keeps blocks only in conditional entries.
  auto seq = stream->events();
  for (uint32_t i = 0; i < seq->Size(); ++i) {
    auto e = seq->GetItem(static_cast<int32_t>(i));
    auto d = e->eventData();
    for (uint32_t j = 0; d && j < d->Size(); ++j)
      if (Str(d->GetItem(static_cast<int32_t>(j))->name()) == "code" && !IsConditional(*e->event())) return 0;
  }
  std::vector<uint8_t> bytes;
  Check(SerializeEvb(stream.get(), bytes));
  auto again = ParseEvb(bytes.data(), bytes.size(), Xml().get());
  Check(static_cast<bool>(again));
  // Loading sorts; the reader's order is already sorted and stable.
  SameEntries(stream->events().get(), again.get());
  return 0;
}
