// Several threads open archive entries while others read and release them:
// the archive lookup is serialised, the archive handles are shared safely,
// and every archive ends up once in the map of open archives. Readers made
// from one stream read on threads of their own while the stream is read
// and released. Built with ThreadSanitizer in the normal build.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "stream_manager.h"
#include "test_util.h"

namespace drelres::test {
namespace {

using drel::InterfacePtr;

class ArchiveThreads : public ScratchDir {};

TEST_F(ArchiveThreads, OpenAndReleaseEntriesConcurrently) {
  Python(
      "for k in range(4):\n"
      "    Z('pack%d.zip' % k, {'e%d' % i: ('pack%d entry %d' % (k, i)).encode() * 50 for i in range(8)})\n");
  InterfacePtr<CStreamManager> sm = drel::DrelObject<CStreamManager>::Create();

  std::mutex m;
  std::condition_variable cv;
  std::deque<std::pair<InterfacePtr<IStream>, std::string>> handed;
  std::atomic<int> openers_left{4};
  std::atomic<int> failures{0};

  auto opener = [&](int seed) {
    for (int n = 0; n < 150; ++n) {
      const int k = (seed + n) % 4;
      const int i = (seed * 3 + n) % 8;
      const std::string path = "pack" + std::to_string(k) + "/e" + std::to_string(i);
      InterfacePtr<IStream> s = sm->OpenStream(path.c_str(), OPEN_READ);
      if (!s) {
        ++failures;
        continue;
      }
      std::string expect;
      for (int r = 0; r < 50; ++r) expect += "pack" + std::to_string(k) + " entry " + std::to_string(i);
      std::lock_guard<std::mutex> hold(m);
      handed.emplace_back(std::move(s), std::move(expect));
      cv.notify_one();
    }
    if (--openers_left == 0) {
      std::lock_guard<std::mutex> hold(m);
      cv.notify_all();
    }
  };
  auto releaser = [&]() {
    auto buf = NewBuffer();
    for (;;) {
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return !handed.empty() || openers_left == 0; });
      if (handed.empty()) return;
      auto [s, expect] = std::move(handed.front());
      handed.pop_front();
      lock.unlock();
      if (!s->Read(buf.get(), static_cast<uint32_t>(s->size())) || Bytes(buf.get()) != expect) ++failures;
      s.reset();  // the last reference: drops the archive count on this thread
    }
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(opener, t);
  for (int t = 0; t < 3; ++t) threads.emplace_back(releaser);
  for (auto& t : threads) t.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(sm->OpenArchiveCount(), 4u);
  // The map keeps the archives after every entry stream is gone.
  EXPECT_TRUE(sm->OpenStream("pack3/e7", OPEN_READ));
}

// Readers made from one stream (a disk file, a stored or deflated archive
// entry, a finished preload in memory), as stream sounds make them from a
// cached stream: each is read on a thread of its own, going back and forth,
// while this thread reads the stream itself and then lets go of it before
// the readers are done. Every one reads the bytes from where it stands.
TEST_F(ArchiveThreads, ReadersOfOneStreamReadOnThreadsAtOnce) {
  Python(
      "import random\n"
      "random.seed(7)\n"
      "data = bytes(random.getrandbits(5) for _ in range(300000))\n"
      "open('data.bin', 'wb').write(data)\n"
      "Z('stored.zip', {'data.bin': data}, zipfile.ZIP_STORED)\n"
      "Z('deflated.zip', {'data.bin': data})\n");
  const std::string data = ReadFile("data.bin");
  ASSERT_EQ(data.size(), 300000u);
  InterfacePtr<CStreamManager> sm = drel::DrelObject<CStreamManager>::Create();
  auto preload = [&] {
    auto buffer = drel::DrelObject<CPreloadBuffer>::Create();
    auto memory = drel::DrelObject<CMemoryStream>::Create();
    EXPECT_TRUE(buffer->Allocate(static_cast<uint32_t>(data.size())));
    buffer->Resize(static_cast<uint32_t>(data.size()));
    std::memcpy(buffer->Lock(), data.data(), data.size());
    buffer->Unlock();
    EXPECT_EQ(buffer->CommittedSize(), data.size());
    EXPECT_TRUE(memory->Attach(buffer.get()));
    return InterfacePtr<IStream>(memory);
  };
  const struct {
    const char* what;
    std::function<InterfacePtr<IStream>()> open;
  } cases[] = {
      {"disk file", [&] { return sm->OpenStream("data.bin", OPEN_READ); }},
      {"stored entry", [&] { return sm->OpenStream("stored/data.bin", OPEN_READ); }},
      {"deflated entry", [&] { return sm->OpenStream("deflated/data.bin", OPEN_READ); }},
      {"preload in memory", preload},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InterfacePtr<IStream> stream = c.open();
    ASSERT_TRUE(stream);
    auto readers = drel::Query<IStreamReaders>(stream.get());
    ASSERT_TRUE(readers);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      InterfacePtr<IStream> r = readers->NewReader();
      ASSERT_TRUE(r);
      threads.emplace_back([&wrong, &data, t, r]() mutable {
        auto buf = NewBuffer();
        // Pieces of a size of its own, each read twice: forward, then back
        // to its start (an archive entry opens again for that).
        const uint32_t piece = 4096u * static_cast<uint32_t>(t + 1) + 17u;
        for (uint64_t at = 0; at < data.size(); at += piece) {
          const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(piece, data.size() - at));
          for (int again = 0; again < 2; ++again) {
            if (r->pos() != at && !r->Seek(static_cast<int64_t>(at), FROM_BEG)) ++wrong;
            if (!r->Read(buf.get(), n) || Bytes(buf.get()) != data.substr(at, n)) ++wrong;
          }
        }
        r.reset();  // the last reference, on this thread
      });
    }
    auto buf = NewBuffer();
    for (int round = 0; round < 2; ++round) {
      EXPECT_TRUE(stream->Read(buf.get(), static_cast<uint32_t>(data.size())));
      EXPECT_TRUE(Bytes(buf.get()) == data);
      stream->pos(0);
    }
    readers.reset();
    stream.reset();
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
  }
}

}  // namespace
}  // namespace drelres::test
