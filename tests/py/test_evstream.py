"""Event streams from Python: the module's types in order, the stream and
playback objects, the two format handlers, Python-implemented entries and
state sinks driving conditional events through the main loop."""
import struct

import pytest

import drel

try:
    import drelres
    HAVE_REAL_DRELRES = hasattr(drelres, "ResourceManager")
except ImportError:
    HAVE_REAL_DRELRES = False
if not HAVE_REAL_DRELRES:
    # The stand-in resource manager, beside the real streams when they exist.
    import drel_fakeres  # noqa: F401

import drelevents as ev
import drelscene
import drelxml

GAME = ev.EEventClass.CLASS_USER_BEGIN

TYPES = [
    "EEventClass", "ERenderTargetEvent", "EInputEvent", "ETimerEvent", "EEventStreamEvent",
    "ERecieverReturn", "InputElementType", "EventSourceFlags", "KeyCodes", "Event", "IEventSeq",
    "FeedbackDescriptor", "IEventSource", "IInputDeviceElement", "IInputDeviceElementSeq",
    "IInputDeviceEventSource", "IMouseInputDevice", "IEventReciever", "ITimer", "IStreamEvent",
    "IStreamEventSeq", "IEventStream", "IEventStreamPlayback", "IState", "IStateSeq", "IStateSink",
    "IEventManager",
]

STREAM = """<event_stream>
  <classes>
    <classdef name="stream" value="7"><eventdef name="conditional" value="1"/></classdef>
    <classdef name="game" value="10000">
      <eventdef name="hit" value="1"/><eventdef name="over" value="2"/><eventdef name="go" value="3"/>
    </classdef>
  </classes>
  <event><timestamp value="0"/><eventClass value="game"/><eventType value="hit"/><value value="0.5"/>
    <say text="hello" voice="low"/></event>
  <event><timestamp value="0"/><eventClass value="stream"/><eventType value="conditional"/>
    <code><if c="player.lives &lt;= 0"><raise e="over"/></if><else><raise e="go"/></else>
      <event name="over"><eventClass value="game"/><eventType value="over"/></event>
      <event name="go"><eventClass value="game"/><eventType value="go"/></event></code></event>
</event_stream>
"""


def resource_manager():
    if HAVE_REAL_DRELRES:
        return drelres.ResourceManager()
    import drel_fakeres
    return drel_fakeres.ResourceManager()


@pytest.fixture
def mgr():
    m = ev.EventManager()
    yield m
    m.FlushEventQueue()


@pytest.fixture
def handlers():
    rm = resource_manager()
    evt, evb = ev.EvtHandler(), ev.EvbHandler()
    rm.RegisterFormatHandler(evt)
    rm.RegisterFormatHandler(evb)
    yield rm, evt, evb
    rm.UnregisterFormatHandler("evt")
    rm.UnregisterFormatHandler("evb")


def test_types_in_order_and_their_bases():
    names = [n for n, v in vars(ev).items() if isinstance(v, type)]
    assert names == TYPES
    assert issubclass(ev.IEventStreamPlayback, drelscene.ISceneElement)
    assert ev.IEventStream.__base__.__name__.endswith("IResource")
    for seq in ("IEventSeq", "IInputDeviceElementSeq", "IStreamEventSeq", "IStateSeq", "IStateSink"):
        assert issubclass(getattr(ev, seq), drel.IObject)
    assert ev.Event() == ev.Event(0, 0, 0.0, 0, 0)
    e = ev.Event(5, 2, 0.5)
    assert (e.eventClass, e.eventType, e.value, e.deviceID, e.elementID) == (5, 2, 0.5, 0, 0)
    assert ev.EEventStreamEvent.EVTSTR_CONDITIONAL == 1
    assert ev.EvtHandler().format == "evt" and ev.EvbHandler().format == "evb"


