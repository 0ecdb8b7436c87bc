// Conditional-event code: the compiler's exact output, the interpreter's
// results, and the malformed blocks and else cases it must get right.
#include <cmath>

#include "evstream_fixture.h"

namespace evs {
namespace {

// Drives a compiler with elements written as a small tree.
struct El {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::vector<El> children;
};

// Replays the tree depth first as start and end tags, the way an XML reader delivers them, so each
// child is compiled while its parent's element is still open.
void Feed(CConditionCompiler& c, const El& e) {
  c.StartElement(e.name.c_str(), Attrs(e.attrs).get());
  for (const El& k : e.children) Feed(c, k);
  c.EndElement(e.name.c_str());
}

// The one class the tests use: templates name class "game" with types "over" (1) or "go" (2),
// which is why raised types read back as 1 and 2.
ClassTable GameClasses() {
  ClassTable t;
  t["game"] = ClassDef{"game", 10000, {{"over", 1}, {"go", 2}}};
  return t;
}

// Compiles the children of a "code" element; false when it fails.
bool Compile(const std::vector<El>& children, std::vector<uint8_t>& out, const ClassTable& classes = GameClasses()) {
  CConditionCompiler c;
  EXPECT_TRUE(c.Begin(&classes));
  for (const El& e : children) Feed(c, e);
  // Only the closing "code" tag is fed, after the children; the open-if test below shows that a
  // "code" end tag is what ends compilation, and FinishBytes then fills out with the block or
  // returns false.
  c.EndElement("code");
  return c.FinishBytes(out);
}

El Tpl(const char* name, const char* cls, const char* type) {
  return {"event", {{"name", name}}, {{"eventClass", {{"value", cls}}, {}}, {"eventType", {{"value", type}}, {}}}};
}
El If(const char* cond, std::vector<El> body) { return {"if", {{"cond", cond}}, std::move(body)}; }
El Else(std::vector<El> body) { return {"else", {}, std::move(body)}; }
El Raise(const char* name) { return {"raise", {{"event", name}}, {}}; }

// Little-endian bytes of v, the order used by the block's length field and template words:
// Le32(95) is {95, 0, 0, 0}.
std::vector<uint8_t> Le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// A state whose value the tests change after compiling; runs give different results, so the
// interpreter reads it through the registered sink at run time.
class State : public IState {
 public:
  using Interfaces = drel::Interfaces<IState>;
  State(const char* n, int32_t v) : name_(n), value(v) {}
  const char* name() override { return name_.c_str(); }
  int32_t Value() override { return value; }
  std::string name_;
  int32_t value;
};

class Condition : public EvTest {
 protected:
  void SetUp() override {
    EvTest::SetUp();
    // The condition text "player.lives" resolves to this sink and state; a sink name not
    // registered here makes the run, not the compilation, fail.
    sink = em->CreateStateSink("player");
    lives = drel::DrelObject<State>::Create("lives", 0);
    sink->states()->Insert(0, lives.get());
    em->RegisterStateSink(sink.get());
  }
  void TearDown() override {
    em->UnregisterStateSink(sink.get());
    EvTest::TearDown();
  }
  // The raised event types, or {-1} when the run fails.
  std::vector<int> Run(const std::vector<uint8_t>& b) {
    std::vector<Event> out;
    // {-1} marks a rejected run; every successful run gives the list of raised types, which may be
    // empty.
    if (!CConditionInterpreter::Run(em.get(), b.data(), static_cast<uint32_t>(b.size()), out)) return {-1};
    std::vector<int> types;
    for (const Event& e : out) types.push_back(static_cast<int>(e.eventType));
    return types;
  }

