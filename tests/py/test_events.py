"""The drelevents module: the record, the enums, the manager's loop with
Python receivers, timers and sources."""
import gc
import weakref

import pytest

import drel

try:
    import drelres
except ImportError:
    drelres = None
    import drel_fakeres  # noqa: F401  a stand-in resource manager
if drelres is not None and not hasattr(drelres, "ResourceManager"):
    pytest.skip("the event manager needs drelres's resource manager", allow_module_level=True)

import drelevents as ev

KB = ev.EEventClass.CLASS_KEYBOARD
USER = ev.EEventClass.CLASS_USER_BEGIN


def classes(*cls):
    seq = drel.System().CreateUInt32Seq()
    for c in cls:
        seq += c
    return seq


class Receiver(ev.IEventReciever):
    def __init__(self, result=ev.ERecieverReturn.EVENT_NOT_HANDLED, action=None):
        ev.IEventReciever.__init__(self)
        self.seen = []
        self.result = result
        self.action = action

    def Raise(self, e):
        self.seen.append((e.eventClass, e.eventType, e.value, e.deviceID, e.elementID))
        if self.action:
            self.action(e)
        return self.result


class Source(ev.IEventSource):
    # Attributes of the interface are declared in the class, so the instance
    # values shadow the native accessors.
    handled = 1
    flags = 0

    def __init__(self, mgr, cls):
        ev.IEventSource.__init__(self)
        self.mgr = mgr
        self.cls = cls
        self.buffer = []

    id = property(lambda self: 0)
    eventClass = property(lambda self: self.cls)
    description = property(lambda self: "script source")

    def QueueBufferedEvents(self):
        out, self.buffer = self.buffer, []
        for e in out:
            self.mgr.QueueEvent(e)
        return len(out)


@pytest.fixture
def mgr():
    m = ev.EventManager()
    assert m is not None
    yield m
    m.FlushEventQueue()


def stop_after_ticks(mgr, n, log):
    """A Python timer whose receiver stops the loop after n ticks."""
    class StopTimer(ev.IEventReciever):
        def Raise(self, e):
            log.append(e.eventType)
            if e.eventType == ev.ETimerEvent.TIMER_TICK and log.count(ev.ETimerEvent.TIMER_TICK) == n:
                mgr.StopEventLoop()
            return ev.ERecieverReturn.EVENT_HANDLED

    t = mgr.CreateTimer()
    t.tickFrequency = -1.0  # a tick every pass
    t.eventReciever = StopTimer()
    mgr.InstallTimer(t)
    return t


def test_record_enums_and_types_in_order():
    assert ev.Event() == ev.Event(0, 0, 0.0, 0, 0)
    e = ev.Event(5, 2, 0.5)
    assert (e.eventClass, e.eventType, e.value, e.deviceID, e.elementID) == (5, 2, 0.5, 0, 0)
    assert ev.KeyCodes.KEY_CODES_BEGIN == ev.KeyCodes.KEY_ESCAPE == 256
    assert ev.KeyCodes.KEY_DIVIDE == 301 and ev.KeyCodes.KEY_NUMPAD_0 == 296
    assert ev.EEventClass.CLASS_USER_BEGIN == 10000
    assert issubclass(ev.IMouseInputDevice, ev.IInputDeviceEventSource)
    assert issubclass(ev.IInputDeviceEventSource, ev.IEventSource)
    assert issubclass(ev.IEventManager, drel.IObject)
    assert ev.EventManager() == ev.EventManager()  # one native manager


def test_loop_with_python_receiver_and_python_timer(mgr):
    r = Receiver()
    mgr.RegisterEventReciever(classes(USER), r)
    ticks = []
    timer = stop_after_ticks(mgr, 3, ticks)
    mgr.QueueEvent(ev.Event(USER, 7, 1.5, 0, 9))
    mgr.StartEventLoop()
    assert ticks[0] == ev.ETimerEvent.TIMER_INSTALL
    assert ticks.count(ev.ETimerEvent.TIMER_TICK) == 3
    assert r.seen == [(USER, 7, 1.5, 0, 9)]
    mgr.UninstallTimer(timer)
    assert ticks[-1] == ev.ETimerEvent.TIMER_UNINSTALL
    mgr.UnregisterEventReciever(r)


def test_receiver_gets_a_copy_and_handled_stops_delivery(mgr):
    def scribble(e):
        e.eventType = 99
    first = Receiver(action=scribble)
    second = Receiver(result=ev.ERecieverReturn.EVENT_HANDLED)
    third = Receiver()
    for r in (first, second, third):
        mgr.RegisterEventReciever(classes(KB), r)
    ticks = []
    timer = stop_after_ticks(mgr, 1, ticks)
    mgr.QueueEvent(ev.Event(KB, 1))
    mgr.StartEventLoop()
    assert second.seen == [(KB, 1, 0.0, 0, 0)]
    assert third.seen == []
    # Flags and states come back as plain integers.
    native_timer = mgr.CreateTimer()
    assert type(native_timer.IsDone()) is int
    for r in (first, second, third):
        mgr.UnregisterEventReciever(r)
    mgr.UninstallTimer(timer)


