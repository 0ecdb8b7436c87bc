// Kept results: blocks held by the result scopes of the thread that asked
// for them, each scope letting go of what it holds when it ends.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "drel/core.h"

namespace {

// A block held by the current scope, the caller's own reference given up:
// what a script's server hands a native caller.
const char* Asked(const std::string& text, DrelKept** out = nullptr) {
  DrelKept* k = DrelKept_New(text.data(), text.size());
  EXPECT_NE(k, nullptr);
  EXPECT_EQ(DrelKept_Hold(k), 1);
  if (out) *out = k;
  const char* p = static_cast<const char*>(DrelKept_Data(k));
  DrelKept_Release(k);
  return p;
}

TEST(KeptResults, HoldTheirBytesWithAZeroAfterAndAlignedForAnyStruct) {
  drel::ResultScope scope;
  const size_t before = DrelKept_LiveCount();
  const char* p = Asked(std::string("ab\0cd", 5));
  EXPECT_EQ(std::memcmp(p, "ab\0cd", 6), 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u);
  EXPECT_EQ(DrelKept_LiveCount(), before + 1);
}

TEST(KeptResults, LiveUntilTheScopeThatAskedEnds) {
  const size_t before = DrelKept_LiveCount();
  {
    drel::ResultScope outer;
    const char* a = Asked("outer's");
    {
      drel::ResultScope inner;
      const char* b = Asked("inner's");
      EXPECT_STREQ(b, "inner's");
      EXPECT_EQ(DrelKept_LiveCount(), before + 2);
    }
    // The inner scope's result went with it; the outer's stays.
    EXPECT_EQ(DrelKept_LiveCount(), before + 1);
    EXPECT_STREQ(a, "outer's");
  }
  EXPECT_EQ(DrelKept_LiveCount(), before);
}

TEST(KeptResults, OneBlockAskedAgainIsHeldOncePerScope) {
  const size_t before = DrelKept_LiveCount();
  DrelKept* k = DrelKept_New("same", 4);
  {
    drel::ResultScope scope;
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(DrelKept_Hold(k), 1);
    {
      drel::ResultScope inner;
      ASSERT_EQ(DrelKept_Hold(k), 1);
    }
  }
  // Only the caller's own reference is left: one release frees the block.
  EXPECT_EQ(DrelKept_LiveCount(), before + 1);
  DrelKept_Release(k);
  EXPECT_EQ(DrelKept_LiveCount(), before);
}

TEST(KeptResults, BytesHeldForOnePlaceAreHandedOutOnceWhileUnchanged) {
  const size_t before = DrelKept_LiveCount();
  int place = 0, other = 0;
  {
    drel::ResultScope scope;
    const void* a = DrelKept_HoldBytes(&place, "abc", 3);
    EXPECT_EQ(DrelKept_HoldBytes(&place, "abc", 3), a);
    const void* b = DrelKept_HoldBytes(&place, "abd", 3);
    const void* c = DrelKept_HoldBytes(&other, "abd", 3);
    EXPECT_NE(b, a);
    EXPECT_NE(c, b);
    EXPECT_STREQ(static_cast<const char*>(a), "abc");  // the first stays while the scope runs
    EXPECT_EQ(DrelKept_LiveCount(), before + 3);
  }
  EXPECT_EQ(DrelKept_LiveCount(), before);
}

TEST(KeptResults, RecycleLetsGoOfTheScopesResultsOnlyFromTheScopeItself) {
  const size_t before = DrelKept_LiveCount();
  drel::ResultScope loop;
  for (int round = 0; round < 100; ++round) {
    Asked("round " + std::to_string(round));
    {
      drel::ResultScope inside;
      Asked("inside");
      loop.Recycle();  // not from a scope opened inside: nothing goes
      EXPECT_EQ(DrelKept_LiveCount(), before + 2);
    }
    loop.Recycle();
    EXPECT_EQ(DrelKept_LiveCount(), before);
  }
}

TEST(KeptResults, AskedOutsideEveryScopeLiveUntilTheirThreadEnds) {
  const size_t before = DrelKept_LiveCount();
  size_t during = 0;
  std::thread t([&] {
    const char* p = Asked("unscoped");
    { drel::ResultScope scope; }  // a scope that ends lets go of nothing of the thread's
    during = DrelKept_LiveCount();
    EXPECT_STREQ(p, "unscoped");
  });
  t.join();
  EXPECT_EQ(during, before + 1);
  EXPECT_EQ(DrelKept_LiveCount(), before);
}

}  // namespace
