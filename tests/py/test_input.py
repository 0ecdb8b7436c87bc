"""Keyboard and mouse from Python over SDL's dummy driver: a script opens a
render target, switches its devices on, and receives key and mouse events
through its receiver; SDL events are pushed into SDL's queue through
ctypes, as a window system would deliver them."""
import contextlib
import ctypes
import ctypes.util
import os
import struct
import time

import pytest

os.environ.setdefault("SDL_VIDEODRIVER", "dummy")

import drel  # noqa: E402
import drelevents as ev  # noqa: E402
import drelgraphics as g  # noqa: E402

SDL = ctypes.CDLL(ctypes.util.find_library("SDL2-2.0") or "libSDL2-2.0.so.0")  # the copy already loaded
SDL.SDL_GetWindowFromID.restype = ctypes.c_void_p
SDL.SDL_GetWindowFromID.argtypes = [ctypes.c_uint32]
SDL.SDL_GetWindowTitle.restype = ctypes.c_char_p
SDL.SDL_GetWindowTitle.argtypes = [ctypes.c_void_p]
SDL.SDL_PushEvent.argtypes = [ctypes.c_void_p]
SDL.SDL_CreateWindow.restype = ctypes.c_void_p
SDL.SDL_CreateWindow.argtypes = [ctypes.c_char_p] + [ctypes.c_int] * 4 + [ctypes.c_uint32]
SDL.SDL_GetWindowID.restype = ctypes.c_uint32
SDL.SDL_GetWindowID.argtypes = [ctypes.c_void_p]
SDL.SDL_DestroyWindow.argtypes = [ctypes.c_void_p]
SDL.SDL_HasEvents.argtypes = [ctypes.c_uint32, ctypes.c_uint32]
SDL_WINDOW_HIDDEN = 0x8

SDL_KEYDOWN, SDL_KEYUP, SDL_TEXTINPUT = 0x300, 0x301, 0x303
SDL_MOUSEMOTION, SDL_MOUSEBUTTONDOWN, SDL_MOUSEWHEEL = 0x400, 0x401, 0x403
SCANCODE_A, SCANCODE_ESCAPE, SCANCODE_F1 = 4, 41, 58
KEY = ev.KeyCodes
C = ev.EEventClass
T = ev.EInputEvent


def push(layout, *values):
    """Pushes one SDL_Event (56 bytes) packed from a struct layout."""
    buf = ctypes.create_string_buffer(56)
    struct.pack_into(layout, buf, 0, *values)
    assert SDL.SDL_PushEvent(buf) == 1


def key(window, down, scancode, keycode, repeat=0):
    push("<IIIBBxxiiH", SDL_KEYDOWN if down else SDL_KEYUP, 0, window, int(down), repeat, scancode, keycode, 0)


def text(window, chars):
    push("<III32s", SDL_TEXTINPUT, 0, window, chars.encode())


def motion(window, x, y):
    push("<IIIIIii", SDL_MOUSEMOTION, 0, window, 0, 0, x, y)


def button(window, which):
    push("<IIIIBBBxii", SDL_MOUSEBUTTONDOWN, 0, window, 0, which, 1, 1, 0, 0)


def wheel(window, notches):
    push("<IIIIiiIff", SDL_MOUSEWHEEL, 0, window, 0, 0, notches, 0, 0.0, float(notches))


def routed():
    """Waits until the display thread has handed every event pushed so far to
    the windows: SDL's queue is empty once it took them, and a request sent
    to it afterwards is answered only after the messages it took went out."""
    deadline = time.monotonic() + 30
    while SDL.SDL_HasEvents(0, 0xFFFF):
        assert time.monotonic() < deadline, "the display thread does not take the events"
        time.sleep(0.001)
    g.GraphicsSystem().primaryVideoDev.currentMode  # a request the display thread answers


def classes(*cls):
    seq = drel.System().CreateUInt32Seq()
    for c in cls:
        seq += c
    return seq


def sdl_window(title):
    """The SDL id of the newest window with that title, however many windows
    the process has made: SDL numbers windows upwards, so a hidden probe
    window made now bounds the ids in use."""
    for _ in range(200):
        probe = SDL.SDL_CreateWindow(b"", 0, 0, 1, 1, SDL_WINDOW_HIDDEN)
        assert probe
        top = SDL.SDL_GetWindowID(probe)
        SDL.SDL_DestroyWindow(probe)
        for i in range(top - 1, 0, -1):
            w = SDL.SDL_GetWindowFromID(i)
            if w and SDL.SDL_GetWindowTitle(w) == title.encode():
                return i
        time.sleep(0.01)
    raise AssertionError("no window titled %r" % title)


