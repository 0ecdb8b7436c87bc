"""Hostile scripts against the binding kit and the sequences: a script's
text or struct result read again, from another thread, or its object
dropped while native code still holds the result; a slice rewrite whose
released items edit the very sequence. Each case runs in a process of its
own (hostile_kit.run_case)."""
import pytest

from hostile_kit import run_case

# An event stream saved as evb from script elements and attributes: the
# saver holds an element's name across its `attrs` and an attribute's name
# across its `value`; what the script does there is the case's.
EVB = """
import os, sys, tempfile, threading
import drelres, drelxml, drelevents as ev
rm = drelres.ResourceManager()
evt, evb = ev.EvtHandler(), ev.EvbHandler()
rm.RegisterFormatHandler(evt)
rm.RegisterFormatHandler(evb)
xs = drelxml.XmlSystem()
d = tempfile.mkdtemp()
src = os.path.join(d, "s.evt")
with open(src, "w") as f:
    f.write("<event_stream><event><timestamp value='0'/></event></event_stream>")
stream = ev.IEventStream(evt.Load(src))
case = sys.argv[1]
# Long names, so that a freed copy is heap memory of its own; each read
# makes a new text.
EL, AT = "element-" + "e" * 60, "attribute-" + "a" * 60
reads = {"el": 0, "at": 0}

def name_of(key, text):
    # A name that is a new text at each read.
    def get(self):
        reads[key] += 1
        return text + str(reads[key])
    return property(get)

def meddle(self, face, own):
    # What the case does while the saver holds this object's name: read it
    # again through the native face, here or from another Python thread
    # (this one waits in the script's code, called from the saver), or save
    # the stream again.
    if case == own + "_face":
        face.__get__(self)
    elif case == own + "_thread":
        t = threading.Thread(target=lambda: face.__get__(self))
        t.start()
        t.join()
    elif case == "save_again" and own == "element" and reads["el"] == 1:
        assert evb.Save(stream, os.path.join(d, "inner.evb"))

class Attr(drelxml.IAttr):
    name = name_of("at", AT)
    @property
    def value(self):
        meddle(self, drelxml.IAttr.name, "attr")
        return "v"

class El(drelxml.IElement):
    def __init__(self):
        drelxml.IElement.__init__(self)
        self._attrs = xs.CreateAttrSeq()
        self._attrs += Attr()
    name = name_of("el", EL)
    @property
    def attrs(self):
        meddle(self, drelxml.IElement.name, "element")
        return self._attrs

class Entry(ev.IStreamEvent):
    def __init__(self):
        ev.IStreamEvent.__init__(self)
        self._data = xs.CreateElementSeq()
        self._data += El()
    timestamp = property(lambda self: 0.0)
    event = property(lambda self: ev.Event(10000, 1, 0.0, 0, 0))
    eventData = property(lambda self: self._data)

stream.events[0] = Entry()
out = os.path.join(d, "s.evb")
assert evb.Save(stream, out)
data = open(out, "rb").read()
# The names as the saver first read them, whole.
assert (EL + "1").encode() in data, data
assert (AT + "1").encode() in data or (AT + "2").encode() in data, data
"""


@pytest.mark.parametrize("case", ["element_face", "attr_face", "save_again", "attr_thread", "element_thread"])
def test_text_results_live_while_the_saver_holds_them(case):
    run_case(EVB, case)


# A native caller still holds a script's text when the object that gave it
# dies: the script drops its last reference during the read, or the caller
# drops it after.
DROPPED = """
import sys
import drel_seqtest as st
case = sys.argv[1]
h = st.Holder()

class Item(st.IItem):
    @property
    def label(self):
        if case == "during":
            h.item = None
        return "label-" + "x" * 60

h.item = Item()
assert h.LabelAfterDrop() == "label-" + "x" * 60
assert h.item is None
"""


@pytest.mark.parametrize("case", ["during", "after"])
def test_text_result_outlives_its_object(case):
    run_case(DROPPED, case)


# A slice rewrite releases the items it replaces; the __del__ of one of them
# shrinks (or grows) the very sequence. `where` is the sequence: a native
# scene element's children, or a frame's layers set whole through its
# setter. Eight items are replaced by `new` ones (fewer, or more).
SLICE = """
import sys, tempfile, os
import drelscene as sc, drelscene_test as native
where, edit, new = sys.argv[1], sys.argv[2], int(sys.argv[3])
done = []
if where == "layers":
    import drelgraphics as g
    path = os.path.join(tempfile.mkdtemp(), "a.anim")
    with open(path, "w") as f:
        f.write("<anim><frame></frame></anim>")
    frame = g.IImageAnim(g.AnimHandler().Load(path)).frames[0]
    Item = g.IImageLayer
    target = lambda: frame.layers
else:
    Item = sc.ISceneElement
    parent = native.Element()
    target = lambda: parent.children

class Dropper(Item):
    def __del__(self):
        s = target()
        if edit == "shrink":
            if not done:
                done.append(1)
                s[1:] = s[0:0]
        else:
            s += Item()
            s += Item()

s = target()
for _ in range(8):
    s += Dropper()
repl = s[0:0]
for _ in range(new):
    repl += Item()
if where == "layers":
    frame.layers = repl
else:
    s[0:8] = repl
n = len(target())
# The rewrite is whole before any __del__ runs: a shrink leaves the first
# new item, a growth adds two items per dropped one.
assert n == (1 if edit == "shrink" else new + 16), n
"""


