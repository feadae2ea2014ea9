#!/usr/bin/env bash
# Loopback throughput, timed fairly: this QUIC layer's process pair (bench-quic_pair) against
# Debian's ngtcp2 example pair (gtlsserver generating the payload, gtlsclient fetching it
# without writing it anywhere), plus 100 streams on one connection of ours, and the plain-UDP
# wire (bench-udp_wire, mmsg and GSO/GRO) as the reference. Run in alternating rounds.
#
# Every process is timed whole under GNU time (wall, user+sys CPU, max RSS): handshake,
# start-up and exit included on both sides; a pair's wall time is its client's (the server was
# already waiting), its CPU is both processes'. Both pairs get the same flow-control windows
# and initial RTT. Our pair checks its byte count on both sides in every run; the example
# client is checked by one extra run that downloads to a file. A run with a wrong count or a
# failed process stops the script: no rate is reported for it.
#
# Needs: GNU time as /usr/bin/time (Debian package "time"), gtlsserver and gtlsclient
# (packages ngtcp2-server, ngtcp2-client), openssl, awk, installed when missing; a release build
# with benches.
# With a second build dir (e.g. before a change), its pair runs one stream in every round too,
# and the ratio of the two builds is printed.
# On loopback our pair sends packets of up to 65,507 bytes; the example pair stays at what its
# path-MTU discovery finds (1,452 bytes at most) unless EXAMPLE_UDP_PAYLOAD=<bytes> gives both
# of its sides that packet size too (--max-udp-payload-size), for a like-for-like comparison.
# Usage: bench/quic_compare.sh <build-dir> [MiB=1024] [rounds=5] [streams=100] [base-build-dir]
set -euo pipefail
build=${1:?usage: $0 <build-dir> [MiB=1024] [rounds=5] [streams=100] [base-build-dir]}
mib=${2:-1024}
rounds=${3:-5}
many=${4:-100}
base=${5:-}
bytes=$((mib << 20))
pair=$build/bench/bench-quic_pair
wire=$build/bench/bench-udp_wire
base_pair=${base:+$base/bench/bench-quic_pair}
. "$(dirname "$0")/../scripts/steps.sh"
step_log "$build/compare.log"
step "packages" "$(dirname "$0")/../scripts/install-deps.sh" compare
for tool in /usr/bin/time gtlsserver gtlsclient openssl awk "$pair" "$wire" $base_pair; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 2; }
done

# Windows: initial stream / connection credit and the auto-tuning ceilings, and the initial
# RTT (our defaults).
sw=4M msw=16M cw=8M mcw=32M
ours_win=(--stream-window=$sw --max-stream-window=$msw --conn-window=$cw --max-conn-window=$mcw)
ex_win=(--max-data=$cw --max-stream-data-bidi-local=$sw --max-stream-data-bidi-remote=$sw
  --max-window=$mcw --max-stream-window=$msw --initial-rtt=333ms
  ${EXAMPLE_UDP_PAYLOAD:+--max-udp-payload-size=$EXAMPLE_UDP_PAYLOAD})

