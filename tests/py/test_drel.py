"""The core module, the binding kit and the sequence protocol."""
import gc
import hashlib
import os
import subprocess
import sys
import weakref

import pytest

import drel
import drel_seqtest as st


def test_done_check_byte_sequence():
    s = drel.System()
    b = s.CreateByteSeq()
    b.Resize(3)
    assert len(b) == 3
    assert drel.System() == s  # one system component


def test_interface_id_is_md5_of_qualified_name():
    # The C++ tests check the compile-time digest against RFC 1321 vectors;
    # this is the digest the native ids are derived from.
    assert hashlib.md5(b"drel.IObject").hexdigest() == "699a45f57ee0e211c482afe4bec5aa12"


def test_types_and_bases():
    for name in ("IObject", "ISystem", "IProfiler", "IProfileEntry", "IProfileEntrySeq",
                 "ProfileInfo", "IByteSeq", "IUInt32Seq", "IFloatSeq"):
        t = getattr(drel, name)
        assert t.__name__ == name and t.__module__ == "drel"
    assert issubclass(drel.ISystem, drel.IObject)
    assert issubclass(st.IItemSeq, drel.IObject)
    assert drel.ProfileInfo().time == 0.0


def test_profiler_from_python():
    p = drel.System().profiler
    # Other tests of this process may have made components that keep entries.
    before = [e.name for e in p.entries]
    p.AddEntry("Render time")
    p.StartTiming("Render time")
    p.StopTiming("Render time")
    assert p.frameTime > 0
    entries = p.entries
    assert [e.name for e in entries] == before + ["Render time"]
    assert entries[len(before)].info.time >= 0.0
    p.RemoveEntry("Render time")
    assert [e.name for e in p.entries] == before


def items(*values):
    seq = st.ItemSeq()
    for v in values:
        it = st.Item()
        it.value = v
        seq += it
    return seq


def vals(seq):
    return [x.value if x is not None else None for x in seq]


def test_interface_sequence_protocol():
    s = items(1, 2, 3)
    assert len(s) == 3
    assert s[-1].value == 3
    with pytest.raises(IndexError):
        s[3]
    with pytest.raises(IndexError):
        s[-4]
    assert vals(s) == [1, 2, 3]  # iteration ends at the size
    assert vals(s[1:]) == [2, 3]
    assert vals(s[-2:-1]) == [2]
    assert vals(s[5:1]) == []
    s[0] = s[2]
    assert vals(s) == [3, 2, 3]
    s[1:2] = items(7, 8)
    assert vals(s) == [3, 7, 8, 3]
    t = s + items(9)
    assert vals(s) == [3, 7, 8, 3] and vals(t) == [3, 7, 8, 3, 9]
    s += s  # aliasing
    assert vals(s) == [3, 7, 8, 3] * 2
    s[0:1] = s
    assert len(s) == 15
    s[:] = st.ItemSeq()  # an empty new sequence acts as an empty list
    assert len(s) == 0
    s += st.ItemSeq()
    assert vals(s + st.ItemSeq()) == []
    s += None  # a null element
    assert vals(s) == [None]


def test_sequence_iteration_follows_changes_and_overrides():
    # A loop reads the length at every step: items added during the loop are
    # reached, items removed end it early; an ended iterator stays ended.
    s = items(1, 2)
    seen = []
    for x in s:
        seen.append(x.value)
        if len(s) < 4:
            s += items(x.value * 10)
    assert seen == [1, 2, 10, 20]
    s = items(1, 2, 3)
    seen = []
    for x in s:
        seen.append(x.value)
        s[:] = st.ItemSeq()
    assert seen == [1]
    it = iter(items(5))
    assert vals(it) == [5] and list(it) == [] and iter(it) is it
    assert vals(items()) == []

    class Short(type(s)):  # a script's sequence that ends before its length
        def __getitem__(self, i):
            if i >= 1:
                raise IndexError(i)
            return type(s).__getitem__(self, i)

    short = Short(items(4, 5))
    assert len(short) == 2 and vals(short) == [4]

    class Failing(type(s)):
        def __getitem__(self, i):
            raise KeyError(i)

    failing = Failing(items(1))
    with pytest.raises(KeyError):
        list(failing)


