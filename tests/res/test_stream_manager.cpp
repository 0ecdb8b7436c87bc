// The stream manager: the cache, the disk step and the archives that stand
// in for directories.
#include "stream_manager.h"
#include "resource_manager.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "drel/module.h"
#include "test_util.h"

namespace drelres::test {
namespace {

using drel::InterfacePtr;

class StreamManagerTest : public ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    sm_ = drel::DrelObject<CStreamManager>::Create();
  }
  void TearDown() override {
    sm_.reset();
    ScratchDir::TearDown();
  }
  // The whole content of what path opens for reading, or "<missing>".
  std::string Content(const std::string& path) {
    auto s = sm_->OpenStream(path.c_str(), OPEN_READ);
    if (!s) return "<missing>";
    auto buf = NewBuffer();
    const uint64_t n = s->size();
    if (!s->Read(buf.get(), static_cast<uint32_t>(n))) return "<short>";
    return Bytes(buf.get());
  }

  InterfacePtr<CStreamManager> sm_;
};

TEST_F(StreamManagerTest, CacheComesBeforeTheModeAndTheDisk) {
  WriteFile("p", "disk");
  WriteFile("q", "0123456789");
  auto a = sm_->OpenStream("q", OPEN_READ);
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->Seek(4, FROM_BEG));
  sm_->CacheStream(a.get(), "p");
  for (Mode m : {OPEN_READ, OPEN_WRITE, OPEN_APPEND, OPEN_CREATE}) {
    auto s = sm_->OpenStream("p", m);
    ASSERT_TRUE(s) << m;
    EXPECT_EQ(s->GetIdentity(), a->GetIdentity());
    EXPECT_EQ(s->pos(), 4u);  // not rewound
  }
  EXPECT_EQ(ReadFile("p"), "disk");  // the write open never reached the disk

  // A later stream under the same path replaces it; a stream under two
  // paths loses only the first entry in key order.
  auto b = sm_->OpenStream("q", OPEN_READ);
  sm_->CacheStream(b.get(), "p");
  EXPECT_EQ(sm_->OpenStream("p", OPEN_READ)->GetIdentity(), b->GetIdentity());
  sm_->CacheStream(a.get(), "b/x");
  sm_->CacheStream(a.get(), "a/x");
  sm_->UncacheStream(a.get());
  EXPECT_EQ(Content("a/x"), "<missing>");
  EXPECT_EQ(sm_->OpenStream("b/x", OPEN_READ)->GetIdentity(), a->GetIdentity());
  sm_->UncacheStream(sm_->OpenStream("nothing-cached-here-q", OPEN_READ).get());
  // Its entry under "p" went with the replacement: further releases take
  // "b/x" and then nothing, never b's entry under "p".
  sm_->UncacheStream(a.get());
  sm_->UncacheStream(a.get());
  EXPECT_EQ(Content("b/x"), "<missing>");
  EXPECT_EQ(sm_->OpenStream("p", OPEN_READ)->GetIdentity(), b->GetIdentity());
  sm_->CacheStream(b.get(), "p");  // again under the same key: one entry
  sm_->UncacheStream(b.get());
  EXPECT_EQ(Content("p"), "disk");
  sm_->CacheStream(a.get(), "p");
  sm_->UncacheStream(b.get());  // cached nowhere now
  EXPECT_EQ(sm_->OpenStream("p", OPEN_READ)->GetIdentity(), a->GetIdentity());
  // Keys are exact: the other separator is another key.
  sm_->CacheStream(b.get(), "d/e");
  EXPECT_NE(sm_->OpenStream("d\\e", OPEN_READ).get(), b.get());
}

TEST_F(StreamManagerTest, ModesOfUncachedPaths) {
  WriteFile("f", "x");
  EXPECT_FALSE(sm_->OpenStream("f", OPEN_APPEND));
  EXPECT_FALSE(sm_->OpenStream("f", OPEN_CREATE));
  EXPECT_FALSE(sm_->OpenStream(nullptr, OPEN_READ));
  sm_->AddSearchPath("sub");
  WriteFile("sub/g", "y");
  EXPECT_FALSE(sm_->OpenStream("g", OPEN_READ));
  // Writing never looks in archives.
  Python("Z('data/ui.zip', {'w.txt': b'w'})");
  EXPECT_FALSE(sm_->OpenStream("data/ui/w.txt", OPEN_WRITE));
  EXPECT_EQ(Content("data/ui/w.txt"), "w");
  auto w = sm_->OpenStream("new.txt", OPEN_WRITE);
  ASSERT_TRUE(w);
  w = nullptr;  // the file is in place once the stream ends
  EXPECT_TRUE(std::filesystem::exists("new.txt"));
  EXPECT_EQ(Content("missing"), "<missing>");
}