def test_loaded_stream_from_python(tmp_path, handlers):
    rm, evt, evb = handlers
    path = tmp_path / "s.evt"
    path.write_text(STREAM)
    s = ev.IEventStream(evt.Load(str(path)))  # the resource asked for its stream interface
    assert s.duration == 0.0 and s.locator == str(path) and s.size == 2
    entries = list(s.events)
    assert [e.event.eventType for e in entries] == [1, 1]
    first = entries[0]
    assert first.timestamp == 0.0 and first.event.value == 0.5
    assert [el.name for el in first.eventData] == ["say"]
    assert [(a.name, a.value) for a in first.eventData[0].attrs] == [("text", "hello"), ("voice", "low")]
    # Saved as evb through the handler and read back.
    out = tmp_path / "s.evb"
    assert evb.Save(s, str(out))
    data = out.read_bytes()
    assert struct.unpack_from("<II", data) == (len(data), 2)
    again = evb.Load(str(out))
    assert again.size == 2
    # x.evt missing: x.evb is loaded instead, under its own name.
    fallback = evt.Load(str(tmp_path / "s.evt")[:-4] + "-none.evt")
    assert fallback is None
    (tmp_path / "s.evt").unlink()
    assert evt.Load(str(tmp_path / "s.evt")).locator == str(out)


def test_playback_attributes(mgr):
    p = mgr.CreateEventStreamPlayback("named")
    assert isinstance(p, ev.IEventStreamPlayback)
    assert p.stream is None and p.EventData(0) is None
    assert p.IsDone()
    p.rate = 2.0
    p.loopCount = 0
    assert (p.rate, p.loopCount, p.duration) == (2.0, 0, 0.0)
    src = ev.IEventSource(p)
    assert src.description == "named" and src.eventClass == ev.EEventClass.CLASS_EVENT_STREAM
    src.handled = 0
    assert src.handled
    mgr.InstallEventStreamPlayback(p)
    assert not p.IsDone()
    mgr.UninstallEventStreamPlayback(p)


class PyState(ev.IState):
    def __init__(self, name, v):
        ev.IState.__init__(self)
        self._n, self.v = name, v
    name = property(lambda self: self._n)

    def Value(self):
        return self.v


class PySink(ev.IStateSink):
    """A state sink written in Python, found by the manager by its name."""
    def __init__(self, name, states):
        ev.IStateSink.__init__(self)
        self._n, self._states = name, states
        self.asked = []
    name = property(lambda self: self._n)
    states = property(lambda self: None)

    def FindState(self, name):
        self.asked.append(name)
        return self._states.get(name)


class Receiver(ev.IEventReciever):
    def __init__(self, mgr, stop_type):
        ev.IEventReciever.__init__(self)
        self.mgr, self.stop_type, self.seen = mgr, stop_type, []

    def Raise(self, e):
        self.seen.append((e.eventType, e.deviceID))
        if e.eventType == self.stop_type:
            self.mgr.StopEventLoop()
        return ev.ERecieverReturn.EVENT_NOT_HANDLED


def play(mgr, rm, path, lives):
    sink = PySink("player", {"lives": PyState("lives", lives)})
    mgr.RegisterStateSink(sink)
    seq = drel.System().CreateUInt32Seq()
    seq += GAME
    r = Receiver(mgr, None)
    mgr.RegisterEventReciever(seq, r)
    p = mgr.CreateEventStreamPlayback("script")
    p.stream = ev.IEventStream(rm.Load(str(path)))
    assert p.stream is not None
    mgr.InstallEventStreamPlayback(p)
    r.stop_type = 2 if lives <= 0 else 3
    mgr.StartEventLoop()
    mgr.UnregisterEventReciever(r)
    mgr.UnregisterStateSink(sink)
    return r.seen, p, sink


def test_python_state_sink_drives_conditional_events(tmp_path, mgr, handlers):
    rm = handlers[0]
    path = tmp_path / "play.evt"
    path.write_text(STREAM)
    seen, p, sink = play(mgr, rm, path, 0)
    assert [t for t, _ in seen] == [1, 2]
    assert sink.asked == ["lives"]
    assert p.IsDone()
    token = {d for _, d in seen}
    assert len(token) == 1 and token.pop() != 0
    seen, _, _ = play(mgr, rm, path, 5)
    assert [t for t, _ in seen] == [1, 3]


class PyEntry(ev.IStreamEvent):
    """An entry written in Python, played by the native playback."""
    def __init__(self, t, e):
        ev.IStreamEvent.__init__(self)
        self._t, self._e = t, e
    timestamp = property(lambda self: self._t)
    event = property(lambda self: self._e)
    eventData = property(lambda self: None)