def test_sequence_refusals_raise():
    s = items(1)
    with pytest.raises(TypeError):
        s[0] = st.PairSeq()  # wrong element type
    with pytest.raises(TypeError):
        s += 5
    with pytest.raises(TypeError):
        s[0:1] = st.PairSeq()
    with pytest.raises(IndexError):
        s[1] = st.Item()
    with pytest.raises(TypeError):
        del s[0]
    assert vals(s) == [1]


def test_value_sequences():
    p = st.PairSeq()
    p += st.Pair(1, 2)
    p += st.Pair(3)
    assert p[1] == st.Pair(3, 0)
    p[0] = st.Pair(5, 6)
    assert (p[0].a, p[0].b) == (5.0, 6.0)
    copy = p[0]
    copy.a = 9  # a copy, not a view
    assert p[0].a == 5.0
    with pytest.raises(TypeError):
        p += None
    b = drel.System().CreateByteSeq()
    b += 7
    b += 255
    assert list(b) == [7, 255]
    with pytest.raises(OverflowError):
        b += 256
    b.Insert(0, 1)
    assert list(b) == [1, 7, 255] and b.Size() == 3
    f = drel.System().CreateFloatSeq()
    f += 1  # an int for a float
    f += 2.5
    assert list(f) == [1.0, 2.5]


def test_struct_init_and_repr():
    assert (st.Pair(1).a, st.Pair(1).b) == (1.0, 0.0)
    with pytest.raises(TypeError):
        st.Pair("x")
    with pytest.raises(TypeError):
        st.Pair(1, 2, 3)
    assert repr(st.Pair(1, 2)) == "drel_seqtest.Pair(a=1.0, b=2.0)"
    import pickle
    assert pickle.loads(pickle.dumps(st.Pair(1, 2))) == st.Pair(1, 2)


STRUCT_MODULES = ["drel", "drelscene", "drelres", "drelxml", "drelevents", "drelgraphics", "drelsound",
                  "drelcollisionlib", "drel_seqtest"]


def struct_types():
    """Every struct type of every module, with its integer and float fields."""
    import importlib
    found = []
    for name in STRUCT_MODULES:
        try:
            mod = importlib.import_module(name)
        except ImportError:
            continue
        for t in vars(mod).values():
            if not isinstance(t, type) or issubclass(t, int) or "__safe_for_unpickling__" not in vars(t):
                continue
            fields = [k for k, v in vars(t).items() if type(v).__name__ == "member_descriptor"]
            ints = [k for k in fields if isinstance(getattr(t(), k), int)]
            found.append((t, fields, ints))
    return found


def test_integer_struct_fields_refuse_values_out_of_range():
    types = struct_types()
    names = {t.__name__ for t, _, _ in types}
    assert {"Rect", "ScreenPoint", "Event", "Point"} <= names
    for t, fields, ints in types:
        for k in ints:
            s = t()
            setattr(s, k, 7)
            for bad in (2**32, -2**31 - 1, 2**64):
                with pytest.raises(OverflowError):
                    setattr(s, k, bad)
                assert getattr(s, k) == 7, (t, k)
            with pytest.raises(TypeError):
                setattr(s, k, 1.5)
            values = [0] * len(fields)
            values[fields.index(k)] = 2**32
            with pytest.raises(OverflowError):
                t(*values)
            with pytest.raises(OverflowError):
                t(**{k: -2**63})
    import drelgraphics as g
    with pytest.raises(OverflowError):
        g.Rect(2**31)
    r = g.Rect(2**31 - 1, -2**31, 0, -1)
    assert (r.x, r.y, r.width, r.height) == (2**31 - 1, -2**31, 0, -1)
    with pytest.raises(OverflowError):
        g.ScreenPoint(0, -2**31 - 1)
    import drelevents as ev
    e = ev.Event(2**32 - 1)
    assert e.eventClass == 2**32 - 1
    with pytest.raises(OverflowError):
        ev.Event(-1)


