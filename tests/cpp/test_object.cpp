// Object model: interface ids, counts and identity through several
// interfaces, QueryInterface, create and singleton lifetimes.
#include <gtest/gtest.h>

#include "drel/core.h"

namespace {

using namespace drel;

// Tests the object model with a dog class that implements two unrelated interfaces. Interface ids
// are MD5 digests of the qualified name, and every interface of one object shares one identity and
// one reference count. A query for an interface the object lacks gives null and leaves the count
// alone, and an object is destroyed exactly once. Further tests cover singletons that outlive
// their results until exit hooks run, a last-reference hook that may keep its object, InterfacePtr
// self-assignment, component tables, and UTF-8 to Latin-1 conversion with its refusal details.
struct IAnimal : IObject {
  DREL_INTERFACE("test.IAnimal");
  virtual int legs() = 0;
};
struct IDog : IAnimal {
  DREL_INTERFACE("test.IDog");
  virtual const char* bark() = 0;
};
struct IPet : IObject {
  DREL_INTERFACE("test.IPet");
  virtual const char* owner() = 0;
};
struct IUnrelated : IObject {
  DREL_INTERFACE("test.IUnrelated");
};

// Counts destructor runs of the test classes; each test that reads it resets it first.
int g_destroyed = 0;

class CDog : public IDog, public IPet {
 public:
  using Interfaces = drel::Interfaces<IDog, IAnimal, IPet>;
  virtual ~CDog() { ++g_destroyed; }
  int legs() override { return 4; }
  const char* bark() override { return "woof"; }
  const char* owner() override { return "ann"; }
};

template <class T>
long CountOf(T* p) {
  p->AddRef();
  p->Release();
  return static_cast<DrelObject<CDog>*>(static_cast<CDog*>(static_cast<IDog*>(p)))->RefCount();
}

TEST(InterfaceId, IsTheMd5OfTheQualifiedName) {
  // RFC 1321 test vectors, and the root interface's name (its digest is
  // cross-checked against hashlib in the Python tests).
  struct {
    const char* text;
    const char* hex;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {"drel.IObject", "699a45f57ee0e211c482afe4bec5aa12"},
  };
  for (auto& c : cases) {
    InterfaceId id = MakeInterfaceId(c.text);
    char hex[33];
    // Each of the 16 digest bytes becomes two lowercase hex digits. The size of 3 leaves room for
    // the terminating zero, so hex ends as 32 digits and a zero.
    for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", id.bytes[i]);
    EXPECT_STREQ(hex, c.hex) << c.text;
  }
  // These checks run at compile time, so MakeInterfaceId and id comparison work in constant
  // expressions.
  static_assert(IObject::kIid == MakeInterfaceId("drel.IObject"));
  static_assert(!(IDog::kIid == IAnimal::kIid));
}

TEST(ObjectModel, IdentityAndCountAreSharedByAllInterfaces) {
  g_destroyed = 0;
  {
    InterfacePtr<CDog> dog = DrelObject<CDog>::Create();
    ASSERT_TRUE(dog);
    IDog* as_dog = dog.get();
    InterfacePtr<IPet> pet = Query<IPet>(static_cast<IDog*>(dog.get()));
    ASSERT_TRUE(pet);
    // The IPet pointer sits at a different address from the IDog one, yet GetIdentity agrees:
    // identity, not pointer equality, tells objects apart.
    EXPECT_NE(static_cast<void*>(pet.get()), static_cast<void*>(as_dog));
    EXPECT_EQ(pet->GetIdentity(), as_dog->GetIdentity());
    EXPECT_STREQ(pet->owner(), "ann");
    // A count of 2 comes from dog and pet; as_dog is a raw pointer and holds no reference.
    EXPECT_EQ(CountOf(as_dog), 2);

    // AddRef through one interface, Release through another.
    pet->AddRef();
    EXPECT_EQ(CountOf(as_dog), 3);
    as_dog->Release();
    EXPECT_EQ(CountOf(as_dog), 2);

    InterfacePtr<IObject> obj = Query<IObject>(pet);
    ASSERT_TRUE(obj);
    EXPECT_EQ(obj->GetIdentity(), as_dog->GetIdentity());
    InterfacePtr<IAnimal> animal = Query<IAnimal>(pet);
    ASSERT_TRUE(animal);
    EXPECT_EQ(animal->legs(), 4);

    const long before = CountOf(as_dog);
    // The failed query must not leak a reference.
    EXPECT_FALSE(Query<IUnrelated>(pet));
    EXPECT_EQ(CountOf(as_dog), before);
    EXPECT_EQ(g_destroyed, 0);
  }
  // Leaving the scope releases dog, pet, obj and animal, and the object is destroyed exactly once.
  EXPECT_EQ(g_destroyed, 1);
}

TEST(ObjectModel, CreateThenReleaseDestroysOnce) {
  g_destroyed = 0;
  // detach leaves the creation reference with raw, so its single Release destroys the object.
  CDog* raw = DrelObject<CDog>::Create().detach();
  EXPECT_EQ(g_destroyed, 0);
  static_cast<IDog*>(raw)->Release();
  EXPECT_EQ(g_destroyed, 1);
}

class CLonely : public IAnimal {
 public:
  using Interfaces = drel::Interfaces<IAnimal>;
  virtual ~CLonely() { ++g_destroyed; }
  int legs() override { return 0; }
};

TEST(ObjectModel, SingletonSurvivesItsResultsUntilExit) {
  g_destroyed = 0;
  const void* id1;
  {
    InterfacePtr<CLonely> a = DrelSingletonObject<CLonely>::GetOrCreate();
    InterfacePtr<CLonely> b = DrelSingletonObject<CLonely>::GetOrCreate();
    id1 = a->GetIdentity();
    EXPECT_EQ(id1, b->GetIdentity());
  }
  EXPECT_EQ(g_destroyed, 0);
  // With every result gone the singleton still lives. Only DrelRunExitHooks destroys it and clears
  // Existing.
  EXPECT_EQ(DrelSingletonObject<CLonely>::Existing()->GetIdentity(), id1);
  DrelRunExitHooks();
  EXPECT_EQ(g_destroyed, 1);
  EXPECT_FALSE(DrelSingletonObject<CLonely>::Existing());
}

// An object whose last release announces itself and may be kept alive.
struct CAnnouncer;
InterfacePtr<IAnimal> g_kept;
int g_announced = 0;
struct CAnnouncer : IAnimal {
  using Interfaces = drel::Interfaces<IAnimal>;
  bool keep = false;
  virtual ~CAnnouncer() { ++g_destroyed; }
  int legs() override { return 2; }
  // Called when the count reaches zero. The reference taken and dropped inside does not announce
  // or destroy a second time. If keep is set, g_kept's reference keeps the object alive, and
  // releasing it later announces again and destroys it.
  void OnLastReference() {
    ++g_announced;
    InterfacePtr<IAnimal> touch(this);  // a listener that takes and drops a reference
    if (keep) g_kept = this;
  }
};

TEST(ObjectModel, LastReferenceHookMayKeepTheObject) {
  g_destroyed = g_announced = 0;
  {
    InterfacePtr<CAnnouncer> a = DrelObject<CAnnouncer>::Create();
  }
  EXPECT_EQ(g_announced, 1);
  EXPECT_EQ(g_destroyed, 1);
  {
    InterfacePtr<CAnnouncer> a = DrelObject<CAnnouncer>::Create();
    a->keep = true;
  }
  EXPECT_EQ(g_announced, 2);
  EXPECT_EQ(g_destroyed, 1);
  ASSERT_TRUE(g_kept);
  static_cast<CAnnouncer*>(g_kept.get())->keep = false;
  g_kept.reset();
  EXPECT_EQ(g_announced, 3);
  EXPECT_EQ(g_destroyed, 2);
}

TEST(InterfacePtr, AssignmentAddsBeforeReleasing) {
  g_destroyed = 0;
  InterfacePtr<CDog> a = DrelObject<CDog>::Create();
  InterfacePtr<IDog> p = a.get();
  a.reset();
  // The new reference is added before the old one is released, so the only reference survives
  // assigning the object to itself.
  p = p.get();  // self-assignment must not destroy
  EXPECT_EQ(g_destroyed, 0);
  p = nullptr;
  EXPECT_EQ(g_destroyed, 1);
}

}  // namespace

