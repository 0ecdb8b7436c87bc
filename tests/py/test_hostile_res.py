"""drelres against hostile scripts: cached script resources whose size
announces their own RES_FREED or drops the last reference to another cached
resource while the resource manager sums the cache, a resource that drops
itself from its Clone on a cache hit, a sink that asks the program to stop.
Each case runs in a process of its own
(hostile_kit), so that a crash fails only that case."""
import os
import textwrap

import pytest

from hostile_kit import run_case

PRELUDE = """
import gc, os, sys
import drelres
from drelres import ResourceNotification as RN
rm = drelres.ResourceManager()
rm.verboseOutput = 0

class Res(drelres.IResource):
    # A cached resource of the script's own; on_size runs when its size is read.
    locator = ""
    priority = drelres.ResourcePriority.PRIORITY_DEFAULT
    def __init__(self, locator, size, on_size=None):
        drelres.IResource.__init__(self)
        self.locator, self._size, self.on_size = locator, size, on_size
        rm.Notify(self, RN.RES_CREATED)
    @property
    def size(self):
        if self.on_size:
            f, self.on_size = self.on_size, None
            f(self)
        return self._size
    def Clone(self, kind):
        return Res(self.locator, self._size)

held = {}
base = rm.cacheBytes
"""

CASES = {
    # A size that announces RES_FREED for its own resource erases the cache
    # entry being visited; it no longer counts.
    "size frees itself": """
        held["a"] = Res("a.hr", 1)
        held["b"] = Res("b.hr", 10, on_size=lambda r: rm.Notify(r, RN.RES_FREED))
        held["c"] = Res("c.hr", 100)
        assert rm.cacheBytes == base + 101
        assert rm.cacheBytes == base + 101
    """,
    # A size that drops the last reference to a cached resource visited after
    # it: that one is still counted, and forgotten once it is gone.
    "size drops another": """
        held["a"] = Res("a.hr", 1, on_size=lambda r: held.pop("b"))
        held["b"] = Res("b.hr", 10)
        assert rm.cacheBytes == base + 11
        gc.collect()
        assert rm.cacheBytes == base + 1
    """,
    # Both at once, and a nested sum from inside the walk.
    "size frees itself, drops the rest and sums again": """
        nested = []
        def hostile(r):
            rm.Notify(r, RN.RES_FREED)
            held.pop("c"), held.pop("d")
            nested.append(rm.cacheBytes)
        held["a"] = Res("a.hr", 1)
        held["b"] = Res("b.hr", 10, on_size=hostile)
        held["c"] = Res("c.hr", 100)
        held["d"] = Res("d.hr", 1000)
        assert rm.cacheBytes == base + 1101
        assert nested == [base + 1101]  # the walk held c and d
        assert rm.cacheBytes == base + 1
    """,
    # A cache hit whose Clone drops the last reference to itself and
    # announces its own RES_FREED: the manager held it for the call, and the
    # clone is what the load gives.
    "clone drops itself on a cache hit": """
        class Handler(drelres.IResourceFormatHandler):
            format = "hr"
            def Load(self, locator): return None
            def LoadStream(self, locator): return None
            def Save(self, resource, locator): return 0
        rm.RegisterFormatHandler(Handler())
        class Dropping(Res):
            def Clone(self, kind):
                held.pop("a")
                rm.Notify(self, RN.RES_FREED)
                gc.collect()
                return Res("copy.hr", 7)
        held["a"] = Dropping("a.hr", 5)
        copy = rm.Load("a.hr")
        assert copy is not None and copy.size == 7 and copy.locator == "copy.hr"
        assert rm.Load("a.hr") is None  # gone from the cache
    """,
}


# The cache's map is walked by libstdc++ code the sanitizer does not see:
# freed memory is filled, so that a walk on from an erased node fails there.
FILL_FREED = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":max_free_fill_size=4096"}


@pytest.mark.parametrize("case", list(CASES))
def test_cached_script_resources_change_the_cache_while_it_is_summed(case):
    run_case(PRELUDE + textwrap.dedent(CASES[case]), env=FILL_FREED)


# A sink's KeyboardInterrupt is a request to stop, not an error to report:
# it reaches Notify's caller once every sink was told (as the only sink, and
# after another sink's ordinary error, which is still reported).
def test_a_sinks_keyboard_interrupt_reaches_the_caller_of_notify():
    run_case(PRELUDE + textwrap.dedent("""
        heard, reported = [], []
        sys.unraisablehook = lambda u: reported.append(u.exc_type)
        class Sink(drelres.IResourceNotificationSink):
            def __init__(self, name, exc=None):
                drelres.IResourceNotificationSink.__init__(self)
                self.name, self.exc = name, exc
            def Notify(self, resource, code):
                heard.append(self.name)
                if self.exc is not None:
                    raise self.exc
        held["r"] = Res("r.hr", 1)
        only = Sink("only", KeyboardInterrupt("only"))
        rm.Advise(only)
        try:
            rm.Notify(held["r"], RN.RES_MODIFIED)
            raise AssertionError("Notify returned")
        except KeyboardInterrupt as e:
            assert e.args == ("only",)
        rm.Unadvise(only)
        sinks = [Sink("a", ValueError("a")), Sink("b", KeyboardInterrupt("b")), Sink("c")]
        for k in sinks:
            rm.Advise(k)
        heard.clear()
        try:
            rm.Notify(held["r"], RN.RES_MODIFIED)
            raise AssertionError("Notify returned")
        except KeyboardInterrupt as e:
            assert e.args == ("b",)
        assert heard == ["a", "b", "c"] and reported == [ValueError], (heard, reported)
        for k in sinks:
            rm.Unadvise(k)
    """))
