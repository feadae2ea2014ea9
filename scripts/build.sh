#!/usr/bin/env bash
# build.sh <build-dir> [release|sanitize|tsan|fuzz|main] [targets...]: configures and builds.
#   release   optimised, everything
#   sanitize  Debug with ASan + UBSan, libraries and tests
#   tsan      ThreadSanitizer, libraries and tests
#   fuzz      clang-19: libraries with coverage + ASan + UBSan, and the libFuzzer targets only
#   main      optimised, the integration-test program only (no GoogleTest, no benches)
# Targets, when given, are built instead of the mode's default.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-build}
mode=${2:-release}
shift $(($# < 2 ? $# : 2))
target=()
case "$mode" in
  release) flags=(-DCMAKE_BUILD_TYPE=Release -DQEV_SANITIZE=OFF -DQEV_TSAN=OFF -DQEV_FUZZ=OFF) ;;
  main) flags=(-DCMAKE_BUILD_TYPE=Release -DQEV_SANITIZE=OFF -DQEV_TSAN=OFF -DQEV_FUZZ=OFF -DQEV_BENCH=OFF
               -DQEV_UNIT_TESTS=OFF)
        target=(--target vandrel) ;;
  sanitize) flags=(-DCMAKE_BUILD_TYPE=Debug -DQEV_SANITIZE=ON -DQEV_TSAN=OFF -DQEV_FUZZ=OFF -DQEV_BENCH=OFF) ;;
  # -O1 keeps TSan's slowdown bearable; the suite's bounds are generous either way.
  tsan) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DQEV_SANITIZE=OFF -DQEV_TSAN=ON -DQEV_FUZZ=OFF -DQEV_BENCH=OFF) ;;
  fuzz)
    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19
           -DQEV_SANITIZE=OFF -DQEV_TSAN=OFF -DQEV_FUZZ=ON -DQEV_BENCH=OFF)
    target=(--target fuzz) ;;
  *) echo "unknown mode: $mode" >&2; exit 2 ;;
esac
if [ $# -gt 0 ]; then target=(--target "$@"); fi
cmake -S "$root" -B "$dir" "${flags[@]}" >/dev/null
cmake --build "$dir" -j "${QEV_JOBS:-$(nproc)}" "${target[@]}"
