#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Quildo need.
# Idempotent: when everything is present it only runs dpkg-query and returns.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git openssl ca-certificates curl
  libcurl4-openssl-dev libsqlite3-dev libbotan-2-dev libssl-dev
  libcpp-httplib-dev libboost-dev nlohmann-json3-dev libcli11-dev libpcre2-dev libutf8proc-dev
  libsecret-1-dev libglib2.0-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libsodium-dev gnome-keyring dbus dbus-x11 libsecret-tools lsof procps
  # bench/server_bench measures the local server beside nginx, both driven by wrk.
  nginx-light wrk
  # The crash-report tests read what Quildo sent back with an independent parser under node.
  nodejs
  clang libclang-rt-14-dev  # the libFuzzer targets of fuzz/ (scripts/fuzz.sh)
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm ships inside some builds of nodejs and as a package of its own in Debian's.
if ! command -v npm >/dev/null 2>&1; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "setup: installing npm"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends npm
fi

# The envelope parser of the crash-report tests, exactly as tests/node/package-lock.json pins it;
# installed again only when the lock file changed since the last install.
node_dir="$(cd "$(dirname "$0")/.." && pwd)/tests/node"
if [ ! -f "$node_dir/node_modules/.package-lock.json" ] ||
  [ "$node_dir/package-lock.json" -nt "$node_dir/node_modules/.package-lock.json" ]; then
  echo "setup: installing the node packages of tests/node"
  npm ci --prefix "$node_dir" --no-audit --no-fund --loglevel=error
fi
