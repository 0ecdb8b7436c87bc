#!/usr/bin/env python3
"""drelxml with a Python content handler against xml.parsers.expat with
Python callbacks, on the same 20 MiB attribute-heavy document.

Run from a build: PYTHONPATH=build/lib/drel /usr/bin/python3 bench/xml_bench.py
The document matches bench/xml_doc.h. Each case runs `--pairs` times, the two
sides alternating (ours, then pyexpat's); the medians are reported, then one
"ratio" line per case (the median of the pairs' ratios) for tools/bench.sh.
"""
import argparse
import statistics
import time
import xml.parsers.expat

import drelxml


def document(size):
    parts = ['<?xml version="1.0" encoding="utf-8"?>\n<scene name="bench">\n']
    total = len(parts[0])
    i = 0
    while total < size:
        n = str(i)
        s = ('  <sprite id="s%s" x="%d" y="%d" layer="%d" src="data/ui/button%d.png" alpha="0.75" '
             'flags="a&amp;b" tag="t&lt;%s&gt;">frame %s</sprite>\n'
             % (n, i % 640, i % 480, i % 8, i % 50, n, n))
        if i % 100 == 0:
            s += "  <!-- block %s -->\n" % n
        parts.append(s)
        total += len(s)
        i += 1
    parts.append("</scene>\n")
    return "".join(parts)


class NoOp(drelxml.IContentHandler):
    def StartElement(self, name, attrs):
        pass

    def EndElement(self, name):
        pass

    def Text(self, text):
        pass

    def Comment(self, text):
        pass


class Reading(NoOp):
    """Reads every attribute's name and value."""

    def StartElement(self, name, attrs):
        for a in attrs:
            a.name, a.value


def drel_parse(doc, handler_class):
    def run():
        p = drelxml.Parser()
        p.contentHandler = handler_class()
        assert p.Parse(doc, True) == 1, p.errorString
    return run


def expat_parse(data, read_attrs):
    def run():
        p = xml.parsers.expat.ParserCreate()
        if read_attrs:
            def start(name, attrs):
                for k, v in attrs.items():
                    k, v
        else:
            def start(name, attrs):
                pass
        p.StartElementHandler = start
        p.EndElementHandler = lambda name: None
        p.CharacterDataHandler = lambda text: None
        p.CommentHandler = lambda text: None
        p.Parse(data, True)
    return run


def timed(fn):
    t = time.process_time()
    fn()
    return time.process_time() - t


def pairs(ours, peer, count):
    """Alternating runs: median times and the median of the pairs' ratios."""
    mine, theirs, ratios = [], [], []
    for _ in range(count):
        a = timed(ours)
        b = timed(peer)
        mine.append(a)
        theirs.append(b)
        ratios.append(b / a)
    return statistics.median(mine), statistics.median(theirs), statistics.median(ratios)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", type=int, default=20 << 20)
    ap.add_argument("--pairs", type=int, default=7)
    args = ap.parse_args()
    doc = document(args.size)
    data = doc.encode("utf-8")
    mib = len(data) / float(1 << 20)
    rows = [
        ("no-op handler", drel_parse(doc, NoOp), expat_parse(data, False)),
        ("handler reads attributes", drel_parse(doc, Reading), expat_parse(data, True)),
    ]
    print("document: %.1f MiB, medians of %d alternating pairs" % (mib, args.pairs))
    print("| case | drelxml (s) | pyexpat (s) | speed, drelxml / pyexpat |")
    print("|---|---|---|---|")
    ratios = []
    for name, d, e in rows:
        td, te, r = pairs(d, e, args.pairs)
        print("| %s | %.3f | %.3f | %.2f |" % (name, td, te, r))
        ratios.append((name, r))
    for name, r in ratios:
        print("ratio\tXML parse, Python %s\tpyexpat with Python callbacks\t%.3f" % (name, r))


if __name__ == "__main__":
    main()
