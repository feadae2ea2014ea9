#!/usr/bin/env bash
# fuzz-smoke.sh: builds the fuzz targets (build-fuzz) and replays every seed corpus once, so a
# target that no longer builds, or a seed that now crashes, fails CI. No fuzzing happens here.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/steps.sh"
dir="$root/build-fuzz"
step_log "$dir/fuzz-smoke.log"
step "packages" "$root/scripts/install-deps.sh" build fuzz
step "build (fuzz)" "$root/scripts/build.sh" "$dir" fuzz
status=0
for src in "$root"/fuzz/*.cpp; do
  name=$(basename "$src" .cpp)
  corpus="$root/fuzz/corpus/$name"
  if [ ! -d "$corpus" ]; then echo "fuzz-$name: no seed corpus" >&2; status=1; continue; fi
  # Given files, not a directory, libFuzzer only runs them: nothing is written.
  if "$dir/fuzz/fuzz-$name" -runs=1 "$corpus"/* >/dev/null 2>"$dir/fuzz/$name.smoke.log"; then
    echo "fuzz-$name: $(ls "$corpus" | wc -l) seeds ok"
  else
    echo "fuzz-$name: FAILED, see $dir/fuzz/$name.smoke.log" >&2
    tail -n 20 "$dir/fuzz/$name.smoke.log" >&2
    status=1
  fi
done
exit $status