  InterfacePtr<IStateSink> sink;
  InterfacePtr<State> lives;
};

const std::vector<El> kExample = {If("player.lives <= 0", {Raise("over")}), Else({Raise("go")}),
                                  Tpl("over", "game", "over"), Tpl("go", "game", "go")};

TEST_F(Condition, ExampleCompilesToItsExactBlockAndRaisesOverOrGo) {
  std::vector<uint8_t> b;
  ASSERT_TRUE(Compile(kExample, b));
  // Layout: 4-byte total length, symbol count 2, each symbol as length byte, text and 0 (8 bytes
  // for "player", 7 for "lives"), template count 2, five words per template, then 34 code bytes: 4
  // + 1 + 15 + 1 + 40 + 34 = 95.
  std::vector<uint8_t> want = Le32(95);
  want.push_back(2);
  for (std::string s : {"player", "lives"}) {
    want.push_back(static_cast<uint8_t>(s.size()));
    want.insert(want.end(), s.begin(), s.end());
    want.push_back(0);
  }
  want.push_back(2);
  for (uint32_t type : {1u, 2u})
    for (uint32_t w : {10000u, type, 0u, 0u, 0u}) {
      auto x = Le32(w);
      want.insert(want.end(), x.begin(), x.end());
    }
  const std::vector<uint8_t> code = {1, 0, 0, 0, 23, 0, 0, 0,  // 0 IF -> 23
                                     5, 0, 1,                  // 8 player.lives
                                     4, 0, 0, 0, 0, 0, 0, 0,   // 11 0
                                     6, 4,                     // 19 <=
                                     3, 0,                     // 21 raise over
                                     2, 0, 0, 0, 33, 0, 0, 0,  // 23 ELSE -> 33
                                     3, 1,                     // 31 raise go
                                     0};                       // 33 end
  want.insert(want.end(), code.begin(), code.end());
  EXPECT_EQ(b, want);
  ASSERT_EQ(b.size(), 95u);
  // 0 and -4 both satisfy <= 0 and raise "over" (1); 3 fails the test and the else branch raises
  // "go" (2).
  lives->value = 0;
  EXPECT_EQ(Run(b), std::vector<int>{1});
  lives->value = -4;
  EXPECT_EQ(Run(b), std::vector<int>{1});
  lives->value = 3;
  EXPECT_EQ(Run(b), std::vector<int>{2});
  EXPECT_EQ(Run(b), std::vector<int>{2});  // nothing carries over between runs
}

TEST_F(Condition, CompilerCases) {
  struct Case {
    const char* what;
    std::vector<El> children;
    std::vector<int> raised;  // {-1}: the run fails
    size_t size = 0;          // expected block size, 0: not checked
  };
  const El a = Tpl("a", "game", "1"), b = Tpl("b", "game", "2");
  // Compilation succeeds in every case; faults such as an unknown sink, too few tokens or a
  // doubled space (an empty token) show only when the block runs. "=<" falls back to equality, so
  // 2 =< 2 raises. A size of 7 is the length field, symbol count, template count and end byte, so
  // neither the raise nor its template is emitted. In "type by number", "2" is read as a number.
  const Case cases[] = {
      {"constants", {If("3 > 2", {Raise("a")}), a}, {1}},
      {"unknown sink", {If("nobody.b == 1", {Raise("a")}), a}, {-1}},
      {"two spaces: no condition, the run fails", {If("1  == 1", {Raise("a")}), a}, {-1}},
      {"two tokens", {If("1 ==", {Raise("a")}), a}, {-1}},
      {"unknown operator compares equal", {If("2 =< 2", {Raise("a")}), a}, {1}},
      {"trailing space adds no token", {If("2 != 3 ", {Raise("a")}), a}, {1}},
      {"first child not an if: no instructions", {Raise("a"), a}, {}, 7},
      {"sink and state with dots", {If("player.lives.x == 0", {Raise("a")}), a}, {-1}},
      {"kind >", {If("player.lives > -1", {Raise("a")}), a}, {1}},
      {"type by number", {If("1 < 2", {Raise("b")}), a, b}, {2}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> block;
    ASSERT_TRUE(Compile(c.children, block)) << c.what;
    EXPECT_EQ(Run(block), c.raised) << c.what;
    if (c.size) {
      EXPECT_EQ(block.size(), c.size) << c.what;
    }
  }
  // Two operands naming the same sink share its symbol; the state t.x is one name.
  std::vector<uint8_t> block;
  // The first dot splits sink from state, so "s.t.x" is sink s with state t.x; after the 4-byte
  // length comes the symbol count at 4, then "s" as length byte at 5 and text at 6, its 0 at 7,
  // and "t.x" from 9.
  ASSERT_TRUE(Compile({If("s.t.x == s.u", {}), a}, block));
  EXPECT_EQ(block[4], 3);  // s, t.x, u
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&block[6]), 1), "s");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&block[9]), 3), "t.x");
  // A raise naming no template fails the compilation.
  EXPECT_FALSE(Compile({If("1 == 1", {Raise("none")}), a}, block));
}

