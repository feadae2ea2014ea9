#!/usr/bin/env bash
# test.sh [release|sanitize|tsan]: installs what the build needs, builds (build-<mode>), runs
# the whole test suite. One line per step; the full output is in build-<mode>/test.log, whose
# end is shown when a step fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/steps.sh"
mode=${1:-release}
case "$mode" in
  release|sanitize|tsan) ;;
  *) echo "unknown mode: $mode" >&2; exit 2 ;;
esac
dir="$root/build-$mode"
step_log "$dir/test.log"
step "packages" "$root/scripts/install-deps.sh" build tests
step "build ($mode)" "$root/scripts/build.sh" "$dir" "$mode"
if [ "$mode" = tsan ]; then
  # halt_on_error: a race fails its test instead of scrolling past in a passing one.
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
fi
run_suite() { cd "$dir" && ctest -j "${QEV_JOBS:-$(nproc)}" --output-on-failure --timeout 900; }
status=0
( step "tests ($mode)" run_suite ) || status=$?
# ctest's own summary line, failed or not.
grep -E '^[0-9]+% tests passed' "$dir/test.log" | tail -n 1 || true
exit $status
