#!/usr/bin/env bash
# Dial latency of two builds at the same machine speed: this VM's clock changes from minute to
# minute (and a dial in sequence is bound by CPU), so runs taken one after the other can differ
# by half between two runs of one build. Each pair here runs both builds at once, pinned to
# disjoint CPUs, and swaps the CPU sets every pair; the ratio of each pair (this build / the
# other) is printed with their median. With fewer than 4 CPUs the two alternate instead.
#
# Rows: bench-quic_dial in sequence (connect, accept, stream, one round trip), p50 and p99; and
# bench-nethost_dial's "empty snapshots" row (a dial_member with proof and empty rosters).
# Usage: bench/dial_compare.sh <build-dir> <other-build-dir> [pairs=8] [dials=2000]
set -euo pipefail
build=${1:?usage: $0 <build-dir> <other-build-dir> [pairs] [dials]}
other=${2:?usage: $0 <build-dir> <other-build-dir> [pairs] [dials]}
pairs=${3:-8}
dials=${4:-2000}
for b in "$build" "$other"; do
  for prog in bench-quic_dial bench-nethost_dial; do
    [[ -x $b/bench/$prog ]] || { echo "missing: $b/bench/$prog" >&2; exit 2; }
  done
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
together=$(( $(nproc) >= 4 ))

# "p50 p99" of a run's output, or nothing. A run counts by its row, not its exit status: an
# older bench-nethost_dial fails on a later row that this script does not read. A failed dial
# stops bench-nethost_dial before its row; bench-quic_dial says "dial: ..." for each one.
quic_row() { sed -nE 's/.*in sequence: median ([0-9]+) us, p99 ([0-9]+) us.*/\1 \2/p' "$1" | tail -1; }
member_row() { sed -nE 's/^empty snapshots.*median=([0-9]+) us p99=([0-9]+) us.*/\1 \2/p' "$1" | tail -1; }

# $1 program, $2 args, $3 row reader; prints one line per pair and the median ratios.
compare() {
  local prog=$1 args=$2 reader=$3 ratios=() r
  for i in $(seq "$pairs"); do
    local a=(taskset -c 2-3) o=(taskset -c 4-5)
    (( i % 2 )) || { a=(taskset -c 4-5); o=(taskset -c 2-3); }
    if (( together )); then
      # shellcheck disable=SC2086
      "${a[@]}" "$build/bench/$prog" $args > "$tmp/a" 2>&1 & local pa=$!
      # shellcheck disable=SC2086
      "${o[@]}" "$other/bench/$prog" $args > "$tmp/o" 2>&1 & local po=$!
      wait "$pa" || true
      wait "$po" || true
    else
      # shellcheck disable=SC2086
      "$build/bench/$prog" $args > "$tmp/a" 2>&1 || true
      # shellcheck disable=SC2086
      "$other/bench/$prog" $args > "$tmp/o" 2>&1 || true
    fi
    local ra ro
    if grep -q '^dial: ' "$tmp/a" "$tmp/o"; then echo "$prog: a dial failed" >&2; grep '^dial: ' "$tmp/a" "$tmp/o" >&2; exit 1; fi
    ra=$($reader "$tmp/a"); ro=$($reader "$tmp/o")
    [[ -n $ra && -n $ro ]] || { echo "$prog: no result line" >&2; cat "$tmp/a" "$tmp/o" >&2; exit 1; }
    r=$(awk -v a="$ra" -v o="$ro" 'BEGIN { split(a, x, " "); split(o, y, " "); printf "%.3f %.3f", x[1] / y[1], x[2] / y[2] }')
    ratios+=("$r")
    echo "  pair $i: this p50 ${ra% *} us p99 ${ra#* } us; other p50 ${ro% *} us p99 ${ro#* } us; ratio p50 ${r% *}, p99 ${r#* }"
  done
  local m=$(( (${#ratios[@]} + 1) / 2 ))
  echo "  median ratio (this / other) over ${#ratios[@]} pairs:" \
    "p50 $(printf '%s\n' "${ratios[@]}" | cut -d' ' -f1 | sort -g | sed -n "${m}p")," \
    "p99 $(printf '%s\n' "${ratios[@]}" | cut -d' ' -f2 | sort -g | sed -n "${m}p")"
}

echo "== dials in sequence ($dials; $( ((together)) && echo "both builds at once on CPUs 2-3 and 4-5" || echo "alternating"))"
compare bench-quic_dial "$dials 1 seq" quic_row
echo "== dial_member, empty rosters (1,000 a run)"
compare bench-nethost_dial empty member_row
