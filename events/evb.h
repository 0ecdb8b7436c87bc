// The binary event-stream format "evb" and its format handler.
//
// Little-endian: total length (4), entry count (4), entries. Entry:
// timestamp (f32), event record (20), element count (4), elements. Element:
// name length, attribute count, name and 0, attributes. Attribute: name
// length, value length, name and 0, value and 0. In a conditional entry the
// attributes of "code" elements hold code blocks, whose own first four bytes
// give their length.
#pragma once

#include <cstdint>
#include <vector>

#include "drelevents/stream.h"
#include "drelres/resource.h"
#include "drelres/stream.h"
#include "drelxml/xml.h"

namespace drelevents {

// Reads an evb image into a new sorted entry sequence; null when a count,
// length or block reaches past the bytes.
drel::InterfacePtr<IStreamEventSeq> ParseEvb(const uint8_t* data, uint64_t size, drelxml::IXmlSystem* xml);
// Writes a stream as an evb image; false when a code attribute is not the
// module's own binary attribute, or the image would outgrow 32-bit lengths.
bool SerializeEvb(IEventStream* stream, std::vector<uint8_t>& out);

class CEvbHandler : public drelres::IResourceFormatHandler {
 public:
  using Interfaces = drel::Interfaces<drelres::IResourceFormatHandler>;

  // Runs on every request of the component: takes the stream manager and
  // the XML system anew.
  bool Init();

  drel::InterfacePtr<drelres::IResource> Load(const char* locator) override;
  drel::InterfacePtr<drelres::IResource> LoadStream(const char*) override { return {}; }
  bool Save(drelres::IResource* resource, const char* locator) override;
  const char* format() override { return "evb"; }

 private:
  drel::InterfacePtr<drelres::IStreamManager> streams_;
  drel::InterfacePtr<drelxml::IXmlSystem> xml_;
};

// Reads the whole stream at `locator` into `out`; false when it cannot be
// opened or read in full.
bool ReadWholeStream(drelres::IStreamManager* sm, const char* locator, drel::InterfacePtr<drel::IByteSeq>& out);

}  // namespace drelevents
