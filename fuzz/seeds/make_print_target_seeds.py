"""Writes the seeds of the print_target fuzz target: a format and sheet
byte, six sheet bytes, then operations in its alphabet (see
print_target.cpp)."""
import os

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "print_target_seeds")
os.makedirs(here, exist_ok=True)


def num(v):
    # A small value v = 8 * n + k.
    return bytes([v % 8, (v // 8) & 0xFF])


def rect(x, y, w, h):
    return num(x) + num(y) + num(w) + num(h)


def image(which, alpha=255, dst=None, src=None):
    flags = (1 if dst else 0) | (2 if src else 0)
    return bytes([0, which, alpha, flags]) + (dst or rect(0, 0, 0, 0)) + (src or rect(0, 0, 0, 0))


SHEET = bytes([0] * 6)
END = bytes([5])


def seed(name, head, ops):
    with open(os.path.join(here, name), "wb") as f:
        f.write(bytes([head]) + SHEET + b"".join(ops))


# A page that grows image by image (palettised ones with the target's
# palette), printed as PDF on an A4 sheet, then a second page.
seed("grow_pdf", 2, [bytes([4, 1]), image(0), image(3, 128, rect(20, 10, 16, 8)), image(4, 255, rect(-16, -8, 40, 24)),
                     image(1, 200, rect(5, 5, 12, 12), rect(1, 1, 3, 3)), END, image(6, 255, rect(0, 0, 8, 8)), END])
# A viewport fixes the page; images outside it, compressed and none, as PNG.
seed("viewport_png", 3, [bytes([3]) + rect(0, 0, 48, 32) + bytes([1]), image(2, 255, rect(40, 24, 30, 30)),
                         image(1), image(8), END, bytes([3]) + rect(0, 0, 0, 0) + bytes([0]), image(5), END])
# No destination: pages are composed and dropped.
seed("no_destination", 6, [image(0, 255, rect(0, 0, 16, 16)), END, END])
