#!/usr/bin/env bash
# Builds the engine and runs a game script through the host program
# (headless by default): tools/run-example.sh [script.py [args...]]
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh
tools/build.sh
script=${1:-examples/demo.py}
shift || true
export SDL_VIDEODRIVER=${SDL_VIDEODRIVER:-dummy} SDL_AUDIODRIVER=${SDL_AUDIODRIVER:-dummy}
exec build/bin/drel-run "$script" "$@"
