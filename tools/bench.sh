#!/usr/bin/env bash
# Builds the engine in Release (build-bench/) and runs every benchmark side by
# side with its peer, then prints one table of our speed over the peer's
# (above 1.0, ours is faster), the median of the runs, with the target of the
# rows that have one.
#
#   tools/bench.sh [-n RUNS] [BENCH...]
#
# RUNS defaults to 3. BENCH names some of: pixel streams xml events collision
# res scene py-events py-xml py-evstreams py-struct (default: all). Raw outputs are kept
# in build-bench/bench-out/. Benchmarks run one after another and compare
# processor time (not wall time), which a busy machine disturbs less.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=3
if [ "${1:-}" = "-n" ]; then
  runs=$2
  shift 2
fi
all=(pixel streams xml events collision res scene py-events py-xml py-evstreams py-struct)
want=("$@")
[ ${#want[@]} -gt 0 ] || want=("${all[@]}")

tools/deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DDREL_BENCH=ON -DDREL_TESTS=OFF \
  -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build build-bench

export SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy PYGAME_HIDE_SUPPORT_PROMPT=1
export PYTHONPATH=$PWD/build-bench/lib/drel
bin=build-bench/bin
out=build-bench/bench-out
rm -rf "$out"
mkdir -p "$out"

# Google Benchmark programs repeat each benchmark, interleaved at random with
# the others, and the fastest repetition counts.
gb() { "$@" --benchmark_repetitions="${REPS:-5}" --benchmark_enable_random_interleaving=true; }

run_one() {
  case $1 in
    pixel) REPS=3 gb "$bin/pixel_bench" ;;
    streams) REPS=3 gb "$bin/bench_streams" ;;
    xml) gb "$bin/bench_xml" ;;
    events) gb "$bin/events_bench" ;;
    collision) REPS=3 gb "$bin/collision_bench" ;;
    res) "$bin/bench_res" ;;
    scene) "$bin/bench_scene" ;;
    py-events) /usr/bin/python3 bench/events_bench.py ;;
    py-xml) /usr/bin/python3 bench/xml_bench.py ;;
    py-evstreams) /usr/bin/python3 bench/evstreams_bench.py ;;
    py-struct) /usr/bin/python3 bench/struct_bench.py ;;
    *) echo "unknown benchmark: $1" >&2; return 2 ;;
  esac
}

for ((r = 1; r <= runs; ++r)); do
  for b in "${want[@]}"; do
    echo "run $r/$runs: $b" >&2
    run_one "$b" >"$out/$b.$r.txt" 2>"$out/$b.$r.err" || echo "  $b failed: see $out/$b.$r.err" >&2
  done
done

/usr/bin/python3 - "$out" "$runs" <<'EOF'
import glob
import os
import re
import statistics
import sys

out, runs = sys.argv[1], int(sys.argv[2])
rows = {}    # (work, peer) -> [ratio per run]
notes = []
for path in sorted(glob.glob(os.path.join(out, "*.txt"))):
    for line in open(path, errors="replace"):
        parts = re.sub(r"\x1b\[[0-9;]*m", "", line).rstrip("\n").split("\t")
        if parts[0] == "ratio" and len(parts) == 4:
            rows.setdefault((parts[1], parts[2]), []).append(float(parts[3]))
        elif parts[0] == "note" and len(parts) == 2 and parts[1] not in notes:
            notes.append(parts[1])

# Targets, as our speed over the peer's (a time target of at most k times the
# peer's is 1/k here).
targets = [
    (r"^pixel rle_x8r8g8b8/512x512/(sprite|opaque) ", "sdl2", 1.3),
    (r"^pixel rle_[a-z0-9]+/(16x16|64x64)/sprite ", "sdl2", 1.0),
    (r"^pixel rle_[a-z0-9]+/[0-9x]+/transparent ", "sdl2", 1.0),
    (r"^XML parse, native no-op handler", "raw Expat", 1 / 1.15),
    (r"^ZIP entry read in 1 MiB chunks", "raw zlib inflate", 0.9),
    (r"^ZIP entry open", "libzip zip_fopen", 1 / 2.5),
    (r"^collision pass, 2000 movers", "direct pass", 20.0),
    (r"^events to 2 Python receivers", "pygame post+get", 1.0),
    (r"^XML parse, Python ", "pyexpat with Python callbacks", 1.0),
    (r" construction \(Python\)$", "pygame.Rect construction", 1.0),
]

def target(work, peer):
    for pattern, p, t in targets:
        if peer == p and re.search(pattern, work):
            return t
    return None

w = max([len(k[0]) for k in rows] + [4])
p = max([len(k[1]) for k in rows] + [4])
print()
print("Ours against the peer: peer time / our time, median of %d run(s) (above 1.00 = ours faster)" % runs)
print("%-*s  %-*s  %-20s %7s  %s" % (w, "work", p, "peer", "runs", "median", "target"))
short = 0
for (work, peer), vals in rows.items():
    med = statistics.median(vals)
    t = target(work, peer)
    mark = ""
    if t is not None:
        ok = med >= t
        short += not ok
        mark = ">= %.2f %s" % (t, "met" if ok else "SHORT")
    print("%-*s  %-*s  %-20s %7.2f  %s" % (w, work, p, peer, " ".join("%.2f" % v for v in vals), med, mark))
for n in notes:
    print("note: " + n)
print("%d target row(s) short" % short)
EOF
