// Preload buffers and memory streams.
#include <cstring>

#include "test_util.h"

namespace drelres::test {
namespace {

using drel::InterfacePtr;

// A preload buffer holding `bytes`, committed through the Read exchange.
InterfacePtr<CPreloadBuffer> Preloaded(const std::string& bytes) {
  InterfacePtr<CPreloadBuffer> b = drel::DrelObject<CPreloadBuffer>::Create();
  EXPECT_TRUE(b->Allocate(static_cast<uint32_t>(bytes.size())));
  b->Resize(static_cast<uint32_t>(bytes.size()));
  uint8_t* p = b->Lock();
  if (p) std::memcpy(p, bytes.data(), bytes.size());
  b->Unlock();
  return b;
}

InterfacePtr<CMemoryStream> Over(CPreloadBuffer* b) {
  InterfacePtr<CMemoryStream> s = drel::DrelObject<CMemoryStream>::Create();
  EXPECT_TRUE(s->Attach(b));
  return s;
}

TEST(PreloadBuffer, WindowsCommitExactlyWhatWasCopied) {
  InterfacePtr<CPreloadBuffer> b = drel::DrelObject<CPreloadBuffer>::Create();
  ASSERT_TRUE(b->Allocate(100));
  b->Resize(101);  // more than the capacity: ignored
  EXPECT_EQ(b->Size(), 0u);
  b->Resize(60);
  EXPECT_EQ(b->Size(), 60u);
  uint8_t* p = b->Lock();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(b->Lock(), nullptr);  // already locked
  std::memset(p, 'a', 60);
  b->Unlock();
  EXPECT_EQ(b->CommittedSize(), 60u);
  b->Resize(41);  // more than remains (40) though below the capacity: ignored
  EXPECT_EQ(b->Size(), 60u);
  EXPECT_EQ(b->CommittedSize(), 60u);
  EXPECT_EQ(b->GetItem(59), 'a');
  EXPECT_EQ(b->GetItem(60), 0);  // beyond the committed length, inside the capacity
  EXPECT_FALSE(b->SetItem(60, 1));
  EXPECT_TRUE(b->SetItem(0, 'z'));
  EXPECT_EQ(b->Capacity(), 100u);
}

TEST(PreloadBuffer, StreamReadsAppendPiecesOfAnySize) {
  // Pieces of 4096, 4096 and the rest, as preloading reads them, and a short
  // read from a stream that holds fewer bytes than asked for.
  std::string file(10000, '\0');
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i * 7);
  auto src = Over(Preloaded(file).get());
  InterfacePtr<CPreloadBuffer> dst = drel::DrelObject<CPreloadBuffer>::Create();
  ASSERT_TRUE(dst->Allocate(10000));
  for (uint32_t piece : {4096u, 4096u, 1808u}) {
    const uint32_t before = dst->CommittedSize();
    src->Read(dst.get(), piece);
    EXPECT_EQ(dst->CommittedSize(), before + piece);
  }
  EXPECT_EQ(std::memcmp(dst->data(), file.data(), file.size()), 0);

  // A stream that copies fewer bytes than asked: the window shrinks to them.
  auto half = Over(Preloaded("12345").get());
  InterfacePtr<CPreloadBuffer> d2 = drel::DrelObject<CPreloadBuffer>::Create();
  ASSERT_TRUE(d2->Allocate(8));
  d2->Resize(8);
  uint8_t* p = d2->Lock();
  std::memcpy(p, "12345", 5);
  d2->Unlock();
  d2->Resize(5);  // step 6 of the exchange
  EXPECT_EQ(d2->Size(), 5u);
  EXPECT_EQ(d2->CommittedSize(), 5u);
  d2->Resize(3);
  EXPECT_EQ(d2->Size(), 3u);
  ASSERT_NE(d2->Lock(), nullptr);
  d2->Unlock();
  EXPECT_EQ(d2->CommittedSize(), 8u);
}

// A script's Read fills the window by items and range edits: they work on
// the window's indexes, grow or shrink it in place up to what remains of
// the capacity, and what was written is committed; a window only opened
// brings nothing.
TEST(PreloadBuffer, ScriptEditsFillTheWindowUpToWhatRemains) {
  InterfacePtr<CPreloadBuffer> b = drel::DrelObject<CPreloadBuffer>::Create();
  ASSERT_TRUE(b->Allocate(10));
  b->Resize(4);
  EXPECT_EQ(b->CommittedSize(), 0u);  // opened, nothing written: dropped
  EXPECT_EQ(b->Size(), 0u);
  b->Resize(3);
  EXPECT_EQ(b->GetItem(2), 0);  // a new window reads as zeros
  EXPECT_TRUE(b->SetItem(0, 'a'));
  EXPECT_TRUE(b->SetItem(2, 'c'));
  EXPECT_FALSE(b->SetItem(3, 'd'));
  EXPECT_TRUE(b->SetItem(1, 'b'));
  EXPECT_EQ(b->CommittedSize(), 3u);
  EXPECT_EQ(b->GetItem(1), 'b');  // the committed window still reads

  b->Resize(0);
  auto src = NewBuffer();
  for (char c : std::string("wxyz")) src->Insert(static_cast<int32_t>(src->Size()), static_cast<uint8_t>(c));
  EXPECT_TRUE(b->ReplaceRange(0, 0, src.get()));           // "wxyz"
  EXPECT_TRUE(b->Insert(4, '!'));                          // "wxyz!"
  EXPECT_TRUE(b->Erase(1));                                // "wyz!"
  EXPECT_TRUE(b->ReplaceRange(1, 3, src.get()));           // "wwxyz!"
  EXPECT_FALSE(b->ReplaceRange(0, 0, src.get()));          // 10 bytes: beyond the 7 that remain
  EXPECT_FALSE(b->ReplaceRange(2, 2, b.get()));            // its own 6 bytes again: 12 in all
  EXPECT_EQ(b->Size(), 6u);
  auto part = b->Slice(1, 4);
  ASSERT_TRUE(part);
  EXPECT_EQ(Bytes(part.get()), "wxy");
  EXPECT_FALSE(b->Slice(2, 7));
  uint8_t* p = b->Lock();
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(b->SetItem(0, 'q'));  // not while locked
  b->Unlock();
  EXPECT_EQ(b->CommittedSize(), 9u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b->data()), 9), "abcwwxyz!");
}

