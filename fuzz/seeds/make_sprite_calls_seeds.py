"""Writes the seeds of the sprite_calls fuzz target: call sequences in its
alphabet (see sprite_calls.cpp). Opcodes: low 5 bits the call, bit 6 the
animation, bit 7 the talking sprite instead of the sprite."""
import os

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sprite_calls_seeds")
os.makedirs(here, exist_ok=True)

TALKIE = 0x80
ANIM1 = 0x40


def layer(name, x, y, image, flags_bit=None):
    b = name if flags_bit is None else 0x80 | (flags_bit << 3) | name
    assert b % 7 != 6
    return bytes([b, x & 0xFF, y & 0xFF, image])


def frame(*layers):
    return bytes([len(layers)]) + b"".join(layers)


BODY, BLINK1, BLINK2, MASK = 0, 1, 2, 3
FRAMES = (frame(layer(BODY, 0, 0, 0), layer(BLINK1, 2, 1, 3), layer(BLINK2, 2, 1, 5)) +
          frame(layer(BODY, 1, 0, 1), layer(MASK, 0, 0, 2, 2)) + frame(layer(BODY, -3, 4, 3)) +
          frame(layer(BODY, 0, 0, 4)) + frame(layer(BODY, 5, 5, 0), layer(BLINK1, 0, 0, 1)) + frame())


def seed(name, ops):
    with open(os.path.join(here, name), "wb") as f:
        f.write(bytes([7]) + FRAMES + bytes(ops))


RENDER = [20, TALKIE | 20]
# Both sprites on the first animation, which loses its current frame, gets
# a new one and other layer images while they run, seek and render.
seed("anim_changes", [7, 0, TALKIE | 7, 0, 11, TALKIE | 11, 8, 5, 2, 10, 5, 16, *RENDER, 1, 2, *RENDER,
                      0, 1, 2, BODY, 0, 0, 1, 3, 0, 0, 0x08, *RENDER, 4, 5, 10, 5, 40, *RENDER, 31, 0, *RENDER,
                      17, 3, 21, 0, 5, 1, 5, 2, 3, 22, 200, 5, 1, 7, 1, *RENDER, 19, 0x83, 1, *RENDER, 12])
# The talking sprite speaks lines with cue tokens, blinks, and follows a
# mouth playback; the sprite becomes its child.
seed("talkie", [TALKIE | 7, 0, 23, 3, 1, 23, 7, 0, TALKIE | 20, 25, 1] + [TALKIE | 10, 5, 8] * 6 +
     [TALKIE | 20, 24, 0, 2, 5, 5, 4, TALKIE | 20, 26, 2, 1, 3, 8, 5, 27, 0, 16, 28, TALKIE | 20, 29, 1,
      TALKIE | 10, 5, 8, 27, 0, 1, 28, TALKIE | 20, 30, TALKIE | 20, 29, 0, 7, 1, TALKIE | 7, 2, TALKIE | 20])
