#!/usr/bin/env bash
# Installs what is missing, builds Quildo and its tests, and runs them.
# Usage: scripts/test.sh [release|debug|asan]   (default: release)
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:-release}"
bash scripts/setup.sh
bash scripts/build.sh "$kind"
if [ "$kind" = asan ]; then
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
fi
# The tests run inside their own D-Bus session with a Secret Service (gnome-keyring), so that the
# keystore is tested against a real credential store.
exec bash scripts/with-test-services.sh ctest --test-dir "build/$kind" --output-on-failure -j2