TEST(PreloadBuffer, ZeroBytes) {
  InterfacePtr<CPreloadBuffer> b = drel::DrelObject<CPreloadBuffer>::Create();
  ASSERT_TRUE(b->Allocate(0));
  auto s = Over(b.get());
  EXPECT_EQ(s->size(), 0u);
  EXPECT_FALSE(s->Read(NewBuffer().get(), 1));
}

TEST(MemoryStream, ReadsAreTrueUntilTheEnd) {
  auto b = Preloaded("0123456789");
  auto s = Over(b.get());
  auto buf = NewBuffer();
  const std::pair<bool, const char*> steps[] = {{true, "0123"}, {true, "4567"}, {true, "89"}, {false, "89"}};
  for (auto [result, bytes] : steps) {
    EXPECT_EQ(s->Read(buf.get(), 4), result);
    EXPECT_EQ(Bytes(buf.get()), bytes);
  }
  EXPECT_FALSE(s->Write(buf.get()));
}

TEST(MemoryStream, SeekConventions) {
  auto b = Preloaded("0123456789");
  struct Case {
    int64_t offset;
    int dir;
    bool result;
    uint64_t pos;  // starting from 7
  };
  const Case cases[] = {
      {10, FROM_BEG, false, 7}, {9, FROM_BEG, true, 9},   {-1, FROM_BEG, false, 7},
      {0, FROM_END, true, 10},  {3, FROM_END, true, 7},   {10, FROM_END, true, 0},
      {11, FROM_END, false, 7}, {-2, FROM_END, true, 12}, {-2, FROM_CUR, true, 5},
      {3, FROM_CUR, false, 7},  {2, FROM_CUR, true, 9},   {-8, FROM_CUR, false, 7},
      {0, 5, false, 7},         {INT64_MIN, FROM_END, false, 7},
  };
  for (const Case& c : cases) {
    auto s = Over(b.get());
    ASSERT_TRUE(s->Seek(7, FROM_BEG));
    EXPECT_EQ(s->Seek(c.offset, static_cast<SeekDir>(c.dir)), c.result) << c.offset << " dir " << c.dir;
    EXPECT_EQ(s->pos(), c.pos) << c.offset << " dir " << c.dir;
    // Past the end, reads fail and never touch memory outside the block.
    auto buf = NewBuffer();
    EXPECT_EQ(s->Read(buf.get(), 2), c.pos < 10);
    EXPECT_EQ(s->ReadLine(buf.get()), c.pos + 2 < 10);
  }
  auto s = Over(b.get());
  s->pos(10);
  EXPECT_EQ(s->pos(), 0u);
  s->pos(99);
  EXPECT_EQ(s->pos(), 0u);
  s->pos(9);
  EXPECT_EQ(s->pos(), 9u);
}

TEST(MemoryStream, ReadLine) {
  auto b = Preloaded("a\n\nb\r\nc");
  auto s = Over(b.get());
  auto buf = NewBuffer();
  EXPECT_TRUE(s->ReadLine(buf.get()));
  EXPECT_EQ(Bytes(buf.get()), "a");
  EXPECT_FALSE(s->ReadLine(buf.get()));
  EXPECT_EQ(Bytes(buf.get()), "a");
  EXPECT_EQ(s->pos(), 3u);
  EXPECT_TRUE(s->ReadLine(buf.get()));
  EXPECT_EQ(Bytes(buf.get()), "b\r");
  EXPECT_TRUE(s->ReadLine(buf.get()));
  EXPECT_EQ(Bytes(buf.get()), "c");
  EXPECT_FALSE(s->ReadLine(buf.get()));
}

TEST(StreamBuffer, FreshBufferLocksNull) {
  auto b = Preloaded("0123456789");
  auto s = Over(b.get());
  EXPECT_FALSE(s->Read(NewBuffer().get(), 0));
  EXPECT_EQ(s->pos(), 0u);
}

}  // namespace
}  // namespace drelres::test