TEST_F(Condition, OpenIfAtTheEndAndInstructionOverflowFail) {
  // A nested "code" end tag inside an if ends compilation with the if open.
  CConditionCompiler c;
  const ClassTable classes = GameClasses();
  ASSERT_TRUE(c.Begin(&classes));
  c.StartElement("if", Attrs({{"c", "1 == 1"}}).get());
  c.StartElement("code", Attrs({}).get());
  c.EndElement("code");
  std::vector<uint8_t> out;
  EXPECT_FALSE(c.FinishBytes(out));
  // 2047 bytes of instructions fit with the end byte; more do not.
  std::vector<El> body(1023, Raise("a"));
  std::vector<uint8_t> block;
  // IF with constants: 8 + 8 + 8 + 2 = 26 bytes; 26 + 2 * 1010 = 2046.
  ASSERT_TRUE(Compile({If("1 == 1", std::vector<El>(1010, Raise("a"))), Tpl("a", "game", "1")}, block));
  // 1011 raises give 26 + 2022 = 2048 bytes, one past the 2047 that fit.
  EXPECT_FALSE(Compile({If("1 == 1", std::vector<El>(1011, Raise("a"))), Tpl("a", "game", "1")}, block));
  EXPECT_FALSE(Compile({If("1 == 1", body), Tpl("a", "game", "1")}, block));
}

TEST_F(Condition, ElseBelongsToItsOwnIf) {
  const El a = Tpl("a", "game", "1"), b = Tpl("b", "game", "2");
  std::vector<uint8_t> block;
  // if(false){} then if(true){a}else{b}: only a.
  ASSERT_TRUE(Compile({If("1 == 2", {}), If("1 == 1", {Raise("a")}), Else({Raise("b")}), a, b}, block));
  EXPECT_EQ(Run(block), std::vector<int>{1});
  // A second run gives the same result, so no branch outcome survives between runs.
  EXPECT_EQ(Run(block), std::vector<int>{1});
  // if(true){ if(false){a} } else {b}: the inner failure lands on the outer
  // else, which belongs to the outer if: nothing is raised.
  ASSERT_TRUE(Compile({If("1 == 1", {If("1 == 2", {Raise("a")})}), Else({Raise("b")}), a, b}, block));
  EXPECT_EQ(Run(block), std::vector<int>{});
  // if(false){ ... } else {b}: the else runs.
  ASSERT_TRUE(Compile({If("1 == 2", {If("1 == 1", {Raise("a")})}), Else({Raise("b")}), a, b}, block));
  EXPECT_EQ(Run(block), std::vector<int>{2});
  // Nested if/else inside an if/else, all four paths.
  for (int outer : {0, 1})
    for (int inner : {0, 1}) {
      const std::string oc = outer ? "1 == 1" : "1 == 2", ic = inner ? "1 == 1" : "1 == 2";
      ASSERT_TRUE(Compile({If(oc.c_str(), {If(ic.c_str(), {Raise("a")}), Else({Raise("b")})}), Else({Raise("c")}), a,
                           b, Tpl("c", "game", "3")},
                          block));
      // Outer true picks the inner if's a (1) or its else's b (2); outer false skips the whole
      // inner if/else and runs c (3).
      EXPECT_EQ(Run(block), std::vector<int>{outer ? (inner ? 1 : 2) : 3}) << outer << inner;
    }
}

