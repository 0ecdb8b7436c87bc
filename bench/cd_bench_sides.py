"""What the CD folder benchmarks share: their options (--runs, and
--against with another build's lib/drel, whose modules then run in turn
with these, one run each), the builds they run side by side and the
folder of track files that DREL_CD_DIRECTORY names for them."""
import argparse
import os
import tempfile


def options(more=None):
    """The parsed options, with the arguments `more` adds, and the builds:
    (name, lib/drel) pairs, this build first."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--against", help="lib/drel of another build, run alternately")
    if more:
        more(ap)
    args = ap.parse_args()
    ours = os.environ.get("PYTHONPATH") or os.path.join(os.path.dirname(__file__), "..", "build", "lib", "drel")
    return args, [("this build", ours)] + ([("other build", args.against)] if args.against else [])


def track_folder():
    """A new temporary directory (the caller removes it) and its empty
    folder "cd" for the tracks."""
    tmp = tempfile.mkdtemp()
    folder = os.path.join(tmp, "cd")
    os.mkdir(folder)
    return tmp, folder
