"""The example game scripts run through the host program and succeed."""
import os
import subprocess

import pytest

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")


@pytest.mark.parametrize("script", ["demo.py", "collision_demo.py"])
def test_example_runs(script):
    run = os.environ.get("DREL_RUN")
    if not run:
        pytest.skip("host program not built")
    env = dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy")  # headless
    r = subprocess.run([run, os.path.join(EXAMPLES, script)], capture_output=True, text=True, timeout=120, env=env)
    assert r.returncode == 0, r.stdout + r.stderr
