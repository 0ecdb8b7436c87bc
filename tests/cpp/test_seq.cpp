// Sequences: the twelve operations, range refusals and aliasing, for
// interface, struct and scalar elements.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "drel/core.h"

namespace {

using namespace drel;

// Test interface for the elements that IItemSeq holds; value() lets Values() read a sequence's
// contents back as plain ints.
struct IItem : IObject {
  DREL_INTERFACE("seqtest.IItem");
  virtual int value() = 0;
};
struct IItemSeq : IInterfaceSeq<IItemSeq, IItem> {
  DREL_INTERFACE("seqtest.IItemSeq");
};
// Plain struct element, stored by value in IPairSeq; the tests read it back through the pointer
// that GetItem returns.
struct Pair {
  float a, b;
};
struct IPairSeq : IValueSeq<IPairSeq, Pair> {
  DREL_INTERFACE("seqtest.IPairSeq");
};

// Count of live CItem objects: the constructor raises it and the destructor lowers it. A test that
// zeroes it and finds zero after its scope shows that every element a sequence referenced was
// released.
int g_live = 0;
class CItem : public IItem {
 public:
  using Interfaces = drel::Interfaces<IItem>;
  explicit CItem(int v) : v_(v) { ++g_live; }
  virtual ~CItem() { --g_live; }
  int value() override { return v_; }

