/*
 * Reads and writes the evb binary image of an event stream. ParseEvbImpl walks the bytes through
 * the bounds-checked Reader, checks every count against the bytes left before anything is built,
 * turns the attributes of "code" elements in conditional entries into binary attributes, and sorts
 * the entries once all are read. SerializeEvbImpl writes the same layout with Put32 and PutStr,
 * reserving the total-length field first and patching it once the size is known. CEvbHandler loads
 * through ReadWholeStream and ParseEvb, and saves by building the whole image before it opens the
 * target stream.
 */
#include "evb.h"

#include <cstring>
#include <new>
#include <string>

#include "streamdata.h"

namespace drelevents {

using drel::InterfacePtr;

namespace {

// Field-by-field reader; every read is checked against the bytes held.
class Reader {
 public:
  // pos_ starts at 0 and each read checks left() before it advances, so pos_ never passes n_ and
  // left() cannot wrap.
  Reader(const uint8_t* p, uint64_t n) : p_(p), n_(n) {}
  uint64_t left() const { return n_ - pos_; }
  bool U32(uint32_t& v) {
    if (left() < 4) return false;
    const uint8_t* q = p_ + pos_;
    // Built byte by byte, so host byte order and alignment do not matter; the bytes 01 02 00 00
    // give 0x0201 (513).
    v = static_cast<uint32_t>(q[0]) | static_cast<uint32_t>(q[1]) << 8 | static_cast<uint32_t>(q[2]) << 16 |
        static_cast<uint32_t>(q[3]) << 24;
    pos_ += 4;
    return true;
  }
  bool F32(float& f) {
    uint32_t v;
    if (!U32(v)) return false;
    // The bits are copied, not converted, so a float written by PutF32 reads back with the same
    // bit pattern.
    std::memcpy(&f, &v, 4);
    return true;
  }
  // `len` bytes and the 0 after them; the string ends at its first 0
  // within the stored length.
  bool Str(uint32_t len, std::string& s, const uint8_t** raw = nullptr) {
    // Widening to 64 bits keeps len + 1 from wrapping to 0 when len is UINT32_MAX.
    if (left() < static_cast<uint64_t>(len) + 1) return false;
    const uint8_t* q = p_ + pos_;
    if (raw) *raw = q;
    // Only the stored length is searched, so an inner 0 cuts the string: stored "ab\0c" with len 4
    // gives "ab". `raw` still points at all len bytes, which the code-block path uses.
    const void* z = std::memchr(q, 0, len);
    s.assign(reinterpret_cast<const char*>(q), z ? static_cast<const uint8_t*>(z) - q : len);
    pos_ += static_cast<uint64_t>(len) + 1;
    return true;
  }

 private:
  const uint8_t* p_;
  uint64_t n_;
  uint64_t pos_ = 0;
};

// Smallest sizes of records, for checking counts before anything is made.
constexpr uint64_t kEntryMin = 28, kElementMin = 9, kAttrMin = 10;

// Lowest byte first, the order Reader::U32 reads back.
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 24)};
  out.insert(out.end(), b, b + 4);
}
void PutF32(std::vector<uint8_t>& out, float f) {
  uint32_t v;
  std::memcpy(&v, &f, 4);
  Put32(out, v);
}
// Writes all n bytes, inner zeros included, then the 0 that Reader::Str skips as its len + 1.
void PutStr(std::vector<uint8_t>& out, const char* s, size_t n) {
  out.insert(out.end(), reinterpret_cast<const uint8_t*>(s), reinterpret_cast<const uint8_t*>(s) + n);
  out.push_back(0);
}

}  // namespace