def test_python_entries_in_a_native_stream(tmp_path, mgr, handlers):
    rm, evt, _ = handlers
    path = tmp_path / "one.evt"
    path.write_text("<event_stream><event><timestamp value='0'/></event></event_stream>")
    stream = ev.IEventStream(evt.Load(str(path)))
    p = mgr.CreateEventStreamPlayback("mixed")
    p.stream = stream
    events = p.stream.events
    events[0] = PyEntry(0.0, ev.Event(GAME, 42, 2.5, 0, 1))
    assert events[0].event.eventType == 42
    seq = drel.System().CreateUInt32Seq()
    seq += GAME
    r = Receiver(mgr, 42)
    mgr.RegisterEventReciever(seq, r)
    mgr.InstallEventStreamPlayback(p)
    mgr.StartEventLoop()
    mgr.UnregisterEventReciever(r)
    assert r.seen[0][0] == 42


class PyStream(ev.IEventStream):
    """A stream written in Python over another stream's entries."""
    def __init__(self, entries, duration):
        ev.IEventStream.__init__(self)
        self._entries, self._d = entries, duration
    locator = property(lambda self: "py")
    size = property(lambda self: len(self._entries))
    duration = property(lambda self: self._d)
    events = property(lambda self: self._entries)


class PyPlayback(ev.IEventStreamPlayback):
    """A playback written in Python, advanced by the main loop."""
    def __init__(self, mgr):
        ev.IEventStreamPlayback.__init__(self)
        self.mgr, self.calls = mgr, []

    def Run(self, scene):
        self.calls.append(("Run", scene))

    def Seek(self, dt):
        self.calls.append(("Seek", dt))
        self.mgr.StopEventLoop()

    def IsDone(self):
        return True


def test_python_stream_and_python_playback(tmp_path, mgr, handlers):
    evt = handlers[1]
    path = tmp_path / "two.evt"
    path.write_text("<event_stream><event><timestamp value='0.5'/><eventType value='3'/></event>"
                    "<event><timestamp value='0'/></event></event_stream>")
    native = ev.IEventStream(evt.Load(str(path)))
    py = PyStream(native.events, 0.5)
    p = mgr.CreateEventStreamPlayback("plays python")
    p.stream = py
    assert p.duration == 0.5 and p.stream.locator == "py"
    assert p.EventData(1) is not None
    mgr.InstallEventStreamPlayback(p)
    p.Seek(1.0)
    assert p.IsDone()
    # A duration that is not a number ends nothing.
    q = mgr.CreateEventStreamPlayback("no duration")
    q.stream = PyStream(native.events, float("nan"))
    q.Run(None)
    q.Seek(1.0)
    assert not q.IsDone() and q.time == 1.0
    mgr.FlushEventQueue()

    pp = PyPlayback(mgr)
    mgr.InstallEventStreamPlayback(pp)
    mgr.StartEventLoop()
    assert pp.calls[0] == ("Run", None) and pp.calls[1][0] == "Seek"
    mgr.UninstallEventStreamPlayback(pp)


class DataEntry(PyEntry):
    """An entry with event data, whose event record may first run `before`."""
    def __init__(self, t, e, data=None, before=None):
        PyEntry.__init__(self, t, e)
        self._d, self.before = data, before
    eventData = property(lambda self: self._d)

    @property
    def event(self):
        if self.before:
            self.before()
        return self._e


class LocatorAttr(drelxml.IAttr):
    """A spawn's filename attribute whose value first runs `before`."""
    def __init__(self, before):
        drelxml.IAttr.__init__(self)
        self.before = before
    name = property(lambda self: "src")

    @property
    def value(self):
        self.before()
        return "nothing.evt"