tmp=$(mktemp -d)
srv_pid=
cleanup() {
  [[ -n $srv_pid ]] && kill "$srv_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
  -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null
fmt='%e %U %S %M'  # wall s, user s, sys s, max RSS KiB

# Last line of a GNU time output file as "wall cpu rss_mib".
acct() { tail -n1 "$1" | awk '{ printf "%.3f %.3f %.1f\n", $1, $2 + $3, $4 / 1024 }'; }

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

wait_udp_port() {  # the port shows in /proc/net/udp once bound
  local hex
  hex=$(printf ':%04X ' "$1")
  for _ in $(seq 100); do
    grep -q "$hex" /proc/net/udp && return 0
    sleep 0.05
  done
  return 1
}

# Prints "wall cpu srv_rss cli_rss" for one transfer of our pair with $1 streams ($2: the
# program, default this build's).
run_ours() {
  local streams=$1 pair=${2:-$pair} ready=$tmp/ready
  rm -f "$ready"
  /usr/bin/time -f "$fmt" -o "$tmp/srv.time" "$pair" server "$ready" "${ours_win[@]}" >"$tmp/srv.out" 2>&1 &
  srv_pid=$!
  for _ in $(seq 200); do [[ -s $ready ]] && break; sleep 0.05; done
  [[ -s $ready ]] || fail "our server did not start: $(cat "$tmp/srv.out")"
  local port
  port=$(cat "$ready")
  /usr/bin/time -f "$fmt" -o "$tmp/cli.time" "$pair" client "$port" "$bytes" "$streams" "${ours_win[@]}" \
    >"$tmp/cli.out" 2>&1 || fail "our client: $(cat "$tmp/cli.out")"
  wait "$srv_pid" || fail "our server: $(cat "$tmp/srv.out")"
  srv_pid=
  grep -q "received $bytes of $bytes bytes on $streams streams" "$tmp/cli.out" || fail "our client count: $(cat "$tmp/cli.out")"
  grep -q "sent $bytes bytes on $streams streams, 0 failed" "$tmp/srv.out" || fail "our server count: $(cat "$tmp/srv.out")"
  read -r sw_ sc sr < <(acct "$tmp/srv.time")
  read -r cw_ cc cr < <(acct "$tmp/cli.time")
  echo "$cw_ $(awk -v a="$sc" -v b="$cc" 'BEGIN { print a + b }') $sr $cr"
}

# Same for the example pair; with a directory as $1 the client saves the payload there.
run_example() {
  local dl=${1:-} port=$((20000 + RANDOM % 20000))
  /usr/bin/time -f "$fmt" -o "$tmp/srv.time" gtlsserver -q --max-dyn-length=$((bytes + 1)) "${ex_win[@]}" \
    127.0.0.1 "$port" "$tmp/key.pem" "$tmp/cert.pem" >"$tmp/srv.out" 2>&1 &
  local tpid=$!
  srv_pid=$tpid
  wait_udp_port "$port" || fail "example server did not bind port $port"
  local args=(-q --no-quic-dump --no-http-dump --exit-on-all-streams-close "${ex_win[@]}")
  [[ -n $dl ]] && args+=(--download "$dl")
  /usr/bin/time -f "$fmt" -o "$tmp/cli.time" gtlsclient "${args[@]}" 127.0.0.1 "$port" \
    "https://127.0.0.1:$port/$bytes" >"$tmp/cli.out" 2>&1 || fail "example client: $(cat "$tmp/cli.out")"
  # The server runs until told; SIGINT ends its loop normally (GNU time itself ignores it).
  local spid
  spid=$(cat /proc/"$tpid"/task/"$tpid"/children 2>/dev/null || true)
  [[ -n $spid ]] && kill -INT $spid
  wait "$tpid" || true
  srv_pid=
  read -r sw_ sc sr < <(acct "$tmp/srv.time")
  read -r cw_ cc cr < <(acct "$tmp/cli.time")
  echo "$cw_ $(awk -v a="$sc" -v b="$cc" 'BEGIN { print a + b }') $sr $cr"
}

run_wire() {  # MiB/s received
  local out
  out=$("$wire" "$1" "$mib" 20) || fail "udp wire $1"
  echo "$out" | sed -E 's/.* = ([0-9.]+) MiB\/s.*/\1/'
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
[[ -n ${EXAMPLE_UDP_PAYLOAD:-} ]] && echo "example pair packets: up to $EXAMPLE_UDP_PAYLOAD bytes"
echo "checking the example client's byte count (one run writing the payload to a file)"
mkdir -p "$tmp/dl"
run_example "$tmp/dl" >/dev/null
got=$(stat -c %s "$tmp/dl/$bytes" 2>/dev/null || echo 0)
rm -rf "$tmp/dl"
[[ $got == "$bytes" ]] || fail "example client received $got of $bytes bytes"
echo "  received $got of $bytes bytes"

rate() { awk -v m="$mib" -v w="$1" 'BEGIN { printf "%.1f", m / w }'; }
cpu_gib() { awk -v m="$mib" -v c="$1" 'BEGIN { printf "%.2f", c / (m / 1024) }'; }
: >"$tmp/rows"
for r in $(seq "$rounds"); do
  # Alternate who goes first.
  if ((r % 2)); then
    read -r ow oc osr ocr < <(run_ours 1)
    read -r ew ec esr ecr < <(run_example)
  else
    read -r ew ec esr ecr < <(run_example)
    read -r ow oc osr ocr < <(run_ours 1)
  fi
  read -r mw mc msr mcr < <(run_ours "$many")
  bw=0
  [[ -n $base ]] && read -r bw bc bsr bcr < <(run_ours 1 "$base_pair")
  um=$(run_wire mmsg)
  ug=$(run_wire gso)
  o=$(rate "$ow") e=$(rate "$ew") m=$(rate "$mw")
  printf 'round %d: qev %s MiB/s (%s s CPU/GiB, RSS %s+%s MiB) | example %s MiB/s (%s s CPU/GiB, RSS %s+%s MiB) | qev %d streams %s MiB/s (RSS %s+%s MiB) | udp mmsg %s, gso %s MiB/s\n' \
    "$r" "$o" "$(cpu_gib "$oc")" "$osr" "$ocr" "$e" "$(cpu_gib "$ec")" "$esr" "$ecr" "$many" "$m" "$msr" "$mcr" "$um" "$ug"
  b=0
  if [[ -n $base ]]; then
    b=$(rate "$bw")
    printf '         base build one stream %s MiB/s (%s s CPU/GiB)\n' "$b" "$(cpu_gib "$bc")"
  fi
  echo "$o $e $m $um $ug $(cpu_gib "$oc") $(cpu_gib "$ec") $(cpu_gib "$mc") $osr $ocr $esr $ecr $msr $mcr $b" >>"$tmp/rows"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

# Medians of each column and of each round's ratios.
awk -v n="$rounds" -v many="$many" '
  { o[NR] = $1; e[NR] = $2; m[NR] = $3; um[NR] = $4; ug[NR] = $5; oc[NR] = $6; ec[NR] = $7; mc[NR] = $8
    osr[NR] = $9; ocr[NR] = $10; esr[NR] = $11; ecr[NR] = $12; msr[NR] = $13; mcr[NR] = $14
    r1[NR] = $1 / $2; r2[NR] = $1 / $4; r3[NR] = $1 / $5; r4[NR] = $3 / $1; r5[NR] = $2 / $4; r6[NR] = $6 / $7; r7[NR] = $15 > 0 ? $1 / $15 : 0 }
  function median(a,   i, j, t, b) {
    for (i = 1; i <= n; ++i) b[i] = a[i]
    for (i = 2; i <= n; ++i) { t = b[i]; for (j = i - 1; j >= 1 && b[j] > t; --j) b[j + 1] = b[j]; b[j + 1] = t }
    return n % 2 ? b[(n + 1) / 2] : (b[n / 2] + b[n / 2 + 1]) / 2
  }
  END {
    printf "medians of %d rounds:\n", n
    printf "  qev one stream        %8.1f MiB/s  %5.2f s CPU/GiB  RSS server %.1f client %.1f MiB\n", median(o), median(oc), median(osr), median(ocr)
    printf "  ngtcp2 example pair   %8.1f MiB/s  %5.2f s CPU/GiB  RSS server %.1f client %.1f MiB\n", median(e), median(ec), median(esr), median(ecr)
    printf "  qev %d streams       %8.1f MiB/s  %5.2f s CPU/GiB  RSS server %.1f client %.1f MiB\n", many, median(m), median(mc), median(msr), median(mcr)
    printf "  udp wire, mmsg        %8.1f MiB/s\n", median(um)
    printf "  udp wire, GSO/GRO     %8.1f MiB/s\n", median(ug)
    printf "ratios (median of the rounds'"'"' ratios):\n"
    printf "  qev / example pair            %.2f  (CPU per GiB qev / example %.2f)\n", median(r1), median(r6)
    printf "  qev / udp mmsg                %.2f  (example / udp mmsg %.2f)\n", median(r2), median(r5)
    printf "  qev / udp GSO                 %.2f\n", median(r3)
    printf "  qev %d streams / one stream  %.2f\n", many, median(r4)
    if (median(r7) > 0) printf "  qev / base build              %.2f\n", median(r7)
  }' "$tmp/rows"
