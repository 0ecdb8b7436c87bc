// The file back end: documents written into a directory, for tests.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "drelprint/print.h"

namespace drelprint {

namespace {

// Retries writes interrupted by a signal and continues after partial writes. A zero-byte write
// counts as failure, so the loop cannot spin forever. An empty document succeeds at once.
bool WriteAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

FileBackend::FileBackend(std::string dir, DocumentFormat format, const Paper& paper)
    : dir_(std::move(dir)), format_(format), paper_(paper) {}

bool FileBackend::DefaultDestination(Destination* out) {
  if (dir_.empty()) return false;
  // The destination's options are cleared, so jobs carry none.
  out->name = "file:" + dir_;
  out->paper = paper_;
  out->options.clear();
  return true;
}

// The destination argument is ignored; the file name comes from the count of jobs stored so far.
SubmitResult FileBackend::Submit(const Destination&, const std::string& title, const std::vector<uint8_t>& document) {
  const char* ext = format_ == DocumentFormat::kPdf ? "pdf" : "png";
  // The next free number: files already there are never overwritten.
  for (size_t n = jobs_.size() + 1; n < jobs_.size() + 10000; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "page-%04zu.%s", n, ext);
    const std::string path = dir_ + "/" + name;
    // O_EXCL makes the open fail on an existing file, and EEXIST moves on to the next number. For
    // example, with two jobs stored and page-0003.pdf already present, the document goes to
    // page-0004.pdf.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return SubmitResult::kNotStarted;
    }
    const bool ok = WriteAll(fd, document);
    // A failed write or close removes the partial file, so only complete documents are recorded in
    // jobs_.
    if (close(fd) != 0 || !ok) {
      unlink(path.c_str());
      return SubmitResult::kFailed;
    }
    jobs_.push_back({title, path});
    return SubmitResult::kPrinted;
  }
  // Reached when all 9999 numbers tried were already taken.
  return SubmitResult::kNotStarted;
}

}  // namespace drelprint