TEST_F(Condition, MalformedBlocksFail) {
  std::vector<uint8_t> example;
  ASSERT_TRUE(Compile(kExample, example));
  // The 34 code bytes start at 61; the offsets added below come from the first test's listing: IF
  // jump at +4, state operand at 8, compare at 19, raise at 21, ELSE at 23 with its jump at +27.
  const size_t base = 95 - 34;  // first instruction byte
  auto with = [&](size_t at, std::vector<uint8_t> bytes) {
    auto b = example;
    std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    return b;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> block;
  };
  // Jump targets are code offsets: 0 and 23 point at the jumping instruction itself, 5 lands
  // inside the IF, -20 wraps to a huge unsigned value, and 34 is one past the end byte at 33.
  // Offset 5 + 7 is the 0 that ends "player", and offset 4 is the symbol count.
  const Case cases[] = {
      {"IF jumping to itself", with(base + 4, Le32(0))},
      {"ELSE jumping to itself", with(base + 23 + 4, Le32(23))},
      {"ELSE jumping back", with(base + 23 + 4, Le32(5))},
      {"jump into the tables", with(base + 4, Le32(static_cast<uint32_t>(-20)))},
      {"jump past the end byte", with(base + 23 + 4, Le32(34))},
      {"first instruction byte 7", with(base, {7})},
      {"state symbol out of range", with(base + 8, {5, 0, 2})},
      {"missing compare", with(base + 19, {3, 0})},
      {"template index out of range", with(base + 21, {3, 2})},
      {"total length above the bytes held", with(0, Le32(96))},
      {"total length below its field", with(0, Le32(3))},
      {"symbol without its 0 byte", with(5 + 7, {'x'})},
      {"symbol count past the block", with(4, {200})},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.block), std::vector<int>{-1}) << c.what;
  // The example's own jump to its end byte at 33 is accepted.
  lives->value = 1;
  // With lives at 1 the <= 0 test fails, and the else branch raises go (2).
  EXPECT_EQ(Run(example), std::vector<int>{2});
}

TEST(StreamNumbers, FollowTheFileGrammar) {
  struct F {
    const char* text;
    float value;
  };
  // Parsing stops at the first character outside sign, digits, one point and an exponent with
  // digits: "1e" and "1e+" keep 1, "2,5" keeps 2, and "nan", "inf" and hex give 0. 16777217 rounds
  // to the nearest float, 16777216; 1e-400 underflows to 0; the tiny negative value rounds to the
  // smallest subnormal, -1e-45f.
  for (const F& f : {F{"1.5", 1.5f}, F{"  -2.25e1x", -22.5f}, F{"+.5", 0.5f}, F{"3.", 3.0f}, F{"nan", 0.0f},
                     F{"inf", 0.0f}, F{"0x10", 0.0f}, F{"", 0.0f}, F{"1e", 1.0f}, F{"1e+", 1.0f}, F{"2,5", 2.0f},
                     F{"-", 0.0f}, F{".", 0.0f}, F{"0.1", 0.1f}, F{"16777217", 16777216.0f}, F{"1e-400", 0.0f},
                     F{"-0.000000000000000000000000000000000000000000001", -1e-45f}})
    EXPECT_EQ(ParseStreamFloat(f.text), f.value) << f.text;
  // Magnitudes past the float range become infinity with their sign rather than failing.
  EXPECT_TRUE(std::isinf(ParseStreamFloat("1e39")));
  EXPECT_EQ(ParseStreamFloat("-1e400"), -INFINITY);
  EXPECT_EQ(ParseStreamFloat("1e400"), INFINITY);
  struct I {
    const char* text;
    int32_t value;
  };
  // Integers skip leading spaces, take a plus sign, stop at the first non-digit ("0x1F" reads 0)
  // and clamp to the int32 range instead of wrapping.
  for (const I& i : {I{"42", 42}, I{" -7z", -7}, I{"0x1F", 0}, I{"abc", 0}, I{"99999999999", INT32_MAX},
                     I{"-99999999999", INT32_MIN}, I{"+3", 3}})
    EXPECT_EQ(ParseStreamInt(i.text), i.value) << i.text;
}

}  // namespace
}  // namespace evs