TEST(ArchiveCandidates, DeepestDirectoryFirst) {
  auto c = ArchiveCandidates("data/menu.old/a.png");
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0].archive, "data/menu.old.tl");
  EXPECT_EQ(c[0].entry, "a.png");
  EXPECT_EQ(c[1].archive, "data/menu.old.zip");
  EXPECT_EQ(c[2].archive, "data.tl");
  EXPECT_EQ(c[2].entry, "menu.old/a.png");
  EXPECT_EQ(c[3].archive, "data.zip");
  EXPECT_TRUE(ArchiveCandidates("button.png").empty());
  auto b = ArchiveCandidates("data\\ui\\button.png");
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(b[0].archive, "data/ui.tl");
  EXPECT_EQ(b[0].entry, "button.png");
  EXPECT_EQ(b[3].entry, "ui/button.png");
  // One trailing '/' of a directory belongs to the separator: "a//b.txt"
  // names the directory "a" and its entry "/b.txt", no hidden "a/.tl".
  auto d = ArchiveCandidates("a//b.txt");
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].archive, "a.tl");
  EXPECT_EQ(d[0].entry, "/b.txt");
  EXPECT_EQ(d[1].archive, "a.zip");
  EXPECT_EQ(d[1].entry, "/b.txt");
  EXPECT_TRUE(ArchiveCandidates("/b.txt").empty());
  ArchiveNameLess less;
  EXPECT_FALSE(less("DATA/UI.TL", "data/ui.tl"));
  EXPECT_FALSE(less("data/ui.tl", "DATA/UI.TL"));
  EXPECT_TRUE(less("data", "data/ui.tl"));
  EXPECT_TRUE(less("data/ui.tl", "data/ui.zip"));
}

TEST_F(StreamManagerTest, ArchiveLookup) {
  Python(
      "Z('data/ui.tl', {'button.png': b'tl button', 'only.txt': b'tl only'})\n"
      "Z('data/ui.zip', {'button.png': b'zip button', 'z.txt': b'in zip'})\n"
      "Z('data.zip', {'ui/button.png': b'data.zip button', 'ui/deep.txt': b'deep', 'menu.old/a.png': b'A'})\n"
      "Z('arc/x.zip', {'Entry.txt': b'E'})\n");
  struct Case {
    const char* path;
    const char* content;
  };
  const Case cases[] = {
      {"data/ui/button.png", "tl button"},  // ".tl" before ".zip"
      {"data/ui/z.txt", "in zip"},
      {"data/ui/deep.txt", "deep"},         // the higher archive
      {"data\\ui\\only.txt", "tl only"},    // backslashes
      {"DATA/UI/only.txt", "tl only"},      // archive names ignore case (the open one)
      {"data/UI/Button.png", "<missing>"},  // entry names do not
      {"data/menu.old/a.png", "A"},
      {"arc/x/entry.txt", "<missing>"},
      {"arc/x/Entry.txt", "E"},
      {"x.zip", "<missing>"},
      {"data/ui/", "<missing>"},
  };
  for (const Case& c : cases) EXPECT_EQ(Content(c.path), c.content) << c.path;
  // Archives stay open once found, one map entry each.
  EXPECT_EQ(sm_->OpenArchiveCount(), 4u);
}

TEST_F(StreamManagerTest, OpenArchivesWinOverDeeperOnesOnDisk) {
  Python("Z('data.zip', {'ui/button.png': b'outer', 'ui/other.txt': b'o'})");
  EXPECT_EQ(Content("data/ui/other.txt"), "o");  // opens data.zip
  Python("Z('data/ui.tl', {'button.png': b'inner'})");
  EXPECT_EQ(Content("data/ui/button.png"), "outer");
  // A fresh manager has nothing open and finds the deeper archive first.
  sm_ = drel::DrelObject<CStreamManager>::Create();
  EXPECT_EQ(Content("data/ui/button.png"), "inner");
}

size_t OpenDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

// A miss in a large archive already open: the deeper archives on disk are
// still tried, but the open archive's file is not read again while it is
// the file its name leads to, unchanged. A copy put in its place on disk, a
// file changed in place, and another file whose name differs only in letter
// case are searched in their turn: a name missed in the open archive is
// found there, while the open archive still serves what it holds. Each of
// them is read once: the entries held from it share it, as entries of any
// open archive share theirs (one descriptor in all).
TEST_F(StreamManagerTest, MissInAnOpenArchiveReadsItsFileNoMore) {
  Python(
      "Z('lvl.zip', {**{'tiles/t%d.dat' % i: b'%d' % i for i in range(20000)}, 'a.txt': b'a'},"
      "  zipfile.ZIP_STORED)\n"
      "Z('Pk.zip', {'x.txt': b'upper'})\n"
      "Z('app.zip', {'x.txt': b'app'})\n");
  EXPECT_EQ(Content("lvl/a.txt"), "a");
  EXPECT_EQ(Content("Pk/x.txt"), "upper");
  EXPECT_EQ(Content("app/x.txt"), "app");
  EXPECT_EQ(Content("lvl/tiles/none.dat"), "<missing>");
  Python(
      "Z('lvl/deep.zip', {'x.txt': b'deep'})\n"
      "Z('swap.zip', {'tiles/none.dat': b'from the copy', 'a.txt': b'copy'})\n"
      "os.replace('swap.zip', 'lvl.zip')\n"
      "Z('pk.zip', {'y.txt': b'lower'})\n"
      "with zipfile.ZipFile('app.zip', 'a') as z: z.writestr('y.txt', b'appended')\n");
  struct Case {
    const char* path;
    const char* content;
  };
  const Case cases[] = {
      {"lvl/tiles/none.dat", "from the copy"},
      {"LVL/tiles/none.dat", "<missing>"},  // the open archive in another case: no such file
      {"lvl/tiles/t19999.dat", "19999"},
      {"lvl/a.txt", "a"},
      {"lvl/deep/x.txt", "deep"},  // a deeper archive never opened
      {"lvl/deep/none.txt", "<missing>"},
      {"lvl/tiles/none.dat", "from the copy"},
      {"pk/y.txt", "lower"},
      {"pk/x.txt", "upper"},  // the first pass: Pk.zip stands for pk
      {"app/y.txt", "appended"},
      {"app/x.txt", "app"},
  };
  for (const Case& c : cases) EXPECT_EQ(Content(c.path), c.content) << c.path;
  EXPECT_EQ(sm_->OpenArchiveCount(), 4u);
  for (const Case& c : {cases[0], cases[7], cases[9]}) {
    const size_t before = OpenDescriptors();
    std::vector<InterfacePtr<IStream>> held;
    for (int i = 0; i < 40; ++i) held.push_back(sm_->OpenStream(c.path, OPEN_READ));
    EXPECT_EQ(OpenDescriptors(), before) << c.path;
    for (auto& s : held) {
      auto buf = NewBuffer();
      ASSERT_TRUE(s && s->Read(buf.get(), static_cast<uint32_t>(s->size()))) << c.path;
      EXPECT_EQ(Bytes(buf.get()), c.content) << c.path;
    }
  }
}