 private:
  int v_;
};

InterfacePtr<IItem> Item(int v) { return DrelObject<CItem>::Create(v); }

// Assumes p was made by Item(): it casts down through CItem to DrelObject<CItem> to reach
// RefCount.
long Count(IItem* p) {
  return static_cast<DrelObject<CItem>*>(static_cast<CItem*>(p))->RefCount();
}

// Contents of an interface sequence as values (-1 for null).
std::vector<int> Values(IItemSeq* s) {
  std::vector<int> out;
  for (uint32_t i = 0; i < s->Size(); ++i) {
    InterfacePtr<IItem> e = s->GetItem(static_cast<int32_t>(i));
    // Empty slots read as -1, for example the slots that Resize adds when it grows an interface
    // sequence.
    out.push_back(e ? e->value() : -1);
  }
  return out;
}

std::vector<int> Bytes(IByteSeq* s) {
  std::vector<int> out;
  for (uint32_t i = 0; i < s->Size(); ++i) out.push_back(s->GetItem(static_cast<int32_t>(i)));
  return out;
}

// Appends each byte at index Size(), the one position past the end that Insert accepts.
InterfacePtr<IByteSeq> ByteSeq(std::vector<uint8_t> v) {
  InterfacePtr<IByteSeq> s = NewSeq<IByteSeq>();
  for (uint8_t b : v) s->Insert(static_cast<int32_t>(s->Size()), b);
  return s;
}

// Lock returns null until storage exists. Once an insert allocates, erasing back to empty keeps
// the storage, and Reserve alone allocates without changing Size.
TEST(Seq, NewSequenceHasNoStorageUntilItGrows) {
  InterfacePtr<IItemSeq> s = NewSeq<IItemSeq>();
  EXPECT_EQ(s->Size(), 0u);
  EXPECT_EQ(s->Capacity(), 0u);
  EXPECT_EQ(s->Lock(), nullptr);
  s->Unlock();
  ASSERT_TRUE(s->Insert(0, Item(1).get()));
  EXPECT_NE(s->Lock(), nullptr);
  s->Unlock();
  ASSERT_TRUE(s->Erase(0));
  EXPECT_NE(s->Lock(), nullptr);
  s->Unlock();
  s = NewSeq<IItemSeq>();
  s->Reserve(4);
  EXPECT_NE(s->Lock(), nullptr);
  EXPECT_GE(s->Capacity(), 4u);
  EXPECT_EQ(s->Size(), 0u);
}

// b and e are the ReplaceRange bounds. For example, with {0,1,2,3,4}, b=2 and e=4 overwrite
// elements 2 and 3 with 7 and 8, then insert 9 before 4. When begin > end, the range counts as
// empty at begin, so {0,1,2} with b=2 and e=0 gets 7,8 inserted at index 2.
TEST(Seq, ReplaceRangeCases) {
  struct Case {
    const char* what;
    std::vector<uint8_t> start;
    uint32_t b, e;
    std::vector<uint8_t> other;
    bool null_other;
    bool ok;
    std::vector<int> expect;
  } cases[] = {
      {"overwrite 2,3 insert third at 4", {0, 1, 2, 3, 4}, 2, 4, {7, 8, 9}, false, true, {0, 1, 7, 8, 9, 4}},
      {"shorter other shrinks", {0, 1, 2, 3, 4}, 1, 4, {7}, false, true, {0, 7, 4}},
      {"begin == end inserts all", {0, 1}, 1, 1, {7, 8}, false, true, {0, 7, 8, 1}},
      {"begin > end inserts all at begin", {0, 1, 2}, 2, 0, {7, 8}, false, true, {0, 1, 7, 8, 2}},
      {"append at end", {0, 1}, 2, 2, {7}, false, true, {0, 1, 7}},
      {"null other erases", {0, 1, 2, 3}, 1, 3, {}, true, true, {0, 3}},
      {"end past size refused", {0, 1}, 1, 3, {7}, false, false, {0, 1}},
      {"begin past size refused", {0, 1}, 3, 3, {7}, false, false, {0, 1}},
      {"null other, end past size refused", {0, 1}, 0, 5, {}, true, false, {0, 1}},
      {"huge bounds refused", {0, 1}, 0xFFFFFFFFu, 0xFFFFFFFFu, {7}, false, false, {0, 1}},
  };
  // Each case starts from fresh sequences. A refused call must leave s exactly as it started,
  // which is why every refused case expects its start vector.
  for (auto& c : cases) {
    InterfacePtr<IByteSeq> s = ByteSeq(c.start);
    InterfacePtr<IByteSeq> o = ByteSeq(c.other);
    EXPECT_EQ(s->ReplaceRange(c.b, c.e, c.null_other ? nullptr : o.get()), c.ok) << c.what;
    EXPECT_EQ(Bytes(s.get()), c.expect) << c.what;
  }
  // An other with no storage yet: false, nothing changes.
  InterfacePtr<IByteSeq> s = ByteSeq({1, 2});
  // Unlike a null other, which erases the range, an other that has never allocated storage is
  // refused.
  InterfacePtr<IByteSeq> empty = NewSeq<IByteSeq>();
  EXPECT_FALSE(s->ReplaceRange(0, 1, empty.get()));
  EXPECT_EQ(Bytes(s.get()), (std::vector<int>{1, 2}));
}

TEST(Seq, ReplaceRangeWithItselfAsSource) {
  // s += s, s[0:1] = s, and the interface form with references.
  InterfacePtr<IByteSeq> s = ByteSeq({1, 2, 3});
  // Appends s to itself: the result holds the three original bytes twice, so the source is read as
  // it stood before the call.
  ASSERT_TRUE(s->ReplaceRange(3, 3, s.get()));
  EXPECT_EQ(Bytes(s.get()), (std::vector<int>{1, 2, 3, 1, 2, 3}));
  s = ByteSeq({1, 2, 3});
  // Replaces [0,1) with all of s: {1,2,3} becomes {1,2,3} followed by the old 2 and 3.
  ASSERT_TRUE(s->ReplaceRange(0, 1, s.get()));
  EXPECT_EQ(Bytes(s.get()), (std::vector<int>{1, 2, 3, 2, 3}));

  g_live = 0;
  {
    InterfacePtr<IItemSeq> is = NewSeq<IItemSeq>();
    for (int i = 0; i < 3; ++i) is->Insert(i, Item(i).get());
    ASSERT_TRUE(is->ReplaceRange(3, 3, is.get()));
    EXPECT_EQ(Values(is.get()), (std::vector<int>{0, 1, 2, 0, 1, 2}));
    ASSERT_TRUE(is->ReplaceRange(0, 6, is.get()));
    EXPECT_EQ(Values(is.get()), (std::vector<int>{0, 1, 2, 0, 1, 2}));
    InterfacePtr<IItem> first = is->GetItem(0);
    // Element 0 is referenced from slots 0 and 3 and by `first`; a whole-range self-replace that
    // leaked or dropped a reference would change this count.
    EXPECT_EQ(Count(first.get()), 3);  // two slots and `first`
  }
  EXPECT_EQ(g_live, 0);
}

TEST(Seq, IndexesOutOfRangeAreRefused) {
  InterfacePtr<IItemSeq> s = NewSeq<IItemSeq>();
  InterfacePtr<IItem> a = Item(1);
  EXPECT_FALSE(s->Insert(1, a.get()));
  EXPECT_FALSE(s->Insert(-1, a.get()));
  ASSERT_TRUE(s->Insert(0, a.get()));
  // INT32_MIN and INT32_MAX probe the sign and overflow handling of the index checks; 1 equals
  // Size, so it is already out of range for element access.
  const int32_t bad[] = {-1, 1, 1000, INT32_MIN, INT32_MAX};
  for (int32_t i : bad) {
    EXPECT_FALSE(s->GetItem(i)) << i;
    EXPECT_FALSE(s->SetItem(i, a.get())) << i;
    EXPECT_FALSE(s->Erase(i)) << i;
  }
  // Slices are half-open. Slice(1,1) on a one-element sequence is a valid empty slice, and the
  // count staying at 2 (the slot plus `a`) shows refused and empty slices keep no reference.
  EXPECT_FALSE(s->Slice(0, 2));
  EXPECT_FALSE(s->Slice(-1, 1));
  EXPECT_FALSE(s->Slice(1, 0));
  EXPECT_TRUE(s->Slice(1, 1));
  EXPECT_EQ(Count(a.get()), 2);

  InterfacePtr<IByteSeq> b = ByteSeq({5});
  // An out-of-range read on a byte sequence yields 0 rather than failing.
  EXPECT_EQ(b->GetItem(3), 0);
  EXPECT_FALSE(b->SetItem(1, 9));
  InterfacePtr<IPairSeq> p = NewSeq<IPairSeq>();
  // A value sequence returns a pointer from GetItem, null when the index is out of range, and
  // refuses a null source for Insert.
  EXPECT_EQ(p->GetItem(0), nullptr);
  Pair v{1, 2};
  EXPECT_FALSE(p->Insert(0, nullptr));
  ASSERT_TRUE(p->Insert(0, &v));
  EXPECT_EQ(p->GetItem(0)->b, 2.0f);
}

TEST(Seq, ReferencesFollowElements) {
  g_live = 0;
  {
    InterfacePtr<IItem> a = Item(1);
    InterfacePtr<IItemSeq> s = NewSeq<IItemSeq>();
    s->Insert(0, a.get());
    s->Insert(1, a.get());
    // One reference from `a` and one from each of the two slots.
    EXPECT_EQ(Count(a.get()), 3);
    s->Erase(0);
    EXPECT_EQ(Count(a.get()), 2);
    s->Resize(3);  // grows with nulls
    EXPECT_EQ(Values(s.get()), (std::vector<int>{1, -1, -1}));
    // The slice copies slot 0's reference to `a`, so the count rises to 3.
    InterfacePtr<IItemSeq> part = s->Slice(0, 2);
    EXPECT_EQ(Count(a.get()), 3);
    s->SetItem(0, nullptr);
    EXPECT_EQ(Count(a.get()), 2);
    // Resize(0) drops s's last reference and part.reset() drops the slice's, leaving only `a`.
    s->Resize(0);
    part.reset();
    EXPECT_EQ(Count(a.get()), 1);
    // This reference is released when s dies at the end of the scope, which the g_live check after
    // the scope confirms.
    s->Insert(0, a.get());
  }
  EXPECT_EQ(g_live, 0);
}

TEST(Seq, HugeResizeLeavesTheSequenceAsItWas) {
  InterfacePtr<IByteSeq> s = ByteSeq({1, 2});
  // Both calls must fail outright, leaving the size and the bytes as they were.
  s->Resize(0xFFFFFFFFu);
  EXPECT_EQ(s->Size(), 2u);
  s->Reserve(0xFFFFFFFFu);
  EXPECT_EQ(Bytes(s.get()), (std::vector<int>{1, 2}));
}

}  // namespace

