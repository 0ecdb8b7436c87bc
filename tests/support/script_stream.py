"""Test doubles written in Python, shared by the tests of several modules
and the benchmarks."""

# A script's stream over bytes, as script text; it counts the reads made on
# other threads than the one that made it (the mixer's service thread).
SCRIPT_STREAM = """
import threading, drelres

class ScriptStream(drelres.IStream):
    def __init__(self, data):
        drelres.IStream.__init__(self)
        self.data = data
        self._pos = 0
        self.made_on = threading.get_ident()
        self.service_reads = 0
    def Read(self, buf, n):
        if threading.get_ident() != self.made_on:
            self.service_reads += 1
        part = self.data[self._pos:self._pos + n]
        buf.Resize(len(part))
        for i, b in enumerate(part):
            buf[i] = b
        self._pos += len(part)
        return len(part) == n
    def ReadLine(self, buf): return False
    def Write(self, buf): return False
    def Seek(self, offset, direction):
        base = {0: 0, 1: self._pos, 2: len(self.data)}[direction]
        if not 0 <= base + offset <= len(self.data): return False
        self._pos = base + offset
        return True
    @property
    def size(self): return len(self.data)
    @property
    def pos(self): return self._pos
    @pos.setter
    def pos(self, v): self._pos = v
"""
