/*
 * Compiles XML condition blocks into byte code and interprets that code against live state values.
 * A parser drives CConditionCompiler through Begin, then StartElement and EndElement, then Finish.
 * Finish lays the block out as: a 4-byte little-endian total length; a symbol count with
 * length-prefixed, zero-terminated names; a template count with 20-byte events; the instructions;
 * and OP_END. CConditionInterpreter::Run checks every read against that total length. It evaluates
 * each IF comparison on integer literals or states found through the event manager, and appends a
 * copy of a template to out for each RAISE it reaches.
 */
#include "condition.h"

#include <locale.h>

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace drelevents {

// ---------------------------------------------------------------------------
// Numbers.

namespace {

// Matches exactly the six C whitespace characters, so parsing does not depend on the process
// locale.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

locale_t CLocale() {
  // Created once on first use; strtod_l reads with it, so the decimal point is always '.'.
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

// Little-endian, the same byte order Put32 and FinishBytes write.
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

// Reads optional whitespace, an optional sign and then digits, stopping at the first non-digit, so
// no digits gives 0. The magnitude is capped at 2^31, so "-99999999999" gives INT32_MIN and
// "99999999999" gives INT32_MAX.
int32_t ParseStreamInt(const char* s) {
  if (!s) return 0;
  while (IsSpace(*s)) ++s;
  bool neg = false;
  if (*s == '+' || *s == '-') neg = *s++ == '-';
  int64_t v = 0;
  for (; IsDigit(*s); ++s) {
    v = v * 10 + (*s - '0');
    if (v > static_cast<int64_t>(INT32_MAX) + 1) v = static_cast<int64_t>(INT32_MAX) + 1;
  }
  if (neg) v = -v;
  if (v > INT32_MAX) v = INT32_MAX;
  return static_cast<int32_t>(v);
}

// Copies the longest prefix of the form sign, digits, optional point and digits, optional
// exponent. An 'e' with no digits after it is left out, so "1.5e" reads as 1.5, and "." or "-"
// give 0.
float ParseStreamFloat(const char* s) {
  if (!s) return 0.0f;
  while (IsSpace(*s)) ++s;
  std::string text;
  const char* p = s;
  if (*p == '+' || *p == '-') text += *p++;
  size_t digits = 0;
  for (; IsDigit(*p); ++p, ++digits) text += *p;
  if (*p == '.') {
    text += *p++;
    for (; IsDigit(*p); ++p, ++digits) text += *p;
  }
  if (digits == 0) return 0.0f;
  if (*p == 'e' || *p == 'E') {
    const char* q = p + 1;
    std::string exp = "e";
    if (*q == '+' || *q == '-') exp += *q++;
    if (IsDigit(*q)) {
      for (; IsDigit(*q); ++q) exp += *q;
      text += exp;
    }
  }
  // The text is plain decimal by now: from_chars reads it (correctly
  // rounded, as strtod does) unless it is out of a double's range, which the
  // C library reads, so nothing more.
  double d = 0.0;
  const char* begin = text.c_str();
  const char* end = begin + text.size();
  // from_chars rejects a leading '+', so it is skipped here; the strtod_l fallback still gets the
  // full text.
  if (*begin == '+') ++begin;
  const std::from_chars_result r = std::from_chars(begin, end, d);
  if (r.ec != std::errc() || r.ptr != end) d = strtod_l(text.c_str(), nullptr, CLocale());
  // Values beyond float range become infinities, so "1e39" gives +INFINITY.
  if (d > FLT_MAX) return INFINITY;
  if (d < -FLT_MAX) return -INFINITY;
  return static_cast<float>(d);
}

// An unknown or null name leaves eventClass as it was.
void ApplyClassName(const ClassTable& classes, const char* name, Event& e) {
  auto it = classes.find(name ? name : "");
  if (it != classes.end()) e.eventClass = static_cast<uint32_t>(it->second.number);
}

// Uses the first class whose number equals e.eventClass, so eventClass must already be set. A
// matching type name gives that type's value; otherwise the text is read as an integer. If no
// class matches, eventType is unchanged.
void ApplyTypeName(const ClassTable& classes, const char* value, Event& e) {
  if (!value) value = "";
  for (const auto& [name, c] : classes) {
    if (static_cast<uint32_t>(c.number) != e.eventClass) continue;
    for (const EventTypeDef& t : c.types) {
      if (t.name == value) {
        e.eventType = static_cast<uint32_t>(t.value);
        return;
      }
    }
    e.eventType = static_cast<uint32_t>(ParseStreamInt(value));
    return;
  }
}

// Takes the first attribute whatever its name, or an empty string when there are none.
std::string FirstAttrValue(drelxml::IAttrSeq* attrs) {
  if (!attrs || attrs->Size() == 0) return {};
  drel::InterfacePtr<drelxml::IAttr> a = attrs->GetItem(0);
  const char* v = a ? a->value() : nullptr;
  return v ? v : "";
}

// When a name repeats, the last matching attribute wins.
std::string AttrValue(drelxml::IAttrSeq* attrs, const char* name) {
  std::string r;
  if (!attrs) return r;
  const uint32_t n = attrs->Size();
  for (uint32_t i = 0; i < n; ++i) {
    drel::InterfacePtr<drelxml::IAttr> a = attrs->GetItem(static_cast<int32_t>(i));
    if (!a) continue;
    const char* an = a->name();
    if (an && std::strcmp(an, name) == 0) {
      const char* v = a->value();
      r = v ? v : "";
    }
  }
  return r;
}

// ---------------------------------------------------------------------------
// The compiler.

bool CConditionCompiler::Begin(const ClassTable* classes) {
  classes_ = classes;
  code_.clear();
  try {
    // Room keeps code_ below kInstructionBytes, so with this reserve the Put8 and Put32 calls
    // never reallocate.
    code_.reserve(kInstructionBytes);
  } catch (const std::bad_alloc&) {
    return false;
  }
  active_ = true;
  return true;
}

// Every instruction write is bounded by the buffer, which must also keep
// room for the end byte.
bool CConditionCompiler::Room(size_t n) {
  // Once set, overflow_ stays set, so every later write fails and FinishBytes rejects the block.
  // For example, with 8 bytes free, Room(8) fails because one byte must stay free for OP_END.
  if (overflow_ || code_.size() + n + 1 > kInstructionBytes) {
    overflow_ = true;
    return false;
  }
  return true;
}

void CConditionCompiler::Put8(uint8_t v) { code_.push_back(v); }
void CConditionCompiler::Put32(uint32_t v) {
  for (int i = 0; i < 4; ++i) code_.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Dispatches on position. Nested elements are always instructions. At top level the first element
// must be "if", otherwise the block is abandoned. After that, top-level instructions run until the
// first top-level "event"; from then on only events and their fields are read.
void CConditionCompiler::StartElement(const char* name, drelxml::IAttrSeq* attrs) {
  if (!active_) return;
  const std::string n = name ? name : "";
  auto instruction = [&]() {
    if (n == "if") CompileIf(FirstAttrValue(attrs));
    else if (n == "else") CompileElse();
    else if (n == "raise") CompileRaise(FirstAttrValue(attrs));
  };
  auto start_template = [&]() {
    templates_.push_back({FirstAttrValue(attrs), Event{}});
    in_template_ = true;
  };
  if (depth_ > 0) {
    instruction();
  } else if (started_ && !template_phase_) {
    if (n == "event") {
      template_phase_ = true;
      start_template();
    } else {
      instruction();
    }
  } else if (started_) {
    if (n == "event") start_template();
    else if (in_template_) TemplateField(n.c_str(), attrs);
  } else if (n == "if") {
    started_ = true;
    CompileIf(FirstAttrValue(attrs));
  } else {
    active_ = false;  // the block gets no instructions
  }
}

void CConditionCompiler::EndElement(const char* name) {
  if (!active_) return;
  const std::string n = name ? name : "";
  // Pops the newest open IF or ELSE and patches its target, at offset +4, with the current code
  // size. That is the offset just past the closed body, counted from the start of the code, as the
  // interpreter counts it.
  auto close = [&](std::vector<size_t>& open) {
    if (open.empty()) return;
    const size_t at = open.back();
    open.pop_back();
    --depth_;
    const uint32_t target = static_cast<uint32_t>(code_.size());
    if (at + 8 <= code_.size())
      for (int i = 0; i < 4; ++i) code_[at + 4 + i] = static_cast<uint8_t>(target >> (8 * i));
  };
  if (n == "if") close(open_ifs_);
  else if (n == "else") close(open_elses_);
  else if (n == "event") in_template_ = false;
}

// An IF is the opcode, 3 padding bytes and a 32-bit target, then two operands and OP_COMPARE with
// its kind. For example, "a.b >= 3" gives STATE a b, INT 3, then COMPARE with kind 5.
void CConditionCompiler::CompileIf(const std::string& condition) {
  ++depth_;
  if (!Room(8)) return;
  open_ifs_.push_back(code_.size());
  Put8(OP_IF);
  Put8(0), Put8(0), Put8(0);
  Put32(0);
  // Split at every single space; a trailing space adds no token.
  std::vector<std::string> tokens(1);
  for (char c : condition) {
    if (c == ' ') tokens.emplace_back();
    else tokens.back() += c;
  }
  if (!condition.empty() && condition.back() == ' ') tokens.pop_back();
  if (tokens.size() != 3) return;
  CompileOperand(tokens[0]);
  CompileOperand(tokens[2]);
  static const char* const kOps[] = {"==", "!=", "<", ">", "<=", ">="};
  uint8_t kind = CMP_EQ;
  // The index in kOps is stored as the kind, so kOps must list the operators in the order of the
  // CMP_ values; an unknown operator gives CMP_EQ.
  for (uint8_t k = 0; k < 6; ++k)
    if (tokens[1] == kOps[k]) kind = k;
  if (!Room(2)) return;
  Put8(OP_COMPARE);
  Put8(kind);
}

// An ELSE holds only the target that skips its body; EndElement patches it.
void CConditionCompiler::CompileElse() {
  ++depth_;
  if (!Room(8)) return;
  open_elses_.push_back(code_.size());
  Put8(OP_ELSE);
  Put8(0), Put8(0), Put8(0);
  Put32(0);
}

// The template index is a placeholder byte; FinishBytes fills it by matching the name.
void CConditionCompiler::CompileRaise(const std::string& name) {
  if (!Room(2)) return;
  Put8(OP_RAISE);
  raises_.push_back({code_.size(), name});
  Put8(0);
}

uint8_t CConditionCompiler::Symbol(const std::string& name) {
  for (size_t i = 0; i < symbols_.size(); ++i)
    if (symbols_[i] == name) return static_cast<uint8_t>(i);
  symbols_.push_back(name);
  // The index is cut to one byte, so FinishBytes must reject more than 255 symbols.
  return static_cast<uint8_t>(symbols_.size() - 1);  // more than 255 fails in Finish
}

// A token with no dot is an 8-byte integer literal. Otherwise it splits at the first dot, so
// "a.b.c" names sink "a" and state "b.c".
void CConditionCompiler::CompileOperand(const std::string& token) {
  const size_t dot = token.find('.');
  if (dot == std::string::npos) {
    if (!Room(8)) return;
    Put8(OP_INT);
    Put8(0), Put8(0), Put8(0);
    Put32(static_cast<uint32_t>(ParseStreamInt(token.c_str())));
    return;
  }
  const uint8_t sink = Symbol(token.substr(0, dot));
  const uint8_t state = Symbol(token.substr(dot + 1));
  if (!Room(3)) return;
  Put8(OP_STATE);
  Put8(sink);
  Put8(state);
}

// Fills the newest template from the element's "value" attribute.
void CConditionCompiler::TemplateField(const char* name, drelxml::IAttrSeq* attrs) {
  Event& e = templates_.back().event;
  const std::string v = AttrValue(attrs, "value");
  const std::string n = name;
  static const ClassTable kNone;
  const ClassTable& classes = classes_ ? *classes_ : kNone;
  if (n == "eventClass") ApplyClassName(classes, v.c_str(), e);
  else if (n == "eventType") ApplyTypeName(classes, v.c_str(), e);
  else if (n == "value") e.value = ParseStreamFloat(v.c_str());
  else if (n == "elementID") e.elementID = static_cast<uint32_t>(ParseStreamInt(v.c_str()));
}

// Each RAISE takes the first template with its name. Layout example: with symbol "x" and one
// template, the header is 4+1+3+1+20 = 29 bytes, and the code starts at offset 29.
bool CConditionCompiler::FinishBytes(std::vector<uint8_t>& out) {
  active_ = false;
  out.clear();
  // An if or else still open (a nested "code" end tag stopped compilation
  // early) has no target: the block would jump to offset 0.
  if (!open_ifs_.empty() || !open_elses_.empty() || overflow_) return false;
  for (const PendingRaise& r : raises_) {
    size_t i = 0;
    while (i < templates_.size() && templates_[i].name != r.name) ++i;
    if (i == templates_.size() || i > 255) return false;
    code_[r.index_pos] = static_cast<uint8_t>(i);
  }
  if (symbols_.size() > 255 || templates_.size() > 255) return false;
  for (const std::string& s : symbols_)
    if (s.size() > 255) return false;
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put32(0);
  out.push_back(static_cast<uint8_t>(symbols_.size()));
  for (const std::string& s : symbols_) {
    out.push_back(static_cast<uint8_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
  }
  out.push_back(static_cast<uint8_t>(templates_.size()));
  for (const Template& t : templates_) {
    uint32_t value;
    // The float goes in as its raw bit pattern, which the interpreter copies back.
    std::memcpy(&value, &t.event.value, 4);
    put32(t.event.eventClass);
    put32(t.event.eventType);
    put32(value);
    put32(t.event.deviceID);
    put32(t.event.elementID);
  }
  out.insert(out.end(), code_.begin(), code_.end());
  out.push_back(OP_END);
  const uint32_t total = static_cast<uint32_t>(out.size());
  // The total length, header included, is written last, once the size is known.
  for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<uint8_t>(total >> (8 * i));
  return true;
}

drel::InterfacePtr<drel::IByteSeq> CConditionCompiler::Finish() {
  std::vector<uint8_t> bytes;
  if (!FinishBytes(bytes)) return {};
  drel::InterfacePtr<drel::ISystem> system = drel::CreateInstance<drel::ISystem>("drel.System");
  if (!system) return {};
  drel::InterfacePtr<drel::IByteSeq> seq = system->CreateByteSeq();
  if (!seq) return {};
  const uint32_t n = static_cast<uint32_t>(bytes.size());
  seq->Resize(n);
  // Resize reports nothing, so the size is checked before writing n bytes.
  if (seq->Size() != n) return {};
  uint8_t* p = seq->Lock();
  if (!p) return {};
  std::memcpy(p, bytes.data(), n);
  seq->Unlock();
  return seq;
}

// ---------------------------------------------------------------------------
// The interpreter.

bool CConditionInterpreter::Init() {
  // Without a successful Init, the manager is null and every STATE operand fails.
  manager_ = drel::CreateInstance<IEventManager>("drelevents.EventManager");
  return static_cast<bool>(manager_);
}

bool CConditionInterpreter::Run(const uint8_t* block, uint32_t length, std::vector<Event>& out) {
  try {
    // Allocation failure in out or in the interpreter's vectors gives false; out may already hold
    // some events.
    return Run(manager_.get(), block, length, out);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool CConditionInterpreter::Run(IEventManager* manager, const uint8_t* block, uint32_t length,
                                std::vector<Event>& out, uint64_t* steps) {
  // Counts every instruction visited, the end byte included.
  uint64_t local_steps = 0;
  uint64_t& count = steps ? *steps : local_steps;
  count = 0;
  if (!block || length < 4) return false;
  const uint64_t total = Get32(block);
  // Reads stay inside the block as its own length gives it, and that length
  // stays inside the bytes held.
  if (total < 4 || total > length) return false;
  uint64_t pos = 4;
  auto have = [&](uint64_t n) { return pos + n <= total; };

  // Symbol table: names read in place; each must end with its 0 byte.
  if (!have(1)) return false;
  const uint32_t nsym = block[pos++];
  // The symbol count is one byte, so 256 slots always suffice.
  const char* symbols[256];
  for (uint32_t i = 0; i < nsym; ++i) {
    if (!have(1)) return false;
    const uint32_t len = block[pos++];
    if (!have(static_cast<uint64_t>(len) + 1) || block[pos + len] != 0) return false;
    symbols[i] = reinterpret_cast<const char*>(block + pos);
    pos += len + 1;
  }
  if (!have(1)) return false;
  const uint32_t ntpl = block[pos++];
  // Each template is five 32-bit fields: class, type, value bits, device and element.
  if (!have(static_cast<uint64_t>(ntpl) * 20)) return false;
  const uint8_t* templates = block + pos;
  pos += static_cast<uint64_t>(ntpl) * 20;
  const uint64_t base = pos;
  const uint64_t end_offset = total - 1 - base;  // offset of the last byte (the end byte)
  if (base >= total) return false;

  // A jump goes forward: after its own instruction's offset and at most to
  // the end byte.
  auto target_ok = [&](uint64_t own, int32_t target) {
    // Targets only move forward and every instruction advances pos, so a run ends within the
    // block's length.
    return target > 0 && static_cast<uint64_t>(target) > own && static_cast<uint64_t>(target) <= end_offset;
  };
  auto operand = [&](int32_t& value) -> bool {
    if (!have(1)) return false;
    if (block[pos] == OP_INT) {
      if (!have(8)) return false;
      value = static_cast<int32_t>(Get32(block + pos + 4));
      pos += 8;
      return true;
    }
    if (block[pos] == OP_STATE) {
      if (!have(3)) return false;
      const uint32_t a = block[pos + 1], b = block[pos + 2];
      pos += 3;
      // A symbol index beyond the table, a missing manager, sink or state all fail the run.
      if (a >= nsym || b >= nsym || !manager) return false;
      drel::InterfacePtr<IStateSink> sink = manager->FindStateSink(symbols[a]);
      if (!sink) return false;
      drel::InterfacePtr<IState> state = sink->FindState(symbols[b]);
      if (!state) return false;
      value = state->Value();
      return true;
    }
    return false;
  };

  // The IFs whose bodies the run is inside (their targets), and whether the
  // current instruction was reached by the jump of a failed IF. An ELSE at
  // offset q belongs to the outermost IF whose target is q.
  std::vector<uint64_t> inside;
  bool after_failed_if = false;
  pos = base;
  for (;;) {
    if (pos >= total) return false;
    ++count;
    const uint64_t off = pos - base;
    const bool jumped_here = after_failed_if;
    after_failed_if = false;
    const uint8_t op = block[pos];
    if (op == OP_END) return true;
    if (op == OP_ELSE) {
      if (!have(8)) return false;
      const int32_t target = static_cast<int32_t>(Get32(block + pos + 4));
      bool owner_succeeded = false;
      // An ELSE reached by a failed IF's jump runs its body. Reached any other way, it jumps past
      // its body. Example: IF at 0 with target 20 and ELSE at 20. If the test is false, pos
      // becomes 20 with jumped_here set and the else body runs. If it is true, inside holds 20,
      // and the ELSE skips to its own target.
      for (uint64_t t : inside) owner_succeeded = owner_succeeded || t == off;
      // Bodies that end at or before this offset are finished and are forgotten.
      std::erase_if(inside, [&](uint64_t t) { return t <= off; });
      if (!owner_succeeded && jumped_here) {
        pos += 8;  // the else body
      } else {
        if (!target_ok(off, target)) return false;
        pos = base + static_cast<uint64_t>(target);
      }
      continue;
    }
    std::erase_if(inside, [&](uint64_t t) { return t <= off; });
    switch (op) {
      case OP_IF: {
        if (!have(8)) return false;
        const int32_t target = static_cast<int32_t>(Get32(block + pos + 4));
        if (!target_ok(off, target)) return false;
        pos += 8;
        int32_t a = 0, b = 0;
        if (!operand(a) || !operand(b)) return false;
        if (!have(2) || block[pos] != OP_COMPARE) return false;
        bool result = false;
        switch (block[pos + 1]) {
          case CMP_EQ: result = a == b; break;
          case CMP_NE: result = a != b; break;
          case CMP_LT: result = a < b; break;
          case CMP_GT: result = a > b; break;
          case CMP_LE: result = a <= b; break;
          case CMP_GE: result = a >= b; break;
          default: result = false; break;
        }
        pos += 2;
        if (result) {
          // Records the end of this IF's body, so an ELSE at that offset knows its IF succeeded.
          inside.push_back(static_cast<uint64_t>(target));
        } else {
          // A failed test skips the body, and the next step is marked as reached by that jump.
          pos = base + static_cast<uint64_t>(target);
          after_failed_if = true;
        }
        break;
      }
      case OP_RAISE: {
        if (!have(2)) return false;
        const uint32_t index = block[pos + 1];
        // The index byte must name one of the block's templates.
        if (index >= ntpl) return false;
        const uint8_t* t = templates + static_cast<size_t>(index) * 20;
        Event e;
        e.eventClass = Get32(t);
        e.eventType = Get32(t + 4);
        const uint32_t v = Get32(t + 8);
        std::memcpy(&e.value, &v, 4);
        e.deviceID = Get32(t + 12);
        e.elementID = Get32(t + 16);
        out.push_back(e);
        pos += 2;
        break;
      }
      default:
        return false;
    }
  }
}

}  // namespace drelevents
