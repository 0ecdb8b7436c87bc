"""Writes the seeds of the sound_mixer fuzz target: call sequences in its
alphabet (see sound_mixer.cpp) that play samples, streams and push voices
with volume, pan and rate changes between mixes."""
import os

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sound_mixer_seeds")
os.makedirs(here, exist_ok=True)


def pull(n):
    return bytes([17 | 0x80, n])


def seed(name, ops):
    with open(os.path.join(here, name), "wb") as f:
        f.write(bytes(ops))


# A sample at 44.1 kHz: volume and pan set at once after the start, a rate
# glide between mixes, a jump, loops, the end notice.
seed("sample_glide", [0, 2, 1, 40, 1, 0, 13, 0, 2, 5, 0, 11, 0, 10, 12, 0, 120, *pull(3), 14, 0, 3, *pull(4),
                      14, 0, 6, 16, 0, 50, *pull(10), 15, 0, 19, 20, 0])
# A stream of unknown length and one whose declared length is too short,
# full scale at a huge volume, paused and resumed.
seed("streams_loud", [0, 0, 3, 0, 30, 0, 1, 0, 3 | 0x80, 1, 20, 5, 1, 1, 5, 0, 5, 1, 11, 0, 137, 11, 1, 138,
                      *pull(5), 6, 0, *pull(1), 7, 0, *pull(8), 19, 8, 1, 9, 1, 5, 1, *pull(1), 19])
# A push voice fed between mixes, its rate changed, released, then stale.
seed("push", [1, 1, 5, 0, 4, 0, 200, 90, *pull(2), 4, 0, 100, 200, 14, 0, 4, 12, 0, 0, *pull(4), 9, 0, 5, 0,
              4, 0, 10, 10, 10, 0, *pull(1), 19])
