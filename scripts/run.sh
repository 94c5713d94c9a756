#!/usr/bin/env bash
# Installs what is missing, builds Quildo, installs it into ./install and starts it.
# Arguments are passed to quildo (for example --log-level 10).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh release
cmake --install build/release --prefix "$PWD/install" >/dev/null
exec "$PWD/install/bin/quildo" "$@"
