// Shared by the event-stream fuzz targets: the modules registered once, and
// a bitwise comparison of two entry sequences.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "drelevents/events.h"
#include "fake_drelres.h"
#include "manager.h"
#include "streamdata.h"

namespace drelxml {
drel::IObject* CreateComponent(const char* short_name, const drel::InterfaceId* iid);
}

namespace evfuzz {

using drel::InterfacePtr;
using namespace drelevents;

inline void Setup() {
  static bool done = [] {
    evfake::Install();
    DrelRegisterModule("drelxml", &drelxml::CreateComponent, nullptr);
    DrelRegisterModule("drelevents", &drelevents::CreateComponent, nullptr);
    return true;
  }();
  (void)done;
}

inline InterfacePtr<drelxml::IXmlSystem> Xml() {
  static InterfacePtr<drelxml::IXmlSystem> xml = drel::CreateInstance<drelxml::IXmlSystem>("drelxml.XmlSystem");
  return xml;
}

inline void Check(bool ok) {
  if (!ok) std::abort();
}

inline std::string Str(const char* s) { return s ? s : ""; }

// Same entries, records, elements and attributes; floats compared bitwise.
inline void SameEntries(IStreamEventSeq* a, IStreamEventSeq* b) {
  Check(a->Size() == b->Size());
  for (uint32_t i = 0; i < a->Size(); ++i) {
    auto x = a->GetItem(static_cast<int32_t>(i)), y = b->GetItem(static_cast<int32_t>(i));
    const float tx = x->timestamp(), ty = y->timestamp();
    Check(std::memcmp(&tx, &ty, 4) == 0);
    Check(std::memcmp(x->event(), y->event(), sizeof(Event)) == 0);
    auto dx = x->eventData(), dy = y->eventData();
    const uint32_t nx = dx ? dx->Size() : 0, ny = dy ? dy->Size() : 0;
    Check(nx == ny);
    for (uint32_t j = 0; j < nx; ++j) {
      auto ex = dx->GetItem(static_cast<int32_t>(j)), ey = dy->GetItem(static_cast<int32_t>(j));
      Check(Str(ex->name()) == Str(ey->name()));
      auto ax = ex->attrs(), ay = ey->attrs();
      const uint32_t mx = ax ? ax->Size() : 0, my = ay ? ay->Size() : 0;
      Check(mx == my);
      for (uint32_t k = 0; k < mx; ++k) {
        auto p = ax->GetItem(static_cast<int32_t>(k)), q = ay->GetItem(static_cast<int32_t>(k));
        Check(Str(p->name()) == Str(q->name()));
        auto* bp = CBinaryAttribute::From(p.get());
        auto* bq = CBinaryAttribute::From(q.get());
        Check((bp == nullptr) == (bq == nullptr));
        if (bp)
          Check(bp->length() == bq->length() && std::memcmp(bp->bytes(), bq->bytes(), bp->length()) == 0);
        else
          Check(Str(p->value()) == Str(q->value()));
      }
    }
  }
}

}  // namespace evfuzz
