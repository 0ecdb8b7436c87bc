// A stand-in for the drelres module in the XML tests: "drelres.StreamManager"
// over in-memory files, disk files, archive-entry-like streams that inflate
// a little at a time and report no size, streams whose reads copy nothing,
// streams whose last read reports a failure, and streams whose writes start
// failing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "drelres/stream.h"

namespace xmltest {

struct FakeFiles {
  // Memory files by path; OPEN_WRITE creates or truncates one here, or the
  // disk file when write_to_disk is set. Reads fall back to disk files.
  bool write_to_disk = false;
  std::map<std::string, std::shared_ptr<std::string>> memory;
  // Archive entries by path ("data/pack/doc.xml" stands for the entry
  // doc.xml of data/pack.zip): read `entry_step` bytes at a time, size unknown.
  std::map<std::string, std::string> entries;
  uint32_t entry_step = 777;
  // Files read as memory files, but the read that reaches their end gives
  // false with its bytes copied, as a damaged archive entry's does.
  std::map<std::string, std::string> damaged;
  // Largest length asked of one Read, and the number of Read calls.
  uint32_t largest_read = 0;
  uint64_t reads = 0;
  // Writes made through every stream; the write after `writes_allowed` fails.
  uint64_t writes = 0;
  uint64_t writes_allowed = UINT64_MAX;
  // Byte sequences handed to Write, kept as a careless stream might.
  bool keep_written = false;
  std::vector<drel::InterfacePtr<drel::IByteSeq>> kept;

  std::string Text(const std::string& path) const {
    auto it = memory.find(path);
    return it == memory.end() ? std::string() : *it->second;
  }
};

// The state behind the fake; Reset() empties it.
FakeFiles& Files();
void Reset();

// Registers the fake as the "drelres" module of the core.
void InstallFakeRes();
void UninstallFakeRes();

}  // namespace xmltest