TEST_F(StreamManagerTest, UnreadableArchivesAndEntriesAreMissing) {
  Python(
      "Z('data.zip', {'ui/a.txt': b'from data.zip'})\n"
      "open('data/ui.zip', 'wb').write(b'this is not a zip file at all') if os.makedirs('data', exist_ok=True) is None else 0\n"
      "with zipfile.ZipFile('pack.zip', 'w') as z:\n"
      "    z.writestr('bz.txt', b'bzip2 data' * 20, compress_type=zipfile.ZIP_BZIP2)\n"
      "    z.writestr('lz.txt', b'lzma data' * 20, compress_type=zipfile.ZIP_LZMA)\n"
      "    z.writestr('ok.txt', b'fine', compress_type=zipfile.ZIP_DEFLATED)\n");
  EXPECT_EQ(Content("data/ui/a.txt"), "from data.zip");
  EXPECT_EQ(Content("pack/bz.txt"), "<missing>");
  EXPECT_EQ(Content("pack/lz.txt"), "<missing>");
  EXPECT_EQ(Content("pack/ok.txt"), "fine");
  // A size no deflated data of that length can reach: the entry is missing
  // rather than a reason to allocate gigabytes.
  Python(
      "import struct\n"
      "Z('liar.zip', {'small.txt': b'tiny', 'ok.txt': b'ok'})\n"
      "d = bytearray(open('liar.zip','rb').read())\n"
      "cd = d.find(b'PK\\x01\\x02')\n"
      "struct.pack_into('<I', d, cd + 24, 0x7fffffff)\n"
      "open('liar.zip','wb').write(d)\n");
  EXPECT_EQ(Content("liar/small.txt"), "<missing>");
  EXPECT_EQ(Content("liar/ok.txt"), "ok");
  // Local headers are read when their entry opens: one that does not name
  // its entry with the directory's method, or lies past the directory,
  // makes that entry missing and leaves the others readable.
  Python(
      "import struct\n"
      "def patch(name, edit):\n"
      "    Z(name, {'aa.txt': b'first', 'bb.txt': b'second'}, zipfile.ZIP_STORED)\n"
      "    d = bytearray(open(name,'rb').read())\n"
      "    edit(d)\n"
      "    open(name,'wb').write(d)\n"
      "patch('lname.zip', lambda d: d.__setitem__(slice(30, 32), b'zz'))\n"
      "patch('lmethod.zip', lambda d: struct.pack_into('<H', d, 8, 8))\n"
      "patch('lsig.zip', lambda d: d.__setitem__(slice(0, 4), b'PK\\x09\\x09'))\n"
      "patch('lpast.zip', lambda d: struct.pack_into('<I', d, d.find(b'PK\\x01\\x02') + 42, d.find(b'PK\\x05\\x06')))\n");
  for (const char* arc : {"lname", "lmethod", "lsig", "lpast"}) {
    EXPECT_EQ(Content(std::string(arc) + "/aa.txt"), "<missing>") << arc;
    EXPECT_EQ(Content(std::string(arc) + "/bb.txt"), "second") << arc;
  }
  std::filesystem::create_directory("dirzip.zip");  // a directory named like an archive
  EXPECT_EQ(Content("dirzip/a"), "<missing>");
}

TEST_F(StreamManagerTest, EveryEntryYieldsItsOwnBytes) {
  // zipios++'s getInputStream hands out the next entry's bytes and throws for
  // the last one; every entry, the last included, must read as itself.
  Python(
      "with zipfile.ZipFile('three.zip', 'w') as z:\n"
      "    z.writestr('one', b'first entry', compress_type=zipfile.ZIP_DEFLATED)\n"
      "    z.writestr('two', b'second entry', compress_type=zipfile.ZIP_STORED)\n"
      "    z.writestr('three', b'third entry', compress_type=zipfile.ZIP_DEFLATED)\n");
  EXPECT_EQ(Content("three/one"), "first entry");
  EXPECT_EQ(Content("three/two"), "second entry");
  EXPECT_EQ(Content("three/three"), "third entry");
}

