"""Scripts that change what the event manager and the event-stream playback
are walking while native code waits on them: state sinks, sources and stream
entries that register, unregister, drop or seek from inside their own calls,
and a playback whose last poll fails where no caller can take the error.
Each runs in a process of its own (hostile_kit), so a crash or a sanitizer
report fails one case."""
import signal
import textwrap

import pytest

from hostile_kit import run_case

PRELUDE = """
import gc, os, sys, tempfile
import drel
try:
    import drelres
    rm = drelres.ResourceManager()
except (ImportError, AttributeError):
    import drel_fakeres
    rm = drel_fakeres.ResourceManager()
import drelevents as ev
import drelxml

mgr = ev.EventManager()
USER = ev.EEventClass.CLASS_USER_BEGIN
NOT_HANDLED = ev.ERecieverReturn.EVENT_NOT_HANDLED

class Sink(ev.IStateSink):
    def __init__(self, name, on_name=None):
        ev.IStateSink.__init__(self)
        self._n, self.on_name = name, on_name
    states = property(lambda self: None)
    @property
    def name(self):
        if self.on_name:
            self.on_name(self)
        return self._n
    def FindState(self, n):
        return None

class Source(ev.IEventSource):
    handled = 1
    flags = 0
    def __init__(self, cls, on_class=None):
        ev.IEventSource.__init__(self)
        self.cls, self.on_class = cls, on_class
    id = property(lambda self: 0)
    description = property(lambda self: "script source")
    @property
    def eventClass(self):
        if self.on_class:
            self.on_class(self)
        return self.cls
    def QueueBufferedEvents(self):
        return 0

class Entry(ev.IStreamEvent):
    def __init__(self, t, e, data=None, on_event=None):
        ev.IStreamEvent.__init__(self)
        self._t, self._e, self._d, self.on_event = t, e, data, on_event
    timestamp = property(lambda self: self._t)
    eventData = property(lambda self: self._d)
    @property
    def event(self):
        if self.on_event:
            self.on_event(self)
        return self._e

tmp = tempfile.mkdtemp()
rm.RegisterFormatHandler(ev.EvtHandler())

def stream_of(entries):
    # A native stream with as many entries, each then replaced by a script's.
    path = os.path.join(tmp, "s%d.evt" % len(os.listdir(tmp)))
    with open(path, "w") as f:
        f.write("<event_stream>" + "<event><timestamp value='0'/></event>" * len(entries) + "</event_stream>")
    s = ev.IEventStream(rm.Load(path))
    for i, e in enumerate(entries):
        s.events[i] = e
    return s

def spawn_data(attr):
    # The event data of a spawn entry: a "filename" element with one attribute.
    xml = drelxml.XmlSystem()
    el = xml.CreateElement()
    el.name = "filename"
    attrs = xml.CreateAttrSeq()
    attrs += attr
    el.attrs = attrs
    data = xml.CreateElementSeq()
    data += el
    return data

SPAWN = ev.Event(ev.EEventClass.CLASS_EVENT_STREAM, ev.EEventStreamEvent.EVTSTR_SPAWN_STREAM)

class Stop(ev.IEventReciever):
    # Stops the loop at the event of type `last`; records every type.
    def __init__(self, last):
        ev.IEventReciever.__init__(self)
        self.last, self.seen = last, []
    def Raise(self, e):
        self.seen.append(e.eventType)
        if e.eventType == self.last:
            mgr.StopEventLoop()
        return NOT_HANDLED
"""

