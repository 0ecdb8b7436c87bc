#!/usr/bin/env bash
# Builds the engine and runs a game script through the host program: in a
# window when a display is present, headless (SDL's dummy drivers) otherwise.
#   tools/run-example.sh [script.py [args...]]
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh
tools/build.sh
script=${1:-examples/demo.py}
shift || true
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -z "${SDL_VIDEODRIVER:-}" ]; then
  export SDL_VIDEODRIVER=dummy
  echo "run-example: no display, so the window exists in memory only" >&2
fi
export SDL_AUDIODRIVER=${SDL_AUDIODRIVER:-dummy}
exec build/bin/drel-run "$script" "$@"
