#!/usr/bin/env bash
# Loopback throughput of one stream: this QUIC layer against Debian's ngtcp2 example pair
# (gtlsserver serving a file, gtlsclient -q fetching it), side by side in one run.
# Usage: bench/quic_compare.sh <build-dir> [MiB=1024]
set -euo pipefail
build=${1:?build dir}
mib=${2:-1024}
tmp=$(mktemp -d)
trap 'kill $srv 2>/dev/null || true; rm -rf "$tmp"' EXIT
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
  -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null
head -c $((mib << 20)) /dev/zero > "$tmp/blob"
port=$((20000 + RANDOM % 20000))
gtlsserver -q -d "$tmp" 127.0.0.1 "$port" "$tmp/key.pem" "$tmp/cert.pem" >/dev/null 2>&1 &
srv=$!
sleep 0.5
mkdir -p "$tmp/dl"
start=$(date +%s.%N)
gtlsclient -q --exit-on-all-streams-close --download "$tmp/dl" --max-data=$((32 << 20)) \
  --max-stream-data-bidi-local=$((16 << 20)) 127.0.0.1 "$port" "https://127.0.0.1:$port/blob" >/dev/null 2>&1
end=$(date +%s.%N)
got=$(stat -c %s "$tmp/dl/blob" 2>/dev/null || echo 0)
ref=$(echo "$mib / ($end - $start)" | bc -l)
printf 'ngtcp2 example pair: %d MiB (%d bytes received) in %.3f s = %.1f MiB/s\n' "$mib" "$got" \
  "$(echo "$end - $start" | bc -l)" "$ref"
ours=$("$build/bench/bench-quic_throughput" "$mib")
echo "$ours"
rate=$(echo "$ours" | sed -E 's/.*= ([0-9.]+) MiB\/s.*/\1/')
printf 'ratio (qev / ngtcp2 example): %.2f\n' "$(echo "$rate / $ref" | bc -l)"
