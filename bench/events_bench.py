#!/usr/bin/env python3
"""Events dispatched per second to two Python receivers: drelevents (QueueEvent,
then one pass of StartEventLoop delivering to two IEventReciever subclasses)
against pygame (event.post, then event.get handing each event to two Python
objects, whose Raise the loop calls), with 1, 10, 100 and 1000 events per
pass. Prints a table and one "ratio" line per batch size for tools/bench.sh.

Run from the build: PYTHONPATH=build/lib/drel SDL_VIDEODRIVER=dummy \
    /usr/bin/python3 bench/events_bench.py
"""
import os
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


def main():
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
