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
