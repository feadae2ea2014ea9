#!/usr/bin/env bash
# install-deps.sh <group>...: installs the Debian packages of those groups that are missing,
# with at most one apt-get update. Prints what it installs; apt's own output goes to stdout
# for the caller to log.
#   build    compiling and linking the libraries and the integration-test program
#   tests    the unit-test programs (GoogleTest)
#   fuzz     the libFuzzer targets (clang-19)
#   compare  the comparison benchmarks (ngtcp2's example programs, load generator, GNU time)
set -euo pipefail
declare -A groups=(
  [build]="build-essential cmake pkg-config libasio-dev libngtcp2-dev libngtcp2-crypto-gnutls-dev
           libgnutls28-dev libsodium-dev libgmp-dev nlohmann-json3-dev"
  [tests]="libgtest-dev libgmock-dev"
  [fuzz]="clang-19 libclang-rt-19-dev libfuzzer-19-dev"
  [compare]="ngtcp2-server ngtcp2-client stress-ng time openssl"
)
[ $# -gt 0 ] || { echo "usage: install-deps.sh <${!groups[*]}>..." >&2; exit 2; }
missing=()
for g in "$@"; do
  [ -n "${groups[$g]:-}" ] || { echo "unknown package group: $g" >&2; exit 2; }
  for p in ${groups[$g]}; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
done
[ ${#missing[@]} -gt 0 ] || exit 0
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}"
$SUDO apt-get update
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