TEST_F(StreamManagerTest, InfoZipArchive) {
  WriteFile("src/menu/a.txt", "alpha\nbeta\n");
  WriteFile("src/menu/sub/b.txt", std::string(5000, 'b'));
  ASSERT_EQ(std::system("cd src && zip -q -r ../menu.zip menu/a.txt menu/sub/b.txt && cd menu && "
                        "zip -q -0 -r ../../menu2.zip a.txt"),
            0);
  EXPECT_EQ(Content("menu/a.txt"), "<missing>");  // menu.zip holds menu/a.txt
  EXPECT_EQ(Content("x/menu/a.txt"), "<missing>");
  EXPECT_EQ(Content("menu/menu/a.txt"), "alpha\nbeta\n");
  EXPECT_EQ(Content("menu/menu/sub/b.txt"), std::string(5000, 'b'));
  EXPECT_EQ(Content("menu2/a.txt"), "alpha\nbeta\n");
}

TEST_F(StreamManagerTest, EntryStreamReadsSeeksAndLines) {
  std::string big;
  for (int i = 0; i < 20000; ++i) big += std::to_string(i) + "\n";
  WriteFile("big.txt", big);
  Python(
      "Z('arc.zip', {'big.txt': open('big.txt','rb').read(), 'lines.txt': b'ab\\n\\ncd', 'ten': b'0123456789'})\n"
      "Z('st.zip', {'ten': b'0123456789'}, zipfile.ZIP_STORED)\n");
  for (const char* ten : {"arc/ten", "st/ten"}) {
    auto s = sm_->OpenStream(ten, OPEN_READ);
    ASSERT_TRUE(s);
    auto buf = NewBuffer();
    EXPECT_EQ(s->size(), 10u);
    EXPECT_FALSE(s->Write(buf.get()));
    // Reads of 4, 4 and 2 bytes: the short one is false.
    EXPECT_TRUE(s->Read(buf.get(), 4));
    EXPECT_TRUE(s->Read(buf.get(), 4));
    EXPECT_FALSE(s->Read(buf.get(), 4));
    EXPECT_EQ(Bytes(buf.get()), "89");
    EXPECT_TRUE(s->Seek(5, FROM_BEG));  // backward: reopens
    EXPECT_TRUE(s->Read(buf.get(), 2));
    EXPECT_EQ(Bytes(buf.get()), "56");
    EXPECT_TRUE(s->Seek(1, FROM_CUR));
    EXPECT_TRUE(s->Read(buf.get(), 1));
    EXPECT_EQ(Bytes(buf.get()), "8");
    // Refused seeks leave the stream where it was.
    for (auto [off, dir] : {std::pair<int64_t, SeekDir>{-1, FROM_END}, {1, FROM_END}, {-1, FROM_CUR},
                            {-3, FROM_BEG}, {0, static_cast<SeekDir>(3)}}) {
      EXPECT_FALSE(s->Seek(off, dir)) << off << " " << dir;
      EXPECT_EQ(s->pos(), 9u);
    }
    EXPECT_TRUE(s->Seek(0, FROM_END));
    EXPECT_EQ(s->pos(), 10u);
    EXPECT_TRUE(s->Seek(5, FROM_CUR));  // beyond the end
    EXPECT_EQ(s->pos(), 15u);
    EXPECT_FALSE(s->Read(buf.get(), 1));
    s->pos(2);
    EXPECT_TRUE(s->Read(buf.get(), 3));
    EXPECT_EQ(Bytes(buf.get()), "234");
  }
  auto lines = sm_->OpenStream("arc/lines.txt", OPEN_READ);
  auto buf = NewBuffer();
  EXPECT_TRUE(lines->ReadLine(buf.get()));
  EXPECT_EQ(Bytes(buf.get()), "ab");
  EXPECT_EQ(lines->pos(), 3u);
  EXPECT_FALSE(lines->ReadLine(buf.get()));
  EXPECT_EQ(lines->pos(), 4u);
  EXPECT_TRUE(lines->ReadLine(buf.get()));
  EXPECT_EQ(Bytes(buf.get()), "cd");
  EXPECT_FALSE(lines->ReadLine(buf.get()));

  // Backward seeks in a large deflated entry land on the right bytes.
  auto s = sm_->OpenStream("arc/big.txt", OPEN_READ);
  ASSERT_EQ(s->size(), big.size());
  for (uint64_t at : {uint64_t(50000), uint64_t(7), uint64_t(big.size() - 3), uint64_t(1000)}) {
    ASSERT_TRUE(s->Seek(static_cast<int64_t>(at), FROM_BEG));
    ASSERT_TRUE(s->Read(buf.get(), 3));
    EXPECT_EQ(Bytes(buf.get()), big.substr(at, 3)) << at;
  }
}

