#!/usr/bin/env bash
# fuzz.sh <target> <seconds> [libFuzzer flags...]: builds the fuzz targets (build-fuzz, clang-19)
# and runs fuzz-<target> for that long, starting from fuzz/corpus/<target>/. The run works on a
# scratch copy of the corpus, so the repository is never written; new inputs and crash files
# stay in the scratch directory it prints.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -lt 2 ]; then
  echo "usage: fuzz.sh <target> <seconds> [libFuzzer flags...]" >&2
  ls "$root/fuzz"/*.cpp | xargs -n1 basename | sed 's/\.cpp$//' >&2
  exit 2
fi
target=$1 seconds=$2
shift 2
[ -f "$root/fuzz/$target.cpp" ] || { echo "no fuzz target: $target" >&2; exit 2; }
. "$root/scripts/steps.sh"
dir="$root/build-fuzz"
step_log "$dir/fuzz.log"
step "packages" "$root/scripts/install-deps.sh" build fuzz
step "build (fuzz)" "$root/scripts/build.sh" "$dir" fuzz
work=$(mktemp -d "${TMPDIR:-/tmp}/qev-fuzz-$target.XXXXXX")
mkdir -p "$work/corpus" "$work/artifacts"
if [ -d "$root/fuzz/corpus/$target" ]; then cp -r "$root/fuzz/corpus/$target/." "$work/corpus/"; fi
echo "fuzz-$target for ${seconds}s in $work" >&2
cd "$work"
exec "$dir/fuzz/fuzz-$target" -max_total_time="$seconds" -artifact_prefix="$work/artifacts/" \
  -print_final_stats=1 "$@" "$work/corpus"