def settle(mgr):
    """Runs one loop pass. The first pass after a pause covers the whole pause
    since the process's last pass, so a timer or deadline installed after it
    measures only its own loop."""
    class Once(ev.IEventReciever):
        def Raise(self, e):
            if e.eventType == ev.ETimerEvent.TIMER_TICK:
                mgr.StopEventLoop()
            return ev.ERecieverReturn.EVENT_HANDLED

    t = mgr.CreateTimer()
    t.tickFrequency = -1.0  # a tick every pass
    t.eventReciever = Once()
    mgr.InstallTimer(t)
    try:
        mgr.StartEventLoop()
    finally:
        mgr.UninstallTimer(t)


def newest(mgr, cls):
    """The last registered source of a class (the newest target's device)."""
    found, i = None, 0
    while True:
        s = mgr.GetEventSource(cls, i)
        if s is None:
            return found
        found, i = s, i + 1


class Recorder(ev.IEventReciever):
    """Records every event; the wheel makes it press Escape, and Escape
    going down stops the loop."""

    def __init__(self, mgr, window):
        ev.IEventReciever.__init__(self)
        self.mgr, self.window = mgr, window
        self.seen = []

    def Raise(self, e):
        self.seen.append((e.eventClass, e.eventType, e.value, e.elementID))
        if e.eventClass == C.CLASS_MOUSE and e.eventType == T.IEVENT_AXIS_DELTA_X:
            key(self.window, True, SCANCODE_ESCAPE, 27)
        if e.eventClass == C.CLASS_KEYBOARD and e.eventType == T.IEVENT_BUTTON_DOWN and e.elementID == KEY.KEY_ESCAPE:
            self.mgr.StopEventLoop()
        return ev.ERecieverReturn.EVENT_HANDLED


class GiveUp(ev.IEventReciever):
    """Ends a loop that was not stopped otherwise."""

    def __init__(self, mgr):
        ev.IEventReciever.__init__(self)
        self.mgr, self.expired = mgr, False

    def Raise(self, e):
        if e.eventType == ev.ETimerEvent.TIMER_DONE:
            self.expired = True
            self.mgr.StopEventLoop()
        return ev.ERecieverReturn.EVENT_HANDLED


@contextlib.contextmanager
def listening():
    """The target's mouse and keyboard handled, the keyboard's buttons raw
    and translated, and a recorder registered for both, until the block
    ends: yields (manager, mouse, keyboard, window, recorder)."""
    mgr = ev.EventManager()
    mouse, keyboard = newest(mgr, C.CLASS_MOUSE), newest(mgr, C.CLASS_KEYBOARD)
    mouse.handled = 1
    keyboard.handled = 1
    keyboard.flags = ev.EventSourceFlags.IFLAGS_RAW_BUTTONS | ev.EventSourceFlags.IFLAGS_TRANSLATE_BUTTONS
    w = sdl_window("input test")
    settle(mgr)
    rec = Recorder(mgr, w)
    mgr.RegisterEventReciever(classes(C.CLASS_MOUSE, C.CLASS_KEYBOARD), rec)
    try:
        yield mgr, mouse, keyboard, w, rec
    finally:
        mgr.UnregisterEventReciever(rec)
        mouse.handled = 0
        keyboard.handled = 0


@pytest.fixture
def target():
    d = g.GraphicsSystem().primaryVideoDev
    t = d.CreateRenderTarget(g.VideoMode(80, 60, g.PixelFormat.PXL_X8R8G8B8), 0, g.TargetType.TARGET_WINDOWED)
    assert t is not None
    t.title = "input test"
    yield t
    del t


def test_key_table():
    table = g.KeyTable
    assert isinstance(table, tuple) and len(table) == 256
    assert table[0x1B] == KEY.KEY_ESCAPE and table[0x0D] == KEY.KEY_ENTER
    assert table[ord("A")] == ord("A") and table[ord("7")] == ord("7") and table[0x20] == 32
    assert [table[0x70 + i] for i in range(12)] == list(range(KEY.KEY_F1, KEY.KEY_F12 + 1))
    assert table[0x60] == KEY.KEY_NUMPAD_0 and table[0x6F] == KEY.KEY_DIVIDE
    assert table[0xBA] == 0 and table[0x5B] == 0  # punctuation and the Windows keys are not reported
    assert sum(1 for k in table if k) == 83


def test_devices_are_event_sources_of_the_target(target):
    mgr = ev.EventManager()
    mouse, keyboard = newest(mgr, C.CLASS_MOUSE), newest(mgr, C.CLASS_KEYBOARD)
    assert mouse.description == "Mouse" and keyboard.description == "Keyboard"
    assert mouse.flags == 0 and keyboard.flags == ev.EventSourceFlags.IFLAGS_RAW_BUTTONS
    assert mouse.handled == 0
    m = ev.IMouseInputDevice(mouse)
    m.SetPosition(3, 4)  # the window is not active: nothing happens
    with pytest.raises(TypeError):
        ev.IMouseInputDevice(keyboard)
    kb = ev.IInputDeviceEventSource(keyboard)
    assert kb.elements is None and kb.GetElement(0, 0) is None