// Entries of both methods read in pieces of every size around the stored
// reader's 4 KiB buffer, lines across its refills, and an archive replaced on
// disk (a new file renamed over it) after it was opened: the open archive
// keeps reading its own file.
TEST_F(StreamManagerTest, EntryReadsInPiecesOfEverySize) {
  std::string big;
  for (int i = 0; i < 3000; ++i) big += std::to_string(i * 7919 % 10007) + (i % 9 ? " " : "\n");
  WriteFile("big.txt", big);
  Python(
      "Z('st.zip', {'big.txt': open('big.txt','rb').read()}, zipfile.ZIP_STORED)\n"
      "Z('df.zip', {'big.txt': open('big.txt','rb').read()})\n");
  for (const char* path : {"st/big.txt", "df/big.txt"}) {
    SCOPED_TRACE(path);
    auto s = sm_->OpenStream(path, OPEN_READ);
    ASSERT_TRUE(s);
    auto buf = NewBuffer();
    std::string got;
    const uint32_t pieces[] = {1, 7, 4095, 4096, 4097, 5000, 3, 8192, 100000};
    for (size_t i = 0; got.size() < big.size(); ++i) {
      const uint32_t n = pieces[i % 9];
      const bool whole = s->Read(buf.get(), n);
      got += Bytes(buf.get());
      EXPECT_EQ(whole, buf->Size() == n);
      if (buf->Size() == 0) break;
    }
    EXPECT_EQ(got, big);
    ASSERT_TRUE(s->Seek(4090, FROM_BEG));
    std::string lines;
    while (s->ReadLine(buf.get())) lines += Bytes(buf.get()) + "\n";
    EXPECT_EQ(lines.substr(0, 200), big.substr(4090, 200));
  }
  auto kept = sm_->OpenStream("st/big.txt", OPEN_READ);
  Python("Z('new.zip', {'big.txt': b'replaced'}, zipfile.ZIP_STORED)\nos.replace('new.zip', 'st.zip')\n");
  EXPECT_EQ(Content("st/big.txt"), big);
  EXPECT_EQ(kept->size(), big.size());
}

TEST_F(StreamManagerTest, DamagedEntryReadsFalse) {
  // A deflated entry whose data is overwritten in the middle: the read stops
  // at the damage and reports it; a backward seek starts the entry again.
  std::string text;
  for (int i = 0; i < 4000; ++i) text += "line " + std::to_string(i * 7919 % 10007) + "\n";
  WriteFile("t.txt", text);
  Python(
      "Z('bad.zip', {'t.txt': open('t.txt','rb').read()})\n"
      "d = bytearray(open('bad.zip','rb').read())\n"
      "start = 30 + len('t.txt')\n"
      "for i in range(start + 200, start + 400): d[i] = 0xff\n"
      "open('bad.zip','wb').write(d)\n");
  auto s = sm_->OpenStream("bad/t.txt", OPEN_READ);
  ASSERT_TRUE(s);
  auto buf = NewBuffer();
  EXPECT_FALSE(s->Read(buf.get(), static_cast<uint32_t>(text.size())));
  EXPECT_LT(buf->Size(), text.size());
  EXPECT_EQ(Bytes(buf.get()), text.substr(0, buf->Size()));
  EXPECT_FALSE(s->Read(buf.get(), 1));
  EXPECT_TRUE(s->Seek(0, FROM_BEG));
  EXPECT_TRUE(s->Read(buf.get(), 10));
  EXPECT_EQ(Bytes(buf.get()), text.substr(0, 10));
}

// Archives as common tools write them, each made here by hand (struct and
// zlib) or by Info-ZIP's zip:
// - ZIP64 end records: 70,000 entries (the end record's count is 0xFFFF),
//   `zip -fz`, `zip` fed from standard input, and a sparse archive whose
//   second entry and directory lie past 4 GiB (offsets in ZIP64 fields);
// - a 5 GiB deflated entry (its size only in the ZIP64 extra field, as
//   Info-ZIP writes it) of one 4 MiB compressed block repeated, and the same
//   data under a size field of 0xFFFFFFFF with no ZIP64 value;
// - entries flagged as encrypted (bit 0, strong encryption bit 6), stored
//   and deflated, and one of another method;
// - a stored entry with a flipped data byte, a deflated one with a flipped
//   CRC-32.
const char* kCommonToolFixtures = R"PY(
import bz2, ctypes, ctypes.util, struct, subprocess, zlib
def local(name, crc, packed, size, method=0, flags=0, extra=b''):
    n = name.encode()
    return struct.pack('<IHHHHHIIIHH', 0x04034b50, 45, flags, method, 0, 0x21, crc, packed, size, len(n), len(extra)) + n + extra
def central(name, crc, packed, size, at, method=0, flags=0, extra=b''):
    n = name.encode()
    return struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 45, 45, flags, method, 0, 0x21, crc, packed, size,
                       len(n), len(extra), 0, 0, 0, 0, at) + n + extra
def end(count, cd_size, cd_at):
    return struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, min(count, 0xffff), min(count, 0xffff), cd_size, cd_at, 0)
def zip64_end(count, cd_size, cd_at, at):
    return (struct.pack('<IQHHIIQQQQ', 0x06064b50, 44, 45, 45, 0, 0, count, count, cd_size, cd_at) +
            struct.pack('<IIQI', 0x07064b50, 0, at, 1))
def z64(*values):
    return struct.pack('<HH', 1, 8 * len(values)) + b''.join(struct.pack('<Q', v) for v in values)
