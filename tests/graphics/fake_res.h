// A stand-in for the drelres module in the graphics tests: a resource
// manager that records every notification and a stream manager over
// in-memory files.
#pragma once

#include <cstdint>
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
