// Several threads open archive entries while others read and release them:
// the archive lookup is serialised, the archive handles are shared safely,
// and every archive ends up once in the map of open archives. Built with
// ThreadSanitizer in the normal build.
#include <atomic>
#include <condition_variable>
#include <deque>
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

}  // namespace
}  // namespace drelres::test