@pytest.mark.parametrize("where", ["children", "layers"])
@pytest.mark.parametrize("edit,new", [("shrink", 6), ("shrink", 12), ("grow", 6), ("grow", 12)])
def test_slice_rewrite_whose_releases_edit_the_sequence(where, edit, new):
    run_case(SLICE, where, edit, new)


# Native objects dropped at top level whose release reads a script's text
# (a holder reads its item's label as it dies), the text new at each read:
# the release lets go of what it read, so 20,000 drops keep no more texts
# than the first.
def test_texts_read_by_a_release_at_top_level_are_let_go_of():
    run_case("""
        import gc
        import drel_seqtest as st

        class Item(st.IItem):
            reads = 0
            @property
            def label(self):
                Item.reads += 1
                return "label-%d-" % Item.reads + "x" * 200

        def drop():
            h = st.FarewellHolder()
            h.item = Item()
            del h
        drop()
        gc.collect()
        before = st.kept_results()
        for _ in range(20000):
            drop()
        gc.collect()
        assert st.farewells() == 20001 and Item.reads == 20001, (st.farewells(), Item.reads)
        assert st.kept_results() - before < 100, st.kept_results() - before
    """)


# Daemon threads inside calls into scripts when the program ends: a loader
# whose Load goes through a script's format handler, a parser with a
# script's content handler, the event loop with a script's receiver.
# Python ends such a thread when it takes the GIL back during finalisation;
# the native frames between the script and its caller must neither release
# what the thread no longer holds nor abort. The threads change hands often,
# so the end meets them inside the scripts.
AT_EXIT = """
import sys, threading, time
import drel
sys.setswitchinterval(1e-5)
case = sys.argv[1]
going = threading.Semaphore(0)
threads = 2
if case == "format_handler":
    import drelres
    rm = drelres.ResourceManager()
    rm.verboseOutput = 0
    class Res(drelres.IResource):
        locator = ""
        size = 0
        priority = drelres.ResourcePriority.PRIORITY_DEFAULT
        def __init__(self, locator):
            drelres.IResource.__init__(self)
            self.locator = locator
        def Clone(self, kind):
            return None
    class Handler(drelres.IResourceFormatHandler):
        format = "pyr"
        def Load(self, locator):
            sum(range(300))
            return Res(locator)
        def LoadStream(self, locator):
            return None
        def Save(self, res, locator):
            return 0
    rm.RegisterFormatHandler(Handler())
    def work():
        i = 0
        while True:
            i += 1
            rm.Load("level%d.pyr" % (i % 50))
            if i == 1:
                going.release()
elif case == "content_handler":
    import drelxml
    class Handler(drelxml.IContentHandler):
        def StartElement(self, name, attrs):
            sum(range(100))
        def EndElement(self, name):
            pass
        def Text(self, text):
            pass
        def Comment(self, text):
            pass
    handler = Handler()
    doc = "<save>" + "<item n='1'>x</item>" * 500 + "</save>"
    def work():
        first = True
        while True:
            p = drelxml.Parser()
            p.contentHandler = handler
            assert p.Parse(doc, True) == 1
            if first:
                first = False
                going.release()
else:
    import drelevents as ev
    mgr = ev.EventManager()
    class Tick(ev.IEventReciever):
        ticks = 0
        def Raise(self, e):
            Tick.ticks += 1
            if Tick.ticks == 1:
                going.release()
            sum(range(100))
            return ev.ERecieverReturn.EVENT_NOT_HANDLED
    timer = mgr.CreateTimer()
    timer.tickFrequency = -1.0
    mgr.InstallTimer(timer)
    timer.eventReciever = Tick()
    work = mgr.StartEventLoop
    threads = 1
for _ in range(threads):
    threading.Thread(target=work, daemon=True).start()
for _ in range(threads):
    going.acquire()
time.sleep(0.05)
print("ok")
"""


@pytest.mark.parametrize("case", ["format_handler", "content_handler", "loop"])
def test_daemon_threads_in_scripts_at_exit(case):
    for _ in range(10):
        assert run_case(AT_EXIT, case).stdout.strip() == "ok"


