// Holds the display thread on a request of its own until the test lets it
// go, so that what the test does meanwhile runs before whatever was queued
// after it. The thread goes on however the test ends.
#pragma once

#include <future>

#include "dreldisplay/display.h"

namespace gfxtest {

class DisplayHold {
 public:
  DisplayHold() {
    std::shared_future<void> going = go_.get_future().share();
    dreldisplay::Display::Get().Post([going] { going.wait(); });
  }
  DisplayHold(const DisplayHold&) = delete;
  DisplayHold& operator=(const DisplayHold&) = delete;
  ~DisplayHold() { Release(); }

  void Release() {
    if (!released_) go_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> go_;
  bool released_ = false;
};

}  // namespace gfxtest
