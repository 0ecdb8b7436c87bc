// Disk-file streams: the Read/ReadLine/Seek/Write results and the states
// they leave.
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <csignal>
#include <vector>

#include "fork_while_busy.h"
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
  EXPECT_FALSE(std::filesystem::exists("out"));  // in place once the stream ends
  EXPECT_EQ(w->pos(), 3u);
  EXPECT_EQ(w->size(), 3u);
  EXPECT_TRUE(w->Seek(1, FROM_BEG));
  EXPECT_TRUE(w->Write(buf.get()));
  EXPECT_EQ(w->size(), 4u);
  auto rb = NewBuffer();
  EXPECT_FALSE(w->Read(rb.get(), 2));  // a write stream reads nothing
  EXPECT_FALSE(w->ReadLine(rb.get()));
  EXPECT_TRUE(w->Write(buf.get()));    // and stays good
  EXPECT_TRUE(w->Close());
  EXPECT_EQ(ReadFile("out"), "aabcabc");
  EXPECT_FALSE(w->Write(buf.get()));  // an ended stream writes nothing more
  EXPECT_FALSE(w->Close());

  auto r = OpenFile("out", OPEN_READ);
  ASSERT_TRUE(r->Seek(2, FROM_BEG));
  EXPECT_FALSE(r->Write(buf.get()));
  EXPECT_EQ(ReadFile("out"), "aabcabc");
  EXPECT_EQ(r->pos(), 2u);
  EXPECT_EQ(r->size(), 7u);
  EXPECT_TRUE(r->Read(rb.get(), 2));
  EXPECT_EQ(Bytes(rb.get()), "bc");
  EXPECT_FALSE(r->Close());  // a read stream has nothing to put in place
  r->Discard();
  EXPECT_TRUE(r->Read(rb.get(), 1));  // and goes on reading
  EXPECT_FALSE(w->Write(nullptr));
  EXPECT_FALSE(w->Write(NewBuffer().get()));  // Lock gives null
}

