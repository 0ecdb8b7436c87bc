#!/usr/bin/env bash
# Builds the engine and runs every test: the C++ and Python tests, then the
# C++ and Python tests again under AddressSanitizer and UndefinedBehaviorSanitizer
# (the Python modules built with them, the sanitizers preloaded into Python).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh
jobs=$(nproc)
export SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy

tools/build.sh
(cd build && ctest --output-on-failure -j"$jobs")

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDREL_SANITIZE=ON -DDREL_PYTHON=ON -DDREL_BENCH=OFF \
  -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build build-asan
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j"$jobs")
