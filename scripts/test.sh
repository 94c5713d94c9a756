#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what is missing (the test and benchmark tools too), builds Quildo and its tests, and runs
# them.
# Usage: scripts/test.sh [release|debug|asan]   (default: release)
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:-release}"
bash scripts/setup.sh --tests
bash scripts/build.sh "$kind"
# The test presets of CMakePresets.json carry the sanitizer options of the asan kind. The tests run
# inside their own D-Bus session with a Secret Service (gnome-keyring), so that the keystore is
# tested against a real credential store.
exec bash scripts/with-test-services.sh ctest --preset "$kind" -j2