// Storage that Lock handed out stays where it is until the matching Unlock:
// code run meanwhile (a script among it) cannot grow the sequence past its
// capacity, by any operation; growth within the capacity, shrinking and
// growth after the last Unlock work as always. A Lock that hands out no
// storage pins nothing.
TEST(Seq, LockedStorageNeverMoves) {
  InterfacePtr<IByteSeq> bytes = ByteSeq({1, 2, 3});
  bytes->Reserve(4);
  const uint32_t cap = bytes->Capacity();
  // One byte longer than the capacity, so ReplaceRange with it would have to grow past cap.
  InterfacePtr<IByteSeq> big = ByteSeq(std::vector<uint8_t>(cap + 1, 7));
  // This first lock lasts until the Unlock just after the shrink test; the second Lock returns the
  // same pointer and is balanced by the next Unlock, so locks nest.
  uint8_t* p = bytes->Lock();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(bytes->Lock(), p);  // a second lock
  bytes->Unlock();
  // Each operation tries to grow past cap while the storage is pinned. The Insert loop stops once
  // Insert refuses or the size passes cap.
  const std::vector<std::pair<const char*, std::function<void()>>> grow = {
      {"Resize", [&] { bytes->Resize(cap + 1); }},
      {"Reserve", [&] { bytes->Reserve(cap * 4); }},
      {"Insert", [&] { while (bytes->Size() <= cap && bytes->Insert(0, 9)) {} }},
      {"ReplaceRange", [&] { bytes->ReplaceRange(0, 0, big.get()); }},
  };
  for (const auto& [name, op] : grow) {
    op();
    EXPECT_LE(bytes->Size(), cap) << name;
    EXPECT_EQ(bytes->Capacity(), cap) << name;
    EXPECT_EQ(bytes->Lock(), p) << name;
    bytes->Unlock();
  }
  bytes->Resize(1);  // shrinking keeps the storage
  EXPECT_EQ(bytes->Lock(), p);
  bytes->Unlock();
  // Balances the first Lock; with no lock left, growing to cap * 4 succeeds.
  bytes->Unlock();  // the first lock ends
  bytes->Resize(cap * 4);
  EXPECT_EQ(bytes->Size(), cap * 4);
  // An extra Unlock must not block later growth, as the following Resize shows.
  bytes->Unlock();  // unmatched: no effect
  bytes->Resize(cap * 8);
  EXPECT_EQ(bytes->Size(), cap * 8);

  InterfacePtr<IItemSeq> items = NewSeq<IItemSeq>();
  EXPECT_EQ(items->Lock(), nullptr);  // nothing to pin: no Unlock needed
  ASSERT_TRUE(items->Insert(0, Item(1).get()));
  IItem** q = items->Lock();
  const uint32_t icap = items->Capacity();
  // Adding icap + 1 items on top of the one already present would need more than icap slots; the
  // unchanged capacity shows the excess inserts were refused.
  for (uint32_t i = 0; i <= icap; ++i) items->Insert(0, Item(2).get());
  EXPECT_EQ(items->Capacity(), icap);
  EXPECT_EQ(items->Lock(), q);
  items->Unlock();
  // One Unlock for each of the two Locks taken on items.
  items->Unlock();
  EXPECT_TRUE(items->Insert(0, Item(3).get()));  // past the capacity once unlocked
  items->Resize(icap * 4);
  EXPECT_EQ(items->Size(), icap * 4);
}

