#!/usr/bin/env python3
"""Events dispatched per second to two Python receivers: drelevents (QueueEvent,
then one pass of StartEventLoop delivering to two IEventReciever subclasses)
against pygame (event.post, then event.get handing each event to two Python
objects, whose Raise the loop calls), with 1, 10, 100 and 1000 events per
pass. Prints a table and one "ratio" line per batch size for tools/bench.sh.

Run from the build: PYTHONPATH=build/lib/drel SDL_VIDEODRIVER=dummy \
    /usr/bin/python3 bench/events_bench.py

With --pass-cost it times instead the passes of StartEventLoop that run no
script code, in nanoseconds per pass: a native timer ticks on every pass,
and its receiver answers each tick with a C function (no Python code runs
until the last pass stops the loop); a second row gives the same passes
with a Python receiver's Raise, as a game's loop has. Each run is a
process of its own; --against OTHER/lib/drel alternates with the modules of
another build (before and after a change), --runs N (default 5) per side,
and the medians are printed:

    PYTHONPATH=build/lib/drel /usr/bin/python3 bench/events_bench.py --pass-cost \
        [--runs N] [--against OTHER/lib/drel]
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

os.environ.setdefault("SDL_VIDEODRIVER", "dummy")
os.environ.setdefault("PYGAME_HIDE_SUPPORT_PROMPT", "1")

import drel  # noqa: E402

try:
    import drelres  # noqa: F401,E402
except ImportError:
    import drel_fakeres  # noqa: F401,E402
import drelevents as ev  # noqa: E402
import pygame  # noqa: E402

EVENTS = 200000  # per run, whatever the batch size
BATCHES = (1, 10, 100, 1000)
USER = ev.EEventClass.CLASS_USER_BEGIN
NOT_HANDLED = ev.ERecieverReturn.EVENT_NOT_HANDLED


class Receiver(ev.IEventReciever):
    """The receiver both runs use: the manager calls its Raise natively, the
    pygame loop calls it from Python with the pygame event."""

    def __init__(self):
        ev.IEventReciever.__init__(self)
        self.total = 0

    def Raise(self, e):
        self.total += e.elementID
        return NOT_HANDLED


def bench_drel(batch):
    mgr = ev.EventManager()

    class Stopper(ev.IEventReciever):
        def Raise(self, e):
            if e.eventType == ev.ETimerEvent.TIMER_TICK:
                mgr.StopEventLoop()
            return ev.ERecieverReturn.EVENT_HANDLED

    a, b = Receiver(), Receiver()
    seq = drel.System().CreateUInt32Seq()
    seq += USER
    mgr.RegisterEventReciever(seq, a)
    mgr.RegisterEventReciever(seq, b)
    timer = mgr.CreateTimer()
    timer.tickFrequency = -1.0
    timer.eventReciever = Stopper()
    mgr.InstallTimer(timer)
    rounds = EVENTS // batch
    events = [ev.Event(USER, 1, 1.0, 0, i) for i in range(batch)]
    queue = mgr.QueueEvent
    start = time.process_time()
    for _ in range(rounds):
        for e in events:
            queue(e)
        mgr.StartEventLoop()
    elapsed = time.process_time() - start
    mgr.UninstallTimer(timer)
    mgr.UnregisterEventReciever(a)
    mgr.UnregisterEventReciever(b)
    assert a.total == b.total == rounds * sum(range(batch))
    return rounds * batch / elapsed


def bench_pygame(batch):
    pygame.display.init()
    a, b = Receiver(), Receiver()
    receivers = (a, b)
    rounds = EVENTS // batch
    events = [pygame.event.Event(pygame.USEREVENT, elementID=i) for i in range(batch)]
    post = pygame.event.post
    start = time.process_time()
    for _ in range(rounds):
        for e in events:
            post(e)
        for e in pygame.event.get():
            if e.type != pygame.USEREVENT:
                continue
            for r in receivers:
                if r.Raise(e) == 1:
                    break
    elapsed = time.process_time() - start
    pygame.display.quit()
    assert a.total == b.total == rounds * sum(range(batch))
    return rounds * batch / elapsed


PASSES = 1000000

# One process: PASSES passes of an otherwise empty loop, driven by a native
# timer that ticks on every pass. `kind` is "native" (each tick answered by
# a C function, next() on an iterator of results) or "python" (a Python
# Raise). Prints the nanoseconds per pass.
PASS_CHILD = """
import functools, itertools, sys, time
import drel
try:
    import drelres