def test_python_error_in_receiver_leaves_the_loop_and_the_manager_usable(mgr):
    def boom(e):
        raise RuntimeError("receiver failed")
    bad = Receiver(action=boom)
    mgr.RegisterEventReciever(classes(USER + 1), bad)
    mgr.QueueEvent(ev.Event(USER + 1))
    with pytest.raises(RuntimeError, match="receiver failed"):
        mgr.StartEventLoop()
    mgr.UnregisterEventReciever(bad)
    good = Receiver()
    mgr.RegisterEventReciever(classes(USER + 1), good)
    ticks = []
    timer = stop_after_ticks(mgr, 2, ticks)
    mgr.QueueEvent(ev.Event(USER + 1, 2))
    mgr.StartEventLoop()
    assert good.seen == [(USER + 1, 2, 0.0, 0, 0)]
    mgr.UnregisterEventReciever(good)
    mgr.UninstallTimer(timer)


def test_python_source_is_polled_and_found_by_class(mgr):
    src = Source(mgr, USER + 2)
    mgr.RegisterEventSource(src)
    assert mgr.GetEventSource(USER + 2, 0) is src
    r = Receiver()
    mgr.RegisterEventReciever(classes(USER + 2), r)
    src.buffer = [ev.Event(USER + 2, 1), ev.Event(USER + 2, 2)]
    ticks = []
    timer = stop_after_ticks(mgr, 1, ticks)
    mgr.StartEventLoop()
    assert [s[1] for s in r.seen] == [1, 2]
    mgr.UnregisterEventSource(src)
    assert src.handled == 0  # cleared on the way out
    assert mgr.GetEventSource(USER + 2, 0) is None
    mgr.UnregisterEventReciever(r)
    mgr.UninstallTimer(timer)


def test_dropped_python_source_leaves_the_list(mgr):
    src = Source(mgr, USER + 3)
    ref = weakref.ref(src)
    mgr.RegisterEventSource(src)
    del src
    gc.collect()
    assert ref() is None  # the manager holds no reference to sources
    assert mgr.GetEventSource(USER + 3, 0) is None
    ticks = []
    timer = stop_after_ticks(mgr, 2, ticks)
    mgr.StartEventLoop()  # polls what is left without touching the dead source
    mgr.UninstallTimer(timer)


def test_python_timer_is_advanced_by_the_loop(mgr):
    class Countdown(ev.ITimer):
        time = tickFrequency = duration = 0.0
        running = 0
        eventReciever = None

        def __init__(self):
            ev.ITimer.__init__(self)
            self.seeks = 0

        def Seek(self, dt):
            self.seeks += 1
            if self.seeks == 3:
                mgr.StopEventLoop()

        def IsDone(self):
            return int(self.seeks >= 3)

    t = Countdown()
    mgr.InstallTimer(t)
    assert t.running  # set by the manager
    mgr.StartEventLoop()
    assert t.seeks == 3
    mgr.UninstallTimer(t)  # already removed as done: nothing happens


def test_state_sinks(mgr):
    class State(ev.IState):
        def __init__(self, name, v):
            ev.IState.__init__(self)
            self._n, self._v = name, v
        name = property(lambda self: self._n)

        def Value(self):
            return self._v

    sink = mgr.CreateStateSink("player")
    sink.states.__iadd__(State("lives", 3))
    assert sink.FindState("lives").Value() == 3
    assert sink.FindState("Lives") is None
    mgr.RegisterStateSink(sink)
    assert mgr.FindStateSink("player") == sink
    assert mgr.FindStateSink("PLAYER") is None
    mgr.UnregisterStateSink(sink)
    assert mgr.FindStateSink("player") is None


def test_max_loop_frequency_attribute(mgr):
    mgr.maxLoopFrequency = 60
    assert mgr.maxLoopFrequency == 60.0
    mgr.maxLoopFrequency = 0.0


def test_receiver_without_raise_or_with_a_bad_result_fails_at_once(mgr):
    class Lazy(ev.IEventReciever):
        pass

    class Wrong(ev.IEventReciever):
        def Raise(self, e):
            return "handled"

    for r, error in ((Lazy(), NotImplementedError), (Wrong(), TypeError)):
        mgr.RegisterEventReciever(classes(USER + 4), r)
        mgr.QueueEvent(ev.Event(USER + 4))
        with pytest.raises(error):
            mgr.StartEventLoop()
        mgr.UnregisterEventReciever(r)


def test_python_source_error_leaves_the_loop_and_releases_the_lock(mgr):
    class Failing(Source):
        def QueueBufferedEvents(self):
            raise KeyError("device gone")

    src = Failing(mgr, USER + 5)
    mgr.RegisterEventSource(src)
    with pytest.raises(KeyError):
        mgr.StartEventLoop()
    assert mgr.GetEventSource(USER + 5, 0) is src  # the lock is free again
    with pytest.raises(KeyError):
        mgr.UnregisterEventSource(src)  # its last poll fails, it leaves anyway
    assert mgr.GetEventSource(USER + 5, 0) is None


def test_timer_receiver_replaced_inside_its_own_call(mgr):
    """A receiver that takes itself off its timer (the last reference to it)
    and then touches itself still runs to the end of its call, and the
    event object it was handed may be kept."""
    kept = []
    t = mgr.CreateTimer()
    t.tickFrequency = -1.0

    class Once(ev.IEventReciever):
        def Raise(self, e):
            if e.eventType != ev.ETimerEvent.TIMER_TICK:
                return ev.ERecieverReturn.EVENT_HANDLED
            t.eventReciever = None
            self.after = e.eventType
            kept.append(e)
            mgr.StopEventLoop()
            return ev.ERecieverReturn.EVENT_HANDLED

    t.eventReciever = Once()
    mgr.InstallTimer(t)
    mgr.StartEventLoop()
    mgr.UninstallTimer(t)
    assert t.eventReciever is None
    assert [e.eventType for e in kept] == [ev.ETimerEvent.TIMER_TICK]
