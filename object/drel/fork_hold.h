// Locks a fork waits for: those of lists a forked child goes on using.
#pragma once

#include "drel/export.h"

extern "C" {

// Makes every fork wait until `lock` (a std::mutex that lives for ever) is
// free, and gives it back free to the parent and to the child: for a lock
// that threads take for a moment around a list the child goes on using,
// under which nothing waits for anything but memory, the disk and locks
// entered here before it. A fork takes the locks entered here in the
// reverse order of their entry; the exit hooks' own comes last.
DREL_EXPORT void DrelHoldAcrossFork(void* lock);

}  // extern "C"
