#!/usr/bin/env bash
# Configures and builds Quildo. Usage: scripts/build.sh [release|debug|asan] [extra cmake args...]
# The build tree is build/<kind>.
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:-release}"
shift || true
case "$kind" in
  release) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  debug) args=(-DCMAKE_BUILD_TYPE=Debug) ;;
  asan) args=(-DCMAKE_BUILD_TYPE=Debug -DQUILDO_SANITIZE=ON -DQUILDO_BUILD_BENCH=OFF) ;;
  *) echo "usage: $0 [release|debug|asan] [cmake args...]" >&2; exit 2 ;;
esac
# ccache, when present, shares compiled objects between build trees and work trees.
if command -v ccache >/dev/null 2>&1; then args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B "build/$kind" -G Ninja "${args[@]}" "$@" >/dev/null
cmake --build "build/$kind"
