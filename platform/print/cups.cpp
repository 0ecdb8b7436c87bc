// The CUPS back end: the default destination of the CUPS client library
// (lpoptions, the LPDEST and PRINTER variables, then the server's default),
// its default media, and jobs sent as PDF.
#include <cups/cups.h>

#include <cstring>

#include "drelprint/print.h"

namespace drelprint {

namespace {

// A4 when the destination does not tell its media.
constexpr Paper kA4{595.28, 841.89, 0, 0, 0, 0};

// Converts hundredths of a millimetre to points (72 per inch, 2540 hundredths per inch): 21000,
// the width of A4, gives about 595.28.
double Points(int hundredthsOfMm) { return hundredthsOfMm * 72.0 / 2540.0; }

class CupsBackend final : public PrintBackend {
 public:
  // Copies the default destination's name and options out of the CUPS record, then replaces the A4
  // default with the destination's default media when CUPS reports one with a positive width and
  // length. False when CUPS has no default or the name is empty.
  bool DefaultDestination(Destination* out) override {
    cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, nullptr, nullptr);
    if (!dest) return false;
    Destination d;
    d.name = dest->name ? dest->name : "";
    for (int i = 0; i < dest->num_options; ++i)
      if (dest->options[i].name && dest->options[i].value)
        d.options.emplace_back(dest->options[i].name, dest->options[i].value);
    d.paper = kA4;
    if (cups_dinfo_t* info = cupsCopyDestInfo(CUPS_HTTP_DEFAULT, dest)) {
      cups_size_t size;
      // Only a successful query that gives a positive width and length replaces the A4 sheet;
      // margins are converted the same way as the sides.
      std::memset(&size, 0, sizeof size);
      if (cupsGetDestMediaDefault(CUPS_HTTP_DEFAULT, dest, info, 0, &size) && size.width > 0 && size.length > 0) {
        d.paper.width = Points(size.width);
        d.paper.height = Points(size.length);
        d.paper.left = Points(size.left);
        d.paper.bottom = Points(size.bottom);
        d.paper.right = Points(size.right);
        d.paper.top = Points(size.top);
      }
      cupsFreeDestInfo(info);
    }
    // The name and options were copied into strings above, so the CUPS record can be freed before
    // returning.
    cupsFreeDests(1, dest);
    // A destination without a name counts as none.
    if (d.name.empty()) return false;
    *out = std::move(d);
    return true;
  }

  // Rebuilds the options as a CUPS option array for job creation and frees it right after. It then
  // starts one PDF document marked as the last, writes the bytes and finishes it.
  SubmitResult Submit(const Destination& dest, const std::string& title,
                      const std::vector<uint8_t>& document) override {
    cups_option_t* options = nullptr;
    int count = 0;
    for (const auto& o : dest.options) count = cupsAddOption(o.first.c_str(), o.second.c_str(), count, &options);
    const int job = cupsCreateJob(CUPS_HTTP_DEFAULT, dest.name.c_str(), title.c_str(), count, options);
    cupsFreeOptions(count, options);
    // A job id of zero or less means no job was created, so there is nothing to cancel.
    if (job <= 0) return SubmitResult::kNotStarted;
    if (cupsStartDocument(CUPS_HTTP_DEFAULT, dest.name.c_str(), job, title.c_str(), CUPS_FORMAT_PDF, 1) !=
        HTTP_STATUS_CONTINUE) {
      // The job exists but no document was accepted, so it is cancelled and reported as not
      // started.
      cupsCancelJob2(CUPS_HTTP_DEFAULT, dest.name.c_str(), job, 0);
      return SubmitResult::kNotStarted;
    }
    const bool written =
        cupsWriteRequestData(CUPS_HTTP_DEFAULT, reinterpret_cast<const char*>(document.data()), document.size()) ==
        HTTP_STATUS_CONTINUE;
    // Finishing runs whether or not the write succeeded; if either step fails, the job is
    // cancelled and reported as failed.
    const bool finished = cupsFinishDocument(CUPS_HTTP_DEFAULT, dest.name.c_str()) == IPP_STATUS_OK;
    if (written && finished) return SubmitResult::kPrinted;
    cupsCancelJob2(CUPS_HTTP_DEFAULT, dest.name.c_str(), job, 0);
    return SubmitResult::kFailed;
  }
};

// No destination: nothing prints.
class NoPrinterBackend final : public PrintBackend {
 public:
  bool DefaultDestination(Destination*) override { return false; }
  SubmitResult Submit(const Destination&, const std::string&, const std::vector<uint8_t>&) override {
    return SubmitResult::kNotStarted;
  }
};

std::unique_ptr<PrintBackend> MakeCups() { return std::make_unique<CupsBackend>(); }
std::unique_ptr<PrintBackend> MakeNone() { return std::make_unique<NoPrinterBackend>(); }

// Order matters: CreateBackend(nullptr) takes the first entry, so CUPS is the default.
const BackendEntry kBackends[] = {
    {"cups", "the default CUPS destination", &MakeCups},
    {"none", "no destination: nothing prints", &MakeNone},
};

}  // namespace

// `count` may be null when only the table is wanted.
const BackendEntry* BackendTable(size_t* count) {
  if (count) *count = sizeof kBackends / sizeof kBackends[0];
  return kBackends;
}

// Each call builds a new back end; names are compared exactly.
std::unique_ptr<PrintBackend> CreateBackend(const char* name) {
  if (!name) return kBackends[0].create();
  for (const BackendEntry& e : kBackends)
    if (std::strcmp(e.name, name) == 0) return e.create();
  return nullptr;
}

}  // namespace drelprint
