#!/usr/bin/env bash
# Runs one fuzz target with libFuzzer (clang-14, ASan+UBSan, every library
# instrumented) for a while:
#   tools/fuzz.sh <target> [seconds]     targets: the fuzz_<name> binaries
# The corpus starts from the target's own seed folder and grows in
# build-fuzz/corpus/, never in the source tree; crashes, slow inputs (over
# 5 seconds) and inputs that allocate more than 1 GB at once are written to
# build-fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:?usage: tools/fuzz.sh <target> [seconds]}
seconds=${2:-60}
tools/deps.sh
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DDREL_FUZZ=ON -DDREL_PYTHON=OFF -DDREL_BENCH=OFF >/dev/null
cmake --build build-fuzz --target "fuzz_$target"
[ -f "build-fuzz/fuzz-seeds/$target" ] || { echo "no fuzz target $target" >&2; exit 2; }
seeds=$(cat "build-fuzz/fuzz-seeds/$target")
[ -d "$seeds" ] || { echo "no seed folder $seeds for $target" >&2; exit 2; }
corpus=build-fuzz/corpus/$target
mkdir -p "$corpus"
cd build-fuzz
exec "bin/fuzz_$target" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 -malloc_limit_mb=1024 \
  "corpus/$target" "$seeds"
