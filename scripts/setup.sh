#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian packages that building and running Quildo and its cloud simulator need.
# Usage: scripts/setup.sh [--tests] [--windows]
#   --tests    also the tools of the tests and benchmarks (scripts/test.sh passes it; scripts/run.sh
#              does not), and the node packages of tests/node.
#   --windows  also the cross tool chain and Wine of the Windows build (scripts/build.sh windows
#              passes it).
# Idempotent: when everything is present it only runs dpkg-query and returns. No package it
# installs is left as a system service that is enabled or running.
set -euo pipefail
cd "$(dirname "$0")/.."

with_tests=""
with_windows=""
for arg in "$@"; do
  case "$arg" in
    --tests) with_tests=yes ;;
    --windows) with_windows=yes ;;
    *) echo "usage: $0 [--tests] [--windows]" >&2; exit 2 ;;
  esac
done

# The program and the simulator: the tool chain, the libraries, and what Quildo runs at run time
# (xdg-open opens a file in its application; a Secret Service provider keeps the tokens' key; the
# D-Bus session tools start a private one when the session has none, see scripts/run.sh).
PROGRAM_PACKAGES=(
  build-essential cmake ninja-build pkg-config git openssl ca-certificates curl
  libcurl4-openssl-dev libsqlite3-dev libbotan-2-dev libssl-dev
  libcpp-httplib-dev libboost-dev nlohmann-json3-dev libcli11-dev libpcre2-dev libutf8proc-dev
  libsecret-1-dev libglib2.0-dev
  xdg-utils gnome-keyring libsecret-tools dbus-daemon dbus-bin dbus-x11
)

# The tests and benchmarks only.
TEST_PACKAGES=(
  libgtest-dev libgmock-dev googletest libbenchmark-dev libsodium-dev lsof procps unzip
  desktop-file-utils appstream file  # the packaging tests validate and inspect an install
  # bench/server_bench measures the local server beside nginx, both driven by wrk. nginx is kept
  # from starting and left disabled as a service: the benchmark runs its own.
  nginx-light wrk
  # The crash-report tests read what Quildo sent back with an independent parser under node.
  nodejs
  # The browser end-to-end test: Debian's Chromium, and certutil for its private trust store.
  chromium libnss3-tools
  clang libclang-rt-14-dev  # the libFuzzer targets of fuzz/ (scripts/fuzz.sh)
)

# The Windows build: mingw-w64 and what scripts/windows-deps.sh builds Debian's source packages with
# (dpkg-source, the autotools, python3 for Botan, tclsh for SQLite's amalgamation), and Wine with a
# virtual display for tests/windows.
WINDOWS_PACKAGES=(
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev dpkg-dev autoconf automake libtool python3 tcl
  wine wine64 xvfb xauth
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

packages=("${PROGRAM_PACKAGES[@]}")
if [ -n "$with_tests" ]; then packages+=("${TEST_PACKAGES[@]}"); fi
if [ -n "$with_windows" ]; then packages+=("${WINDOWS_PACKAGES[@]}"); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Services that a package would enable and start on installation: none may stay enabled or run.
SERVICES_KEPT_OFF=(nginx)

keep_service_off() {
  local service="$1"
  if command -v deb-systemd-helper >/dev/null 2>&1; then
    $SUDO deb-systemd-helper disable "$service.service" >/dev/null 2>&1 || true
  fi
  if command -v update-rc.d >/dev/null 2>&1 && [ -e "/etc/init.d/$service" ]; then
    $SUDO update-rc.d "$service" disable >/dev/null 2>&1 || true
  fi
  if [ -d /run/systemd/system ]; then
    $SUDO systemctl stop "$service.service" >/dev/null 2>&1 || true
  elif [ -e "/etc/init.d/$service" ]; then
    $SUDO "/etc/init.d/$service" stop >/dev/null 2>&1 || true
  fi
}

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  # While this install runs, no package starts a service (Debian's policy-rc.d convention); an
  # existing policy of the machine is left as it is.
  policy=/usr/sbin/policy-rc.d
  own_policy=""
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\n# Written by Quildo'"'"'s scripts/setup.sh for the length of one install.\nexit 101\n' |
      $SUDO tee "$policy" >/dev/null
    $SUDO chmod 755 "$policy"
    own_policy=yes
  fi
  remove_policy() { if [ -n "$own_policy" ]; then $SUDO rm -f "$policy"; fi; }
  trap remove_policy EXIT
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  remove_policy
  trap - EXIT
  for p in "${missing[@]}"; do
    for s in "${SERVICES_KEPT_OFF[@]}"; do
      if [[ "$p" == "$s" || "$p" == "$s"-* ]]; then keep_service_off "$s"; fi
    done
  done
fi

if [ -n "$with_tests" ]; then
  # npm ships inside some builds of nodejs and as a package of its own in Debian's.
  if ! command -v npm >/dev/null 2>&1; then
    echo "setup: installing npm"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends npm
  fi
  # The envelope parser of the crash-report tests, exactly as tests/node/package-lock.json pins it;
  # installed again only when the lock file changed since the last install.
  node_dir="$PWD/tests/node"
  if [ ! -f "$node_dir/node_modules/.package-lock.json" ] ||
    [ "$node_dir/package-lock.json" -nt "$node_dir/node_modules/.package-lock.json" ]; then
    echo "setup: installing the node packages of tests/node"
    npm ci --prefix "$node_dir" --no-audit --no-fund --loglevel=error
  fi
fi