def deflate(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()
# entries: (name, data as stored, size, crc, method, flags)
def write_zip(path, entries):
    body, cd = b'', b''
    for name, data, size, crc, method, flags in entries:
        cd += central(name, crc, len(data), size, len(body), method, flags)
        body += local(name, crc, len(data), size, method, flags) + data
    open(path, 'wb').write(body + cd + end(len(entries), len(cd), len(body)))
def plain(name, data, method=0, flags=0):
    return (name, deflate(data) if method == 8 else data, len(data), zlib.crc32(data), method, flags)

body, cd = [], []
at = 0
for i in range(70000):
    name, data = 'e%05d' % i, b'%d' % i
    h = local(name, zlib.crc32(data), len(data), len(data))
    body += [h, data]
    cd.append(central(name, zlib.crc32(data), len(data), len(data), at))
    at += len(h) + len(data)
cd = b''.join(cd)
open('many.zip', 'wb').write(b''.join(body) + cd + zip64_end(70000, len(cd), at, at + len(cd)) + end(70000, len(cd), at))

open('h.txt', 'wb').write(b'hello\nworld\n')
subprocess.run('zip -q -fz fz.zip h.txt && printf "from stdin\\n" | zip -q pipe.zip -', shell=True, check=True)

with open('far.zip', 'wb') as f:
    near, far, far_at = b'near the start\n', b'past four gibibytes\n', (4 << 30) + 123
    cd = central('near.txt', zlib.crc32(near), len(near), len(near), 0)
    cd += central('far.txt', zlib.crc32(far), len(far), len(far), 0xffffffff, extra=z64(far_at))
    f.write(local('near.txt', zlib.crc32(near), len(near), len(near)) + near)
    f.seek(far_at)
    f.write(local('far.txt', zlib.crc32(far), len(far), len(far)) + far)
    f.write(cd + zip64_end(2, len(cd), far_at + 30 + 7 + len(far), f.tell() + len(cd)) + end(2, len(cd), 0xffffffff))

chunk = b'drel' * (1 << 20)
c = zlib.compressobj(9, zlib.DEFLATED, -15)
block = c.compress(chunk) + c.flush(zlib.Z_FULL_FLUSH)
reps = (5 << 30) // len(chunk)
data = block * reps + b'\x03\x00'  # then an empty final block
z = ctypes.CDLL(ctypes.util.find_library('z'))
z.crc32_combine64.restype = ctypes.c_ulong
z.crc32_combine64.argtypes = (ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int64)
crc, one = 0, zlib.crc32(chunk)
for _ in range(reps):
    crc = z.crc32_combine64(crc, one, len(chunk))
size = reps * len(chunk)
h1 = local('drel.bin', crc, 0xffffffff, 0xffffffff, 8, extra=z64(size, len(data)))
h2 = local('cut.bin', crc, len(data), 0xffffffff, 8)
cd = central('drel.bin', crc, len(data), 0xffffffff, 0, 8, extra=z64(size))
cd += central('cut.bin', crc, len(data), 0xffffffff, len(h1) + len(data), 8)
open('huge.zip', 'wb').write(h1 + data + h2 + data + cd + end(2, len(cd), 2 * len(data) + len(h1) + len(h2)))

write_zip('enc.zip', [plain('stored.txt', b'secret', 0, 1), plain('deflated.txt', b'secret' * 20, 8, 1),
                      plain('strong.txt', b'secret' * 20, 8, 0x41), ('bz.txt', bz2.compress(b'b' * 99), 99, 0, 12, 0),
                      plain('plain.txt', b'plain', 8)])

text = b''.join(b'line %d\n' % i for i in range(1500))
open('text.txt', 'wb').write(text)
flipped = bytearray(text)
flipped[100] ^= 0x20
write_zip('flip.zip', [('byte.txt', bytes(flipped), len(text), zlib.crc32(text), 0, 0),
                       ('crc.txt', deflate(text), len(text), zlib.crc32(text) ^ 1, 8, 0)])
)PY";

