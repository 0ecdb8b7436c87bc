// Reading a 64 MiB deflated archive entry in 4 KiB and 1 MiB chunks, and
// whole into a new buffer as loaders do, through drelres, raw zlib inflate
// and libzip's zip_fread; opening 100,000 entries
// of a 10,000-entry archive against libzip's zip_name_locate; opening that
// archive and reading its first entry against libzip.
//
// The fixtures are written once into a scratch folder (libzip, deflate
// level 6) and removed at exit. Run: build/bin/bench_streams
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "ratio.h"
#include "stream_manager.h"
#include "streams.h"

namespace {

using drel::InterfacePtr;
using namespace drelres;

constexpr size_t kBigSize = 64u << 20;
constexpr int kManyEntries = 10000;
constexpr int kOpens = 100000;

struct Fixture {
  std::string dir;
  std::string big_zip;   // dir/big.zip holding data.bin
  std::string many_zip;  // dir/many.zip holding e/00000 ... e/09999
  uint64_t data_offset = 0, compressed = 0;
  std::vector<int> picks;  // entry numbers to open, the same for every contender

  Fixture() {
    char tmpl[] = "/tmp/drelres_benchXXXXXX";
    dir = mkdtemp(tmpl);
    big_zip = dir + "/big.zip";
    many_zip = dir + "/many.zip";
    // Text-like bytes: words from a small vocabulary, deflating about 3:1.
    static const char* words[] = {"sprite ", "frame ", "palette ", "alpha ", "blit ", "scene ",
                                  "event ", "timer ", "stream ", "archive ", "\n", "0123 ", "4567 "};
    std::vector<uint8_t>* big = new std::vector<uint8_t>();
    big->reserve(kBigSize);
    std::mt19937 rng(42);
    while (big->size() < kBigSize) {
      const char* w = words[rng() % 13];
      for (const char* c = w; *c && big->size() < kBigSize; ++c) big->push_back(static_cast<uint8_t>(*c));
      if (rng() % 7 == 0 && big->size() < kBigSize) big->push_back(static_cast<uint8_t>(rng()));
    }
    int err = 0;
    zip_t* z = zip_open(big_zip.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    zip_source_t* src = zip_source_buffer(z, big->data(), big->size(), 0);
    zip_int64_t idx = zip_file_add(z, "data.bin", src, ZIP_FL_OVERWRITE);
    zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 6);
    zip_close(z);
    delete big;

    z = zip_open(many_zip.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    for (int i = 0; i < kManyEntries; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "e/%05d", i);
      zip_source_t* s = zip_source_buffer(z, name, std::strlen(name), 0);
      zip_int64_t k = zip_file_add(z, name, s, 0);
      zip_set_file_compression(z, static_cast<zip_uint64_t>(k), ZIP_CM_STORE, 0);
    }
    zip_close(z);

    // Where the compressed bytes of data.bin start, for raw inflate.
    std::shared_ptr<Archive> a = Archive::Open(big_zip);
    const ArchiveEntryInfo* e = a->Find("data.bin");
    FILE* f = std::fopen(big_zip.c_str(), "rb");
    uint8_t lh[30];
    std::fseek(f, static_cast<long>(e->header_offset), SEEK_SET);
    if (std::fread(lh, 1, 30, f) != 30) std::abort();
    std::fclose(f);
    data_offset = e->header_offset + 30 + (lh[26] | lh[27] << 8) + (lh[28] | lh[29] << 8);
    compressed = e->compressed_size;

    std::mt19937 pick(7);
    for (int i = 0; i < kOpens; ++i) picks.push_back(static_cast<int>(pick() % kManyEntries));
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

// Every benchmark makes the fixtures before its timed loop: run alone, the
// first one would otherwise time the writing of the archives.
void BM_Drelres_ReadEntry(benchmark::State& state) {
  const uint32_t chunk = static_cast<uint32_t>(state.range(0));
  Fixture& fx = F();
  InterfacePtr<CStreamManager> sm = drel::DrelObject<CStreamManager>::Create();
  InterfacePtr<drel::IByteSeq> buf = sm->CreateStreamBuffer();
  const std::string path = fx.dir + "/big/data.bin";
  for (auto _ : state) {
    InterfacePtr<IStream> s = sm->OpenStream(path.c_str(), OPEN_READ);
    uint64_t total = 0;
    while (s->Read(buf.get(), chunk)) total += buf->Size();
    total += buf->Size();
    if (total != kBigSize) state.SkipWithError("short entry");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigSize));
}

// One Read of the entry's size into a new stream buffer, as the loaders
// read a whole file.
void BM_Drelres_ReadEntryWhole(benchmark::State& state) {
  Fixture& fx = F();
  InterfacePtr<CStreamManager> sm = drel::DrelObject<CStreamManager>::Create();
  const std::string path = fx.dir + "/big/data.bin";
  for (auto _ : state) {
    InterfacePtr<IStream> s = sm->OpenStream(path.c_str(), OPEN_READ);
    InterfacePtr<drel::IByteSeq> buf = sm->CreateStreamBuffer();
    if (!s->Read(buf.get(), static_cast<uint32_t>(s->size())) || buf->Size() != kBigSize)
      state.SkipWithError("short entry");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigSize));
}

void BM_Zlib_Inflate(benchmark::State& state) {
  const size_t chunk = static_cast<size_t>(state.range(0));
  Fixture& fx = F();
  std::vector<uint8_t> in(65536), out(chunk);
  for (auto _ : state) {
    FILE* f = std::fopen(fx.big_zip.c_str(), "rb");
    std::fseek(f, static_cast<long>(fx.data_offset), SEEK_SET);
    z_stream zs{};
    inflateInit2(&zs, -MAX_WBITS);
    uint64_t left = fx.compressed, total = 0;
    int r = Z_OK;
    while (r != Z_STREAM_END) {
      if (zs.avail_in == 0 && left) {
        const size_t n = std::fread(in.data(), 1, std::min<uint64_t>(left, in.size()), f);
        left -= n;
        zs.next_in = in.data();
        zs.avail_in = static_cast<uInt>(n);
      }
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(chunk);
      r = inflate(&zs, Z_NO_FLUSH);
      if (r != Z_OK && r != Z_STREAM_END) break;
      total += chunk - zs.avail_out;
    }
    inflateEnd(&zs);
    std::fclose(f);
    if (total != kBigSize) state.SkipWithError("inflate failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigSize));
}

void BM_Libzip_Fread(benchmark::State& state) {
  const size_t chunk = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> out(chunk);
  int err = 0;
  zip_t* z = zip_open(F().big_zip.c_str(), ZIP_RDONLY, &err);  // before the timed loop
  for (auto _ : state) {
    zip_file_t* zf = zip_fopen(z, "data.bin", 0);
    uint64_t total = 0;
    zip_int64_t n;
    while ((n = zip_fread(zf, out.data(), chunk)) > 0) total += static_cast<uint64_t>(n);
    zip_fclose(zf);
    if (total != kBigSize) state.SkipWithError("zip_fread failed");
  }
  zip_close(z);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigSize));
}

std::vector<std::string> ManyNames(bool through_manager) {
  std::vector<std::string> names;
  names.reserve(kManyEntries);
  for (int i = 0; i < kManyEntries; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "e/%05d", i);
    names.push_back(through_manager ? F().dir + "/many/" + name : std::string(name));
  }
  return names;
}

