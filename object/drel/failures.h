// Failures met by native code that goes on after them: a walk that gives
// every element its call even when one of them fails keeps the first
// failure, raises it once the walk is done, and reports the later ones as
// failures no caller receives. A quit request (a script's exception that is
// no Exception: SystemExit, KeyboardInterrupt, GeneratorExit) is no error
// to set aside: it is the one raised to the caller, before any error.
#pragma once

#include <cxxabi.h>

#include <cstdint>
#include <exception>
#include <utility>

#include "drel/export.h"
#include "drel/object.h"

extern "C" {

// How a failure is set aside while native code goes on, and raised later.
// A script's failure leaves its error as the thread's current one, and no
// script may be called while it is: the Python side of the core fills this
// table when it loads. Without it, failures are plain C++ exceptions and
// nothing needs setting aside. No hook throws.
typedef struct DrelFailureHooks {
  // Takes the script error that `failure` stands for out of the thread's
  // state and holds it; null when it stands for none.
  void* (*set_aside)(const std::exception_ptr* failure);
  // Makes an error set aside the thread's current one again.
  void (*restore)(void* held);
  // Reports a failure that no caller receives, with the object it came
  // from (null for none): the error set aside in `held` when that is not
  // null, else `failure` (a script's failure: the current error). The
  // thread's current error, if another, stays.
  void (*report)(const std::exception_ptr* failure, void* held, drel::IObject* source);
  // Whether the failure is a quit request: the error set aside in `held`
  // when that is not null, else `failure` (a script's failure: the current
  // error) is an exception that is not an Exception.
  int (*is_quit)(const std::exception_ptr* failure, void* held);
} DrelFailureHooks;

// Installs the hooks (null removes them); they stay valid while installed.
DREL_EXPORT void DrelSetFailureHooks(const DrelFailureHooks* hooks);
// The hooks installed, or null.
DREL_EXPORT const DrelFailureHooks* DrelGetFailureHooks(void);
}

namespace drel {

// Collects the failures of the calls it runs: the first is kept (its script
// error set aside) and raised by Rethrow; each later one is reported as a
// failure no caller receives (counted when there is nobody to report to).
// A quit request goes before the errors: when one comes after an error was
// kept, that error is reported as a later one would be and the quit request
// is kept in its place; a later quit request is reported in turn.
class FailureCollector {
 public:
  // Reports an ordinary failure (one that is no quit request) at once, its
  // script error current: `source` as given to Run.
  using Reporter = void (*)(const std::exception_ptr& failure, IObject* source);

  FailureCollector() = default;
  // A collector that keeps only a quit request for Rethrow: every other
  // failure goes to `report` as it comes (where the errors of the calls are
  // reported rather than raised, as a resource manager's sinks' are).
  explicit FailureCollector(Reporter report) : report_(report) {}
  ~FailureCollector() {
    // Only when something else ends the work early: the failure kept is
    // not raised, but its script error is not lost unseen.
    if (held_) Report(nullptr, held_, source_.get());
  }
  FailureCollector(const FailureCollector&) = delete;
  FailureCollector& operator=(const FailureCollector&) = delete;

  // Runs f(); what it throws is collected (only the unwinding of a thread
  // being ended passes). `source` is the object whose call f is (the sink,
  // the element), named where a failure is reported.
  template <class F>
  void Run(F&& f, IObject* source = nullptr) {
    try {
      std::forward<F>(f)();
    } catch (abi::__forced_unwind&) {  // a thread being ended unwinds on
      throw;
    } catch (...) {
      Collect(std::current_exception(), source);
    }
  }

  // Where nobody can receive the first failure either (a destructor): it is
  // reported as the later ones are, and nothing is left to raise.
  void ReportAll() noexcept {
    if (!first_) return;
    std::exception_ptr e = std::move(first_);
    first_ = nullptr;
    InterfacePtr<IObject> source = std::move(source_);
    Report(&e, std::exchange(held_, nullptr), source.get());
  }

  bool failed() const { return static_cast<bool>(first_); }
  // Later failures that had nobody to report them.
  uint32_t dropped() const { return dropped_; }

  // Throws the first failure (a quit request before any error), its script
  // error current again; returns when nothing failed.
  void Rethrow() {
    if (!first_) return;
    std::exception_ptr e = std::move(first_);
    first_ = nullptr;
    source_ = nullptr;  // let go of before the error is current again
    if (void* held = std::exchange(held_, nullptr))
      if (const DrelFailureHooks* h = DrelGetFailureHooks()) h->restore(held);
    std::rethrow_exception(e);
  }

 private:
  void Collect(std::exception_ptr e, IObject* source) noexcept {
    const DrelFailureHooks* h = DrelGetFailureHooks();
    const bool quit = h && h->is_quit && h->is_quit(&e, nullptr);
    if (!quit && report_) {
      report_(e, source);
      return;
    }
    if (first_ && (!quit || quit_)) {
      Report(&e, nullptr, source);
      return;
    }
    // Kept: the first failure, or a quit request that goes before the error
    // kept so far, which is then reported.
    std::exception_ptr old = std::exchange(first_, std::move(e));
    void* old_held = std::exchange(held_, h ? h->set_aside(&first_) : nullptr);
    InterfacePtr<IObject> old_source = std::exchange(source_, InterfacePtr<IObject>(source));
    quit_ = quit;
    if (old) Report(&old, old_held, old_source.get());
  }
  void Report(const std::exception_ptr* e, void* held, IObject* source) noexcept {
    if (report_ && e && *e) {
      // The reporter takes the failure with its script error current.
      const DrelFailureHooks* h = DrelGetFailureHooks();
      if (held && h) h->restore(held);
      report_(*e, source);
      return;
    }
    if (const DrelFailureHooks* h = DrelGetFailureHooks())
      h->report(e, held, source);
    else
      ++dropped_;
  }

  std::exception_ptr first_;
  void* held_ = nullptr;          // the first failure's script error, set aside
  InterfacePtr<IObject> source_;  // the object the first failure came from
  bool quit_ = false;             // the first failure is a quit request
  Reporter report_ = nullptr;
  uint32_t dropped_ = 0;
};

}  // namespace drel