namespace {
InterfacePtr<IStreamEventSeq> ParseEvbImpl(const uint8_t* data, uint64_t size, drelxml::IXmlSystem* xml) {
  // Null data with a size of 0 passes this check but fails at the first U32 read below.
  if (!xml || (!data && size)) return {};
  Reader r(data, size);
  uint32_t total = 0, count = 0;
  if (!r.U32(total) || !r.U32(count)) return {};
  // Each entry takes at least 28 bytes (timestamp 4, event record 20, element count 4); the 64-bit
  // product cannot overflow, so a count of 1000 with fewer than 28000 bytes left is refused before
  // Reserve allocates anything.
  if (static_cast<uint64_t>(count) * kEntryMin > r.left()) return {};
  InterfacePtr<IStreamEventSeq> seq = drel::NewSeq<IStreamEventSeq>();
  if (!seq) return {};
  seq->Reserve(count);
  // Reused for every element and attribute to keep their buffers.
  std::string name, value;
  for (uint32_t i = 0; i < count; ++i) {
    InterfacePtr<CStreamEvent> entry = drel::DrelObject<CStreamEvent>::Create();
    if (!entry) return {};
    Event& e = entry->event_;
    uint32_t nelem = 0;
    // The field order matches SerializeEvbImpl, which writes the same record.
    if (!r.F32(entry->timestamp_) || !r.U32(e.eventClass) || !r.U32(e.eventType) || !r.F32(e.value) ||
        !r.U32(e.deviceID) || !r.U32(e.elementID) || !r.U32(nelem))
      return {};
    // An element takes at least 9 bytes: two 32-bit lengths and the 0 after an empty name.
    if (static_cast<uint64_t>(nelem) * kElementMin > r.left()) return {};
    entry->data_ = xml->CreateElementSeq();
    if (!entry->data_) return {};
    for (uint32_t j = 0; j < nelem; ++j) {
      uint32_t nl = 0, nattr = 0;
      if (!r.U32(nl) || !r.U32(nattr) || !r.Str(nl, name)) return {};
      // An attribute takes at least 10 bytes: two 32-bit lengths and two terminating zeros.
      if (static_cast<uint64_t>(nattr) * kAttrMin > r.left()) return {};
      InterfacePtr<drelxml::IElement> el = xml->CreateElement();
      if (!el) return {};
      el->name(name.c_str());
      InterfacePtr<drelxml::IAttrSeq> attrs = el->attrs();
      // An element without an attribute sequence gets a new one attached, so its attributes have
      // somewhere to go.
      if (!attrs) {
        attrs = xml->CreateAttrSeq();
        if (!attrs) return {};
        el->attrs(attrs.get());
      }
      // Decided once per element; every attribute of such a "code" element is read as a code
      // block, whatever its name.
      const bool code = IsConditional(e) && name == "code";
      for (uint32_t k = 0; k < nattr; ++k) {
        uint32_t anl = 0, vl = 0;
        const uint8_t* raw = nullptr;
        std::string aname;
        if (!r.U32(anl) || !r.U32(vl) || !r.Str(anl, aname) || !r.Str(vl, value, &raw)) return {};
        InterfacePtr<drelxml::IAttr> a;
        if (code) {
          // The block's own length, at least its length field and at most VL.
          if (vl < 4) return {};
          // Read from raw, whose vl bytes Reader::Str has checked; with vl 40 and a length field
          // of 32, only the first 32 bytes are kept.
          const uint32_t len = static_cast<uint32_t>(raw[0]) | static_cast<uint32_t>(raw[1]) << 8 |
                               static_cast<uint32_t>(raw[2]) << 16 | static_cast<uint32_t>(raw[3]) << 24;
          if (len < 4 || len > vl) return {};
          // The attribute is always named "value" here; the stored name aname is not used.
          a = NewBinaryAttribute("value", raw, len);
          if (!a) return {};
        } else {
          a = xml->CreateAttr();
          if (!a) return {};
          a->name(aname.c_str());
          a->value(value.c_str());
        }
        // Appended at the end, keeping file order; a failed insert drops the whole parse.
        if (!attrs->Insert(static_cast<int32_t>(attrs->Size()), a.get())) return {};
      }
      if (!entry->data_->Insert(static_cast<int32_t>(entry->data_->Size()), el.get())) return {};
    }
    if (!seq->Insert(static_cast<int32_t>(seq->Size()), entry.get())) return {};
  }
  // Sorted once, after every entry is read, so the result does not depend on the order of entries
  // in the file.
  SortStreamEvents(seq.get());
  return seq;
}
}  // namespace

