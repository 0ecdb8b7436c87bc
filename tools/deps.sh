#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need,
# only those that are missing.
set -euo pipefail
pkgs=(
  g++ cmake ninja-build pkg-config python3-dev python3-pytest
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libpng-dev libexpat1-dev libzipios++-dev libzip-dev
  libsdl2-dev libsndfile1-dev libmpg123-dev libsoxr-dev libavformat-dev libavcodec-dev libswscale-dev libswresample-dev
  libcdio-dev
  libcups2-dev libcairo2-dev libpixman-1-dev
  clang-14 libclang-rt-14-dev
  zip python3-pil python3-pygame sox ffmpeg binutils poppler-utils
  xvfb xauth x11-apps libxtst-dev
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
