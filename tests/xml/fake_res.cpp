/*
 * Implements the fake drelres module: a stream manager that opens streams over shared strings, and
 * a stream whose Kind picks how reads and writes behave. Every stream updates the counters and
 * limits in the single FakeFiles returned by Files(), so a test sets limits before a parse and
 * reads the counters after it. InstallFakeRes registers FakeCreate as the "drelres" factory, and
 * FakeCreate builds only the stream manager. OpenStream chooses the Kind from the open mode and
 * from which FakeFiles map, if any, holds the path. Memory files opened for reading get a copy of
 * their text, while a write appends to the string kept in FakeFiles::memory.
 */
#include "fake_res.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace xmltest {

using drel::DrelObject;
using drel::IByteSeq;
using drel::InterfacePtr;
using namespace drelres;

// Allocated once and never deleted, so the reference stays valid after the first call, even while
// streams are released during static destruction.
FakeFiles& Files() {
  static FakeFiles* f = new FakeFiles;
  return *f;
}

// Assigning a fresh FakeFiles empties every map and counter and also restores the flags, e.g.
// write_to_disk back to false and writes_allowed back to UINT64_MAX.
void Reset() { Files() = FakeFiles{}; }

namespace {

// Copies up to len bytes into buf, driving it as every stream does.
bool Deliver(IByteSeq* buf, const char* src, uint64_t avail, uint32_t len) {
  // Resizing to the full length first, then shrinking to what was copied, leaves buf->Size() equal
  // to the bytes delivered. For example, avail 100 and len 65536 copy 100 bytes, leave Size() at
  // 100 and return false; only a full read returns true.
  buf->Resize(len);
  // A buffer that could not grow to len fails before anything is copied.
  if (buf->Size() < len) return false;
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(avail, len));
  uint8_t* p = buf->Lock();
  if (n) std::memcpy(p, src, n);
  buf->Unlock();
  if (n < len) buf->Resize(n);
  return n == len;
}

class CFakeStream : public IStream {
 public:
  using Interfaces = drel::Interfaces<IStream>;

  enum class Kind { Memory, Entry, Stuck, DiskWrite, Damaged };

  CFakeStream(Kind kind, std::shared_ptr<std::string> data, std::string disk_path = {})
      : kind_(kind), data_(std::move(data)), disk_path_(std::move(disk_path)) {}

  bool Read(IByteSeq* buf, uint32_t len) override {
    FakeFiles& f = Files();
    // Every call is counted, Stuck ones included, so a test can tell one read from a loop of them.
    f.reads++;
    f.largest_read = std::max(f.largest_read, len);
    if (kind_ == Kind::Stuck) {
      buf->Resize(0);
      return true;  // a read that reports success and copies nothing
    }
    // Past the end avail is 0, and the source pointer below is clamped to the end so it never
    // points beyond the string.
    uint64_t avail = pos_ < data_->size() ? data_->size() - pos_ : 0;
    // Entry streams deliver at most entry_step bytes per call: with 777 and a 65536-byte request,
    // 777 bytes come back and Deliver reports false, but the Entry rule below still returns true.
    if (kind_ == Kind::Entry) avail = std::min<uint64_t>(avail, f.entry_step);
    const bool ok = Deliver(buf, data_->data() + std::min<uint64_t>(pos_, data_->size()), avail, len);
    // The position advances by the bytes actually delivered, not by the length asked.
    pos_ += buf->Size();
    // The read that reaches the end returns false even when all its bytes were copied.
    if (kind_ == Kind::Damaged) return ok && pos_ < data_->size();
    // Entry reads succeed whenever any byte arrived; Memory and DiskWrite reads succeed only when
    // the full length arrived, so the short read at a file's end returns false.
    return kind_ == Kind::Entry ? buf->Size() > 0 : ok;
  }
  bool ReadLine(IByteSeq*) override { return false; }
  bool Write(IByteSeq* buf) override {
    FakeFiles& f = Files();
    // The limit counts writes across every stream; once reached, a Write fails without being
    // counted or appending anything.
    if (f.writes >= f.writes_allowed) return false;
    f.writes++;
    if (f.keep_written) f.kept.emplace_back(buf);
    const uint32_t n = buf->Size();
    const uint8_t* p = buf->Lock();
    data_->append(reinterpret_cast<const char*>(p), n);
    buf->Unlock();
    // Each disk write rewrites the whole file with everything written so far, so the file always
    // matches data_.
    if (kind_ == Kind::DiskWrite) {
      std::ofstream out(disk_path_, std::ios::binary | std::ios::trunc);
      out.write(data_->data(), static_cast<std::streamsize>(data_->size()));
      return static_cast<bool>(out);
    }
    return true;
  }
  bool Seek(int64_t, SeekDir) override { return false; }
  uint64_t size() override {
    // Entry and Stuck streams answer UINT64_MAX in place of a size.
    return kind_ == Kind::Entry || kind_ == Kind::Stuck ? UINT64_MAX : data_->size();
  }
  // No check here; Read clamps a position past the end to zero bytes available.
  void pos(uint64_t p) override { pos_ = p; }
  uint64_t pos() override { return pos_; }