// 100,000 OpenStream calls (candidates, the open-archive pass and the entry's
// input stream), the archive being open already.
void BM_Drelres_OpenEntries(benchmark::State& state) {
  const auto names = ManyNames(true);
  InterfacePtr<CStreamManager> sm = drel::DrelObject<CStreamManager>::Create();
  sm->OpenStream(names[0].c_str(), OPEN_READ);
  const std::vector<int>& picks = F().picks;
  for (auto _ : state) {
    for (int i : picks) {
      InterfacePtr<IStream> s = sm->OpenStream(names[i].c_str(), OPEN_READ);
      if (!s) state.SkipWithError("missing entry");
    }
  }
  state.SetItemsProcessed(state.iterations() * kOpens);
}

// The name lookup alone.
void BM_Drelres_FindEntries(benchmark::State& state) {
  const auto names = ManyNames(false);
  std::shared_ptr<Archive> a = Archive::Open(F().many_zip);
  const std::vector<int>& picks = F().picks;
  for (auto _ : state) {
    for (int i : picks) benchmark::DoNotOptimize(a->Find(names[i]));
  }
  state.SetItemsProcessed(state.iterations() * kOpens);
}

void BM_Libzip_NameLocate(benchmark::State& state) {
  const auto names = ManyNames(false);
  int err = 0;
  zip_t* z = zip_open(F().many_zip.c_str(), ZIP_RDONLY, &err);
  const std::vector<int>& picks = F().picks;
  for (auto _ : state) {
    for (int i : picks) benchmark::DoNotOptimize(zip_name_locate(z, names[i].c_str(), 0));
  }
  zip_close(z);
  state.SetItemsProcessed(state.iterations() * kOpens);
}