static bool SerializeEvbImpl(IEventStream* stream, std::vector<uint8_t>& out);

// Only std::bad_alloc is turned into a null result; any other exception passes to the caller.
InterfacePtr<IStreamEventSeq> ParseEvb(const uint8_t* data, uint64_t size, drelxml::IXmlSystem* xml) {
  try {
    return ParseEvbImpl(data, size, xml);
  } catch (const std::bad_alloc&) {
    return {};
  }
}

bool SerializeEvb(IEventStream* stream, std::vector<uint8_t>& out) {
  try {
    return SerializeEvbImpl(stream, out);
  } catch (const std::bad_alloc&) {
    // Cleared so that no partial image is left behind after running out of memory.
    out.clear();
    return false;
  }
}

static bool SerializeEvbImpl(IEventStream* stream, std::vector<uint8_t>& out) {
  out.clear();
  if (!stream) return false;
  InterfacePtr<IStreamEventSeq> seq = stream->events();
  // A stream without an event sequence still serializes: its image is the 8 bytes 08 00 00 00 00
  // 00 00 00.
  const uint32_t n = seq ? seq->Size() : 0;
  Put32(out, 0);
  Put32(out, n);
  for (uint32_t i = 0; i < n; ++i) {
    InterfacePtr<IStreamEvent> entry = seq->GetItem(static_cast<int32_t>(i));
    if (!entry) return false;
    const Event* ep = entry->event();
    // An entry without an event record is written as an all-zero record.
    const Event e = ep ? *ep : Event{};
    PutF32(out, entry->timestamp());
    Put32(out, e.eventClass);
    Put32(out, e.eventType);
    PutF32(out, e.value);
    Put32(out, e.deviceID);
    Put32(out, e.elementID);
    InterfacePtr<drelxml::IElementSeq> data = entry->eventData();
    const uint32_t ne = data ? data->Size() : 0;
    Put32(out, ne);
    for (uint32_t j = 0; j < ne; ++j) {
      InterfacePtr<drelxml::IElement> el = data->GetItem(static_cast<int32_t>(j));
      if (!el) return false;
      const char* en = el->name();
      if (!en) en = "";
      const size_t enl = std::strlen(en);
      InterfacePtr<drelxml::IAttrSeq> attrs = el->attrs();
      const uint32_t na = attrs ? attrs->Size() : 0;
      // Checked before narrowing, so the 32-bit length field never holds a truncated value.
      if (enl > UINT32_MAX) return false;
      Put32(out, static_cast<uint32_t>(enl));
      Put32(out, na);
      PutStr(out, en, enl);
      // The same rule ParseEvbImpl uses, so code blocks survive a write and a read.
      const bool code = IsConditional(e) && std::strcmp(en, "code") == 0;
      for (uint32_t k = 0; k < na; ++k) {
        InterfacePtr<drelxml::IAttr> a = attrs->GetItem(static_cast<int32_t>(k));
        if (!a) return false;
        const char* an = a->name();
        if (!an) an = "";
        const char* value;
        uint64_t vl;
        if (code) {
          // Only the module's own byte block, with the length it holds.
          CBinaryAttribute* b = CBinaryAttribute::From(a.get());
          if (!b) return false;
          value = reinterpret_cast<const char*>(b->bytes());
          // The binary length may include zeros; PutStr writes it whole, and ParseEvbImpl takes
          // the block through raw rather than the cut string.
          vl = b->length();
        } else {
          value = a->value();
          if (!value) value = "";
          vl = std::strlen(value);
        }
        const size_t anl = std::strlen(an);
        if (anl > UINT32_MAX || vl > UINT32_MAX) return false;
        Put32(out, static_cast<uint32_t>(anl));
        Put32(out, static_cast<uint32_t>(vl));
        PutStr(out, an, anl);
        PutStr(out, value, static_cast<size_t>(vl));
      }
    }
    // Checked after each entry so that writing stops soon after the image outgrows 32-bit lengths.
    if (out.size() > UINT32_MAX) return false;
  }
  if (out.size() > UINT32_MAX) return false;
  const uint32_t total = static_cast<uint32_t>(out.size());
  // Patches the reserved first four bytes with the final size, lowest byte first.
  for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<uint8_t>(total >> (8 * i));
  return true;
}