#include "drel/module.h"

namespace {

class CInitFails : public IAnimal {
 public:
  using Interfaces = drel::Interfaces<IAnimal>;
  virtual ~CInitFails() { ++g_destroyed; }
  // Init fails, so the component table refuses and destroys this object.
  bool Init() { return false; }
  int legs() override { return 1; }
};

const ComponentEntry kTable[] = {
    {"Dog", &MakeComponent<CDog>},
    {"Broken", &MakeComponent<CInitFails>},
};

TEST(ComponentTable, NamesInitAndInterfaces) {
  g_destroyed = 0;
  InterfacePtr<IObject> pet = InterfacePtr<IObject>::adopt(CreateFromTable(kTable, "Dog", &IPet::kIid));
  ASSERT_TRUE(pet);
  EXPECT_STREQ(static_cast<IPet*>(pet.get())->owner(), "ann");
  pet.reset();
  EXPECT_EQ(g_destroyed, 1);
  EXPECT_EQ(CreateFromTable(kTable, "Do", &IPet::kIid), nullptr);
  EXPECT_EQ(CreateFromTable(kTable, "Dogs", &IPet::kIid), nullptr);
  EXPECT_EQ(CreateFromTable(kTable, "Dog", &IUnrelated::kIid), nullptr);
  // The dog was made, lacked IUnrelated and was released, so the count goes from 1 to 2.
  EXPECT_EQ(g_destroyed, 2);  // made, asked for an id it lacks, released
  EXPECT_EQ(CreateFromTable(kTable, "Broken", &IAnimal::kIid), nullptr);
  EXPECT_EQ(g_destroyed, 3);
}

}  // namespace

