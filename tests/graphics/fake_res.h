// A stand-in for the drelres module in the graphics tests: a resource
// manager that records every notification and a stream manager over
// in-memory files.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "drelres/resource.h"
#include "drelres/stream.h"

namespace gfxtest {

struct Notice {
  const void* identity;
  drelres::ResourceNotification code;
};

struct FakeRes {
  std::vector<Notice> notices;
  // Advised sinks, told every notification in Advise order.
  std::vector<drel::InterfacePtr<drelres::IResourceNotificationSink>> sinks;
  std::map<std::string, std::string> files;
  // Load goes to the handler registered for the locator's extension (no
  // cache); every locator asked for is recorded.
  std::map<std::string, drel::InterfacePtr<drelres::IResourceFormatHandler>> handlers;
  std::vector<std::string> loads;
  // Writes to streams fail while set.
  bool failWrites = false;
  // Called with every notification after it is recorded.
  std::function<void(drelres::IResource*, drelres::ResourceNotification)> onNotify;
  void Reset() {
    notices.clear();
    files.clear();
    handlers.clear();
    loads.clear();
    failWrites = false;
    onNotify = nullptr;
  }
  int Count(const void* identity, drelres::ResourceNotification code) const {
    int n = 0;
    for (const Notice& x : notices) n += (x.identity == identity && x.code == code);
    return n;
  }
};

FakeRes& Res();
// Registers the fake as "drelres" and the graphics module as "drelgraphics".
void Install();

}  // namespace gfxtest
