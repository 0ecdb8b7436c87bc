"""Writes the seeds of the sound_series fuzz target: call sequences in its
alphabet (see sound_series.cpp): opcode, series, index, then arguments."""
import os

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sound_series_seeds")
os.makedirs(here, exist_ok=True)


def op(code, series=0, index=0, *args):
    return bytes([code, series, index & 0xFF, *args])


def pull(n, series=0):
    return op(18, series, n)


def seed(name, ops):
    with open(os.path.join(here, name), "wb") as f:
        f.write(b"".join(ops))


LOAD = [op(0, 0, 0), op(0, 0, 1), op(0x80, 0, 2)]  # short and cued samples, the long file streamed
# A queued series played through, then looping continuously over three
# sounds with the volume and position changed while it plays.
seed("queue_then_loop", LOAD + [op(1, 0, 0, 0), op(1, 0, 1, 1), op(1, 0, 2, 2), op(4), pull(20), op(7), op(4),
                                pull(200), op(10, 0, 2), op(11, 0, 2), op(1, 0, 0, 0), op(1, 0, 0, 1), op(4),
                                op(14, 0, 32), op(15, 0, 30), op(16, 0, 2), pull(100), op(7), pull(255), op(8),
                                op(7), pull(255)])
# A series inside another, the inner one's sound stopped from outside, the
# current sound moved and cleared while playing.
seed("nested", LOAD + [op(1, 1, 0, 1), op(1, 1, 1, 0), op(1, 0, 0, 4), op(1, 0, 1, 2), op(10, 0, 2),
                       op(10, 1, 2), op(4), op(7), op(0x40 | 17, 0, 1), op(7), pull(50), op(9, 0, 1), op(13, 0, 1),
                       op(6), op(4), pull(30), op(12, 1), op(7), op(8), op(3, 0, 0), op(5), op(1, 2, 0, 3),
                       op(1, 2, 0, 3), op(4, 2), pull(255, 2), op(7, 2)])