CASES = {
    # An idle loop (a receiver, no timer: its passes run no script) lets
    # another Python thread run: the thread queues an event, which the loop
    # delivers, and then stops the loop.
    "another_thread_queues_to_and_stops_an_idle_loop": """
        import threading, time
        keys = Stop(-1)
        user = drel.System().CreateUInt32Seq()
        user += USER
        mgr.RegisterEventReciever(user, keys)
        def other():
            time.sleep(0.2)
            mgr.QueueEvent(ev.Event(USER, 5))
            while not keys.seen:
                time.sleep(0.01)
            mgr.StopEventLoop()
        t = threading.Thread(target=other)
        t.start()
        mgr.StartEventLoop()
        t.join()
        assert keys.seen == [5], keys.seen
    """,
    # The loop runs on a thread of its own: the main thread's sleep returns,
    # and the main thread stops the loop once it runs.
    "idle_loop_on_a_thread_lets_the_main_thread_run": """
        import threading, time
        started = Stop(-1)
        user = drel.System().CreateUInt32Seq()
        user += USER
        mgr.RegisterEventReciever(user, started)
        mgr.QueueEvent(ev.Event(USER, 1))
        t = threading.Thread(target=mgr.StartEventLoop)
        t.start()
        while not started.seen:
            time.sleep(0.01)
        time.sleep(0.2)
        mgr.StopEventLoop()
        t.join()
    """,
    # A receiver forks while another thread, which found the manager's lock
    # taken by the loop's poll of a script's source, waits for the GIL: the
    # child queues an event instead of waiting for the lock held by a
    # thread it does not have.
    "fork_in_a_receiver_while_a_thread_waits_for_the_lock": """
        import threading, time
        sys.setswitchinterval(1.0)
        go = threading.Event()
        class Polled(Source):
            polls = 0
            def QueueBufferedEvents(self):
                self.polls += 1
                if self.polls != 2:
                    return 0
                go.set()
                time.sleep(0.1)  # the other thread waits for the lock meanwhile
                mgr.QueueEvent(ev.Event(USER, 1))
                return 1
        source = Polled(USER)
        mgr.RegisterEventSource(source)
        other = threading.Thread(target=lambda: go.wait() and mgr.QueueEvent(ev.Event(USER, 2)))
        other.start()
        status = []
        class Forker(ev.IEventReciever):
            def Raise(self, e):
                if e.eventType != 1:
                    return NOT_HANDLED
                until = time.monotonic() + 0.05
                while time.monotonic() < until:  # the other thread takes the lock, then waits for the GIL
                    pass
                pid = os.fork()
                if pid == 0:
                    mgr.QueueEvent(ev.Event(USER, 3))
                    os._exit(0)
                for _ in range(1000):
                    done, st = os.waitpid(pid, os.WNOHANG)
                    if done:
                        break
                    time.sleep(0.01)
                else:
                    os.kill(pid, 9)
                    os.waitpid(pid, 0)
                    st = "hung"
                status.append(st)
                mgr.StopEventLoop()
                return NOT_HANDLED
        user = drel.System().CreateUInt32Seq()
        user += USER
        mgr.RegisterEventReciever(user, Forker())
        mgr.StartEventLoop()
        other.join()
        assert status == [0], status
    """,
    # The main thread forks while the loop, on a thread of its own, polls a
    # script's source (and so holds the manager's lock); the child, which
    # has no such thread, queues an event and runs its loop, then edits the
    # receivers, instead of waiting for ever on that lock.
    "fork_while_the_loop_thread_polls_a_source": """
        import threading, time
        sys.setswitchinterval(1e-4)
        polling = threading.Event()
        class Slow(Source):
            def QueueBufferedEvents(self):
                polling.set()
                until = time.monotonic() + 0.3
                while time.monotonic() < until:  # the main thread forks meanwhile
                    pass
                return 0
        source = Slow(USER + 5)
        mgr.RegisterEventSource(source)
        feeder = mgr.CreateTimer()
        feeder.tickFrequency = -1.0
        feeder.eventReciever = Stop(-1)
        mgr.InstallTimer(feeder)
        loop = threading.Thread(target=mgr.StartEventLoop, daemon=True)
        loop.start()
        polling.wait()
        pid = os.fork()
        if pid == 0:
            stop = Stop(1)
            user = drel.System().CreateUInt32Seq()
            user += USER
            mgr.RegisterEventReciever(user, stop)
            mgr.QueueEvent(ev.Event(USER, 1))
            mgr.StartEventLoop()
            mgr.UnregisterEventReciever(stop)
            os._exit(0 if stop.seen == [1] else 1)
        for _ in range(1000):
            done, st = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            time.sleep(0.01)
        else:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            st = "hung"
        mgr.StopEventLoop()
        loop.join()
        assert st == 0, st
    """,
    # A script's source forks from its own poll, which holds the manager's
    # lock: the child queues from there, its loop goes on and delivers, and
    # the lock is let go of when the loop ends, instead of the child waiting
    # for ever on a lock its own thread holds.
    "fork_in_a_sources_poll": """
        import time
        parent = os.getpid()
        class Polled(Source):
            polls = 0
            def QueueBufferedEvents(self):
                self.polls += 1
                if self.polls != 1:
                    return 0
                if os.fork() == 0:
                    mgr.QueueEvent(ev.Event(USER, 3))
                    return 1
                mgr.QueueEvent(ev.Event(USER, 1))
                return 1
        source = Polled(USER)
        mgr.RegisterEventSource(source)
        user = drel.System().CreateUInt32Seq()
        user += USER
        stop = Stop(-1)
        stop.last = None
        class Ends(ev.IEventReciever):
            def Raise(self, e):
                mgr.StopEventLoop()
                return NOT_HANDLED
        mgr.RegisterEventReciever(user, stop)
        mgr.RegisterEventReciever(user, Ends())
        feeder = mgr.CreateTimer()
        feeder.tickFrequency = -1.0
        feeder.eventReciever = Stop(-1)
        mgr.InstallTimer(feeder)
        mgr.StartEventLoop()
        if os.getpid() != parent:
            mgr.UnregisterEventSource(source)
            mgr.QueueEvent(ev.Event(USER, 4))
            mgr.StartEventLoop()
            os._exit(0 if stop.seen == [3, 4] else 1)
        pid = [p for p in [os.wait()]][0]
        assert stop.seen == [1], stop.seen
        assert pid[1] == 0, pid
    """,
    # The main thread forks while the loop, on a thread of its own, delivers
    # an event to a script's receiver: in the child, where that delivery
    # never ends, receivers of the class unregistered are let go of, and the
    # class is delivered to.
    "fork_while_the_loop_thread_delivers": """
        import threading, time
        sys.setswitchinterval(1e-4)
        delivering = threading.Event()
        class Slow(ev.IEventReciever):
            def Raise(self, e):
                delivering.set()
                until = time.monotonic() + 0.3
                while time.monotonic() < until:  # the main thread forks meanwhile
                    pass
                return NOT_HANDLED
        user = drel.System().CreateUInt32Seq()
        user += USER
        mgr.RegisterEventReciever(user, Slow())
        feeder = mgr.CreateTimer()
        feeder.tickFrequency = -1.0
        class Feed(ev.IEventReciever):
            def Raise(self, e):
                mgr.QueueEvent(ev.Event(USER, 1))
                return NOT_HANDLED
        feeder.eventReciever = Feed()
        mgr.InstallTimer(feeder)
        loop = threading.Thread(target=mgr.StartEventLoop, daemon=True)
        loop.start()
        delivering.wait()
        pid = os.fork()
        if pid == 0:
            gone = []
            class Gone(ev.IEventReciever):
                def Raise(self, e):
                    return NOT_HANDLED
                def __del__(self):
                    gone.append(1)
            for _ in range(100):
                g = Gone()
                mgr.RegisterEventReciever(user, g)
                mgr.UnregisterEventReciever(g)
                del g
            gc.collect()
            mgr.UninstallTimer(feeder)
            mgr.FlushEventQueue()  # what the parent's feeder queued
            stop = Stop(2)
            mgr.RegisterEventReciever(user, stop)
            mgr.QueueEvent(ev.Event(USER, 2))
            mgr.StartEventLoop()
            os._exit(0 if len(gone) == 100 and stop.seen == [2] else 1)
        for _ in range(1000):
            done, st = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            time.sleep(0.01)
        else:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            st = "hung"
        mgr.StopEventLoop()
        loop.join()
        assert st == 0, st
    """,
    # A sink's name unregisters it (the last reference goes with it) while
    # the manager looks sinks up by name.
    "sink_unregisters_itself_in_name": """
        mgr.RegisterStateSink(mgr.CreateStateSink("first"))
        mgr.RegisterStateSink(Sink("leaving", lambda s: mgr.UnregisterStateSink(s)))
        mgr.RegisterStateSink(mgr.CreateStateSink("last"))
        gc.collect()
        assert mgr.FindStateSink("leaving") is None  # it left during its own call
        assert mgr.FindStateSink("last").name == "last"
    """,
    # A sink's name registers forty more sinks: the registry grows under the walk.
    "sink_registers_forty_in_name": """
        def grow(s):
            if not s.grown:
                s.grown = True
                for i in range(40):
                    mgr.RegisterStateSink(mgr.CreateStateSink("late%d" % i))
        crowd = Sink("crowd", grow)
        crowd.grown = False
        mgr.RegisterStateSink(crowd)
        mgr.RegisterStateSink(mgr.CreateStateSink("after"))
        assert mgr.FindStateSink("after").name == "after"
        assert mgr.FindStateSink("late39").name == "late39"
    """,
    # A source's eventClass registers forty more sources while GetEventSource
    # walks the list.
    "source_registers_forty_in_eventClass": """
        keep = []
        def grow(s):
            if not keep:
                keep.extend(Source(USER + 9) for _ in range(40))
                for k in keep:
                    mgr.RegisterEventSource(k)
        first = Source(USER + 1, grow)
        second = Source(USER + 2)
        mgr.RegisterEventSource(first)
        mgr.RegisterEventSource(second)
        assert mgr.GetEventSource(USER + 2, 0) is second
        assert mgr.GetEventSource(USER + 9, 39) is keep[39]
    """,
    # The first source's eventClass unregisters all six and drops five of
    # them: the walk must not call the dead ones.
    "source_unregisters_six_drops_five": """
        six = []
        def purge(s):
            for x in list(six):
                mgr.UnregisterEventSource(x)
            del x, six[1:]
            gc.collect()
        six.append(Source(USER + 1, purge))
        six.extend(Source(USER + 2) for _ in range(5))
        list(map(mgr.RegisterEventSource, six))
        assert mgr.GetEventSource(USER + 2, 0) is None
        assert mgr.GetEventSource(USER + 1, 0) is None
    """,
    # A taken entry, held by nothing else, seeks its playback as it dies
    # when the playback is given a new stream.
    "dying_entry_seeks_its_playback_while_the_stream_is_replaced": """
        class Seeking(Entry):
            def __del__(self):
                p.Seek(0.0)
        p = mgr.CreateEventStreamPlayback("replaced")
        first = stream_of([Seeking(0.0, ev.Event(USER, 1)), Entry(5.0, ev.Event(USER, 9))])
        p.stream = first
        p.Run(None)
        p.Seek(0.0)
        first.events[0] = Entry(5.0, ev.Event(USER, 9))
        p.stream = stream_of([Entry(0.0, ev.Event(USER, 2)) for _ in range(3)])
        assert ev.IEventSource(p).QueueBufferedEvents() == 3
        mgr.FlushEventQueue()
    """,
    # A fire-and-forget playback ends with a spawn whose filename attribute
    # raises: its last poll runs while the manager lets go of it, where no
    # caller can take the error. The error is reported, the entry after it is
    # still posted, and the loop goes on.
    "finished_playback_whose_spawn_raises_on_its_last_poll": """
        class BadAttr(drelxml.IAttr):
            name = property(lambda self: "value")
            @property
            def value(self):
                raise KeyError("no such stream")
        stop = Stop(77)
        user = drel.System().CreateUInt32Seq()
        user += USER
        mgr.RegisterEventReciever(user, stop)
        p = mgr.CreateEventStreamPlayback("doomed")
        p.stream = stream_of([Entry(0.0, SPAWN, spawn_data(BadAttr())), Entry(0.0, ev.Event(USER, 77))])
        mgr.InstallEventStreamPlayback(p)
        del p
        reported = []
        sys.unraisablehook = lambda u: reported.append(u.exc_type)
        mgr.StartEventLoop()
        assert stop.seen == [77], stop.seen
        assert reported == [KeyError], reported
    """,
    # Playbacks whose spawn entries carry a script's element, whose name is a
    # new text at each read, each made, stepped and dropped at top level:
    # the last poll runs from the wrapper's release, which lets go of the
    # texts it read. 20,000 drops keep no more texts than the first.
    "top_level_drops_keep_no_texts": """
        import drel_seqtest
        class Named(drelxml.IElement):
            reads = 0
            @property
            def name(self):
                Named.reads += 1
                return "filename-%d-" % Named.reads + "x" * 200
            attrs = property(lambda self: None)
        stream = stream_of([None])
        def drop():
            data = drelxml.XmlSystem().CreateElementSeq()
            data += Named()
            stream.events[0] = Entry(0.0, SPAWN, data)
            p = mgr.CreateEventStreamPlayback("dropped")
            p.stream = stream
            p.Run(None)
            p.Seek(0.0)
            del p
        drop()
        gc.collect()
        before = drel_seqtest.kept_results()
        for _ in range(20000):
            drop()
        gc.collect()
        assert Named.reads == 20001, Named.reads
        assert drel_seqtest.kept_results() - before < 100, drel_seqtest.kept_results() - before
    """,
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_hostile_events(case):
    run_case(PRELUDE + textwrap.dedent(CASES[case]))


# An idle loop signalled from outside once it runs: Ctrl+C ends it with
# KeyboardInterrupt, after which it runs again; a SIGTERM handler of the
# script saves and quits (SystemExit reaches the caller with its status).
SIGNALLED = """
    save = sys.argv[1]
    def on_term(signum, frame):
        with open(save, "w") as f:
            f.write("saved")
        sys.exit(3)
    signal.signal(signal.SIGTERM, on_term)
    class Ready(ev.IEventReciever):
        def Raise(self, e):
            if e.eventType == 1:
                print("ready", flush=True)
            return NOT_HANDLED
    user = drel.System().CreateUInt32Seq()
    user += USER
    mgr.RegisterEventReciever(user, Ready())
    stop = Stop(2)
    mgr.RegisterEventReciever(user, stop)
    mgr.QueueEvent(ev.Event(USER, 1))
    try:
        mgr.StartEventLoop()
    except KeyboardInterrupt:
        mgr.QueueEvent(ev.Event(USER, 2))
        mgr.StartEventLoop()
        print("interrupted", stop.seen)
"""


@pytest.mark.parametrize("signum,status,out", [(signal.SIGINT, 0, ["interrupted [1, 2]"]), (signal.SIGTERM, 3, [])],
                         ids=["SIGINT", "SIGTERM"])
def test_a_signal_ends_an_idle_loop(tmp_path, signum, status, out):
    save = tmp_path / "save.txt"
    r = run_case(PRELUDE + "import signal\n" + textwrap.dedent(SIGNALLED), save, returncode=status,
                 signal_on=("ready", signum), timeout=60)
    assert r.stdout.splitlines() == ["ready"] + out
    assert (save.read_text() if save.exists() else None) == ("saved" if signum == signal.SIGTERM else None)
