"""Runs a hostile script in a process of its own, so that a crash fails one
case instead of taking the test runner down.

The child inherits the environment: under the sanitizer build (ctest of
build-asan) that preloads AddressSanitizer, so every case runs with the
modules' sanitizers on. A case passes when the child ends with the expected
status and no sanitizer said anything."""
import os
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

_SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                    "ERROR: ThreadSanitizer", "WARNING: ThreadSanitizer")


def run_case(code, *args, timeout=120, cwd=None, env=None, returncode=0, program=None, signal_on=None):
    """Runs `code` (dedented) with Debian's Python, or with `program` (the
    host program, drel-run), which takes it as a script file; returns the
    finished process. Fails with the child's stderr when it ended otherwise
    than with `returncode` (a signal is a negative status) or a sanitizer
    reported. With `signal_on` = (line, signum), the child is sent the signal
    a moment after it printed that line (flushed), when it has gone on past
    it."""
    full_env = dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy")
    full_env.setdefault("CUPS_SERVER", "/nonexistent/drel-cups.sock")
    if env:
        full_env.update(env)
    with tempfile.TemporaryDirectory() as scripts:
        if program:
            script = os.path.join(scripts, "case.py")
            with open(script, "w") as f:
                f.write(textwrap.dedent(code))
            cmd = [program, script]
        else:
            cmd = [sys.executable, "-c", textwrap.dedent(code)]
        cmd += [str(a) for a in args]
        if signal_on:
            r = _run_signalled(cmd, full_env, cwd, timeout, *signal_on)
        else:
            r = subprocess.run(cmd, capture_output=True, text=True, env=full_env, cwd=cwd, timeout=timeout)
    said = [m for m in _SANITIZER_MARKS if m in r.stderr]
    assert r.returncode == returncode and not said, (r.returncode, said, r.stderr[-4000:])
    return r


def _run_signalled(cmd, env, cwd, timeout, line, signum):
    with tempfile.TemporaryFile("w+") as err:
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=err, text=True, env=env, cwd=cwd)
        ended = threading.Event()
        # A child that never prints the line or never ends is killed: the
        # case then fails on its status.
        killer = threading.Thread(target=lambda: ended.wait(timeout) or proc.kill(), daemon=True)
        killer.start()
        out = []
        for got in proc.stdout:
            out.append(got)
            if got.strip() == line:
                time.sleep(0.3)
                proc.send_signal(signum)
                break
        out.append(proc.stdout.read())
        proc.wait()
        ended.set()
        err.seek(0)
        return subprocess.CompletedProcess(cmd, proc.returncode, "".join(out), err.read())
