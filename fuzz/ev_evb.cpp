// Fuzz target: evb bytes. A file that loads is saved and loaded again, and
// the second stream equals the first (floats bitwise); saving it once more
// gives the same bytes.
#include <cstdint>

#include "ev_common.h"
#include "evb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace evfuzz;
  Setup();
  auto seq = ParseEvb(data, size, Xml().get());
  if (!seq) return 0;
  auto stream = drel::DrelObject<CEventStream>::Create(seq, "fuzz");
  std::vector<uint8_t> bytes;
  if (!SerializeEvb(stream.get(), bytes)) return 0;  // e.g. a plain attribute in a code element
  auto again = ParseEvb(bytes.data(), bytes.size(), Xml().get());
  Check(static_cast<bool>(again));
  SameEntries(seq.get(), again.get());
  std::vector<uint8_t> bytes2;
  Check(SerializeEvb(drel::DrelObject<CEventStream>::Create(again, "fuzz").get(), bytes2));
  Check(bytes == bytes2);
  return 0;
}
