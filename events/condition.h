// Conditional-event code: the class table shared with the XML reader, the
// number grammar of stream files, the compiler that turns if/else/raise
// elements into a code block, and the interpreter that runs a block.
//
// Block layout (little-endian, unaligned): total length (4), symbol count
// (1), symbols (length byte, name, 0), template count (1), templates (20-byte
// event records), instructions, end byte 0. Jump targets count from the first
// instruction byte.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "drel/core.h"
#include "drelevents/events.h"
#include "drelxml/xml.h"

namespace drelevents {

enum ConditionOp : uint8_t {
  OP_END = 0x00,
  OP_IF = 0x01,       // opcode, 3 reserved, int32 target; then A, B, OP_COMPARE
  OP_ELSE = 0x02,     // opcode, 3 reserved, int32 target
  OP_RAISE = 0x03,    // opcode, template index
  OP_INT = 0x04,      // opcode, 3 reserved, int32 value
  OP_STATE = 0x05,    // opcode, sink symbol, state symbol
  OP_COMPARE = 0x06,  // opcode, comparison kind
};

enum ComparisonKind : uint8_t { CMP_EQ = 0, CMP_NE, CMP_LT, CMP_GT, CMP_LE, CMP_GE };

// The class definitions of a stream file, by class name (byte order).
struct EventTypeDef {
  std::string name;
  int32_t value;
};
struct ClassDef {
  std::string name;
  int32_t number = 0;
  std::vector<EventTypeDef> types;
};
using ClassTable = std::map<std::string, ClassDef>;

// Numbers of stream files: optional white space and sign, then digits (for
// floats also a decimal point and an exponent) up to the first other
// character; no digits give 0. Independent of the locale; "nan", "inf" and
// hexadecimal read as 0. Integers beyond the 32-bit range saturate.
int32_t ParseStreamInt(const char* s);
float ParseStreamFloat(const char* s);

// eventClass from a class name; unchanged when the table has no such class.
void ApplyClassName(const ClassTable& classes, const char* name, Event& e);
// eventType by the type rule: the first class (in name order) numbered like
// e.eventClass names the types; a name it lacks reads as an integer. No
// such class: unchanged.
void ApplyTypeName(const ClassTable& classes, const char* value, Event& e);

// The value of the first attribute (document order), "" without one.
std::string FirstAttrValue(drelxml::IAttrSeq* attrs);
// The value of the last attribute with that name, "" without one.
std::string AttrValue(drelxml::IAttrSeq* attrs, const char* name);

class CConditionCompiler {
 public:
  static constexpr size_t kInstructionBytes = 2048;

  // Starts compiling with the reader's class table (borrowed).
  bool Begin(const ClassTable* classes);
  // Every element inside the "code" element, in document order.
  void StartElement(const char* name, drelxml::IAttrSeq* attrs);
  void EndElement(const char* name);
  // The block, or null when compilation fails.
  drel::InterfacePtr<drel::IByteSeq> Finish();
  // The same as raw bytes (for tests and tools); false on failure.
  bool FinishBytes(std::vector<uint8_t>& out);

 private:
  struct Template {
    std::string name;
    Event event;
  };
  struct PendingRaise {
    size_t index_pos;
    std::string name;
  };

  bool Room(size_t n);
  void Put8(uint8_t v);
  void Put32(uint32_t v);
  void CompileIf(const std::string& condition);
  void CompileElse();
  void CompileRaise(const std::string& name);
  void CompileOperand(const std::string& token);
  uint8_t Symbol(const std::string& name);
  void TemplateField(const char* name, drelxml::IAttrSeq* attrs);

  const ClassTable* classes_ = nullptr;
  bool active_ = false;
  bool started_ = false;
  bool template_phase_ = false;
  bool in_template_ = false;
  bool overflow_ = false;
  int depth_ = 0;
  std::vector<uint8_t> code_;
  std::vector<std::string> symbols_;
  std::vector<Template> templates_;
  std::vector<size_t> open_ifs_;    // positions of instructions awaiting targets
  std::vector<size_t> open_elses_;
  std::vector<PendingRaise> raises_;
};

class CConditionInterpreter {
 public:
  // Obtains the event manager that finds the state sinks.
  bool Init();
  // Runs a block of `length` bytes (its total-length field must lie within
  // them) and appends every raised template to `out`. False when the block
  // is malformed or an operand cannot be evaluated. Every jump goes forward,
  // so a run takes at most as many steps as the block has bytes.
  bool Run(const uint8_t* block, uint32_t length, std::vector<Event>& out);
  // The same with a given manager (null: state operands fail).
  // `steps`, when given, receives the number of instructions executed.
  static bool Run(IEventManager* manager, const uint8_t* block, uint32_t length, std::vector<Event>& out,
                  uint64_t* steps = nullptr);

 private:
  drel::InterfacePtr<IEventManager> manager_;
};

}  // namespace drelevents