#include "drel/latin1.h"

namespace {

TEST(Latin1, FromUtf8OneBytePerCharacterOrRefusedWithWhere) {
  struct Case {
    const char* what;
    std::string in;
    const char* out;  // null: refused
    uint32_t code;
    size_t index;
  };
  const uint32_t kNo = drel::NotLatin1::kNotUtf8;
  // The index counts characters, not bytes: in "a\xC3\xA9\xE2\x82\xAC" the euro sign starts at
  // byte 3 but is reported at index 2. kNo marks malformed UTF-8 rather than a valid character
  // above U+00FF.
  const Case cases[] = {
      {"ascii", "head", "head", 0, 0},
      {"empty", "", "", 0, 0},
      {"two-byte Latin-1", "\xC3\xA9" "a\xC3\xBF\xC2\x80", "\xE9" "a\xFF\x80", 0, 0},
      {"beyond U+00FF", "a\xC3\xA9\xE2\x82\xAC", nullptr, 0x20AC, 2},
      {"four bytes", "\xF0\x9F\x98\x80", nullptr, 0x1F600, 0},
      {"overlong", "\xC1\xA9", nullptr, kNo, 0},
      {"overlong three bytes", "x\xE0\x83\xA9", nullptr, kNo, 1},
      {"surrogate", "\xED\xA0\x80", nullptr, kNo, 0},
      {"cut short", "ab\xC3", nullptr, kNo, 2},
      {"stray continuation", "\xA9", nullptr, kNo, 0},
      {"past U+10FFFF", "\xF4\x90\x80\x80", nullptr, kNo, 0},
  };
  for (const Case& c : cases) {
    // Preset so the test can check that a refused conversion leaves the output untouched.
    std::string out = "kept";
    drel::NotLatin1 bad;
    const bool ok = drel::Utf8ToLatin1(c.in, out, &bad);
    EXPECT_EQ(ok, c.out != nullptr) << c.what;
    if (c.out) {
      EXPECT_EQ(out, c.out) << c.what;
    } else {
      EXPECT_EQ(out, "kept") << c.what;
      EXPECT_EQ(bad.code, c.code) << c.what;
      EXPECT_EQ(bad.index, c.index) << c.what;
    }
  }
  EXPECT_EQ(drel::Latin1RefusalText("font text", {0x20AC, 3}),
            "font text holds the characters U+0000 to U+00FF only (bytes 0 to 255); U+20AC at index 3 is not one "
            "of them");
}

}  // namespace