// The names in the scratch folder (or a folder in it), hidden ones included.
std::vector<std::string> Names(const std::string& folder = ".") {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

InterfacePtr<drel::IByteSeq> Text(const std::string& text) {
  auto buf = NewBuffer();
  for (char c : text) buf->Insert(static_cast<int32_t>(buf->Size()), static_cast<uint8_t>(c));
  return buf;
}

using Strings = std::vector<std::string>;

TEST_F(FileStreamTest, AWriteReplacesItsTargetWhenTheStreamEnds) {
  WriteFile("t", "old");
  ASSERT_EQ(chmod("t", 0640), 0);
  auto w = OpenFile("t", OPEN_WRITE);
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->Write(Text("new").get()));
  EXPECT_EQ(ReadFile("t"), "old");
  EXPECT_EQ(Names().size(), 2u);  // the new file, hidden beside it
  EXPECT_TRUE(drel::Query<IStreamClose>(static_cast<IStream*>(w.get()))->Close());
  EXPECT_EQ(ReadFile("t"), "new");
  EXPECT_EQ(Names(), Strings{"t"});
  struct stat st {};
  ASSERT_EQ(stat("t", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);  // the target's permissions stay

  // Released without Close: in place as well. Discarded: the target stays.
  w = OpenFile("t", OPEN_WRITE);
  EXPECT_TRUE(w->Write(Text("again").get()));
  w = nullptr;
  EXPECT_EQ(ReadFile("t"), "again");
  w = OpenFile("t", OPEN_WRITE);
  EXPECT_TRUE(w->Write(Text("dropped").get()));
  w->Discard();
  EXPECT_FALSE(w->Close());
  EXPECT_EQ(ReadFile("t"), "again");
  EXPECT_EQ(Names(), Strings{"t"});

  // A new file gets the usual permissions (0666 less the umask).
  const mode_t old_mask = umask(027);
  w = OpenFile("fresh", OPEN_WRITE);
  EXPECT_TRUE(w->Close());
  umask(old_mask);
  ASSERT_EQ(stat("fresh", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(FileStreamTest, AFailedWriteOrMoveKeepsTheTarget) {
  // A write past the file size limit fails as a full disk does.
  WriteFile("t", "old");
  auto w = OpenFile("t", OPEN_WRITE);
  ASSERT_TRUE(w);
  signal(SIGXFSZ, SIG_IGN);
  rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 10;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool wrote = w->Write(Text(std::string(20, 'x')).get());
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  EXPECT_FALSE(wrote);
  EXPECT_FALSE(w->Write(Text("more").get()));  // failed for good
  EXPECT_FALSE(w->Close());
  EXPECT_EQ(ReadFile("t"), "old");
  EXPECT_EQ(Names(), Strings{"t"});

  // The move into place fails (the new file went away): Close says so.
  w = OpenFile("t", OPEN_WRITE);
  EXPECT_TRUE(w->Write(Text("new").get()));
  for (const std::string& name : Names())
    if (name != "t") std::filesystem::remove(name);
  EXPECT_FALSE(w->Close());
  EXPECT_EQ(ReadFile("t"), "old");
}

TEST_F(FileStreamTest, WritingThroughALinkReplacesTheFileItLeadsTo) {
  WriteFile("sub/real", "old");
  ASSERT_EQ(symlink("sub/real", "link"), 0);
  ASSERT_EQ(symlink("made", "sub/dangling"), 0);
  for (const char* path : {"link", "sub/dangling"}) {
    auto w = OpenFile(path, OPEN_WRITE);
    ASSERT_TRUE(w) << path;
    EXPECT_TRUE(w->Write(Text("new").get()));
    EXPECT_TRUE(w->Close());
  }
  EXPECT_TRUE(std::filesystem::is_symlink("link"));
  EXPECT_TRUE(std::filesystem::is_symlink("sub/dangling"));
  EXPECT_EQ(ReadFile("sub/real"), "new");
  EXPECT_EQ(ReadFile("sub/made"), "new");
  EXPECT_EQ(Names("sub"), (Strings{"dangling", "made", "real"}));
  ASSERT_EQ(symlink("loop", "loop"), 0);
  EXPECT_FALSE(OpenFile("loop", OPEN_WRITE));
}

TEST_F(FileStreamTest, TheExitHookPutsOpenWritesInPlace) {
  auto w = OpenFile("e", OPEN_WRITE);
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->Write(Text("kept").get()));
  CFileStream::CloseAllAtExit(nullptr);
  EXPECT_EQ(ReadFile("e"), "kept");
  EXPECT_FALSE(w->Write(Text("late").get()));
  w = nullptr;
  EXPECT_EQ(ReadFile("e"), "kept");
  EXPECT_EQ(Names(), Strings{"e"});
}

// Saves end on every thread, and the exit hook syncs the open ones, each
// holding the list of open writes meanwhile. A child forked then opens,
// writes and ends a save of its own.
class ForkedWhileSaving : public FileStreamTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ForkedWhileSaving, TheChildSavesItsOwn) {
  DREL_SKIP_FORKS_WHILE_BUSY_UNDER_SANITIZER();
  const std::string busy = GetParam();
  std::atomic<int> made{0};
  std::mutex hook;
  auto save = [this](const std::string& name, const char* text, bool close) {
    InterfacePtr<CFileStream> s = OpenFile(name, OPEN_WRITE);
    if (!s || !s->Write(Text(text).get())) return InterfacePtr<CFileStream>();
    if (close && !s->Close()) return InterfacePtr<CFileStream>();
    return s;
  };
  auto work = [&] {
    const std::string name = "busy" + std::to_string(made.fetch_add(1) % 8);
    if (busy == "save-end") {
      save(name, "busy", true);
    } else {  // the exit hook, with saves left open (one thread at a time: it ends the other's too)
      std::lock_guard<std::mutex> one(hook);
      InterfacePtr<CFileStream> open[3];
      for (int k = 0; k < 3; ++k) open[k] = save(name + "." + std::to_string(k), "busy", false);
      CFileStream::CloseAllAtExit(nullptr);
    }
  };
  const int hung = drel::test::ChildrenHungWhileBusy(work, [&] {
    return save("child", "mine", true) && ReadFile("child") == "mine";
  }, 6);
  EXPECT_EQ(hung, 0);
}

INSTANTIATE_TEST_SUITE_P(Streams, ForkedWhileSaving, ::testing::Values("save-end", "exit-hook"));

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
