// The drelevents Python module: the event record, the enumerations, the
// interfaces with their Python-implementable servers, and EventManager().
#include <cstring>

#include "drel/pykit.h"
#include "drelscene/pyface.h"
#include "manager.h"
#include "streamdata.h"

// Python names for the records and enumerations this module converts; the last two are named under
// drelres, not drelevents.
DREL_PY_NAME(drelevents::Event, "drelevents.Event");
DREL_PY_NAME(drelevents::FeedbackDescriptor, "drelevents.FeedbackDescriptor");
DREL_PY_NAME(drelevents::InputElementType, "drelevents.InputElementType");
DREL_PY_NAME(drelevents::ERecieverReturn, "drelevents.ERecieverReturn");
DREL_PY_NAME(drelres::ResourcePriority, "drelres.ResourcePriority");
DREL_PY_NAME(drelres::CloneType, "drelres.CloneType");

namespace drelevents {
namespace {

using drel::InterfacePtr;
namespace py = drel::py;

// ---------------------------------------------------------------------------
// Servers: each operation calls the Python method or attribute of its name.

template <class I>
class EventSourceServer : public py::PyServer<I> {
 public:
  // Attributes are read and written on the Python object with Get and Set, and QueueBufferedEvents
  // is a method call. The `this->template` prefix is needed because the base depends on I, so
  // plain lookup would not find Get, Set or Call.
  uint32_t id() override { return this->template Get<uint32_t>("id"); }
  uint32_t eventClass() override { return this->template Get<uint32_t>("eventClass"); }
  const char* description() override { return this->template Get<const char*>("description"); }
  void handled(bool h) override { this->Set("handled", h); }
  bool handled() override { return this->template Get<bool>("handled"); }
  void flags(uint32_t f) override { this->Set("flags", f); }
  uint32_t flags() override { return this->template Get<uint32_t>("flags"); }
  uint32_t QueueBufferedEvents() override { return this->template Call<uint32_t>("QueueBufferedEvents"); }
};
// The plain source's server is the template applied to IEventSource itself. The input-device
// servers reuse the same template with their own interface.
class IEventSource_pyserver : public EventSourceServer<IEventSource> {};

// Derives from EventSourceServer<I>, so every input-device server also forwards the six
// event-source attributes and QueueBufferedEvents.
template <class I>
class InputDeviceServer : public EventSourceServer<I> {
 public:
  InterfacePtr<IInputDeviceElementSeq> elements() override {
    return this->template Get<InterfacePtr<IInputDeviceElementSeq>>("elements");
  }
  InterfacePtr<IInputDeviceElement> GetElement(int32_t a, int32_t b) override {
    return this->template Call<InterfacePtr<IInputDeviceElement>>("GetElement", a, b);
  }
  // The descriptor pointer is passed through to the Python method as it is.
  void FeedbackEffect(const FeedbackDescriptor* fd) override { this->template Call<void>("FeedbackEffect", fd); }
};
class IInputDeviceEventSource_pyserver : public InputDeviceServer<IInputDeviceEventSource> {};
// Not a template: its base is a concrete instantiation, so the inherited Call is found without
// `this->template`.
class IMouseInputDevice_pyserver : public InputDeviceServer<IMouseInputDevice> {
 public:
  void SetPosition(int32_t x, int32_t y) override { Call<void>("SetPosition", x, y); }
};

class IInputDeviceElement_pyserver : public py::PyServer<IInputDeviceElement> {
 public:
  const char* description() override { return Get<const char*>("description"); }
  InputElementType type() override { return Get<InputElementType>("type"); }
  uint32_t ID() override { return Get<uint32_t>("ID"); }
};

// Raise is the hot path of every Python receiver: the method is called by
// its interned name with one argument, without a bound method or a tuple,
// and the check that the script's class implements it is redone only when
// the class changes.
class IEventReciever_pyserver : public py::PyServer<IEventReciever> {
 public:
  // Returns the receiver's answer as an int32_t read from an ERecieverReturn. The GIL is held for
  // the whole call, since the call touches reference counts, the receiver's type and the cached
  // event object.
  int32_t Raise(const Event* e) override {
    py::GilScope gil;
    // A function-local static, so the name is interned on the first call only. Because the static
    // is not retried, a failed intern is caught on every later call as well.
    static PyObject* name = PyUnicode_InternFromString("Raise");
    if (!name) DrelPyError_CallFailed();
    // The cached check holds only for the same type with the same valid version tag. CPython
    // changes a type's tag when the class is modified, so any other case clears the cache and
    // checks again.
    PyTypeObject* t = Py_TYPE(self());
    if (t != checked_type_ || t->tp_version_tag != checked_tag_ ||
        !(t->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG)) {
      checked_type_ = nullptr;
      if (!drel::py::DrelPyIsOverridden(self(), "Raise")) DrelPyError_CallFailed();
    }
    // The event object of the last call is used again when the script kept
    // no reference to it (nor to anything in it: it holds only numbers).
    PyObject* arg = event_;
    PyTypeObject* type = py::TypeOf<Event>();
    // A reference count of 1 means event_ is the only holder, so overwriting the object's bytes
    // changes nothing a script can see. For example, a receiver that stored the last event in a
    // list raises the count to 2, and this call then builds a fresh object instead.
    if (arg && Py_REFCNT(arg) == 1 && Py_TYPE(arg) == type) {
      std::memcpy(DrelPyStruct_Data(arg), e, sizeof(Event));
      // The extra reference belongs to this call; `held` drops it at the end, leaving event_ with
      // its own reference.
      Py_INCREF(arg);
    } else {
      // The new object's creation reference becomes event_'s, replacing the previously cached
      // object. The following INCREF is the call's own reference.
      arg = py::Conv<const Event*>::to(e);
      if (!arg) DrelPyError_CallFailed();
      Py_XDECREF(event_);
      event_ = arg;
      Py_INCREF(arg);
    }
    // `held` releases the call's reference on every exit from here, including a failed call or a
    // refused result.
    py::PyRef held(arg);
    py::PyRef r(PyObject_CallMethodOneArg(self(), name, arg));
    if (!r) DrelPyError_CallFailed();
    // The check is recorded only after a call that went through, and only while the type's tag is
    // valid. A type that cannot carry a valid tag is therefore checked on every call.
    if (!checked_type_ && (t->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG)) {
      checked_type_ = t;
      checked_tag_ = t->tp_version_tag;
    }
    // An ERecieverReturn value; another int (True among them) is a wrong result.
    PyTypeObject* result_type = py::TypeOf<ERecieverReturn>();
    if (!result_type) DrelPyError_CallFailed();
    // The type is checked before the value is read, so a plain int or True returned by the script
    // is refused even though it is numeric.
    if (!PyObject_TypeCheck(r.get(), result_type)) DrelPyError_InvalidRetVal();
    int32_t v = 0;
    if (!py::IntFrom(r.get(), v)) DrelPyError_CallFailed();
    return v;
  }
  ~IEventReciever_pyserver() {
    // If the interpreter is already finalised, no GIL can be taken, so the cached reference is
    // left alone.
    if (event_ && Py_IsInitialized()) {
      py::GilScope gil;
      Py_CLEAR(event_);
    }
  }

