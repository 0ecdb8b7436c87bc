"""Writes seeds of the display_target fuzz target that reach the window's
messages, input, cursors, title, viewport and profiling: operation lists in
the target's alphabet (see display_target.cpp)."""
import os
import struct

base = os.path.dirname(os.path.abspath(__file__))
here = os.path.join(base, "..", "display_seeds", "target")
cursor = open(os.path.join(base, "..", "display_seeds", "cursor", "mono16.cur"), "rb").read()

FRAME = bytes([0, 1, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4])  # begin, one image, end


def msg(index, param=0, lparam=(0, 0)):
    return bytes([12, index, param, *lparam])


def poll(handled=0xFF):
    return bytes([14, handled])


def seed(name, ops):
    with open(os.path.join(here, name), "wb") as f:
        f.write(bytes([1]) + ops)


# Close requests (a message and a command), mode toggles and activation,
# polled with the sources handled and not.
seed("close_poll", msg(0) + poll(0) + msg(0) + poll() + msg(1, 0) + msg(1, 1) + msg(2, 2) + msg(3, 3) + poll() +
     msg(3, 4) + poll() + FRAME)
# Keys, characters, mouse moves, buttons and wheel, a controller's axis,
# then a poll; the mouse clipped and warped.
seed("input", msg(5, 5) + msg(6, 5) + msg(7, 9) + msg(8, 8) + msg(9, 8) + msg(10, 0, (0, 20)) + msg(11) + msg(12) +
     msg(17, 10) + msg(17, 11) + msg(18, 12) + msg(19, 13) + bytes([22, 0, 1, 0, 100]) + poll() +
     bytes([23, 3, 23, 0, 0, 10, 0, 12]) + poll() + FRAME)
# A cursor from an image and one from a file, shown, picked by id and hidden.
seed("cursors", bytes([15, 1, 0, 2, 0, 3, 18, 1]) + bytes([16]) + struct.pack(">H", len(cursor)) + cursor +
     bytes([2, 17, 3, 15, 0x81, 0, 0, 0, 0, 18, 0]) + FRAME)
# A title, a viewport and back, profiling with its graph over a frame.
seed("title_view_profile", bytes([19, 5]) + b"hello" + bytes([20, 0, 2, 0, 3, 0, 40, 0, 30, 1]) + FRAME +
     bytes([20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 21, 3, 21, 2]) + FRAME + bytes([21, 1, 21, 0]) + FRAME)
