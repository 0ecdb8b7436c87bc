#include <algorithm>
#include <cstring>
#include <string>

#include "streams.h"

namespace drelres {

bool CArchiveEntryStream::Open(const SharedArchive& archive, std::string_view name) {
  if (!archive) return false;
  const ArchiveEntryInfo* e = archive->Find(name);
  if (!e) return false;
  input_ = archive->OpenEntry(*e);
  if (!input_) return false;
  archive_ = archive;
  entry_ = e;
  pos_ = 0;
  failed_ = false;
  return true;
}

drel::InterfacePtr<IStream> CArchiveEntryStream::NewReader() {
  if (!archive_ || !entry_) return {};
  drel::InterfacePtr<CArchiveEntryStream> r = drel::DrelObject<CArchiveEntryStream>::Create();
  if (!r) return {};
  r->input_ = archive_->OpenEntry(*entry_);
  if (!r->input_) return {};
  r->archive_ = archive_;
  r->entry_ = entry_;
  return r;
}

bool CArchiveEntryStream::Reopen() {
  input_.reset();
  pos_ = 0;
  input_ = archive_->OpenEntry(*entry_);
  failed_ = !input_;
  return input_ != nullptr;
}

bool CArchiveEntryStream::Discard(uint64_t n) {
  const uint64_t want = std::min(n, Remaining());
  if (want == 0) return true;
  if (failed_) return false;
  const uint64_t got = input_->Skip(want);
  if (got < want) {
    failed_ = true;
    pos_ += got;
    return false;
  }
  return true;
}

bool CArchiveEntryStream::Read(drel::IByteSeq* buf, uint32_t len) {
  if (!buf || failed_) return false;
  const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(len, Remaining()));
  const uint64_t start = pos_;
  auto from_entry = [&](uint8_t* p, size_t n) {
    const size_t k = input_->Read(p, n);
    // The entry's data ended before its size, or its last byte showed that
    // its bytes do not match its CRC-32.
    if (k < n || input_->damaged()) failed_ = true;
    pos_ += k;
    return k;
  };
  int64_t got;
  if (entry_->method == 0) {
    // Stored: the entry's size is backed by its bytes in the archive file.
    got = ExchangeRead(buf, want, from_entry);
  } else {
    bool consumed = false;
    got = GrowingExchangeRead(buf, want, &consumed, from_entry);
    // buf would not grow for the rest: the stream goes back to where the
    // read started, as after any refused exchange.
    if (got < 0 && consumed && !failed_) Seek(static_cast<int64_t>(start), FROM_BEG);
  }
  if (got < 0 || failed_) return false;
  return static_cast<uint64_t>(got) == len;
}

bool CArchiveEntryStream::ReadLine(drel::IByteSeq* buf) {
  if (!buf || failed_) return false;
  std::string line;
  bool newline = false;
  uint8_t chunk[1];
  // Byte by byte through the reader's own buffering, never past the entry.
  while (Remaining() > 0) {
    if (input_->Read(chunk, 1) != 1) {
      failed_ = true;
      break;
    }
    ++pos_;
    if (chunk[0] == '\n') {
      newline = true;
      break;
    }
    try {
      line.push_back(static_cast<char>(chunk[0]));
    } catch (...) {
      return false;
    }
  }
  if (input_->damaged()) failed_ = true;
  if (line.empty() || failed_) return false;
  (void)newline;
  return StoreLine(buf, reinterpret_cast<const uint8_t*>(line.data()), line.size());
}

bool CArchiveEntryStream::Seek(int64_t offset, SeekDir dir) {
  switch (dir) {
    case FROM_CUR: {
      // Forward only: a negative offset would wrap the position.
      if (offset < 0) return false;
      const uint64_t skip = static_cast<uint64_t>(offset);
      if (pos_ > UINT64_MAX - skip) return false;
      const bool ok = Discard(skip);
      if (!ok) return false;
      pos_ += skip;
      return true;
    }
    case FROM_END:
      if (offset != 0) return false;
      if (!Discard(Remaining())) return false;
      pos_ = entry_->size;
      return true;
    case FROM_BEG: {
      if (offset < 0) return false;
      const uint64_t target = static_cast<uint64_t>(offset);
      if (target < pos_ || failed_) {
        if (!Reopen()) return false;
      }
      const uint64_t skip = target - pos_;
      if (!Discard(skip)) return false;
      pos_ = target;
      return true;
    }
    default:
      return false;
  }
}

void CArchiveEntryStream::pos(uint64_t position) {
  if (position > static_cast<uint64_t>(INT64_MAX)) return;
  Seek(static_cast<int64_t>(position), FROM_BEG);
}

}  // namespace drelres