TEST_F(StreamManagerTest, ArchivesAsCommonToolsWriteThem) {
  Python(kCommonToolFixtures);
  const std::string text = ReadFile("text.txt");
  std::string flipped = text;
  flipped[100] ^= 0x20;
  enum Expect { kReads, kMissing, kDamaged };
  const struct {
    const char* path;
    Expect expect;
    std::string bytes;
  } cases[] = {
      {"many/e00000", kReads, "0"},
      {"many/e35000", kReads, "35000"},
      {"many/e69999", kReads, "69999"},
      {"fz/h.txt", kReads, "hello\nworld\n"},
      {"pipe/-", kReads, "from stdin\n"},
      {"far/near.txt", kReads, "near the start\n"},
      {"far/far.txt", kReads, "past four gibibytes\n"},
      {"huge/cut.bin", kMissing, ""},  // once read as 4 GiB - 1 bytes
      {"enc/stored.txt", kMissing, ""},
      {"enc/deflated.txt", kMissing, ""},
      {"enc/strong.txt", kMissing, ""},
      {"enc/bz.txt", kMissing, ""},
      {"enc/plain.txt", kReads, "plain"},
      {"flip/byte.txt", kDamaged, flipped},
      {"flip/crc.txt", kDamaged, text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.expect != kDamaged) {
      EXPECT_EQ(Content(c.path), c.expect == kReads ? c.bytes : "<missing>");
      continue;
    }
    // Reads that stop short of the end hand out the bytes as they lie; the
    // read that reaches it is false, with its bytes in buf, and so is every
    // read after it until a backward seek starts the entry again. A line
    // read reaching the end, and a read after a forward seek, fail too.
    const uint32_t n = static_cast<uint32_t>(c.bytes.size());
    auto s = sm_->OpenStream(c.path, OPEN_READ);
    ASSERT_TRUE(s);
    auto buf = NewBuffer();
    EXPECT_TRUE(s->Read(buf.get(), n - 1));
    EXPECT_EQ(Bytes(buf.get()), c.bytes.substr(0, n - 1));
    EXPECT_FALSE(s->Read(buf.get(), 1));
    EXPECT_EQ(Bytes(buf.get()), c.bytes.substr(n - 1));
    EXPECT_FALSE(s->Read(buf.get(), 1));
    ASSERT_TRUE(s->Seek(0, FROM_BEG));
    EXPECT_FALSE(s->Read(buf.get(), n));
    EXPECT_EQ(Bytes(buf.get()), c.bytes);
    ASSERT_TRUE(s->Seek(0, FROM_BEG));
    int lines = 0;
    while (s->ReadLine(buf.get())) ++lines;
    EXPECT_EQ(lines, 1499);
    EXPECT_EQ(s->pos(), n);
    auto fresh = sm_->OpenStream(c.path, OPEN_READ);
    ASSERT_TRUE(fresh->Seek(n - 5, FROM_BEG));
    EXPECT_FALSE(fresh->Read(buf.get(), 5));
    EXPECT_EQ(Bytes(buf.get()), c.bytes.substr(n - 5));
  }

  // The 5 GiB entry has its whole size and serves its last bytes. A seek
  // into a deflated entry inflates everything before the target.
  auto big = sm_->OpenStream("huge/drel.bin", OPEN_READ);
  ASSERT_TRUE(big);
  ASSERT_EQ(big->size(), uint64_t(5) << 30);
  auto buf = NewBuffer();
  EXPECT_TRUE(big->Read(buf.get(), 8));
  EXPECT_EQ(Bytes(buf.get()), "dreldrel");
  ASSERT_TRUE(big->Seek(static_cast<int64_t>(big->size() - 10), FROM_BEG));
  EXPECT_TRUE(big->Read(buf.get(), 10));
  EXPECT_EQ(Bytes(buf.get()), "eldreldrel");
  EXPECT_EQ(big->pos(), big->size());
  EXPECT_FALSE(big->Read(buf.get(), 1));

  // Entries that cannot be read are told of while a resource manager's
  // verboseOutput is on, and only then.
  {
    InterfacePtr<CResourceManager> rm = drel::DrelObject<CResourceManager>::Create();
    ASSERT_TRUE(rm->verboseOutput());
    testing::internal::CaptureStdout();
    EXPECT_FALSE(sm_->OpenStream("enc/stored.txt", OPEN_READ));
    EXPECT_FALSE(sm_->OpenStream("enc/bz.txt", OPEN_READ));
    EXPECT_FALSE(sm_->OpenStream("enc/none.txt", OPEN_READ));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "CStreamManager cannot read stored.txt in enc.zip: encrypted\n"
              "CStreamManager cannot read bz.txt in enc.zip: compression method 12\n");
    rm->verboseOutput(false);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(sm_->OpenStream("enc/strong.txt", OPEN_READ));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }
}

// A byte sequence that records every Resize: growable (Resize keeps the bytes
// and ignores sizes above a limit) or of fixed size (Resize does nothing, as
// in an image's pixel store).
class ProbeSeq : public drel::IByteSeq {
 public:
  using Interfaces = drel::Interfaces<drel::IByteSeq>;

  ProbeSeq(uint32_t limit, uint32_t fixed_size) : limit_(limit), fixed_(fixed_size > 0) {
    bytes_.resize(fixed_size);
  }
  uint8_t GetItem(int32_t i) override { return bytes_[static_cast<size_t>(i)]; }
  bool SetItem(int32_t, uint8_t) override { return false; }
  bool Insert(int32_t, uint8_t) override { return false; }
  bool Erase(int32_t) override { return false; }
  InterfacePtr<drel::IByteSeq> Slice(int32_t, int32_t) override { return {}; }
  bool ReplaceRange(uint32_t, uint32_t, drel::IByteSeq*) override { return false; }
  void Resize(uint32_t n) override {
    resized.push_back(n);
    if (!fixed_ && n <= limit_) bytes_.resize(n);
  }
  uint32_t Size() override { return static_cast<uint32_t>(bytes_.size()); }
  void Reserve(uint32_t) override {}
  uint32_t Capacity() override { return static_cast<uint32_t>(bytes_.capacity()); }
  uint8_t* Lock() override { return bytes_.empty() ? nullptr : bytes_.data(); }
  void Unlock() override {}

  std::vector<uint32_t> resized;

 private:
  uint32_t limit_;
  bool fixed_;
  std::vector<uint8_t> bytes_;
};

