#include "streamdata.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace drelevents {

int32_t CEventStream::size() {
  if (!events_) return 0;
  const uint32_t n = events_->Size();
  return n > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(n);
}

float CEventStream::duration() {
  // The timestamp of the last entry that has a finite one: an entry stamped
  // NaN or infinite is never due, so it never sets where the stream ends.
  // Held for the walk: a script's entry may change the sequence.
  const drel::InterfacePtr<IStreamEventSeq> events = events_;
  if (!events) return 0.0f;
  for (uint32_t i = events->Size(); i > 0;) {
    i = std::min(i, events->Size());
    if (i == 0) break;
    --i;
    drel::InterfacePtr<IStreamEvent> e = events->GetItem(static_cast<int32_t>(i));
    const float t = e ? e->timestamp() : 0.0f;
    if (std::isfinite(t)) return t;
  }
  return 0.0f;
}

CBinaryAttribute::CBinaryAttribute(const char* name, const uint8_t* data, uint32_t length)
    : name_(name ? name : ""), length_(length) {
  data_.resize(static_cast<size_t>(length) + 1);  // throws when it cannot be had
  if (length) std::memcpy(data_.data(), data, length);
  data_[length] = 0;
}

CBinaryAttribute* CBinaryAttribute::From(drelxml::IAttr* a) { return dynamic_cast<CBinaryAttribute*>(a); }

drel::InterfacePtr<drelxml::IAttr> NewBinaryAttribute(const char* name, const uint8_t* data, uint32_t length) {
  if (!data && length) return {};
  return drel::DrelObject<CBinaryAttribute>::Create(name, data, length);
}

void SortStreamEvents(IStreamEventSeq* seq) {
  if (!seq) return;
  const uint32_t n = seq->Size();
  if (n < 2) return;
  IStreamEvent** items = seq->Lock();
  if (!items) return;
  // The sequence holds one reference per slot; permuting the slots keeps them.
  struct Key {
    float t;
    IStreamEvent* e;
  };
  std::vector<Key> keys(n);
  for (uint32_t i = 0; i < n; ++i) keys[i] = {items[i] ? items[i]->timestamp() : 0.0f, items[i]};
  std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    const bool an = std::isnan(a.t), bn = std::isnan(b.t);
    if (an || bn) return !an && bn;
    return a.t < b.t;
  });
  for (uint32_t i = 0; i < n; ++i) items[i] = keys[i].e;
  seq->Unlock();
}

}  // namespace drelevents
