#!/usr/bin/env bash
# test.sh [release|sanitize]: installs what is missing, builds, runs the whole test suite.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-release}
"$root/scripts/install-deps.sh"
dir="$root/build-$mode"
"$root/scripts/build.sh" "$dir" "$mode"
cd "$dir"
ctest -j "$(nproc)" --output-on-failure --timeout 900
