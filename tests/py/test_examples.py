"""The example game scripts run through the host program and succeed; the
demo game plays itself headless and hands the keys to a player who presses
one."""
import os
import subprocess
import textwrap

import pytest

EXAMPLES = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples"))


def run(script, cwd=None):
    host = os.environ.get("DREL_RUN")
    if not host:
        pytest.skip("host program not built")
    env = dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy")  # headless
    r = subprocess.run([host, script], capture_output=True, text=True, timeout=120, env=env, cwd=cwd)
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout


@pytest.mark.parametrize("script", ["demo.py", "collision_demo.py", "scene_demo.py"])
def test_example_runs(script):
    out = run(os.path.join(EXAMPLES, script))
    if script == "demo.py":
        assert "made: hero.mng (4 frames), coin.rle (6 frames), fonts sky_small and sky_big" in out
        assert "picked up" in out and "played by the autopilot" in out
        assert "saved score read back: {'player': 'one'" in out


# Presses Left for a moment, then Escape, through SDL's event queue, as a
# window system delivers keys.
PLAYER = """
import ctypes, ctypes.util, struct, sys, threading, time
sys.path.insert(0, %r)
import demo

SDL = ctypes.CDLL(ctypes.util.find_library("SDL2-2.0") or "libSDL2-2.0.so.0")
SDL.SDL_GetWindowFromID.restype = ctypes.c_void_p
SDL.SDL_GetWindowTitle.restype = ctypes.c_char_p
SDL.SDL_GetWindowTitle.argtypes = [ctypes.c_void_p]
SDL.SDL_PushEvent.argtypes = [ctypes.c_void_p]

def key(window, down, scancode, keycode):
    event = ctypes.create_string_buffer(56)
    struct.pack_into("<IIIBBxxiiH", event, 0, 0x300 if down else 0x301, 0, window, int(down), 0, scancode,
                     keycode, 0)
    SDL.SDL_PushEvent(event)

def player():
    while True:
        window = [i for i in range(1, 64) if SDL.SDL_GetWindowFromID(i)
                  and SDL.SDL_GetWindowTitle(SDL.SDL_GetWindowFromID(i)) == b"Sky Coins"]
        if window:
            break
        time.sleep(0.01)
    time.sleep(0.5)
    key(window[0], True, 80, 0x40000050)  # Left
    time.sleep(0.3)
    key(window[0], False, 80, 0x40000050)
    key(window[0], True, 41, 27)  # Escape

threading.Thread(target=player, daemon=True).start()
sys.exit(demo.main())
"""


def test_demo_hands_the_keys_to_a_player(tmp_path):
    script = tmp_path / "player.py"
    script.write_text(textwrap.dedent(PLAYER % EXAMPLES))
    out = run(str(script))
    assert "a player took over from the autopilot" in out
    assert ": quit, score" in out and "played by a player" in out
    assert "'result': 'quit'" in out
