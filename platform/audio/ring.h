// A ring of stereo 16-bit frames between one writer thread and one reader
// thread, without locks: each side moves only its own counter, published
// with release and read with acquire.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace drelaudio {

class FrameRing {
 public:
  // Room for at least `frames` frames (a power of two).
  explicit FrameRing(size_t frames) {
    size_t cap = 1;
    while (cap < frames) cap <<= 1;
    cap_ = cap;
    data_ = std::make_unique<int16_t[]>(2 * cap_);
  }
  size_t capacity() const { return cap_; }

  // Writer side.
  size_t Space() const { return cap_ - static_cast<size_t>(write_.load(std::memory_order_relaxed) - read_.load(std::memory_order_acquire)); }
  // Copies up to n frames in; the count taken.
  size_t Write(const int16_t* frames, size_t n) {
    const uint64_t w = write_.load(std::memory_order_relaxed);
    n = std::min(n, Space());
    for (size_t done = 0; done < n;) {
      const size_t at = static_cast<size_t>((w + done) & (cap_ - 1));
      const size_t k = std::min(n - done, cap_ - at);
      std::memcpy(&data_[2 * at], frames + 2 * done, 2 * k * sizeof(int16_t));
      done += k;
    }
    write_.store(w + n, std::memory_order_release);
    return n;
  }

  // Reader side.
  size_t Available() const { return static_cast<size_t>(write_.load(std::memory_order_acquire) - read_.load(std::memory_order_relaxed)); }
  // Copies up to n frames out and consumes them; the count delivered.
  size_t Read(int16_t* out, size_t n) {
    const uint64_t r = read_.load(std::memory_order_relaxed);
    n = std::min(n, Available());
    for (size_t done = 0; done < n;) {
      const size_t at = static_cast<size_t>((r + done) & (cap_ - 1));
      const size_t k = std::min(n - done, cap_ - at);
      std::memcpy(out + 2 * done, &data_[2 * at], 2 * k * sizeof(int16_t));
      done += k;
    }
    read_.store(r + n, std::memory_order_release);
    return n;
  }

 private:
  size_t cap_ = 0;
  std::unique_ptr<int16_t[]> data_;
  std::atomic<uint64_t> write_{0};
  std::atomic<uint64_t> read_{0};
};

}  // namespace drelaudio
