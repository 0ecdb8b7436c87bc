// A stand-in "drelres" module for the event-stream tests: a stream manager
// over in-memory files (falling back to disk files) and a resource manager
// that hands loads and saves to registered format handlers by extension.
// Nothing is cached, as for event streams.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "drel/core.h"
#include "drelres/resource.h"
#include "drelres/stream.h"

namespace evfake {

struct Files {
  // Writes go to memory unless to_disk is set; reads look in memory first.
  bool to_disk = false;
  std::map<std::string, std::shared_ptr<std::string>> memory;
  std::vector<std::string> loads;  // every locator handed to the resource manager's Load
  int opens = 0;
};
Files& State();

// Registers the fake as the core's "drelres" module (and empties the state).
void Install();
drel::IObject* Create(const char* name, const drel::InterfaceId* iid);

// The resource manager's format handlers, for tests that look.
drel::InterfacePtr<drelres::IResourceManager> ResourceManager();

}  // namespace evfake