 private:
  // Null means the Raise check must run on the next call. The field is reset before each check, so
  // a failed check never leaves a stale match.
  PyTypeObject* checked_type_ = nullptr;
  unsigned int checked_tag_ = 0;
  // Holds one reference of its own, dropped when it is replaced or in the destructor.
  PyObject* event_ = nullptr;  // the event object handed out last
};

// Attributes go through Get and Set, while Seek and IsDone are method calls, matching how ITimer
// is registered in M().
class ITimer_pyserver : public py::PyServer<ITimer> {
 public:
  double time() override { return Get<double>("time"); }
  void tickFrequency(double f) override { Set("tickFrequency", f); }
  double tickFrequency() override { return Get<double>("tickFrequency"); }
  void duration(double d) override { Set("duration", d); }
  double duration() override { return Get<double>("duration"); }
  void running(bool r) override { Set("running", r); }
  bool running() override { return Get<bool>("running"); }
  void eventReciever(IEventReciever* r) override { Set("eventReciever", r); }
  InterfacePtr<IEventReciever> eventReciever() override {
    return Get<InterfacePtr<IEventReciever>>("eventReciever");
  }
  void Seek(double dt) override { Call<void>("Seek", dt); }
  bool IsDone() override { return Call<bool>("IsDone"); }
};

class IStreamEvent_pyserver : public py::PyServer<IStreamEvent> {
 public:
  float timestamp() override { return Get<float>("timestamp"); }
  // The record is copied into the server before the Python result goes.
  const Event* event() override {
    // Each call overwrites event_, so a pointer returned by an earlier call sees the newer record.
    event_ = Get<Event>("event");
    return &event_;
  }
  InterfacePtr<drelxml::IElementSeq> eventData() override {
    return Get<InterfacePtr<drelxml::IElementSeq>>("eventData");
  }

