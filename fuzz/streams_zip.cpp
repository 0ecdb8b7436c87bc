// Fuzz target: ZIP bytes, then a sequence of Read/ReadLine/Seek calls on the
// archive's entries (and on a memory stream over the same bytes).
//
// Input: two bytes (little-endian) giving the length L of the operations,
// L operation bytes, then the bytes of the archive file.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "stream_manager.h"
#include "streams.h"

namespace {

using drel::InterfacePtr;
using namespace drelres;

// A folder of this process for the archive file, removed at exit.
char g_dir[] = "/tmp/drelres_fuzzXXXXXX";

std::string ScratchDir() {
  static const bool made = [] {
    if (!mkdtemp(g_dir)) std::abort();
    std::atexit([] {
      unlink((std::string(g_dir) + "/f.zip").c_str());
      rmdir(g_dir);
    });
    return true;
  }();
  (void)made;
  return g_dir;
}

void RunOps(IStream* s, drel::IByteSeq* buf, const uint8_t* ops, size_t n) {
  for (size_t i = 0; i + 1 < n; i += 2) {
    const uint8_t arg = ops[i + 1];
    switch (ops[i] % 7) {
      case 0: s->Read(buf, arg * 37u); break;
      case 1: s->ReadLine(buf); break;
      case 2: s->Seek(arg * 13, FROM_BEG); break;
      case 3: s->Seek(static_cast<int8_t>(arg), FROM_CUR); break;
      case 4: s->Seek(static_cast<int8_t>(arg) / 16, FROM_END); break;
      case 5: s->pos(arg); break;
      case 6: s->Read(buf, arg % 2 ? UINT32_MAX : 0); break;
    }
    (void)s->size();
    (void)s->pos();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t nops = data[0] | size_t(data[1]) << 8;
  if (nops > size - 2) nops = size - 2;
  const uint8_t* ops = data + 2;
  const uint8_t* zip = ops + nops;
  const size_t zip_len = size - 2 - nops;

  const std::string path = ScratchDir() + "/f.zip";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(zip), static_cast<std::streamsize>(zip_len));
  }
  InterfacePtr<drel::IByteSeq> buf = drel::DrelObject<CStreamBuffer>::Create();

  SharedArchive archive = Archive::Open(path);
  if (archive) {
    size_t k = 0;
    for (const ArchiveEntryInfo& e : archive->entries()) {
      if (k++ == 4) break;
      InterfacePtr<CArchiveEntryStream> s = drel::DrelObject<CArchiveEntryStream>::Create();
      if (s->Open(archive, e.name)) RunOps(s.get(), buf.get(), ops, nops);
    }
    // The lookup of the stream manager over the same file.
    if (!archive->entries().empty()) {
      InterfacePtr<CStreamManager> sm = drel::DrelObject<CStreamManager>::Create();
      const std::string p = ScratchDir() + "/f/" + archive->entries().front().name;
      if (auto s = sm->OpenStream(p.c_str(), OPEN_READ)) RunOps(s.get(), buf.get(), ops, nops);
    }
  }

  // A memory stream over the same bytes.
  InterfacePtr<CPreloadBuffer> pre = drel::DrelObject<CPreloadBuffer>::Create();
  if (zip_len <= UINT32_MAX && pre->Allocate(static_cast<uint32_t>(zip_len))) {
    pre->Resize(static_cast<uint32_t>(zip_len));
    if (uint8_t* p = pre->Lock()) {
      if (zip_len) std::memcpy(p, zip, zip_len);
      pre->Unlock();
    }
    InterfacePtr<CMemoryStream> m = drel::DrelObject<CMemoryStream>::Create();
    m->Attach(pre.get());
    RunOps(m.get(), buf.get(), ops, nops);
  }
  return 0;
}