@pytest.mark.parametrize("failing", ["spawn attribute", "entry event"])
def test_entries_after_one_whose_script_raises_are_delivered_when_the_loop_runs_again(
        tmp_path, mgr, handlers, failing):
    raised = []

    def fail_once():
        if not raised:
            raised.append(True)
            raise KeyError("a script's error")

    if failing == "spawn attribute":
        xml = drelxml.XmlSystem()
        attrs = xml.CreateAttrSeq()
        attrs += LocatorAttr(fail_once)
        el = xml.CreateElement()
        el.name = "filename"
        el.attrs = attrs
        data = xml.CreateElementSeq()
        data += el
        first = DataEntry(0.0, ev.Event(ev.EEventClass.CLASS_EVENT_STREAM, ev.EEventStreamEvent.EVTSTR_SPAWN_STREAM),
                          data)
    else:
        first = DataEntry(0.0, ev.Event(GAME, 1), before=fail_once)
    path = tmp_path / "four.evt"
    path.write_text("<event_stream>" + "<event><timestamp value='0'/></event>" * 4 + "</event_stream>")
    stream = ev.IEventStream(handlers[1].Load(str(path)))
    for i, entry in enumerate([first, PyEntry(0.0, ev.Event(GAME, 42)), PyEntry(0.0, ev.Event(GAME, 4)),
                               PyEntry(0.0, ev.Event(GAME, 999))]):
        stream.events[i] = entry
    seq = drel.System().CreateUInt32Seq()
    seq += GAME
    r = Receiver(mgr, 999)
    mgr.RegisterEventReciever(seq, r)
    # Ends a loop that waits in vain.
    guard = mgr.CreateTimer()
    guard.tickFrequency = -1.0
    guard.duration = 1e9
    ticks = []

    class Guard(ev.IEventReciever):
        def Raise(self, e):
            ticks.append(e.eventType)
            if len(ticks) > 50:
                mgr.StopEventLoop()
            return ev.ERecieverReturn.EVENT_NOT_HANDLED

    guard.eventReciever = Guard()
    mgr.InstallTimer(guard)
    p = mgr.CreateEventStreamPlayback("raising")
    p.stream = stream
    mgr.InstallEventStreamPlayback(p)
    try:
        with pytest.raises(KeyError):
            mgr.StartEventLoop()
        mgr.StartEventLoop()
    finally:
        mgr.UninstallTimer(guard)
        mgr.UnregisterEventReciever(r)
        mgr.UninstallEventStreamPlayback(p)
    assert [t for t, _ in r.seen] == [42, 4, 999]


# ---------------------------------------------------------------------------
# Loads that meet: each load of an evt file keeps its own parse state.

class PartsStream(drelres.IStream if HAVE_REAL_DRELRES else object):
    """An evt file served by a script 16 bytes a Read; each Read first runs
    `during` (once, or every time with `always`)."""

    def __init__(self, text, during, always=False):
        drelres.IStream.__init__(self)
        self.data, self.during, self.always, self._pos = text.encode(), during, always, 0

    def Read(self, buf, n):
        if self.during:
            f = self.during
            if not self.always:
                self.during = None
            f()
        part = self.data[self._pos:self._pos + min(n, 16)]
        buf.Resize(len(part))
        for i, b in enumerate(part):
            buf[i] = b
        self._pos += len(part)
        return len(part) == n

    def ReadLine(self, buf):
        return False

    def Write(self, buf):
        return False

    def Seek(self, offset, direction):
        return False

    size = property(lambda self: len(self.data))
    pos = property(lambda self: self._pos)


def evt_text(types):
    return ("<event_stream><classes><classdef name='game' value='%d'/></classes>" % GAME
            + "".join("<event><timestamp value='%d'/><eventClass value='game'/><eventType value='%d'/></event>"
                      % (i, t) for i, t in enumerate(types))
            + "</event_stream>")


def types_of(resource):
    return [e.event.eventType for e in ev.IEventStream(resource).events]


