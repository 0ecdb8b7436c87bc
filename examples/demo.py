"""A small game script: what the engine can do so far."""
import sys

import drel

system = drel.System()
profiler = system.profiler
profiler.AddEntry("Render time")

data = system.CreateByteSeq()
for b in b"drel":
    data += b
print("byte sequence:", bytes(list(data)).decode())

for frame in range(3):
    profiler.StartTiming("Render time")
    profiler.StopTiming("Render time")
print("frames timed:", [e.name for e in profiler.entries], "last frame ms > 0:", profiler.frameTime > 0)
sys.exit(0)
