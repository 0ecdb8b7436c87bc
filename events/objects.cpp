#include "objects.h"

#include <cstring>

namespace drelevents {

void CTimer::eventReciever(IEventReciever* r) {
  // A receiver replaced while it is being told of an event lives until the
  // telling ends.
  if (sending_ && receiver_) retired_.push_back(receiver_);
  receiver_ = r;
}

void CTimer::Send(uint32_t type, float value) {
  IEventReciever* r = receiver_.get();
  if (!r) return;
  // The token stays the same while the timer lives.
  if (!token_) token_ = drel::IdentityToken(static_cast<ITimer*>(this));
  const Event e{CLASS_TIMER, type, value, token_, 0};
  struct Sending {
    CTimer* t;
    explicit Sending(CTimer* timer) : t(timer) { ++t->sending_; }
    ~Sending() {
      if (--t->sending_ == 0 && !t->retired_.empty()) {
        std::vector<drel::InterfacePtr<IEventReciever>> done;
        done.swap(t->retired_);
      }
    }
  } sending(this);
  r->Raise(&e);
}

void CTimer::Seek(double dt) {
  if (!running_ && !done_owed_) return;
  // Keeps the timer alive while its receiver runs, whatever the receiver
  // does with the references it holds.
  drel::InterfacePtr<ITimer> keep(this);
  // What the last step still owes goes first.
  FinishStep();
  if (!running_) return;
  accumulator_ += dt;
  // A frequency of 0 gives an infinite period (never ticks); a negative one a
  // negative period (ticks on every step). One step gives at most one tick,
  // and the excess over the period is dropped. The steps are floats: a
  // period on their grid (1/50 s, stepped by 0.02 s) is met at their
  // precision, in its step.
  if (Reached(1.0 / tick_frequency_, accumulator_)) {
    const float acc = static_cast<float>(accumulator_);
    accumulator_ = 0.0;
    try {
      Send(TIMER_TICK, acc);
    } catch (...) {
      // The receiver's error ends the call, not the step: its time counts.
      if (!FinishedMeanwhile()) Advance(dt, false);
      throw;
    }
    if (FinishedMeanwhile()) return;
  }
  Advance(dt, true);
}

// A step the receiver took from inside the tick finished the timer and sent
// its TIMER_DONE: this step has nothing left to count or send.
bool CTimer::FinishedMeanwhile() { return !running_ && IsDone(); }

void CTimer::Advance(double dt, bool send) {
  time_ += dt;
  if (!IsDone()) return;
  time_ = duration_;
  running_ = false;
  if (send) Send(TIMER_DONE, 1.0f);
  else done_owed_ = true;
}

void CTimer::FinishStep() {
  if (!done_owed_) return;
  done_owed_ = false;
  Send(TIMER_DONE, 1.0f);
}

drel::InterfacePtr<IState> CStateSink::FindState(const char* name) {
  if (!name || !states_) return {};
  const uint32_t n = states_->Size();
  for (uint32_t i = 0; i < n; ++i) {
    drel::InterfacePtr<IState> s = states_->GetItem(static_cast<int32_t>(i));
    if (!s) continue;
    const char* sn = s->name();
    if (sn && std::strcmp(sn, name) == 0) return s;
  }
  return {};
}

}  // namespace drelevents