def test_struct_call_stores_values_as_init_does():
    import drelgraphics as g

    class Five:
        def __index__(self):
            return 5

    class Counted(g.Rect):
        def __init__(self, *values):
            g.Rect.__init__(self, *values)
            self.count = len(values)

    class Ignoring(g.Rect):  # its __init__ stores nothing
        def __init__(self, *values):
            pass

    fields = {g.Rect: ("x", "y", "width", "height"), g.Color: ("r", "g", "b", "a")}
    for make, want in [
        (lambda: g.Rect(True, Five(), -3), (1, 5, -3, 0)),
        (lambda: g.Rect(1, 2, width=3, x=4), (4, 2, 3, 0)),
        (lambda: g.Color(1, 2.5, 2**53), (1.0, 2.5, 2.0**53, 0.0)),
        (lambda: Counted(1, 2), (1, 2, 0, 0)),
        (lambda: Ignoring(1, 2), (0, 0, 0, 0)),
    ]:
        s = make()
        assert tuple(getattr(s, k) for k in fields[g.Color if isinstance(s, g.Color) else g.Rect]) == want
    assert Counted(7).count == 1
    for make, error in [(lambda: g.Color(10**400), OverflowError), (lambda: g.Rect(1.5), TypeError),
                        (lambda: g.Rect(1, "2"), TypeError), (lambda: g.Rect(0, 0, 0, 2**31), OverflowError),
                        (lambda: g.Color(1, 2, 3, 4, 5), TypeError)]:
        with pytest.raises(error):
            make()


def test_null_native_pointer_raises():
    bare = st.IHolder.__new__(st.IHolder)
    with pytest.raises(TypeError):
        bare.Call()
    h = st.Holder()
    with pytest.raises(TypeError):
        h.item = st.IItem.__new__(st.IItem)
    h.item = None
    assert h.item is None and h.Call() == -1


def test_init_queries_another_object():
    holder = st.Holder()
    as_obj = drel.IObject(holder)
    assert as_obj == holder
    with pytest.raises(TypeError):
        st.IItem(holder)  # a holder is no item


class PyItem(st.IItem):
    made = 0
    freed = 0

    def __init__(self, v):
        st.IItem.__init__(self)
        self._v = v
        PyItem.made += 1

    def __del__(self):
        PyItem.freed += 1

    @property
    def value(self):
        return self._v

    @value.setter
    def value(self, v):
        self._v = v

    def Scale(self, f):
        return f * 10


def test_python_implemented_object_lives_while_native_code_holds_it():
    holder = st.Holder()
    PyItem.freed = 0
    it = PyItem(5)
    ref = weakref.ref(it)
    holder.item = it
    del it
    gc.collect()
    assert ref() is not None  # the holder keeps the script's object alive
    assert holder.Call() == 5
    assert holder.CallScale(2.0) == 20.0
    assert holder.item is ref()  # handed back as the script's own object
    holder.item = None
    gc.collect()
    assert ref() is None and PyItem.freed == 1


def test_python_object_without_native_references_dies_with_its_wrapper():
    PyItem.freed = 0
    it = PyItem(1)
    ref = weakref.ref(it)
    del it
    gc.collect()
    assert ref() is None and PyItem.freed == 1


class Lazy(st.IItem):
    """Overrides nothing."""


class Raising(st.IItem):
    def Scale(self, f):
        raise ValueError("boom")

    value = property(lambda self: "not an int")


def test_missing_override_fails_at_once():
    holder = st.Holder()
    holder.item = Lazy()
    with pytest.raises(NotImplementedError):
        holder.CallScale(1.0)
    with pytest.raises(NotImplementedError):
        holder.Call()


def test_python_errors_and_wrong_results_reach_the_script():
    holder = st.Holder()
    holder.item = Raising()
    with pytest.raises(ValueError, match="boom"):
        holder.CallScale(1.0)
    with pytest.raises(TypeError):
        holder.Call()
    assert holder.Call.__self__ is holder  # the holder stays usable
    holder.item = None
    assert holder.Call() == -1


