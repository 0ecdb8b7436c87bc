// Children forked again and again while other threads keep taking a lock
// for a moment (a list every save or document enters and leaves): a child
// that finds the lock held by a thread it does not have waits for ever.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

// Under AddressSanitizer the cases run no children: its allocator takes no
// lock around fork, so a child forked while another thread is inside malloc
// waits on that size class's lock for good, in the sanitizer, not the engine.
#if defined(__SANITIZE_ADDRESS__)
#define DREL_SKIP_FORKS_WHILE_BUSY_UNDER_SANITIZER() \
  GTEST_SKIP() << "the sanitizer's allocator takes no lock around fork"
#else
#define DREL_SKIP_FORKS_WHILE_BUSY_UNDER_SANITIZER() static_cast<void>(0)
#endif

namespace drel::test {

// Runs `busy` over and over on `threads` threads while the process forks up
// to `forks` times; each child runs `child` (true when it did what it should)
// and ends, or is stopped after 30 s (a child's save syncs to disk, which a
// loaded machine may keep waiting for seconds). Returns how many children
// hung, and stops at the first.
inline int ChildrenHungWhileBusy(const std::function<void()>& busy, const std::function<bool()>& child,
                                 int threads = 2, int forks = 200) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> running;
  for (int k = 0; k < threads; ++k)
    running.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) busy();
    });
  int hung = 0;
  for (int i = 0; i < forks && !hung; ++i) {
    const pid_t pid = fork();
    if (pid < 0) {
      ADD_FAILURE() << "fork failed";
      break;
    }
    if (pid == 0) {
      alarm(30);
      _exit(child() ? 0 : 3);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
      ADD_FAILURE() << "waitpid failed";
      break;
    }
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) ++hung;
    else EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  stop = true;
  for (auto& t : running) t.join();
  return hung;
}

}  // namespace drel::test
