#!/usr/bin/env bash
# Where the CPU goes: perf profiles of dials in sequence (bench-quic_dial) and of a bulk
# transfer between two processes (bench-quic_pair, one stream and many), printed as the top
# symbols by self time and the share of each library, plus the TLS library's own handshake
# cost as the floor under a dial. Records only the processes it starts.
# Needs: perf (linux-perf), a release build with benches. Kernel samples in a VM often land on
# the hypervisor's irq-enable symbol; read those as "in the kernel" (syscalls, page faults).
# An optimised build links the libraries in (QEV_STATIC_DEPS), so its shares by library lump
# them with this code; configure one with -DQEV_STATIC_DEPS=OFF to see each library apart.
# Usage: bench/perf_profile.sh <build-dir> [MiB=1024] [dials=1000] [streams=100] [top=25]
set -euo pipefail
build=${1:?usage: $0 <build-dir> [MiB] [dials] [streams] [top]}
mib=${2:-1024}
dials=${3:-1000}
many=${4:-100}
top=${5:-25}
command -v perf >/dev/null || { echo "missing: perf" >&2; exit 2; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

summary() {  # $1 perf.data, $2 title (head closes the pipes early: not a failure)
  set +o pipefail
  echo "== $2: top $top symbols (self)"
  perf report -i "$1" --no-children --sort dso,symbol -g none --stdio 2>/dev/null | grep '%' | head -n "$top" |
    cut -c1-140 | sed 's/ *$//'
  echo "== $2: by library"
  perf report -i "$1" --no-children --sort dso -g none --stdio 2>/dev/null | grep '%' | head -n 12 | sed 's/ *$//'
  set -o pipefail
}

perf record -q -F 2000 -g -o "$tmp/dial.data" -- "$build/bench/bench-quic_dial" "$dials" 1 seq
summary "$tmp/dial.data" "dials in sequence"
echo "== the floor under a dial: a bare TLS handshake with the same keys and choices"
"$build/bench/bench-tls_handshake" "$dials"

pair=$build/bench/bench-quic_pair
for streams in 1 "$many"; do
  rm -f "$tmp/ready"
  perf record -q -F 2000 -g -o "$tmp/srv$streams.data" -- "$pair" server "$tmp/ready" >/dev/null 2>&1 &
  srv=$!
  for _ in $(seq 200); do [[ -s $tmp/ready ]] && break; sleep 0.05; done
  perf record -q -F 2000 -g -o "$tmp/cli$streams.data" -- "$pair" client "$(cat "$tmp/ready")" "$((mib << 20))" "$streams"
  wait "$srv"
  summary "$tmp/srv$streams.data" "bulk, $streams stream(s): sending server"
  summary "$tmp/cli$streams.data" "bulk, $streams stream(s): receiving client"
done
