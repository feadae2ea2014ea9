#!/usr/bin/env bash
# build.sh <build-dir> [release|sanitize]: configures and builds everything.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-build}
mode=${2:-release}
case "$mode" in
  release) flags=(-DCMAKE_BUILD_TYPE=Release -DQEV_SANITIZE=OFF -DQEV_FUZZ=OFF) ;;
  sanitize) flags=(-DCMAKE_BUILD_TYPE=Debug -DQEV_SANITIZE=ON -DQEV_FUZZ=ON -DQEV_BENCH=OFF) ;;
  *) echo "unknown mode: $mode" >&2; exit 2 ;;
esac
cmake -S "$root" -B "$dir" "${flags[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)"