// Deflated entries whose headers declare a size far above what their data
// inflates to (the deflate data is followed by filler, so the size stays
// within what that much deflate data could produce), and an honest 5 MiB one.
constexpr uint32_t kBigEntry = 5u << 20;
const char* kSizeFixtures =
    "import random, struct, zlib\n"
    "def liar(path, name, payload, packed, declared):\n"
    "    c = zlib.compressobj(9, zlib.DEFLATED, -15)\n"
    "    data = c.compress(payload) + c.flush()\n"
    "    data += b'\\x5a' * (packed - len(data))\n"
    "    n = name.encode()\n"
    "    sizes = struct.pack('<III', zlib.crc32(payload), packed, declared)\n"
    "    local = struct.pack('<IHHHHH', 0x04034b50, 20, 0, 8, 0, 0) + sizes + struct.pack('<HH', len(n), 0) + n\n"
    "    cd = struct.pack('<IHHHHHH', 0x02014b50, 20, 20, 0, 8, 0, 0) + sizes\n"
    "    cd += struct.pack('<HHHHHII', len(n), 0, 0, 0, 0, 0, 0) + n\n"
    "    end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 1, 1, len(cd), len(local) + len(data), 0)\n"
    "    open(path, 'wb').write(local + data + cd + end)\n"
    "liar('liar.zip', 'lie.bin', bytes(range(7, 127)), 1 << 20, 10 ** 9)\n"
    "rng = random.Random(5)\n"
    "words = [b'sprite ', b'frame ', b'alpha ', b'blit ', b'scene\\n', b'0123 ']\n"
    "big = b''.join(rng.choice(words) + bytes([rng.randrange(256)]) for _ in range(900000))[:5 << 20]\n"
    "open('big.bin', 'wb').write(big)\n"
    "Z('big.zip', {'big.bin': big})\n";

TEST_F(StreamManagerTest, DeflatedEntryGrowsTheBufferAsItsBytesArrive) {
  Python(kSizeFixtures);
  const std::string big = ReadFile("big.bin");
  ASSERT_EQ(big.size(), kBigEntry);

  // The lie: read whole, it delivers its 120 bytes and the buffer was never
  // asked for much more.
  {
    auto s = sm_->OpenStream("liar/lie.bin", OPEN_READ);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->size(), 1000000000u);
    auto probe = drel::DrelObject<ProbeSeq>::Create(64u << 20, 0);
    EXPECT_FALSE(s->Read(probe.get(), static_cast<uint32_t>(s->size())));
    std::string payload;
    for (int i = 7; i < 127; ++i) payload.push_back(static_cast<char>(i));
    EXPECT_EQ(Bytes(probe.get()), payload);
    ASSERT_FALSE(probe->resized.empty());
    EXPECT_LE(*std::max_element(probe->resized.begin(), probe->resized.end()), 2u << 20);
  }

  // The honest entry read whole into every kind of sequence.
  auto growable = drel::DrelObject<ProbeSeq>::Create(UINT32_MAX, 0);
  const std::pair<const char*, InterfacePtr<drel::IByteSeq>> seqs[] = {
      {"stream buffer", NewBuffer()},
      {"core sequence", drel::NewSeq<drel::IByteSeq>()},
      {"growable", growable},
      {"fixed", drel::DrelObject<ProbeSeq>::Create(0, kBigEntry)},
  };
  for (const auto& [name, seq] : seqs) {
    SCOPED_TRACE(name);
    auto s = sm_->OpenStream("big/big.bin", OPEN_READ);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->Read(seq.get(), kBigEntry));
    EXPECT_TRUE(Bytes(seq.get()) == big);
    EXPECT_FALSE(s->Read(seq.get(), 1));
  }
  // Each size asked for is backed by the bytes that arrived before it: at
  // most four times as many, or the first 1 MiB.
  const auto& sizes = growable->resized;
  ASSERT_FALSE(sizes.empty());
  EXPECT_LE(sizes.front(), 1u << 20);
  for (size_t i = 1; i < sizes.size(); ++i) EXPECT_LE(sizes[i], 4 * uint64_t(sizes[i - 1])) << i;

  // A sequence that stops growing part way: the read is false and the
  // stream stays where the read started.
  for (uint32_t limit : {2u << 20, 1u << 19}) {
    SCOPED_TRACE(limit);
    auto s = sm_->OpenStream("big/big.bin", OPEN_READ);
    ASSERT_TRUE(s->Seek(3, FROM_BEG));
    auto small = drel::DrelObject<ProbeSeq>::Create(limit, 0);
    EXPECT_FALSE(s->Read(small.get(), kBigEntry - 3));
    EXPECT_EQ(s->pos(), 3u);
    auto buf = NewBuffer();
    EXPECT_TRUE(s->Read(buf.get(), 10));
    EXPECT_EQ(Bytes(buf.get()), big.substr(3, 10));
  }
}

TEST_F(StreamManagerTest, ComponentTable) {
  auto a = drel::InterfacePtr<IStreamManager>::adopt(
      static_cast<IStreamManager*>(CreateComponent("StreamManager", &IStreamManager::kIid)));
  auto b = drel::InterfacePtr<IStreamManager>::adopt(
      static_cast<IStreamManager*>(CreateComponent("StreamManager", &IStreamManager::kIid)));
  ASSERT_TRUE(a);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(CreateComponent("streammanager", &IStreamManager::kIid), nullptr);
  EXPECT_EQ(CreateComponent("StreamManager", &IStream::kIid), nullptr);
  auto buf = a->CreateStreamBuffer();
  ASSERT_TRUE(buf);
  EXPECT_EQ(buf->Size(), 0u);
  EXPECT_EQ(buf->Lock(), nullptr);
}

}  // namespace
}  // namespace drelres::test
