// Marks of threads, by which the exit hooks tell a thing (a document, a
// write stream) that a thread still running is in the middle of from one
// left by code that is done with it.
#pragma once

#include <cstdint>

#include "drel/export.h"

extern "C" {

// A mark is counted; the calling thread's own is borrowed, null while the
// thread ends.
typedef struct DrelThreadMark DrelThreadMark;
DREL_EXPORT DrelThreadMark* DrelThreadMark_Current(void);
DREL_EXPORT void DrelThreadMark_AddRef(DrelThreadMark* mark);
DREL_EXPORT void DrelThreadMark_Release(DrelThreadMark* mark);
// The calling thread's Python thread state (its id), 0 for none.
DREL_EXPORT uint64_t DrelThreadMark_PythonState(void);
// Whether the thread of `mark` (which was in Python thread state `state`
// then, 0 for none) still runs and is not the calling thread. A thread
// whose Python thread state is gone has ended for this, whatever its
// native end still does: Python joins a thread once its state is gone.
DREL_EXPORT int DrelThreadMark_RunsElsewhere(const DrelThreadMark* mark, uint64_t state);
// Set by the Python side of the core: the calling thread's Python thread
// state, and whether a thread state of an id exists still (asked with the
// interpreter lock held; 1 when it cannot tell).
typedef struct DrelThreadHooks {
  uint64_t (*current)(void);
  int (*exists)(uint64_t state);
} DrelThreadHooks;
DREL_EXPORT void DrelSetThreadHooks(const DrelThreadHooks* hooks);

}  // extern "C"

namespace drel {

// The thread that last used something.
class LastThread {
 public:
  LastThread() = default;
  ~LastThread() {
    if (mark_) DrelThreadMark_Release(mark_);
  }
  LastThread(const LastThread&) = delete;
  LastThread& operator=(const LastThread&) = delete;

  // The calling thread is the last.
  void Note() {
    DrelThreadMark* now = DrelThreadMark_Current();
    if (now != mark_) {
      if (now) DrelThreadMark_AddRef(now);
      if (mark_) DrelThreadMark_Release(mark_);
      mark_ = now;
    }
    state_ = DrelThreadMark_PythonState();
  }
  // True when the last thread still runs, and it is not the calling one:
  // it may be in the middle of its use.
  bool RunsElsewhere() const { return mark_ && DrelThreadMark_RunsElsewhere(mark_, state_) != 0; }

 private:
  DrelThreadMark* mark_ = nullptr;
  uint64_t state_ = 0;
};

}  // namespace drel