def test_attribute_set_to_wrong_type_keeps_value():
    holder = st.Holder()
    it = st.Item()
    holder.item = it
    with pytest.raises(TypeError):
        holder.item = drel.System()
    assert holder.item == it


def test_host_program_runs_a_script_with_its_exit_status(tmp_path):
    run = os.environ.get("DREL_RUN")
    if not run:
        pytest.skip("host program not built")
    script = tmp_path / "s.py"
    script.write_text("import sys, drel\nprint(len(sys.argv), sys.argv[1])\nsys.exit(7)\n")
    r = subprocess.run([run, str(script), "hello"], capture_output=True, text=True)
    assert r.returncode == 7
    assert r.stdout.strip() == "2 hello"
    script.write_text("raise RuntimeError('x')\n")
    r = subprocess.run([run, str(script)], capture_output=True, text=True)
    assert r.returncode == 1 and "RuntimeError" in r.stderr


_POOL_GAME = """#!/usr/bin/python3
import multiprocessing, os, subprocess, sys


def work(n):
    import drel
    return n * n + len(drel.System().CreateByteSeq())


if __name__ == "__main__":
    again = os.path.exists(os.environ["RUNS_FILE"])
    with open(os.environ["RUNS_FILE"], "a") as f:
        f.write("run\\n")
    if again:  # a worker that runs the game again stops at once
        sys.exit(3)
    ctx = multiprocessing.get_context("spawn")
    with ctx.Pool(2) as pool:
        squares = pool.map(work, range(4))
    out = subprocess.run([sys.executable, "-c", "print(6 * 7)"], capture_output=True, text=True, check=True).stdout
    print(squares, out.strip(), sys.argv[1:])
"""


@pytest.mark.parametrize("how", ["bare name", "path"])
def test_host_program_gives_scripts_a_python_to_start_workers_with(tmp_path, how):
    run = os.environ.get("DREL_RUN")
    if not run:
        pytest.skip("host program not built")
    script = tmp_path / "game.py"
    script.write_text(_POOL_GAME)
    script.chmod(0o755)  # an executable script must not be taken for the interpreter
    runs = tmp_path / "runs"
    env = dict(os.environ, RUNS_FILE=str(runs))
    name = "game.py" if how == "bare name" else str(script)
    r = subprocess.run([run, name, "x"], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "[0, 1, 4, 9] 42 ['x']"
    assert runs.read_text() == "run\n"


def test_init_during_a_call_keeps_the_object_the_call_runs_on():
    h = st.Holder()
    seen = []

    class Item(st.IItem):
        value = 3

        def Scale(self, f):
            # The wrapper gets another native object while its old one runs
            # this very call; the old one lives until the call returns.
            st.IHolder.__init__(h, st.Holder())
            seen.append(h.Call())
            return f * 2

    h.item = Item()
    assert h.CallScale(1.5) == 3.0
    assert seen == [-1]
    assert h.item is None


def test_slice_bounds_are_read_before_the_length_they_are_clamped_to():
    s = items(1, 2, 3, 4)

    class Shrinks:
        # A bound whose conversion shortens the sequence.
        def __index__(self):
            s[1:] = st.ItemSeq()
            return 3

    assert vals(s[0:Shrinks()]) == [1]
    s += items(2, 3, 4)
    s[Shrinks():] = items(9)
    assert vals(s) == [1, 9]


def test_script_texts_live_until_the_call_that_asked_returns():
    h = st.Holder()

    class Same(st.IItem):
        label = "the same text each time"

    class Fresh(st.IItem):
        n = 0

        @property
        def label(self):
            Fresh.n += 1
            return "text %d" % Fresh.n

    gc.collect()
    gc.disable()  # no other object's results go meanwhile
    try:
        base = st.kept_results()
        # A text read again and again unchanged is one result.
        h.item = Same()
        assert h.ReadLabels(1000) == base + 1
        # Texts that change all live while the native call runs, and go
        # with it (the object keeps its last one).
        h.item = Fresh()
        assert h.ReadLabels(1000) == base + 1000
        assert st.kept_results() == base + 1
        h.item = None
        assert st.kept_results() == base
    finally:
        gc.enable()