 private:
  Kind kind_;
  std::shared_ptr<std::string> data_;
  std::string disk_path_;
  uint64_t pos_ = 0;
};

class CFakeStreamManager : public IStreamManager {
 public:
  using Interfaces = drel::Interfaces<IStreamManager>;

  InterfacePtr<IByteSeq> CreateStreamBuffer() override { return drel::NewSeq<IByteSeq>(); }
  void AddSearchPath(const char*) override {}
  InterfacePtr<IStream> OpenStream(const char* path, Mode mode) override {
    if (!path) return {};
    FakeFiles& f = Files();
    std::string p = path;
    using K = CFakeStream::Kind;
    // A write opened while write_to_disk is set truncates the disk file at once and gives null if
    // it cannot be opened; otherwise it replaces the memory entry with an empty string, leaving
    // readers already open with their own copies.
    if (mode == OPEN_WRITE) {
      auto data = std::make_shared<std::string>();
      if (f.write_to_disk) {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        if (!out) return {};
        return DrelObject<CFakeStream>::Create(K::DiskWrite, data, p);
      }
      f.memory[p] = data;
      return DrelObject<CFakeStream>::Create(K::Memory, data);
    }
    if (mode != OPEN_READ) return {};
    // The "stuck:" prefix is checked before any map, so such a path is never looked up.
    if (p.rfind("stuck:", 0) == 0)
      return DrelObject<CFakeStream>::Create(K::Stuck, std::make_shared<std::string>());
    // Lookup order is memory, damaged, entries, then disk: a path present in several maps opens as
    // the first match.
    if (auto it = f.memory.find(p); it != f.memory.end())
      return DrelObject<CFakeStream>::Create(K::Memory, std::make_shared<std::string>(*it->second));
    if (auto it = f.damaged.find(p); it != f.damaged.end())
      return DrelObject<CFakeStream>::Create(K::Damaged, std::make_shared<std::string>(it->second));
    if (auto it = f.entries.find(p); it != f.entries.end())
      return DrelObject<CFakeStream>::Create(K::Entry, std::make_shared<std::string>(it->second));
    std::error_code ec;
    // A disk file is read whole into a Memory stream; a missing path or a directory gives null.
    if (!std::filesystem::is_regular_file(p, ec)) return {};
    std::ifstream in(p, std::ios::binary);
    if (!in) return {};
    auto data = std::make_shared<std::string>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return DrelObject<CFakeStream>::Create(K::Memory, data);
  }
  void CacheStream(IStream*, const char*) override {}
  void UncacheStream(IStream*) override {}
};

drel::IObject* FakeCreate(const char* name, const drel::InterfaceId* iid) {
  // Only the exact name "StreamManager" is built; a null or any other name gives null.
  if (!name || std::strcmp(name, "StreamManager") != 0) return nullptr;
  InterfacePtr<CFakeStreamManager> m = DrelObject<CFakeStreamManager>::Create();
  // What QueryInterface yields for iid is detached from the local pointer and returned.
  return m ? m->QueryInterface(iid).detach() : nullptr;
}

}  // namespace

// Neither call touches the FakeFiles state; Reset() clears it separately.
void InstallFakeRes() { DrelRegisterModule("drelres", &FakeCreate, nullptr); }
void UninstallFakeRes() { DrelUnregisterModule("drelres"); }

}  // namespace xmltest