// zip_fopen: the lookup and the opening of the entry's data.
void BM_Libzip_Fopen(benchmark::State& state) {
  const auto names = ManyNames(false);
  int err = 0;
  zip_t* z = zip_open(F().many_zip.c_str(), ZIP_RDONLY, &err);
  const std::vector<int>& picks = F().picks;
  for (auto _ : state) {
    for (int i : picks) {
      zip_file_t* f = zip_fopen(z, names[i].c_str(), 0);
      if (!f) state.SkipWithError("missing entry");
      else zip_fclose(f);
    }
  }
  zip_close(z);
  state.SetItemsProcessed(state.iterations() * kOpens);
}

// A game's first file from a large archive: a new manager opens the
// archive and reads its first entry whole.
void BM_Drelres_OpenArchiveAndRead(benchmark::State& state) {
  const std::string path = F().dir + "/many/e/00000";
  for (auto _ : state) {
    InterfacePtr<CStreamManager> sm = drel::DrelObject<CStreamManager>::Create();
    InterfacePtr<drel::IByteSeq> buf = sm->CreateStreamBuffer();
    InterfacePtr<IStream> s = sm->OpenStream(path.c_str(), OPEN_READ);
    if (!s || !s->Read(buf.get(), 7)) state.SkipWithError("missing entry");
  }
}

void BM_Libzip_OpenAndRead(benchmark::State& state) {
  const std::string path = F().many_zip;
  for (auto _ : state) {
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
    zip_file_t* f = z ? zip_fopen(z, "e/00000", 0) : nullptr;
    char b[8];
    if (!f || zip_fread(f, b, 7) != 7) state.SkipWithError("missing entry");
    if (f) zip_fclose(f);
    if (z) zip_close(z);
  }
}

BENCHMARK(BM_Drelres_ReadEntry)->Arg(4096)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Drelres_ReadEntryWhole)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Zlib_Inflate)->Arg(4096)->Arg(1 << 20)->Arg(kBigSize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libzip_Fread)->Arg(4096)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Drelres_OpenEntries)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Drelres_FindEntries)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libzip_NameLocate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libzip_Fopen)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Drelres_OpenArchiveAndRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libzip_OpenAndRead)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return benchratio::Main(
      argc, argv,
      {{"ZIP entry read in 4 KiB chunks", "BM_Drelres_ReadEntry/4096", "raw zlib inflate", "BM_Zlib_Inflate/4096"},
       {"ZIP entry read in 1 MiB chunks", "BM_Drelres_ReadEntry/1048576", "raw zlib inflate",
        "BM_Zlib_Inflate/1048576"},
       {"ZIP entry read in 1 MiB chunks", "BM_Drelres_ReadEntry/1048576", "libzip zip_fread",
        "BM_Libzip_Fread/1048576"},
       {"ZIP entry read whole into a new buffer", "BM_Drelres_ReadEntryWhole", "raw zlib inflate in one call",
        "BM_Zlib_Inflate/67108864"},
       {"ZIP entry open (OpenStream of an archive entry)", "BM_Drelres_OpenEntries", "libzip zip_fopen",
        "BM_Libzip_Fopen"},
       {"ZIP entry lookup", "BM_Drelres_FindEntries", "libzip zip_name_locate", "BM_Libzip_NameLocate"},
       {"archive of 10,000 entries: open and first entry read", "BM_Drelres_OpenArchiveAndRead",
        "libzip zip_open + zip_fopen + zip_fread", "BM_Libzip_OpenAndRead"}});
}