except ImportError:
    import drel_fakeres
import drelevents as ev
kind, passes = sys.argv[1], int(sys.argv[2])
mgr = ev.EventManager()
NH = ev.ERecieverReturn.EVENT_NOT_HANDLED
def last():
    mgr.StopEventLoop()
    yield NH
answers = itertools.chain(itertools.repeat(NH, passes - 1), last())
if kind == "native":
    class Ticks(ev.IEventReciever):
        Raise = staticmethod(functools.partial(next, answers))
else:
    class Ticks(ev.IEventReciever):
        def Raise(self, e):
            return next(answers)
timer = mgr.CreateTimer()
timer.tickFrequency = -1.0  # a tick on every pass
mgr.InstallTimer(timer)
timer.eventReciever = Ticks()  # after the install: it sees only the ticks
start = time.process_time()
mgr.StartEventLoop()
elapsed = time.process_time() - start
assert next(answers, None) is None  # exactly `passes` ticks
print(elapsed / passes * 1e9)
"""


def pass_cost(runs, sides):
    kinds = (("native", "no script code (a C function answers the tick)"),
             ("python", "a Python receiver's Raise"))
    results = {(kind, name): [] for kind, _ in kinds for name, _ in sides}
    for _ in range(runs):
        for kind, _ in kinds:
            for name, libdir in sides:
                env = dict(os.environ, PYTHONPATH=libdir)
                r = subprocess.run([sys.executable, "-c", PASS_CHILD, kind, str(PASSES)], env=env,
                                   capture_output=True, text=True, timeout=300)
                if r.returncode != 0:
                    sys.exit("run with %s failed:\n%s" % (libdir, r.stderr))
                results[kind, name].append(float(r.stdout.split()[-1]))
    print("StartEventLoop, ns per pass (processor time), median of %d runs of %d passes:" % (runs, PASSES))
    print("%-48s" % "pass" + "".join("%14s" % name for name, _ in sides))
    for kind, label in kinds:
        print("%-48s" % label + "".join("%14.1f" % statistics.median(results[kind, name]) for name, _ in sides))
    for kind, label in kinds:
        for name, _ in sides:
            print("runs, %s, %s: %s" % (kind, name, " ".join("%.1f" % v for v in results[kind, name])))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pass-cost", action="store_true")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--against", metavar="OTHER/lib/drel")
    args = parser.parse_args()
    if args.pass_cost:
        sides = [("this", os.environ.get("PYTHONPATH", ""))]
        if args.against:
            sides.append(("other", args.against))
        pass_cost(args.runs, sides)
        return 0
    # Interleaved, best of five each, so a busy machine hurts both alike.
    print(f"{'events per pass':<18}{'drelevents/s':>16}{'pygame/s':>16}{'ratio':>8}")
    ratios = []
    for batch in BATCHES:
        drel_runs, pg_runs = [], []
        for _ in range(5):
            drel_runs.append(bench_drel(batch))
            pg_runs.append(bench_pygame(batch))
        best_drel, best_pg = max(drel_runs), max(pg_runs)
        print(f"{batch:<18}{best_drel:>16,.0f}{best_pg:>16,.0f}{best_drel / best_pg:>8.2f}")
        ratios.append((batch, best_drel / best_pg))
    for batch, r in ratios:
        print(f"ratio\tevents to 2 Python receivers, {batch} events per loop pass\tpygame post+get\t{r:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
