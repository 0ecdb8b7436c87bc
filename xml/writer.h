// The XML writer: indented start, empty-element and end tags, one line per
// IStream::Write.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "drel/thread_mark.h"
#include "drelres/stream.h"
#include "drelxml/xml.h"

namespace drelxml {

// A read-only byte sequence over one line of text. It owns a copy of the
// bytes, so a stream that keeps the sequence after Write still sees them.
class CStringByteSeq : public drel::IByteSeq {
 public:
  using Interfaces = drel::Interfaces<drel::IByteSeq>;

  explicit CStringByteSeq(std::string text) : text_(std::move(text)) {}

  uint8_t GetItem(int32_t i) override {
    return i >= 0 && static_cast<size_t>(i) < text_.size() ? static_cast<uint8_t>(text_[i]) : 0;
  }
  bool SetItem(int32_t, uint8_t) override { return false; }
  bool Insert(int32_t, uint8_t) override { return false; }
  bool Erase(int32_t) override { return false; }
  drel::InterfacePtr<drel::IByteSeq> Slice(int32_t, int32_t) override { return {}; }
  bool ReplaceRange(uint32_t, uint32_t, drel::IByteSeq*) override { return false; }
  void Resize(uint32_t) override {}
  uint32_t Size() override { return static_cast<uint32_t>(text_.size()); }
  void Reserve(uint32_t) override {}
  uint32_t Capacity() override { return Size(); }
  uint8_t* Lock() override {
    locked_ = true;
    return reinterpret_cast<uint8_t*>(text_.data());
  }
  void Unlock() override { locked_ = false; }

 private:
  bool locked_ = false;
  std::string text_;
};

// The writer reads a script's element (its name, attributes and their values)
// before it writes the element's line, and looks at its own state again
// afterwards: a script may close, reopen or write through the writer from
// there. While the writer is inside its stream's Write, every operation on it
// is refused with an exception (a Python RuntimeError) and changes nothing,
// so a line and the context it opens or closes go together. An operation
// that began before (another thread's, let in by its element's reads) and
// comes to its own write meanwhile is refused there, and its document is
// dropped as for an element that raised.
// Every file it writes is well-formed XML 1.0: an element whose name, or an
// attribute whose name or value, cannot be written so (see Tag) fails its
// call, and the document is dropped as one whose write failed.
// A document still open when the program ends is finished, as the writer's
// release would finish it, by an exit hook that runs before the file
// streams' own one puts their files in place; one that a thread still
// running is in the middle of (the last thread to call an operation that
// writes, when it is not the one ending the program) is dropped instead.
class CXmlWriter : public IXmlWriter {
 public:
  using Interfaces = drel::Interfaces<IXmlWriter>;

  // The 41 bytes every file starts with.
  static constexpr char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n\n";

  ~CXmlWriter();
  // Takes the stream manager; false without one.
  bool Init();

  bool Open(const char* path) override;
  bool Close() override;
  bool PushContext(IElement* element) override;
  bool PopContext() override;
  bool WriteElement(IElement* element) override;

  // A start tag (or an empty-element tag) with its line end, without
  // indentation, into `out`. False when it cannot be written as XML 1.0:
  // the element's name or an attribute's name is no XML name (IsXmlName),
  // two attributes have the same name, or a value is no XML text
  // (AppendEscaped).
  static bool Tag(const std::string& name, IElement* element, bool empty, std::string& out);
  // An attribute value as it goes between double quotes. False when it is
  // no XML text: bytes that are not UTF-8, or a character outside XML 1.0's
  // range (U+0000 to U+001F other than tab, line feed and carriage return,
  // the surrogates, U+FFFE and U+FFFF).
  static bool AppendEscaped(std::string& out, const char* value);
  // Whether `name` is an XML 1.0 name as the parser reads names: UTF-8, a
  // letter, '_' or ':' first, then letters, digits, '.', '-', '_', ':',
  // combining marks and extenders, in the classes of XML's fourth edition,
  // which the parser holds to (a name only the fifth edition allows would
  // make a file the parser refuses).
  static bool IsXmlName(std::string_view name);

 private:
  bool WriteLine(std::string line);
  // Throws while the writer is inside its stream's Write.
  void RefuseInsideWrite() const;
  // Fails the call of a line that cannot be written as XML: the document
  // is dropped at Close. False.
  bool Refuse() {
    failed_ = true;
    return false;
  }
  // Ends the open document as the release does: its end tags are written,
  // then the file takes the old one's place; a failure there has no caller
  // and is reported as such.
  void Finish();
  // Drops the open document as a failed one: the old file stays.
  void Drop();
  // Enters the writer in the list of open documents (`open`) or takes it
  // out; false when it cannot be entered.
  bool Track(bool open);
  // The exit hook: finishes every document still open.
  static void FinishAllAtExit(void*);

  drel::InterfacePtr<drelres::IStreamManager> manager_;
  drel::InterfacePtr<drelres::IStream> stream_;
  std::vector<std::string> contexts_;
  bool writing_ = false;  // inside stream_->Write
  // A write of the open document raised: Close drops it.
  bool failed_ = false;
  // The open document has its outermost element: XML has one per
  // document, and a document without one is no XML either.
  bool rooted_ = false;
  // The thread that last called an operation that writes.
  drel::LastThread lastThread_;
};

}  // namespace drelxml
