#!/usr/bin/env bash
# Installs the Debian packages the build needs; only what is missing, apt-get update at most once.
set -euo pipefail
packages=(
  build-essential cmake pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libasio-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  libsodium-dev libgmp-dev nlohmann-json3-dev
  clang-19 libclang-rt-19-dev libfuzzer-19-dev
  stress-ng
  ngtcp2-server ngtcp2-client
)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
