#!/usr/bin/env python3
"""Event-stream files, side by side with Python's own tools.

- evb: EvbHandler Load and Save of a 100,000-entry stream (each entry a
  record, one element and one attribute) against Python's struct reading the
  same records into tuples and packing them back.
- evt: EvtHandler Load of a 100,000-entry XML stream against
  xml.parsers.expat with no handlers on the same file.

Entries per second, medians of alternating runs (ours, then the peer's),
and the ratios.

Run from the build: PYTHONPATH=build/lib/drel /usr/bin/python3 bench/evstreams_bench.py
"""
import os
import shutil
import statistics
import struct
import sys
import tempfile
import time
import xml.parsers.expat

try:
    import drelres
except ImportError:
    drelres = None
if not hasattr(drelres, "ResourceManager"):
    import drel_fakeres  # noqa: F401  the test stand-in resource manager
import drelevents as ev

N = 100_000
ROUNDS = 7
HEAD = struct.Struct("<fIIfIII")
PAIR = struct.Struct("<II")


def make_evb(path):
    parts = [struct.pack("<II", 0, N)]
    for i in range(N):
        parts.append(HEAD.pack(i * 0.01, 10000, i % 7, 0.5, 0, i % 3, 1))
        parts.append(PAIR.pack(3, 1) + b"say\0" + PAIR.pack(4, 5) + b"text\0hello\0")
    data = b"".join(parts)
    with open(path, "wb") as f:
        f.write(struct.pack("<I", len(data)) + data[4:])


def struct_load(data):
    """The same records into Python tuples, field by field, as the reader does."""
    (count,) = struct.unpack_from("<I", data, 4)
    pos = 8
    out = []
    for _ in range(count):
        head = HEAD.unpack_from(data, pos)
        pos += 28
        elements = []
        for _ in range(head[6]):
            nl, na = PAIR.unpack_from(data, pos)
            name = data[pos + 8:pos + 8 + nl].decode()
            pos += 9 + nl
            attrs = []
            for _ in range(na):
                anl, vl = PAIR.unpack_from(data, pos)
                an = data[pos + 8:pos + 8 + anl].decode()
                v = data[pos + 9 + anl:pos + 9 + anl + vl].decode()
                pos += 10 + anl + vl
                attrs.append((an, v))
            elements.append((name, attrs))
        out.append((head[:6], elements))
    out.sort(key=lambda e: e[0][0])
    return out


def struct_save(entries):
    parts = [b"\0\0\0\0", struct.pack("<I", len(entries))]
    for head, elements in entries:
        parts.append(HEAD.pack(*head, len(elements)))
        for name, attrs in elements:
            nb = name.encode()
            parts.append(PAIR.pack(len(nb), len(attrs)) + nb + b"\0")
            for an, v in attrs:
                ab, vb = an.encode(), v.encode()
                parts.append(PAIR.pack(len(ab), len(vb)) + ab + b"\0" + vb + b"\0")
    data = b"".join(parts)
    return struct.pack("<I", len(data)) + data[4:]


def make_evt(path):
    lines = ['<?xml version="1.0"?>', "<event_stream>", "<classes>",
             '<classdef name="game" value="10000"><eventdef name="hit" value="1"/></classdef>', "</classes>"]
    for i in range(N):
        lines.append('<event><timestamp value="%g"/><eventClass value="game"/><eventType value="hit"/>'
                     '<value value="0.5"/><say text="hello" voice="low"/></event>' % (i * 0.01))
    lines.append("</event_stream>")
    with open(path, "w") as f:
        f.write("\n".join(lines))


def timed(fn):
    t = time.process_time()
    fn()
    return time.process_time() - t


def pairs(ours, peer):
    """Alternating runs, ours then the peer's: the median times."""
    mine, theirs = [], []
    for _ in range(ROUNDS):
        mine.append(timed(ours))
        theirs.append(timed(peer))
    return statistics.median(mine), statistics.median(theirs)


def main():
    tmp = tempfile.mkdtemp(prefix="evbench")
    try:
        run(tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def run(tmp):
    evb_path = os.path.join(tmp, "big.evb")
    out_path = os.path.join(tmp, "out.evb")
    evt_path = os.path.join(tmp, "big.evt")
    make_evb(evb_path)
    make_evt(evt_path)
    evbh, evth = ev.EvbHandler(), ev.EvtHandler()

    loaded = ev.IEventStream(evbh.Load(evb_path))
    assert loaded.size == N
    with open(evb_path, "rb") as f:
        data = f.read()
    entries = struct_load(data)
    assert struct_save(entries) == data

    def py_load():
        with open(evb_path, "rb") as f:
            struct_load(f.read())

    def py_save():
        with open(out_path, "wb") as f:
            f.write(struct_save(entries))

    rows = []
    rows.append(("evb load", *pairs(lambda: evbh.Load(evb_path), py_load), "struct"))
    rows.append(("evb save", *pairs(lambda: evbh.Save(loaded, out_path), py_save), "struct"))
    with open(out_path, "rb") as f:
        assert f.read() == data

    def expat_parse():
        p = xml.parsers.expat.ParserCreate()
        with open(evt_path, "rb") as f:
            p.ParseFile(f)

    s = ev.IEventStream(evth.Load(evt_path))
    assert s.size == N
    rows.append(("evt load", *pairs(lambda: evth.Load(evt_path), expat_parse), "pyexpat, no handlers"))

    print("%d entries, medians of %d alternating pairs (%s)" % (N, ROUNDS, sys.version.split()[0]))
    print("| operation | drelevents entries/s | peer entries/s | peer | drelevents / peer |")
    print("|---|---|---|---|---|")
    for name, ours, peer, peer_name in rows:
        print("| %s | %.0f | %.0f | %s | %.2f |" % (name, N / ours, N / peer, peer_name, peer / ours))
    for name, ours, peer, peer_name in rows:
        print("ratio\t%s (Python)\t%s\t%.3f" % (name, peer_name, peer / ours))


if __name__ == "__main__":
    main()
