#!/usr/bin/env bash
# test.sh [release|sanitize|tsan]: installs what is missing, builds, runs the whole test suite.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-release}
case "$mode" in
  release|sanitize|tsan) ;;
  *) echo "unknown mode: $mode" >&2; exit 2 ;;
esac
"$root/scripts/install-deps.sh"
dir="$root/build-$mode"
"$root/scripts/build.sh" "$dir" "$mode"
if [ "$mode" = tsan ]; then
  # halt_on_error: a race fails its test instead of scrolling past in a passing one.
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
fi
cd "$dir"
ctest -j "${QEV_JOBS:-$(nproc)}" --output-on-failure --timeout 900
