#!/usr/bin/env bash
# One roster save of this tree (cross-process lock, read-back check) against a base commit,
# side by side in one run: 10 alternating blocks of 100 saves each, medians of the 1,000.
# Usage: bench/store_save_compare.sh <build-dir> <base-commit> [folder-parent=<build-dir>]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?build dir}" && pwd)
base=${2:?base commit}
parent=${3:-$build}
old="$build/store-save-base"
if [ ! -x "$old/build/bench/bench-store_save" ]; then
  rm -rf "$old"
  mkdir -p "$old/src"
  git -C "$root" archive "$base" | tar -x -C "$old/src"
  cp "$root/bench/store_save.cpp" "$old/src/bench/"
  # A base from before the library-named include paths knows the store's headers by bare name.
  if [ ! -d "$old/src/qev-store/src/store" ]; then
    sed -i -E 's|^#include "(store\|proto)/([^"/]+)"|#include "\2"|' "$old/src/bench/store_save.cpp"
  fi
  cmake -S "$old/src" -B "$old/build" -DCMAKE_BUILD_TYPE=Release -DQEV_BENCH=ON >/dev/null
  cmake --build "$old/build" -j4 --target bench-store_save >/dev/null
fi
cmake --build "$build" -j4 --target bench-store_save >/dev/null
work=$(mktemp -d "$parent/store-save-XXXXXX")
trap 'rm -rf "$work"' EXIT
: > "$work/before"; : > "$work/after"
for block in $(seq 10); do
  "$old/build/bench/bench-store_save" "$work/before-home" 100 >> "$work/before"
  "$build/bench/bench-store_save" "$work/after-home" 100 >> "$work/after"
done
for f in before after; do
  [ "$(wc -l < "$work/$f")" -eq 1000 ] || { echo "only $(wc -l < "$work/$f") samples $f" >&2; exit 1; }
done
median() { sort -n "$1" | awk '{v[NR]=$1} END {printf "%.0f\n", (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
b=$(median "$work/before"); a=$(median "$work/after")
echo "file system: $(df -T "$work" | awk 'NR==2 {print $2}') ($parent)"
printf 'one save, median of %d: before %.1f us, after %.1f us, ratio after/before %.2f\n' \
  "$(wc -l < "$work/after")" "$(echo "$b/1000" | bc -l)" "$(echo "$a/1000" | bc -l)" "$(echo "$a/$b" | bc -l)"
