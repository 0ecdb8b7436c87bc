// The event-stream objects: the stream, its entries, the attribute that holds
// raw bytes, and the sort both readers apply.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "drelevents/stream.h"

namespace drelevents {

class CStreamEvent : public IStreamEvent {
 public:
  using Interfaces = drel::Interfaces<IStreamEvent>;

  float timestamp() override { return timestamp_; }
  const Event* event() override { return &event_; }
  drel::InterfacePtr<drelxml::IElementSeq> eventData() override { return data_; }

  // Set directly by the readers.
  float timestamp_ = 0.0f;
  Event event_{};
  drel::InterfacePtr<drelxml::IElementSeq> data_;
};

class CEventStream : public IEventStream {
 public:
  using Interfaces = drel::Interfaces<IEventStream>;

  CEventStream(drel::InterfacePtr<IStreamEventSeq> events, const char* locator)
      : events_(std::move(events)), locator_(locator ? locator : "") {}

  const char* locator() override { return locator_.c_str(); }
  int32_t size() override;
  void priority(drelres::ResourcePriority) override {}
  drelres::ResourcePriority priority() override { return drelres::PRIORITY_DEFAULT; }
  drel::InterfacePtr<drelres::IResource> Clone(drelres::CloneType) override { return {}; }
  float duration() override;
  drel::InterfacePtr<IStreamEventSeq> events() override { return events_; }

 private:
  drel::InterfacePtr<IStreamEventSeq> events_;
  std::string locator_;
};

// An attribute whose value is a block of raw bytes (compiled conditional
// code). A 0 byte is kept after the bytes, so value() is never unterminated.
class CBinaryAttribute : public drelxml::IAttr {
 public:
  using Interfaces = drel::Interfaces<drelxml::IAttr>;

  CBinaryAttribute(const char* name, const uint8_t* data, uint32_t length);

  void name(const char* n) override { name_ = n ? n : ""; }
  const char* name() override { return name_.c_str(); }
  void value(const char*) override {}
  const char* value() override { return reinterpret_cast<const char*>(data_.data()); }

  const uint8_t* bytes() const { return data_.data(); }
  uint32_t length() const { return length_; }

  // The module's own binary attribute behind `a`, or null for any other.
  static CBinaryAttribute* From(drelxml::IAttr* a);

 private:
  std::string name_;
  std::vector<uint8_t> data_;  // length_ bytes and a 0
  uint32_t length_;
};

// A new binary attribute, or null when the copy cannot be made.
drel::InterfacePtr<drelxml::IAttr> NewBinaryAttribute(const char* name, const uint8_t* data, uint32_t length);

// Puts the entries in ascending timestamp order, stably; NaN timestamps go last.
void SortStreamEvents(IStreamEventSeq* seq);

// Whether an entry is a conditional one, whose "code" elements hold blocks.
inline bool IsConditional(const Event& e) {
  return e.eventClass == CLASS_EVENT_STREAM && e.eventType == EVTSTR_CONDITIONAL;
}

}  // namespace drelevents
