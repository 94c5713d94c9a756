#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Configures and builds Quildo. Usage: scripts/build.sh [release|debug|asan|demo] [extra cmake args...]
# The kinds are the configure presets of CMakePresets.json (warnings are errors in all of them; demo
# is the program and the cloud simulator without tests); the build tree is build/<kind>.
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:-release}"
shift || true
case "$kind" in
  release | debug | asan | demo) ;;
  *) echo "usage: $0 [release|debug|asan|demo] [cmake args...]" >&2; exit 2 ;;
esac
args=()
# ccache, when present, shares compiled objects between build trees and work trees.
if command -v ccache >/dev/null 2>&1; then args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake --preset "$kind" "${args[@]}" "$@"
cmake --build --preset "$kind"
