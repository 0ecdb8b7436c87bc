import os
import sys

# The modules are found through PYTHONPATH (set by ctest); running pytest by
# hand from the source tree falls back to the default build directory.
_here = os.path.dirname(os.path.abspath(__file__))
_default = os.path.join(_here, "..", "..", "build", "lib", "drel")
if not any(os.path.isfile(os.path.join(p, "libdrel_core.so")) for p in sys.path if p):
    sys.path.insert(0, os.path.abspath(os.environ.get("DREL_MODULE_DIR", _default)))