# A script element held by a native parent is given another native object
# by a second __init__, on its own or inside a call that runs through its
# wrapper (the old object then waits for the call to end), and the script
# drops it: the parent still holds it and walks it. The second __init__ is
# refused, and the element stays the script's for as long as it is held. A
# wrapper of a native object still takes another one.
REINIT = """
import sys
import drelscene as sc, drelscene_test as native
where = sys.argv[1]
parent, other = native.Element(), native.Element()
refused, runs = [], []

def reinit(k):
    try:
        sc.ISceneElement.__init__(k, other)
    except TypeError as e:
        refused.append(str(e))

class Kid(sc.ISceneElement):
    def __init__(self):
        sc.ISceneElement.__init__(self)
        self.kids = sc.SceneManager().CreateElementSeq()
    children = property(lambda self: self.kids)
    def Run(self, scene):
        runs.append(self.tag)
        if where == "during_a_call" and len(runs) == 1:
            reinit(self)

k = Kid()
k.tag = "kid"
assert parent.AddChild(k)
if where == "during_a_call":
    sc.ISceneElement.Run(k, None)
else:
    reinit(k)
del k
parent.Run(None)
assert runs[-1] == "kid" and len(refused) == 1, (runs, refused)
assert "__init__" in refused[0], refused
assert isinstance(parent.children[0], Kid)

plain = sc.ISceneElement(native.Element())
sc.ISceneElement.__init__(plain, other)
assert plain == other
"""


@pytest.mark.parametrize("where", ["alone", "during_a_call"])
def test_a_held_script_object_is_not_given_another_native_object(where):
    run_case(REINIT, where)


# The start of the two scripts below: a file to open streams on, and a
# check that a call is refused with TypeError naming `what`.
INTERFACE_CASE = """
import os, sys, tempfile
import drel, drelres as rs, drelscene as sc, drelsprite as sp, drelscene_test as native
case = sys.argv[1]
path = os.path.join(tempfile.mkdtemp(), "f.bin")
open(path, "wb").write(b"data")

def refused(make, what):
    try:
        make()
    except TypeError as e:
        assert what in str(e), e
        return
    raise AssertionError("not refused")

"""


# A script class whose interface bases are not one chain: the operations of
# one interface would read the native object of the other as theirs. It is
# refused as it is made, whichever way its bases are reached, and at
# __init__ when a class between skips drel.IObject's __init_subclass__;
# bases that form a chain, with mixins and class keywords, still work.
MIXED_BASES = INTERFACE_CASE + """

class E(sc.ISceneElement): pass
class S(rs.IStream): pass
class Quiet(sc.ISceneElement):
    def __init_subclass__(cls, **kw): pass
class Tagged:
    def __init_subclass__(cls, tag=None, **kw):
        super().__init_subclass__(**kw)
        cls.tag = tag

if case == "made":
    both = "drelscene.ISceneElement and drelres.IStream"
    refused(lambda: type("Both", (sc.ISceneElement, rs.IStream), {}), both)
    refused(lambda: type("Both", (E, Tagged, S), {}), both)
    refused(lambda: type("Both", (S, E), {}), "drelres.IStream and drelscene.ISceneElement")
    refused(lambda: type("Both", (sp.ISprite, sp.IVideoElement), {}), "drelsprite.ISprite and drelsprite.IVideoElement")
elif case == "init":
    class Both(Quiet, rs.IStream): pass
    stream = rs.StreamManager().OpenStream(path, rs.Mode.OPEN_READ)
    for args in [(), (native.Element(),), (stream,)]:
        refused(lambda: Both(*args), "Both derives from both")
    b = Both.__new__(Both)
    refused(lambda: rs.IStream.Read(b, bytearray(4), 4), "no native object")
else:
    class Chain(sp.ITalkieSprite, sp.ISprite, sc.ISceneElement, Tagged, tag="t"): pass
    class Kid(Tagged, E, tag="k"):
        children = sc.SceneManager().CreateElementSeq()
        def Run(self, scene): self.ran = True
    assert Chain.tag == "t" and Kid.tag == "k"
    parent, kid = native.Element(), Kid()
    assert parent.AddChild(kid)
    parent.Run(None)
    assert kid.ran
    s = S(rs.StreamManager().OpenStream(path, rs.Mode.OPEN_READ))
    assert s.size == 4
print("ok")
"""


@pytest.mark.parametrize("case", ["made", "init", "chain"])
def test_a_script_class_serves_one_chain_of_interfaces(case):
    assert run_case(MIXED_BASES, case).stdout.strip() == "ok"


# The __init__ of a type that a wrapper's type derives from, called on the
# wrapper: the object is queried for the interface of the wrapper's type,
# whose operations read it, and a script object gets no server of the base
# interface. An object of the wrapper's interface is still taken.
BASE_INIT = INTERFACE_CASE + """
stream = rs.StreamManager().OpenStream(path, rs.Mode.OPEN_READ)
element = native.Element()

class Sprite(sp.ISprite):
    def __init__(self):
        sc.ISceneElement.__init__(self)

if case == "native":
    e = sc.ISceneElement(native.Element())
    refused(lambda: drel.IObject.__init__(e, stream), "does not implement")
    assert e.duration == native.Element().duration
    drel.IObject.__init__(e, element)
    assert e == element
    s = sp.ISprite.__new__(sp.ISprite)
    refused(lambda: sc.ISceneElement.__init__(s, element), "does not implement")
    refused(lambda: s.frameCount, "no native object")
else:
    refused(Sprite, "Sprite object serves drelsprite.ISprite")
print("ok")
"""


@pytest.mark.parametrize("case", ["native", "script"])
def test_a_base_types_init_gives_the_object_its_own_interface(case):
    assert run_case(BASE_INIT, case).stdout.strip() == "ok"
