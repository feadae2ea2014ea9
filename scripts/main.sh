#!/usr/bin/env bash
# main.sh [harness options and test filters...]: installs what the integration-test program
# needs, builds it (build-main) and runs it. One line per step; the installer's and the build's
# output is in build-main/main.log, whose end is shown when a step fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/steps.sh"
dir="$root/build-main"
step_log "$dir/main.log"
step "packages" "$root/scripts/install-deps.sh" build
step "build vandrel" "$root/scripts/build.sh" "$dir" main
exec "$dir/qev-daemon/tests/vandrel/vandrel" "$@"