def test_script_receives_keys_and_mouse_until_escape(target):
    with listening() as (mgr, mouse, keyboard, w, rec):
        give_up = GiveUp(mgr)
        timer = mgr.CreateTimer()
        timer.duration = 20.0
        timer.eventReciever = give_up
        mgr.InstallTimer(timer)
        try:
            key(w, True, SCANCODE_A, ord("a"))
            text(w, "a")
            key(w, False, SCANCODE_A, ord("a"))
            key(w, True, SCANCODE_F1, 0x4000003A)  # SDLK_F1
            key(w, True, SCANCODE_F1, 0x4000003A, repeat=1)
            motion(w, 10, 20)
            button(w, 3)  # the right button
            wheel(w, 1)  # Escape follows from the receiver
            mgr.StartEventLoop()
        finally:
            mgr.UninstallTimer(timer)
    assert not give_up.expired
    keys = [(t, v, el) for c, t, v, el in rec.seen if c == C.CLASS_KEYBOARD]
    mice = [(t, v, el) for c, t, v, el in rec.seen if c == C.CLASS_MOUSE]
    table = g.KeyTable
    assert keys == [
        (T.IEVENT_BUTTON_DOWN, 1.0, table[ord("A")]),
        (T.IEVENT_BUTTON_PRESS, 0.0, ord("a")),
        (T.IEVENT_BUTTON_UP, 0.0, table[ord("A")]),
        (T.IEVENT_BUTTON_DOWN, 1.0, table[0x70]),
        (T.IEVENT_BUTTON_PRESS, 0.0, KEY.KEY_F1),
        (T.IEVENT_BUTTON_PRESS, 0.0, KEY.KEY_F1),  # the repeat presses again
        (T.IEVENT_BUTTON_DOWN, 1.0, KEY.KEY_ESCAPE),
        (T.IEVENT_BUTTON_PRESS, 0.0, KEY.KEY_ESCAPE),  # the rest of the pass is still delivered
    ]
    assert mice == [
        (T.IEVENT_AXIS_POS_X, 10.0, 0),
        (T.IEVENT_AXIS_POS_Y, 20.0, 0),
        (T.IEVENT_BUTTON_DOWN, 1.0, 1),
        (T.IEVENT_AXIS_DELTA_X, 1.0, 1),
    ]


def test_a_full_queue_takes_a_message_whole_or_not_at_all(target):
    """Events pushed while nothing polls fill the devices' queues of 64. A
    message that does not fit whole is dropped whole: a key's going down
    with its press, a move with both axes; and the last position is the
    last one queued, so the next move reports what changed since then."""
    with listening() as (mgr, mouse, keyboard, w, rec):
        table = g.KeyTable
        f1_down, f1_press = (T.IEVENT_BUTTON_DOWN, 1.0, KEY.KEY_F1), (T.IEVENT_BUTTON_PRESS, 0.0, KEY.KEY_F1)
        a_down = (T.IEVENT_BUTTON_DOWN, 1.0, table[ord("A")])

        def poll():
            """One poll of each device, delivered: what the script receives."""
            rec.seen.clear()
            counts = keyboard.QueueBufferedEvents(), mouse.QueueBufferedEvents()
            settle(mgr)
            got = [[(t, v, el) for c, t, v, el in rec.seen if c == cls] for cls in (C.CLASS_KEYBOARD, C.CLASS_MOUSE)]
            assert tuple(map(len, got)) == counts
            return got

        for _ in range(31):
            key(w, True, SCANCODE_F1, 0x4000003A)  # a down and a press each: 62
        key(w, True, SCANCODE_A, ord("a"))  # a down: 63
        key(w, True, SCANCODE_F1, 0x4000003A)  # two more do not fit
        button(w, 1)
        for i in range(1, 32):
            motion(w, i, i + 1)  # both axes each: 63 with the click
        motion(w, 70, 50)
        motion(w, 71, 51)
        routed()
        keys, mice = poll()
        assert keys == [f1_down, f1_press] * 31 + [a_down]
        assert len(mice) == 63 and mice[-2:] == [(T.IEVENT_AXIS_POS_X, 31.0, 0), (T.IEVENT_AXIS_POS_Y, 32.0, 0)]
        # Room again: the next message comes whole, and the move reports both
        # axes, as neither of the dropped moves was queued.
        key(w, True, SCANCODE_F1, 0x4000003A)
        motion(w, 72, 51)
        routed()
        assert poll() == [[f1_down, f1_press], [(T.IEVENT_AXIS_POS_X, 72.0, 0), (T.IEVENT_AXIS_POS_Y, 51.0, 0)]]