namespace {

// An item that edits a sequence when it dies, as a script's __del__ may.
class CEditor : public IItem {
 public:
  using Interfaces = drel::Interfaces<IItem>;
  explicit CEditor(std::function<void()> edit) : edit_(std::move(edit)) {}
  // Runs the edit when the last reference goes, so it fires while ReplaceRange is releasing the
  // replaced slots.
  virtual ~CEditor() { edit_(); }
  int value() override { return 0; }

 private:
  std::function<void()> edit_;
};

}  // namespace

// Covers 3 and 12 fresh items, fewer and more than the 8 replaced, and both kinds of edit made
// from inside the dying items.
TEST(Seq, ReplaceRangeIsWholeBeforeTheReplacedItemsDie) {
  for (const bool shrink : {true, false}) {
    for (const int fresh : {3, 12}) {
      InterfacePtr<IItemSeq> s = NewSeq<IItemSeq>();
      bool shrunk = false;
      for (int i = 0; i < 8; ++i) {
        InterfacePtr<IItem> e = DrelObject<CEditor>::Create([&, shrink] {
          if (shrink) {
            if (!shrunk) s->Resize(1);
            shrunk = true;
          } else {
            s->Insert(static_cast<int32_t>(s->Size()), Item(-2).get());
          }
        });
        // `e` dies at the end of each iteration, so s holds the only reference, and releasing the
        // slot destroys the editor.
        s->Insert(static_cast<int32_t>(s->Size()), e.get());
      }
      InterfacePtr<IItemSeq> repl = NewSeq<IItemSeq>();
      for (int i = 0; i < fresh; ++i) repl->Insert(i, Item(i + 1).get());
      ASSERT_TRUE(s->ReplaceRange(0, 8, repl.get()));
      std::vector<int> want;
      if (shrink) {
        // The first dying editor cuts the finished {1..fresh} down to {1}; `shrunk` keeps the
        // later editors from resizing again.
        want = {1};
      } else {
        for (int i = 0; i < fresh; ++i) want.push_back(i + 1);
        // Each of the 8 dying editors appends one Item(-2) after the fresh values.
        want.insert(want.end(), 8, -2);
      }
      EXPECT_EQ(Values(s.get()), want) << shrink << " " << fresh;
    }
  }
}