bool ReadWholeStream(drelres::IStreamManager* sm, const char* locator, InterfacePtr<drel::IByteSeq>& out) {
  if (!sm || !locator) return false;
  InterfacePtr<drelres::IStream> s = sm->OpenStream(locator, drelres::OPEN_READ);
  if (!s) return false;
  InterfacePtr<drel::IByteSeq> buf = sm->CreateStreamBuffer();
  if (!buf) return false;
  // In the stream's turn: stream sounds may read a stream of the stream
  // cache meanwhile.
  drelres::StreamTurnHold turn(sm, s.get());
  if (!turn) return false;
  const uint64_t size = s->size();
  // The read length is a 32-bit count, so larger streams are refused rather than truncated.
  if (size > UINT32_MAX) return false;
  const uint32_t len = static_cast<uint32_t>(size);
  // A short read fails; `out` is assigned only after the full length has arrived.
  if (!s->Read(buf.get(), len) || buf->Size() != len) return false;
  out = std::move(buf);
  return true;
}

// Both instances are obtained before either member is replaced, so a failure leaves the previous
// ones in place.
bool CEvbHandler::Init() {
  InterfacePtr<drelres::IStreamManager> sm = drel::CreateInstance<drelres::IStreamManager>("drelres.StreamManager");
  if (!sm) return false;
  InterfacePtr<drelxml::IXmlSystem> xml = drel::CreateInstance<drelxml::IXmlSystem>("drelxml.XmlSystem");
  if (!xml) return false;
  streams_ = std::move(sm);
  xml_ = std::move(xml);
  return true;
}

InterfacePtr<drelres::IResource> CEvbHandler::Load(const char* locator) {
  if (!locator || !streams_ || !xml_) return {};
  InterfacePtr<drel::IByteSeq> buf;
  if (!ReadWholeStream(streams_.get(), locator, buf)) return {};
  const uint32_t n = buf->Size();
  // An empty buffer is not locked; ParseEvb then gets null and 0 and fails at the total-length
  // read, so an empty file loads nothing.
  const uint8_t* p = n ? buf->Lock() : nullptr;
  if (n && !p) return {};
  InterfacePtr<IStreamEventSeq> seq = ParseEvb(p, n, xml_.get());
  // Unlocked under the same condition as the Lock, before the result is checked.
  if (n) buf->Unlock();
  if (!seq) return {};
  return drel::DrelObject<CEventStream>::Create(std::move(seq), locator);
}

bool CEvbHandler::Save(drelres::IResource* resource, const char* locator) {
  if (!resource || !locator || !streams_) return false;
  InterfacePtr<IEventStream> stream = drel::Query<IEventStream>(resource);
  if (!stream) return false;
  InterfacePtr<drel::IByteSeq> buf = streams_->CreateStreamBuffer();
  if (!buf) return false;
  std::vector<uint8_t> bytes;
  if (!SerializeEvb(stream.get(), bytes)) return false;
  // SerializeEvb has refused images beyond UINT32_MAX, so this cast keeps every byte.
  const uint32_t n = static_cast<uint32_t>(bytes.size());
  buf->Resize(n);
  if (buf->Size() != n) return false;
  uint8_t* p = buf->Lock();
  if (!p) return false;
  std::memcpy(p, bytes.data(), n);
  buf->Unlock();
  // Opened only now that the whole file is made; ending the stream puts the
  // file in place, or leaves the old one after a failed write.
  InterfacePtr<drelres::IStream> s = streams_->OpenStream(locator, drelres::OPEN_WRITE);
  if (!s) return false;
  return drelres::FinishWriting(s.get(), s->Write(buf.get()));
}

}  // namespace drelevents
