// The printing layer. The front end (Printer) takes one page of 24-bit
// pixels, fits the part to print into the printable area of the default
// destination's sheet, renders it with cairo into a one-page document and
// hands that to a back end: the default CUPS destination, or a directory of
// files for tests. No destination means nothing prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace drelprint {

// A sheet and the margins around its printable area, in points (1/72 inch).
struct Paper {
  double width = 0;
  double height = 0;
  double left = 0;
  double bottom = 0;
  double right = 0;
  double top = 0;
};

// The same sheet turned a quarter for landscape printing.
Paper Landscape(const Paper& portrait);

// Where documents go, as the back end found it when asked.
struct Destination {
  std::string name;
  Paper paper;  // upright (portrait)
  // Passed along with every job (a CUPS instance's saved options).
  std::vector<std::pair<std::string, std::string>> options;
};

enum class DocumentFormat { kPdf, kPng };

enum class SubmitResult {
  kNotStarted,  // the job could not be started; nothing was printed
  kPrinted,
  kFailed,  // the spooler failed during the job, which was cancelled
};

// Moves finished documents; the front end does all the rest.
class PrintBackend {
 public:
  virtual ~PrintBackend() = default;
  // The default destination as it is now; false when there is none.
  virtual bool DefaultDestination(Destination* out) = 0;
  // The form in which documents are handed over.
  virtual DocumentFormat format() const { return DocumentFormat::kPdf; }
  // One finished single-page document; `title` names the job.
  virtual SubmitResult Submit(const Destination& dest, const std::string& title,
                              const std::vector<uint8_t>& document) = 0;
};

struct BackendEntry {
  const char* name;
  const char* description;
  std::unique_ptr<PrintBackend> (*create)();
};
const BackendEntry* BackendTable(size_t* count);
// By name from the table; a null name gives the default (CUPS). Null for an
// unknown name.
std::unique_ptr<PrintBackend> CreateBackend(const char* name);

// Writes every document into a directory as page-0001.pdf (or .png),
// page-0002 and so on, and remembers each job's title. Its destination is
// `paper`; an empty directory name means there is no destination.
class FileBackend final : public PrintBackend {
 public:
  struct Job {
    std::string title;
    std::string path;
  };
  FileBackend(std::string dir, DocumentFormat format, const Paper& paper);

  bool DefaultDestination(Destination* out) override;
  DocumentFormat format() const override { return format_; }
  SubmitResult Submit(const Destination& dest, const std::string& title,
                      const std::vector<uint8_t>& document) override;
  const std::vector<Job>& jobs() const { return jobs_; }

 private:
  std::string dir_;
  DocumentFormat format_;
  Paper paper_;
  std::vector<Job> jobs_;
};

// Top-down rows of 3 bytes per pixel in the order B, G, R.
struct PageBitmap {
  const uint8_t* pixels = nullptr;
  int32_t width = 0;
  int32_t height = 0;
  int32_t stride = 0;
};

struct PixelRect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
};

struct Placement {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// A w x h picture scaled as large as fits an area of areaWidth x areaHeight
// without changing its shape, centred; each value truncated to a whole
// point. Empty for an empty picture.
Placement FitToPage(double areaWidth, double areaHeight, double w, double h);

// The one-page document for `part` of `page` placed at `at` inside the
// printable area of `sheet`, titled `title`. False (out untouched) when the
// picture cannot be rendered.
bool RenderDocument(DocumentFormat format, const Paper& sheet, const Placement& at, const PageBitmap& page,
                    const PixelRect& part, const std::string& title, std::vector<uint8_t>& out);

enum class PrintResult {
  kNothingToPrint,  // empty page or part
  kNoDestination,
  kNotStarted,  // rendering failed or the back end could not start the job
  kAborted,     // an earlier spooler failure stopped printing for good
  kFailed,      // the spooler failed during this job
  kPrinted,
};

class Printer {
 public:
  explicit Printer(std::unique_ptr<PrintBackend> backend);

  // Prints `part` of `page` (cut to the page) on one sheet of the default
  // destination, landscape when the part is wider than high, fitted to the
  // printable area.
  PrintResult PrintPage(const PageBitmap& page, const PixelRect& part, const std::string& title);
  // False once the spooler failed during a job; every later document is
  // then abandoned.
  bool continuing() const { return continue_; }
  PrintBackend* backend() { return backend_.get(); }

 private:
  std::unique_ptr<PrintBackend> backend_;
  bool continue_ = true;
};

}  // namespace drelprint