@pytest.mark.skipif(not HAVE_REAL_DRELRES, reason="script streams need the real stream manager")
@pytest.mark.parametrize("where", ["other thread", "inside the read"])
def test_evt_loads_that_meet_each_read_their_own_file(tmp_path, where):
    import threading
    evt = ev.EvtHandler()
    files = []
    for i in range(30):
        files.append(tmp_path / ("disk%d.evt" % i))
        files[-1].write_text(evt_text([100 + i, 200 + i]))
    got = []

    def load_all():
        for f in files:
            r = evt.Load(str(f))
            got.append(types_of(r) if r else None)

    inside, done = threading.Event(), threading.Event()
    if where == "other thread":
        # The script's slow read lets the main thread load its 30 files
        # while the first load is in the middle of its own file.
        def wait_for_main():
            inside.set()
            assert done.wait(30)
        slow = PartsStream(evt_text([1, 2, 3]), wait_for_main)
    else:
        slow = PartsStream(evt_text([1, 2, 3]), load_all)
    sm = drelres.StreamManager()
    sm.CacheStream(slow, "slow.evt")
    try:
        outer = []
        if where == "other thread":
            t = threading.Thread(target=lambda: outer.append(evt.Load("slow.evt")))
            t.start()
            try:
                assert inside.wait(30)
                load_all()
            finally:
                done.set()
                t.join()
        else:
            outer.append(evt.Load("slow.evt"))
    finally:
        sm.UncacheStream(slow)
    assert got == [[100 + i, 200 + i] for i in range(30)]
    assert types_of(outer[0]) == [1, 2, 3]


# ---------------------------------------------------------------------------
# Timestamps that are not finite: such an entry is never due, and every
# other entry arrives at its time. Four entries at 0.5, x, 1.5 and 2.0 s.

def evb_bytes(bits):
    stamps = [struct.unpack("<I", struct.pack("<f", 0.5))[0], bits,
              struct.unpack("<I", struct.pack("<f", 1.5))[0], struct.unpack("<I", struct.pack("<f", 2.0))[0]]
    body = b"".join(struct.pack("<IIIIIII", t, GAME, i + 1, 0, 0, 0, 0) for i, t in enumerate(stamps))
    return struct.pack("<II", 8 + len(body), 4) + body


NOT_FINITE = {
    "evb NaN": ("s.evb", evb_bytes(0x7FC00000)),
    "evb NaN with the sign bit": ("s.evb", evb_bytes(0xFFC00000)),
    "evb infinity": ("s.evb", evb_bytes(0x7F800000)),
    "evb minus infinity": ("s.evb", evb_bytes(0xFF800000)),
    # The file grammar has no NaN; a number too large for a float is infinite.
    "evt infinity": ("s.evt", ("<event_stream><classes><classdef name='g' value='%d'/></classes>" % GAME + "".join(
        "<event><timestamp value='%s'/><eventClass value='g'/><eventType value='%d'/></event>" % (t, i + 1)
        for i, t in enumerate(["0.5", "1e39", "1.5", "2"])) + "</event_stream>").encode()),
    "script entry NaN": None,
}


@pytest.mark.parametrize("case", sorted(NOT_FINITE))
def test_entries_stamped_nan_or_infinite_are_never_due_and_lose_no_other(tmp_path, mgr, handlers, case):
    rm = handlers[0]
    if NOT_FINITE[case]:
        name, data = NOT_FINITE[case]
        (tmp_path / name).write_bytes(data)
        stream = ev.IEventStream(rm.Load(str(tmp_path / name)))
    else:
        # A script puts its own entry second, stamped NaN.
        (tmp_path / "s.evt").write_bytes(NOT_FINITE["evt infinity"][1].replace(b"1e39", b"1"))
        stream = ev.IEventStream(rm.Load(str(tmp_path / "s.evt")))
        stream.events[1] = PyEntry(float("nan"), ev.Event(GAME, 2))
    assert stream.size == 4 and stream.duration == 2.0
    p = mgr.CreateEventStreamPlayback("not finite")
    p.stream = stream
    p.Run(None)
    seq = drel.System().CreateUInt32Seq()
    seq += GAME
    r = Receiver(mgr, 99)
    mgr.RegisterEventReciever(seq, r)
    steps = []
    try:
        for _ in range(4):
            assert not p.IsDone()
            p.Seek(0.5)
            ev.IEventSource(p).QueueBufferedEvents()
            mgr.QueueEvent(ev.Event(GAME, 99))  # ends the loop after what the step posted
            del r.seen[:]
            mgr.StartEventLoop()
            steps.append([t for t, _ in r.seen[:-1]])
    finally:
        mgr.UnregisterEventReciever(r)
    assert steps == [[1], [], [3], [4]]
    assert p.IsDone() and p.time == 2.0
