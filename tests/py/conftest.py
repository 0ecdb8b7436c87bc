import os
import sys

# The modules are found through PYTHONPATH (set by ctest); running pytest by
# hand from the source tree falls back to the default build directory, also
# for the subprocesses that tests start.
_here = os.path.dirname(os.path.abspath(__file__))
_build = os.path.abspath(os.path.join(_here, "..", "..", "build"))
if not any(os.path.isfile(os.path.join(p, "libdrel_core.so")) for p in sys.path if p):
    _dir = os.path.abspath(os.environ.get("DREL_MODULE_DIR", os.path.join(_build, "lib", "drel")))
    sys.path.insert(0, _dir)
    os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [_dir, os.environ.get("PYTHONPATH")]))
if "DREL_RUN" not in os.environ and os.path.isfile(os.path.join(_build, "bin", "drel-run")):
    os.environ["DREL_RUN"] = os.path.join(_build, "bin", "drel-run")
# The test doubles written in Python.
sys.path.insert(0, os.path.abspath(os.path.join(_here, "..", "support")))
