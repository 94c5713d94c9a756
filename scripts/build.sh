#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Configures and builds Quildo. Usage: scripts/build.sh [release|debug|asan|demo|windows] [extra cmake args...]
# The kinds are the configure presets of CMakePresets.json (warnings are errors in all of them; demo
# is the program and the cloud simulator without tests); the build tree is build/<kind>.
# windows cross-builds build/windows/bin/quildo.exe with mingw-w64, its dependencies taken from
# scripts/windows-deps.sh's cache (built first when absent, which takes a while).
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:-release}"
shift || true
case "$kind" in
  release | debug | asan | demo | windows) ;;
  *) echo "usage: $0 [release|debug|asan|demo|windows] [cmake args...]" >&2; exit 2 ;;
esac
args=()
# ccache, when present, shares compiled objects between build trees and work trees.
if command -v ccache >/dev/null 2>&1; then args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
if [[ "$kind" == windows ]]; then
  bash scripts/setup.sh --windows
  prefix="$(bash scripts/windows-deps.sh | tail -n 1)"
  # The build tree reaches the dependencies through a link of its own, so compile commands keep
  # one path whichever cache folder is current (and ccache, based at the work tree, shares them).
  mkdir -p build/windows
  ln -sfn "$prefix" build/windows/deps
  args+=(-DQUILDO_WINDOWS_PREFIX="$PWD/build/windows/deps")
fi
cmake --preset "$kind" "${args[@]}" "$@"
cmake --build --preset "$kind"
