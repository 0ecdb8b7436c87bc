#!/usr/bin/env bash
# Runs one fuzz target with libFuzzer (clang-14, ASan+UBSan) for a while:
#   tools/fuzz.sh <target> [seconds]     targets: the fuzz_<name> binaries
# The corpus starts from the target's seeds and grows in build-fuzz/corpus/,
# never in the source tree; crashes are written to build-fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:?usage: tools/fuzz.sh <target> [seconds]}
seconds=${2:-60}
tools/deps.sh
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DDREL_FUZZ=ON -DDREL_SANITIZE=ON -DDREL_PYTHON=OFF -DDREL_BENCH=OFF >/dev/null
cmake --build build-fuzz --target "fuzz_$target"
seeds=
for d in "fuzz/seeds/$target" "fuzz/${target}_seeds" "fuzz/${target%%_*}_seeds"; do
  [ -d "$d" ] && { seeds=$d; break; }
done
[ -n "$seeds" ] || { echo "no seed folder for $target" >&2; exit 2; }
corpus=build-fuzz/corpus/$target
mkdir -p "$corpus"
cd build-fuzz
exec "bin/fuzz_$target" -max_total_time="$seconds" -rss_limit_mb=4096 "corpus/$target" "../$seeds"