 private:
  // Value-initialised, so every field is zero until the first event() call.
  Event event_{};
};

// The resource operations (locator, size, priority, Clone) come from drelres.IResource, the base
// given when IEventStream is registered; duration and events are the stream's own.
class IEventStream_pyserver : public py::PyServer<IEventStream> {
 public:
  const char* locator() override { return Get<const char*>("locator"); }
  int32_t size() override { return Get<int32_t>("size"); }
  void priority(drelres::ResourcePriority p) override { Set("priority", p); }
  drelres::ResourcePriority priority() override { return Get<drelres::ResourcePriority>("priority"); }
  InterfacePtr<drelres::IResource> Clone(drelres::CloneType t) override {
    // The clone type is handed to the Python method as an int32_t, not as the enumeration object.
    return Call<InterfacePtr<drelres::IResource>>("Clone", static_cast<int32_t>(t));
  }
  float duration() override { return Get<float>("duration"); }
  InterfacePtr<IStreamEventSeq> events() override { return Get<InterfacePtr<IStreamEventSeq>>("events"); }
};

using drelscene::SceneElementServer;

// The scene-element operations come from SceneElementServer; only the playback's own stream,
// EventData and IsDone are forwarded here.
class IEventStreamPlayback_pyserver : public SceneElementServer<IEventStreamPlayback> {
 public:
  void stream(IEventStream* s) override { Set("stream", s); }
  InterfacePtr<IEventStream> stream() override { return Get<InterfacePtr<IEventStream>>("stream"); }
  InterfacePtr<drelxml::IElementSeq> EventData(int32_t i) override {
    return Call<InterfacePtr<drelxml::IElementSeq>>("EventData", i);
  }
  bool IsDone() override { return Call<bool>("IsDone"); }
};

// name is read as an attribute and Value is called as a method, as registered in M().
class IState_pyserver : public py::PyServer<IState> {
 public:
  const char* name() override { return Get<const char*>("name"); }
  int32_t Value() override { return Call<int32_t>("Value"); }
};

class IStateSink_pyserver : public py::PyServer<IStateSink> {
 public:
  const char* name() override { return Get<const char*>("name"); }
  InterfacePtr<IStateSeq> states() override { return Get<InterfacePtr<IStateSeq>>("states"); }
  InterfacePtr<IState> FindState(const char* n) override { return Call<InterfacePtr<IState>>("FindState", n); }
};

// Every manager operation is forwarded as a method call of the same name; maxLoopFrequency is the
// only attribute.
class IEventManager_pyserver : public py::PyServer<IEventManager> {
 public:
  void maxLoopFrequency(double f) override { Set("maxLoopFrequency", f); }
  double maxLoopFrequency() override { return Get<double>("maxLoopFrequency"); }
  InterfacePtr<ITimer> CreateTimer() override { return Call<InterfacePtr<ITimer>>("CreateTimer"); }
  void InstallTimer(ITimer* t) override { Call<void>("InstallTimer", t); }
  void UninstallTimer(ITimer* t) override { Call<void>("UninstallTimer", t); }
  InterfacePtr<IEventStreamPlayback> CreateEventStreamPlayback(const char* n) override {
    return Call<InterfacePtr<IEventStreamPlayback>>("CreateEventStreamPlayback", n);
  }
  void InstallEventStreamPlayback(IEventStreamPlayback* p) override { Call<void>("InstallEventStreamPlayback", p); }
  void UninstallEventStreamPlayback(IEventStreamPlayback* p) override {
    Call<void>("UninstallEventStreamPlayback", p);
  }
  void RegisterEventSource(IEventSource* s) override { Call<void>("RegisterEventSource", s); }
  void UnregisterEventSource(IEventSource* s) override { Call<void>("UnregisterEventSource", s); }
  InterfacePtr<IEventSource> GetEventSource(uint32_t key, uint32_t index) override {
    return Call<InterfacePtr<IEventSource>>("GetEventSource", key, index);
  }
  void RegisterEventReciever(drel::IUInt32Seq* c, IEventReciever* r) override {
    Call<void>("RegisterEventReciever", c, r);
  }
  void UnregisterEventReciever(IEventReciever* r) override { Call<void>("UnregisterEventReciever", r); }
  void StartEventLoop() override { Call<void>("StartEventLoop"); }
  void StopEventLoop() override { Call<void>("StopEventLoop"); }
  void SuspendLocalTime() override { Call<void>("SuspendLocalTime"); }
  void ResumeLocalTime() override { Call<void>("ResumeLocalTime"); }
  void QueueEvent(const Event* e) override { Call<void>("QueueEvent", e); }
  void FlushEventQueue() override { Call<void>("FlushEventQueue"); }
  InterfacePtr<IStateSink> CreateStateSink(const char* n) override {
    return Call<InterfacePtr<IStateSink>>("CreateStateSink", n);
  }
  void RegisterStateSink(IStateSink* s) override { Call<void>("RegisterStateSink", s); }
  void UnregisterStateSink(IStateSink* s) override { Call<void>("UnregisterStateSink", s); }
  InterfacePtr<IStateSink> FindStateSink(const char* n) override {
    return Call<InterfacePtr<IStateSink>>("FindStateSink", n);
  }
};

// The manager's lock, taken by a thread that holds the GIL, is waited for
// with the GIL released, and taken once the GIL is back: a thread never
// holds it while it waits for the GIL, so a child that the thread holding
// the GIL forks meanwhile (from a receiver) finds it free.
void WaitWithoutGil(std::recursive_mutex& m) {
  // Without an interpreter, or on a thread that does not hold the GIL, there is nothing to
  // release, so the lock is taken directly.
  if (!Py_IsInitialized() || !PyGILState_Check()) {
    m.lock();
    return;
  }
  // With the GIL released, the callback blocks until the lock is free once; back under the GIL,
  // try_lock may still lose the lock to another thread, and the loop then waits again.
  do {
    DrelPyWaitWithoutGil(
        [](void* p) {
          auto* lock = static_cast<std::recursive_mutex*>(p);
          // The lock is dropped at once because it may only be kept once the GIL is held again;
          // holding it here would mean waiting for the GIL while holding it.
          lock->lock();
          lock->unlock();
        },
        &m);
  } while (!m.try_lock());
}

// Between two passes of the loop, a Python thread waiting for the GIL gets
// its turn and the signal handlers due run (on the main thread, as Python
// runs them); an error a handler raises (KeyboardInterrupt among them) ends
// the loop. The loop does not wait for anything here.
void BetweenPasses() {
  // Same guard as WaitWithoutGil: without an interpreter or the GIL, there is nothing to hand
  // over.
  if (!Py_IsInitialized() || !PyGILState_Check()) return;
  // An empty callback: the GIL is released and taken back, which lets a waiting Python thread run
  // in between.
  DrelPyWaitWithoutGil([](void*) {}, nullptr);
  // A negative result means a handler raised; that error becomes the failure that ends the loop.
  if (PyErr_CheckSignals() < 0) DrelPyError_CallFailed();
}

// A call that no caller can take an error from (a dying playback's last
// poll) runs with a Python error already on its way out set aside; its own
// error is reported as unraisable, as an error in __del__ is.
// What the scripts' operations hand it lives until the call returns.
bool RunWithoutCaller(const char* where, void (*call)(void*), void* ctx) {
  // Returns true when the call completed and false when its error was reported as unraisable.
  py::GilScope gil;
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  // Any pending Python error is set aside so the call starts without one, and it is restored
  // unchanged at the end.
  PyErr_Fetch(&type, &value, &tb);
  bool ok = true;
  try {
    // The ResultScope lives until the call returns, which is how values handed back by script
    // operations stay alive that long.
    drel::ResultScope results;
    call(ctx);
  } catch (abi::__forced_unwind&) {
    DrelPyStopThread();
  } catch (...) {
    ok = false;
    // The context text is built from `where` by decoding it as UTF-8 with "replace", so malformed
    // bytes do not make the report fail.
    DrelPyWriteUnraisable(
        std::current_exception(), "a Python error was lost",
        [](void* w) {
          const char* s = static_cast<const char*>(w);
          return PyUnicode_DecodeUTF8(s, static_cast<Py_ssize_t>(std::strlen(s)), "replace");
        },
        const_cast<char*>(where));
  }
  PyErr_Restore(type, value, tb);
  return ok;
}

// Built on the first call and never freed; function-local static initialisation runs the lambda
// exactly once, even when several threads call at the same time.
py::Module& M() {
  static py::Module* m = [] {
    auto* mod = new py::Module("drelevents");
    // Each enumeration maps Python names to the C++ constants of the same name.
    mod->Enum("EEventClass", {{"CLASS_UNKNOWN", CLASS_UNKNOWN},
                              {"CLASS_RENDER_TARGET", CLASS_RENDER_TARGET},
                              {"CLASS_MOUSE", CLASS_MOUSE},
                              {"CLASS_KEYBOARD", CLASS_KEYBOARD},
                              {"CLASS_GAMEPAD", CLASS_GAMEPAD},
                              {"CLASS_TIMER", CLASS_TIMER},
                              {"CLASS_RESOURCE", CLASS_RESOURCE},
                              {"CLASS_EVENT_STREAM", CLASS_EVENT_STREAM},
                              {"CLASS_USER_BEGIN", CLASS_USER_BEGIN}});
    mod->Enum("ERenderTargetEvent", {{"IEVENT_RT_CLOSE", IEVENT_RT_CLOSE},
                                     {"IEVENT_RT_ACTIVATED", IEVENT_RT_ACTIVATED},
                                     {"IEVENT_RT_MODE_TOGGLE", IEVENT_RT_MODE_TOGGLE}});
    mod->Enum("EInputEvent", {{"IEVENT_AXIS_POS_X", IEVENT_AXIS_POS_X},
                              {"IEVENT_AXIS_POS_Y", IEVENT_AXIS_POS_Y},
                              {"IEVENT_AXIS_POS_Z", IEVENT_AXIS_POS_Z},
                              {"IEVENT_AXIS_POS_XROT", IEVENT_AXIS_POS_XROT},
                              {"IEVENT_AXIS_POS_YROT", IEVENT_AXIS_POS_YROT},
                              {"IEVENT_AXIS_POS_ZROT", IEVENT_AXIS_POS_ZROT},
                              {"IEVENT_AXIS_DELTA_X", IEVENT_AXIS_DELTA_X},
                              {"IEVENT_AXIS_DELTA_Y", IEVENT_AXIS_DELTA_Y},
                              {"IEVENT_AXIS_DELTA_Z", IEVENT_AXIS_DELTA_Z},
                              {"IEVENT_AXIS_DELTA_XROT", IEVENT_AXIS_DELTA_XROT},
                              {"IEVENT_AXIS_DELTA_YROT", IEVENT_AXIS_DELTA_YROT},
                              {"IEVENT_AXIS_DELTA_ZROT", IEVENT_AXIS_DELTA_ZROT},
                              {"IEVENT_BUTTON_DOWN", IEVENT_BUTTON_DOWN},
                              {"IEVENT_BUTTON_UP", IEVENT_BUTTON_UP},
                              {"IEVENT_BUTTON_PRESS", IEVENT_BUTTON_PRESS}});
    mod->Enum("ETimerEvent", {{"TIMER_INSTALL", TIMER_INSTALL},
                              {"TIMER_UNINSTALL", TIMER_UNINSTALL},
                              {"TIMER_TICK", TIMER_TICK},
                              {"TIMER_DONE", TIMER_DONE}});
    mod->Enum("EEventStreamEvent",
              {{"EVTSTR_SPAWN_STREAM", EVTSTR_SPAWN_STREAM}, {"EVTSTR_CONDITIONAL", EVTSTR_CONDITIONAL}});
    mod->Enum("ERecieverReturn", {{"EVENT_NOT_HANDLED", EVENT_NOT_HANDLED}, {"EVENT_HANDLED", EVENT_HANDLED}});
    mod->Enum("InputElementType",
              {{"IELEM_UNKNOWN", IELEM_UNKNOWN}, {"IELEM_AXES", IELEM_AXES}, {"IELEM_BUTTON", IELEM_BUTTON}});
    mod->Enum("EventSourceFlags", {{"IFLAGS_RAW_BUTTONS", IFLAGS_RAW_BUTTONS},
                                   {"IFLAGS_TRANSLATE_BUTTONS", IFLAGS_TRANSLATE_BUTTONS},
                                   {"IFLAGS_MOUSE_CLIP", IFLAGS_MOUSE_CLIP}});
    // Only the keys listed here get Python names.
    mod->Enum("KeyCodes",
              {{"KEY_CODES_BEGIN", KEY_CODES_BEGIN}, {"KEY_ESCAPE", KEY_ESCAPE},   {"KEY_F1", KEY_F1},
               {"KEY_F2", KEY_F2},                   {"KEY_F3", KEY_F3},           {"KEY_F4", KEY_F4},
               {"KEY_F5", KEY_F5},                   {"KEY_F6", KEY_F6},           {"KEY_F7", KEY_F7},
               {"KEY_F8", KEY_F8},                   {"KEY_F9", KEY_F9},           {"KEY_F10", KEY_F10},
               {"KEY_F11", KEY_F11},                 {"KEY_F12", KEY_F12},         {"KEY_BACKSPACE", KEY_BACKSPACE},
               {"KEY_TAB", KEY_TAB},                 {"KEY_CAPS", KEY_CAPS},       {"KEY_ENTER", KEY_ENTER},
               {"KEY_SHIFT", KEY_SHIFT},             {"KEY_CONTROL", KEY_CONTROL}, {"KEY_ALT", KEY_ALT},
               {"KEY_PAUSE", KEY_PAUSE},             {"KEY_INSERT", KEY_INSERT},   {"KEY_DELETE", KEY_DELETE},
               {"KEY_HOME", KEY_HOME},               {"KEY_END", KEY_END},         {"KEY_PGUP", KEY_PGUP},
               {"KEY_PGDOWN", KEY_PGDOWN},           {"KEY_UP", KEY_UP},           {"KEY_DOWN", KEY_DOWN},
               {"KEY_LEFT", KEY_LEFT},               {"KEY_RIGHT", KEY_RIGHT},     {"KEY_NUMPAD_1", KEY_NUMPAD_1},
               {"KEY_NUMPAD_2", KEY_NUMPAD_2},       {"KEY_NUMPAD_3", KEY_NUMPAD_3},
               {"KEY_NUMPAD_4", KEY_NUMPAD_4},       {"KEY_NUMPAD_5", KEY_NUMPAD_5},
               {"KEY_NUMPAD_6", KEY_NUMPAD_6},       {"KEY_NUMPAD_7", KEY_NUMPAD_7},
               {"KEY_NUMPAD_8", KEY_NUMPAD_8},       {"KEY_NUMPAD_9", KEY_NUMPAD_9},
               {"KEY_NUMPAD_0", KEY_NUMPAD_0},       {"KEY_DECIMAL", KEY_DECIMAL}, {"KEY_ADD", KEY_ADD},
               {"KEY_SUBTRACT", KEY_SUBTRACT},       {"KEY_MULTIPLY", KEY_MULTIPLY},
               {"KEY_DIVIDE", KEY_DIVIDE}});
    // Event is exposed as a struct with five members named after its fields; this is the type
    // whose data Raise overwrites in place.
    mod->Struct<Event>("Event", {py::Member("eventClass", &Event::eventClass),
                                 py::Member("eventType", &Event::eventType), py::Member("value", &Event::value),
                                 py::Member("deviceID", &Event::deviceID),
                                 py::Member("elementID", &Event::elementID)});
    mod->Sequence<IEventSeq>("IEventSeq");
    mod->Struct<FeedbackDescriptor>("FeedbackDescriptor",
                                    {py::Member("placeholder_dont_use", &FeedbackDescriptor::placeholder_dont_use)});
    // Each interface registers its methods, then its read-only (DREL_ATTR_RO) and read-write
    // (DREL_ATTR) attributes, then the server class through which a Python subclass implements it.
    mod->Interface<IEventSource>("IEventSource")
        .Method<&IEventSource::QueueBufferedEvents>("QueueBufferedEvents")
        .DREL_ATTR_RO(IEventSource, id)
        .DREL_ATTR_RO(IEventSource, eventClass)
        .DREL_ATTR_RO(IEventSource, description)
        .DREL_ATTR(IEventSource, handled)
        .DREL_ATTR(IEventSource, flags)
        .Server<IEventSource_pyserver>();
    mod->Interface<IInputDeviceElement>("IInputDeviceElement")
        .DREL_ATTR_RO(IInputDeviceElement, description)
        .DREL_ATTR_RO(IInputDeviceElement, type)
        .DREL_ATTR_RO(IInputDeviceElement, ID)
        .Server<IInputDeviceElement_pyserver>();
    mod->Sequence<IInputDeviceElementSeq>("IInputDeviceElementSeq");
    // Bases are named by their qualified Python name, so IInputDeviceEventSource is registered
    // after IEventSource and IMouseInputDevice after it.
    mod->Interface<IInputDeviceEventSource>("IInputDeviceEventSource")
        .Base("drelevents.IEventSource")
        .Method<&IInputDeviceEventSource::GetElement>("GetElement")
        .Method<&IInputDeviceEventSource::FeedbackEffect>("FeedbackEffect")
        .DREL_ATTR_RO(IInputDeviceEventSource, elements)
        .Server<IInputDeviceEventSource_pyserver>();
    mod->Interface<IMouseInputDevice>("IMouseInputDevice")
        .Base("drelevents.IInputDeviceEventSource")
        .Method<&IMouseInputDevice::SetPosition>("SetPosition")
        .Server<IMouseInputDevice_pyserver>();
    mod->Interface<IEventReciever>("IEventReciever")
        .Method<&IEventReciever::Raise>("Raise")
        .Server<IEventReciever_pyserver>();
    mod->Interface<ITimer>("ITimer")
        .Method<&ITimer::Seek>("Seek")
        .Method<&ITimer::IsDone>("IsDone")
        .DREL_ATTR_RO(ITimer, time)
        .DREL_ATTR(ITimer, tickFrequency)
        .DREL_ATTR(ITimer, duration)
        .DREL_ATTR(ITimer, running)
        .DREL_ATTR(ITimer, eventReciever)
        .Server<ITimer_pyserver>();
    mod->Interface<IStreamEvent>("IStreamEvent")
        .DREL_ATTR_RO(IStreamEvent, timestamp)
        .DREL_ATTR_RO(IStreamEvent, event)
        .DREL_ATTR_RO(IStreamEvent, eventData)
        .Server<IStreamEvent_pyserver>();
    mod->Sequence<IStreamEventSeq>("IStreamEventSeq");
    // Its base lives in the drelres module; the server above forwards the resource operations as
    // well.
    mod->Interface<IEventStream>("IEventStream")
        .Base("drelres.IResource")
        .DREL_ATTR_RO(IEventStream, duration)
        .DREL_ATTR_RO(IEventStream, events)
        .Server<IEventStream_pyserver>();
    // Its base comes from drelscene, whose operations SceneElementServer forwards for Python
    // implementations.
    mod->Interface<IEventStreamPlayback>("IEventStreamPlayback")
        .Base("drelscene.ISceneElement")
        .Method<&IEventStreamPlayback::EventData>("EventData")
        .Method<&IEventStreamPlayback::IsDone>("IsDone")
        .DREL_ATTR(IEventStreamPlayback, stream)
        .Server<IEventStreamPlayback_pyserver>();
    mod->Interface<IState>("IState")
        .Method<&IState::Value>("Value")
        .DREL_ATTR_RO(IState, name)
        .Server<IState_pyserver>();
    mod->Sequence<IStateSeq>("IStateSeq");
    mod->Interface<IStateSink>("IStateSink")
        .Method<&IStateSink::FindState>("FindState")
        .DREL_ATTR_RO(IStateSink, name)
        .DREL_ATTR_RO(IStateSink, states)
        .Server<IStateSink_pyserver>();
    mod->Interface<IEventManager>("IEventManager")
        .Method<&IEventManager::CreateTimer>("CreateTimer")
        .Method<&IEventManager::InstallTimer>("InstallTimer")
        .Method<&IEventManager::UninstallTimer>("UninstallTimer")
        .Method<&IEventManager::CreateEventStreamPlayback>("CreateEventStreamPlayback")
        .Method<&IEventManager::InstallEventStreamPlayback>("InstallEventStreamPlayback")
        .Method<&IEventManager::UninstallEventStreamPlayback>("UninstallEventStreamPlayback")
        .Method<&IEventManager::RegisterEventSource>("RegisterEventSource")
        .Method<&IEventManager::UnregisterEventSource>("UnregisterEventSource")
        .Method<&IEventManager::GetEventSource>("GetEventSource")
        .Method<&IEventManager::RegisterEventReciever>("RegisterEventReciever")
        .Method<&IEventManager::UnregisterEventReciever>("UnregisterEventReciever")
        .Method<&IEventManager::StartEventLoop>("StartEventLoop")
        .Method<&IEventManager::StopEventLoop>("StopEventLoop")
        .Method<&IEventManager::SuspendLocalTime>("SuspendLocalTime")
        .Method<&IEventManager::ResumeLocalTime>("ResumeLocalTime")
        .Method<&IEventManager::QueueEvent>("QueueEvent")
        .Method<&IEventManager::FlushEventQueue>("FlushEventQueue")
        .Method<&IEventManager::CreateStateSink>("CreateStateSink")
        .Method<&IEventManager::RegisterStateSink>("RegisterStateSink")
        .Method<&IEventManager::UnregisterStateSink>("UnregisterStateSink")
        .Method<&IEventManager::FindStateSink>("FindStateSink")
        .DREL_ATTR(IEventManager, maxLoopFrequency)
        .Server<IEventManager_pyserver>();
    // The manager and the two resource format handlers are exposed as components.
    mod->Component<IEventManager>("EventManager");
    mod->Component<drelres::IResourceFormatHandler>("EvtHandler");
    mod->Component<drelres::IResourceFormatHandler>("EvbHandler");
    // The hooks are installed while the module is built, so the manager's lock waits, detached
    // calls and loop passes go through these Python-aware functions from the first import onward.
    SetLockWaitHook(&WaitWithoutGil);
    SetDetachedCallHook(&RunWithoutCaller);
    SetBetweenPassesHook(&BetweenPasses);
    return mod;
  }();
  return *m;
}

}  // namespace
}  // namespace drelevents

// Declares the extension module: the object built by M() together with CreateComponent.
DREL_PY_MODULE(drelevents, drelevents::M(), drelevents::CreateComponent)
