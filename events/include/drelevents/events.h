// The interfaces of the events module: event sources and input devices,
// receivers, timers, state sinks and the event manager.
#pragma once

#include <cstdint>

#include "drel/core.h"
#include "drel/seq.h"
#include "drelevents/event.h"
#include "drelevents/stream.h"

namespace drelevents {

// Buffers events of its own and hands them to the manager when polled.
struct IEventSource : drel::IObject {
  DREL_INTERFACE("drelevents.IEventSource");
  // The system's own sources answer 0.
  virtual uint32_t id() = 0;
  // The EEventClass of the events it produces.
  virtual uint32_t eventClass() = 0;
  // A display name ("Keyboard", "Mouse", "Render Target", a playback's name).
  virtual const char* description() = 0;
  virtual void handled(bool h) = 0;
  virtual bool handled() = 0;
  // EventSourceFlags bits.
  virtual void flags(uint32_t f) = 0;
  virtual uint32_t flags() = 0;
  // Posts every buffered event with IEventManager::QueueEvent (on the calling
  // thread, while the manager's lock is held) and answers how many.
  virtual uint32_t QueueBufferedEvents() = 0;
};

struct IInputDeviceElement : drel::IObject {
  DREL_INTERFACE("drelevents.IInputDeviceElement");
  virtual const char* description() = 0;
  virtual InputElementType type() = 0;
  virtual uint32_t ID() = 0;
};

struct IInputDeviceElementSeq : drel::IInterfaceSeq<IInputDeviceElementSeq, IInputDeviceElement> {
  DREL_INTERFACE("drelevents.IInputDeviceElementSeq");
};

struct IInputDeviceEventSource : IEventSource {
  DREL_INTERFACE("drelevents.IInputDeviceEventSource");
  virtual drel::InterfacePtr<IInputDeviceElementSeq> elements() = 0;
  virtual drel::InterfacePtr<IInputDeviceElement> GetElement(int32_t a, int32_t b) = 0;
  virtual void FeedbackEffect(const FeedbackDescriptor* fd) = 0;
};

struct IMouseInputDevice : IInputDeviceEventSource {
  DREL_INTERFACE("drelevents.IMouseInputDevice");
  virtual void SetPosition(int32_t x, int32_t y) = 0;
};

struct IEventReciever : drel::IObject {
  DREL_INTERFACE("drelevents.IEventReciever");
  // An ERecieverReturn value; exactly EVENT_HANDLED stops the delivery.
  virtual int32_t Raise(const Event* e) = 0;
};

struct ITimer : drel::IObject {
  DREL_INTERFACE("drelevents.ITimer");
  // Seconds advanced while running.
  virtual double time() = 0;
  virtual void tickFrequency(double ticks_per_second) = 0;
  virtual double tickFrequency() = 0;
  virtual void duration(double seconds) = 0;
  virtual double duration() = 0;
  virtual void running(bool r) = 0;
  virtual bool running() = 0;
  virtual void eventReciever(IEventReciever* r) = 0;
  virtual drel::InterfacePtr<IEventReciever> eventReciever() = 0;
  virtual void Seek(double dt) = 0;
  virtual bool IsDone() = 0;
};

// A named game state read by conditional event code; scripts implement it.
struct IState : drel::IObject {
  DREL_INTERFACE("drelevents.IState");
  virtual const char* name() = 0;
  virtual int32_t Value() = 0;
};

struct IStateSeq : drel::IInterfaceSeq<IStateSeq, IState> {
  DREL_INTERFACE("drelevents.IStateSeq");
};

struct IStateSink : drel::IObject {
  DREL_INTERFACE("drelevents.IStateSink");
  virtual const char* name() = 0;
  virtual drel::InterfacePtr<IStateSeq> states() = 0;
  // The first state whose name equals `name` byte for byte, or null.
  virtual drel::InterfacePtr<IState> FindState(const char* name) = 0;
};

// "drelevents.EventManager".
struct IEventManager : drel::IObject {
  DREL_INTERFACE("drelevents.IEventManager");
  virtual void maxLoopFrequency(double f) = 0;
  virtual double maxLoopFrequency() = 0;
  virtual drel::InterfacePtr<ITimer> CreateTimer() = 0;
  virtual void InstallTimer(ITimer* timer) = 0;
  virtual void UninstallTimer(ITimer* timer) = 0;
  // A new playback with that name: no stream, not running, not installed.
  virtual drel::InterfacePtr<IEventStreamPlayback> CreateEventStreamPlayback(const char* name) = 0;
  // Runs the playback and appends it to the installed ones (no duplicate check).
  virtual void InstallEventStreamPlayback(IEventStreamPlayback* playback) = 0;
  // Removes the first installed entry with the same identity.
  virtual void UninstallEventStreamPlayback(IEventStreamPlayback* playback) = 0;
  virtual void RegisterEventSource(IEventSource* source) = 0;
  virtual void UnregisterEventSource(IEventSource* source) = 0;
  virtual drel::InterfacePtr<IEventSource> GetEventSource(uint32_t key, uint32_t index) = 0;
  virtual void RegisterEventReciever(drel::IUInt32Seq* classes, IEventReciever* receiver) = 0;
  virtual void UnregisterEventReciever(IEventReciever* receiver) = 0;
  virtual void StartEventLoop() = 0;
  virtual void StopEventLoop() = 0;
  virtual void SuspendLocalTime() = 0;
  virtual void ResumeLocalTime() = 0;
  virtual void QueueEvent(const Event* e) = 0;
  virtual void FlushEventQueue() = 0;
  virtual drel::InterfacePtr<IStateSink> CreateStateSink(const char* name) = 0;
  virtual void RegisterStateSink(IStateSink* sink) = 0;
  virtual void UnregisterStateSink(IStateSink* sink) = 0;
  virtual drel::InterfacePtr<IStateSink> FindStateSink(const char* name) = 0;
};

}  // namespace drelevents

namespace drelevents {
// A value sequence of event records (no native object yet; scripts see the type).
struct IEventSeq : drel::IValueSeq<IEventSeq, Event> {
  DREL_INTERFACE("drelevents.IEventSeq");
};
}  // namespace drelevents
