// Disk-file streams: the Read/ReadLine/Seek/Write results and the states
// they leave.
#include <sys/stat.h>

#include <chrono>

#include "test_util.h"

namespace drelres::test {
namespace {

using drel::InterfacePtr;

class FileStreamTest : public ScratchDir {
 protected:
  InterfacePtr<CFileStream> OpenFile(const std::string& path, Mode mode) {
    InterfacePtr<CFileStream> s = drel::DrelObject<CFileStream>::Create();
    if (!s->Open(path.c_str(), mode)) return {};
    return s;
  }
};

TEST_F(FileStreamTest, ReadsReportShortReadsAsFalse) {
  WriteFile("ten", "0123456789");
  struct Step {
    uint32_t len;
    bool result;
    const char* bytes;
    uint64_t pos;
  };
  const Step steps[] = {{4, true, "0123", 4}, {4, true, "4567", 8}, {4, false, "89", 10}, {4, false, "", 10}};
  auto s = OpenFile("ten", OPEN_READ);
  ASSERT_TRUE(s);
  auto buf = NewBuffer();
  for (const Step& st : steps) {
    EXPECT_EQ(s->Read(buf.get(), st.len), st.result) << st.bytes;
    EXPECT_EQ(Bytes(buf.get()), st.bytes);
    EXPECT_EQ(s->pos(), st.pos);
  }
  // Exactly the remaining count is no end.
  ASSERT_TRUE(s->Seek(0, FROM_BEG));
  EXPECT_TRUE(s->Read(buf.get(), 10));
  EXPECT_EQ(s->size(), 10u);
}

TEST_F(FileStreamTest, HugeOrNegativeLengthFailsWithoutAllocating) {
  WriteFile("ten", "0123456789");
  auto s = OpenFile("ten", OPEN_READ);
  auto buf = NewBuffer();
  EXPECT_FALSE(s->Read(buf.get(), UINT32_MAX));  // Read(buf, -1) from a script
  EXPECT_EQ(Bytes(buf.get()), "0123456789");
  EXPECT_LT(buf->Capacity(), 1024u);
}

TEST_F(FileStreamTest, ReadIntoSequenceThatCannotGrowConsumesNothing) {
  WriteFile("ten", "0123456789");
  auto s = OpenFile("ten", OPEN_READ);
  InterfacePtr<CPreloadBuffer> small = drel::DrelObject<CPreloadBuffer>::Create();
  ASSERT_TRUE(small->Allocate(3));
  EXPECT_FALSE(s->Read(small.get(), 4));  // Resize(4) cannot be reached
  EXPECT_EQ(s->pos(), 0u);
  EXPECT_EQ(small->CommittedSize(), 0u);
}

TEST_F(FileStreamTest, SeekOrigins) {
  WriteFile("ten", "0123456789");
  struct Case {
    int64_t offset;
    int dir;
    bool result;
    uint64_t pos;  // from position 4
  };
  const Case cases[] = {
      {-3, FROM_END, true, 7},  {0, FROM_END, true, 10},  {2, FROM_END, true, 12},  // beyond the end is allowed
      {3, FROM_BEG, true, 3},   {-1, FROM_BEG, false, 4}, {2, FROM_CUR, true, 6},
      {-5, FROM_CUR, false, 4}, {-4, FROM_CUR, true, 0},  {1, 3, false, 4},
      {-11, FROM_END, false, 4}, {INT64_MAX, FROM_CUR, false, 4},
  };
  for (const Case& c : cases) {
    auto s = OpenFile("ten", OPEN_READ);
    ASSERT_TRUE(s->Seek(4, FROM_BEG));
    EXPECT_EQ(s->Seek(c.offset, static_cast<SeekDir>(c.dir)), c.result) << c.offset << " dir " << c.dir;
    EXPECT_EQ(s->pos(), c.pos) << c.offset << " dir " << c.dir;
    // A refused seek leaves the stream usable: size, position and reads stay sound.
    EXPECT_EQ(s->size(), 10u);
    auto buf = NewBuffer();
    EXPECT_EQ(s->Read(buf.get(), 1), c.pos < 10);
    EXPECT_TRUE(s->Seek(0, FROM_BEG));
  }
  auto s = OpenFile("ten", OPEN_READ);
  s->pos(8);
  EXPECT_EQ(s->pos(), 8u);
}

TEST_F(FileStreamTest, ReadLineAndItsEndState) {
  WriteFile("lines", "a\n\nb");
  auto s = OpenFile("lines", OPEN_READ);
  auto buf = NewBuffer();
  EXPECT_TRUE(s->ReadLine(buf.get()));
  EXPECT_EQ(Bytes(buf.get()), "a");
  EXPECT_EQ(s->pos(), 2u);
  EXPECT_FALSE(s->ReadLine(buf.get()));  // the empty line, consumed
  EXPECT_EQ(Bytes(buf.get()), "a");
  EXPECT_EQ(s->pos(), 3u);
  EXPECT_TRUE(s->ReadLine(buf.get()));  // a last line without '\n'
  EXPECT_EQ(Bytes(buf.get()), "b");
  EXPECT_TRUE(s->Seek(3, FROM_BEG));   // ...leaves no end state
  EXPECT_TRUE(s->ReadLine(buf.get()));
  EXPECT_FALSE(s->ReadLine(buf.get()));  // the end sets the end state
  EXPECT_FALSE(s->Seek(0, FROM_BEG));
  EXPECT_EQ(s->pos(), 4u);
  EXPECT_FALSE(s->Read(buf.get(), 1));  // copies nothing and clears it
  EXPECT_TRUE(s->Seek(0, FROM_BEG));
  EXPECT_TRUE(s->Read(buf.get(), 1));
  EXPECT_EQ(Bytes(buf.get()), "a");

  WriteFile("crlf", "x\r\ny");
  auto c = OpenFile("crlf", OPEN_READ);
  EXPECT_TRUE(c->ReadLine(buf.get()));
  EXPECT_EQ(Bytes(buf.get()), "x\r");
  EXPECT_FALSE(c->ReadLine(nullptr));
}

TEST_F(FileStreamTest, LongLinesCrossTheReadAhead) {
  std::string line(200000, 'q');
  WriteFile("long", line + "\nend\n");
  auto s = OpenFile("long", OPEN_READ);
  auto buf = NewBuffer();
  ASSERT_TRUE(s->ReadLine(buf.get()));
  EXPECT_EQ(buf->Size(), line.size());
  ASSERT_TRUE(s->ReadLine(buf.get()));
  EXPECT_EQ(Bytes(buf.get()), "end");
}

TEST_F(FileStreamTest, WriteGoesThroughAndReadStreamsRefuseIt) {
  auto w = OpenFile("out", OPEN_WRITE);
  ASSERT_TRUE(w);
  auto buf = NewBuffer();
  for (char c : std::string("abc")) buf->Insert(static_cast<int32_t>(buf->Size()), static_cast<uint8_t>(c));
  EXPECT_TRUE(w->Write(buf.get()));
  EXPECT_EQ(ReadFile("out"), "abc");  // on disk before the stream closes
  EXPECT_EQ(w->pos(), 3u);
  EXPECT_EQ(w->size(), 3u);
  EXPECT_TRUE(w->Seek(1, FROM_BEG));
  EXPECT_TRUE(w->Write(buf.get()));
  EXPECT_EQ(ReadFile("out"), "aabc");
  auto rb = NewBuffer();
  EXPECT_FALSE(w->Read(rb.get(), 2));  // a write stream reads nothing
  EXPECT_FALSE(w->ReadLine(rb.get()));
  EXPECT_TRUE(w->Write(buf.get()));    // and stays good
  EXPECT_EQ(ReadFile("out"), "aabcabc");

  auto r = OpenFile("out", OPEN_READ);
  ASSERT_TRUE(r->Seek(2, FROM_BEG));
  EXPECT_FALSE(r->Write(buf.get()));
  EXPECT_EQ(ReadFile("out"), "aabcabc");
  EXPECT_EQ(r->pos(), 2u);
  EXPECT_EQ(r->size(), 7u);
  EXPECT_TRUE(r->Read(rb.get(), 2));
  EXPECT_EQ(Bytes(rb.get()), "bc");
  EXPECT_FALSE(w->Write(nullptr));
  EXPECT_FALSE(w->Write(NewBuffer().get()));  // Lock gives null
}

TEST_F(FileStreamTest, OnlyRegularFilesOpen) {
  std::filesystem::create_directory("folder");
  ASSERT_EQ(mkfifo("pipe", 0600), 0);
  WriteFile("plain", "x");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(OpenFile("folder", OPEN_READ));
  EXPECT_FALSE(OpenFile("folder", OPEN_WRITE));
  EXPECT_FALSE(OpenFile("pipe", OPEN_READ));  // and does not block
  EXPECT_FALSE(OpenFile("pipe", OPEN_WRITE));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(OpenFile("missing", OPEN_READ));
  EXPECT_FALSE(OpenFile("plain", OPEN_APPEND));
  EXPECT_FALSE(OpenFile("plain", OPEN_CREATE));
  InterfacePtr<CFileStream> s = drel::DrelObject<CFileStream>::Create();
  EXPECT_FALSE(s->Open(nullptr, OPEN_READ));
  // The disk step takes backslashes as separators.
  WriteFile("sub/dir/f.txt", "hi");
  EXPECT_TRUE(OpenFile("sub\\dir\\f.txt", OPEN_READ));
}

}  // namespace
}  // namespace drelres::test
