// The native timer and the state sink.
#pragma once

#include <string>
#include <vector>

#include "drelevents/events.h"
#include "reached.h"

namespace drelevents {

class CTimer : public ITimer {
 public:
  using Interfaces = drel::Interfaces<ITimer>;

  double time() override { return time_; }
  void tickFrequency(double f) override { tick_frequency_ = f; }
  double tickFrequency() override { return tick_frequency_; }
  void duration(double d) override { duration_ = d; }
  double duration() override { return duration_; }
  void running(bool r) override { running_ = r; }
  bool running() override { return running_; }
  void eventReciever(IEventReciever* r) override;
  drel::InterfacePtr<IEventReciever> eventReciever() override { return receiver_; }
  void Seek(double dt) override;
  // The time meets the duration at the precision of the float steps that
  // fed it (see Reached).
  bool IsDone() override { return duration_ > 0.0 && Reached(duration_, time_); }
  // Sends what the last step still owes when its tick's receiver failed:
  // TIMER_DONE, when that step finished the timer. The loop calls it when
  // it finishes that pass; the next Seek calls it first.
  void FinishStep();

 private:
  void Send(uint32_t type, float value);
  // The step's time; at the end of the duration the timer stops and, with
  // `send`, sends TIMER_DONE (otherwise it is owed).
  void Advance(double dt, bool send);
  bool FinishedMeanwhile();

  double time_ = 0.0;
  double tick_frequency_ = 0.0;  // 0: never ticks
  double duration_ = 0.0;        // 0 or less: never done
  bool running_ = false;
  drel::InterfacePtr<IEventReciever> receiver_;
  double accumulator_ = 0.0;     // seconds since the last tick
  uint32_t token_ = 0;           // identity token, asked for once
  bool done_owed_ = false;       // TIMER_DONE not yet sent (see FinishStep)
  // Events being sent (a receiver may make the timer send again), and the
  // receivers replaced meanwhile.
  int sending_ = 0;
  std::vector<drel::InterfacePtr<IEventReciever>> retired_;
};

class CStateSink : public IStateSink {
 public:
  using Interfaces = drel::Interfaces<IStateSink>;

  CStateSink(const char* name, drel::InterfacePtr<IStateSeq> states)
      : name_(name ? name : ""), states_(std::move(states)) {}
  const char* name() override { return name_.c_str(); }
  drel::InterfacePtr<IStateSeq> states() override { return states_; }
  drel::InterfacePtr<IState> FindState(const char* name) override;

 private:
  std::string name_;
  drel::InterfacePtr<IStateSeq> states_;
};

}  // namespace drelevents
