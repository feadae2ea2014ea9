#!/usr/bin/env bash
# main.sh [test filters...]: installs what is missing, builds, runs the integration-test program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
dir="$root/build-release"
"$root/scripts/build.sh" "$dir" release
if [ -x "$dir/qev-daemon/tests/vandrel/vandrel" ]; then
  exec "$dir/qev-daemon/tests/vandrel/vandrel" "$@"
fi
# Until the integration-test program exists, the unit tests stand in for it.
cd "$dir" && exec ctest -j "$(nproc)" --output-on-failure
