#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The demo: installs what the program and the cloud simulator need (nothing of the tests), builds
# the two (build/demo), installs Quildo into ./install, starts the simulator with its file-list page
# and Quildo against it with matching development settings, prints the page's address, and stops
# both on Ctrl-C.
#
# Usage: scripts/run.sh [--port PORT] [--profile DIR] [--browser] [-- quildo arguments...]
#   --port PORT    the simulator's port, and so the page's (default 9443)
#   --profile DIR  Quildo's home folder for the demo, kept afterwards (default: a temporary one,
#                  removed at the end); its VantrelQuildo/config.txt is written for the simulator
#   --browser      also opens the page in Chromium with a throw-away profile that trusts the
#                  development CA (needs chromium and libnss3-tools)
# Quildo keeps using the desktop's file associations and Desktop folder of the user who runs this.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

port=9443
profile=""
browser=""
quildo_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --port) port="$2"; shift 2 ;;
    --profile) profile="$2"; shift 2 ;;
    --browser) browser=yes; shift ;;
    --) shift; quildo_args=("$@"); break ;;
    *) echo "usage: $0 [--port PORT] [--profile DIR] [--browser] [-- quildo arguments...]" >&2; exit 2 ;;
  esac
done
case "$port" in
  '' | *[!0-9]*) echo "run: --port wants a number, got '$port'" >&2; exit 2 ;;
esac

# Quildo keeps the key of its tokens in the session's Secret Service. Without one (a machine with no
# desktop session), the demo runs inside a private, throw-away keyring (scripts/with-test-services.sh).
has_secret_service() {
  command -v dbus-send >/dev/null 2>&1 || return 1
  local names
  names="$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.ListNames 2>/dev/null;
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.ListActivatableNames 2>/dev/null)" || true
  [[ "$names" == *'"org.freedesktop.secrets"'* ]]
}

if [ -z "${QUILDO_DEMO_BUILT:-}" ]; then
  bash scripts/setup.sh
  bash scripts/build.sh demo
  cmake --install build/demo --prefix "$root/install" >/dev/null
  if ! has_secret_service; then
    echo "run: no Secret Service on this session's bus: the demo keeps its tokens in a private keyring that ends with it"
    again=(--port "$port")
    if [ -n "$profile" ]; then again+=(--profile "$profile"); fi
    if [ -n "$browser" ]; then again+=(--browser); fi
    QUILDO_DEMO_BUILT=yes exec bash scripts/with-test-services.sh bash "$0" "${again[@]}" -- "${quildo_args[@]}"
  fi
fi

ca="$root/build/demo/dev/root-ca.pem"
host="quildo.localhost"
quildo_url="https://$host:9404"
curl_quildo() {
  curl --silent --show-error --max-time 5 --cacert "$ca" --resolve "$host:9404:127.0.0.1" "$@"
}

if curl_quildo --output /dev/null "$quildo_url/quildo/version" 2>/dev/null; then
  echo "run: a Quildo already answers on port 9404; stop it first (curl -X POST $quildo_url/quildo/terminate)" >&2
  exit 1
fi
if (exec 3<>/dev/tcp/127.0.0.1/9404) 2>/dev/null; then
  echo "run: another program listens on 127.0.0.1:9404, Quildo's port; stop it first" >&2
  exit 1
fi

run_dir="$(mktemp -d "${TMPDIR:-/tmp}/quildo-demo.XXXXXX")"
own_profile=""
if [ -z "$profile" ]; then
  profile="$run_dir/home"
  own_profile=yes
fi
mkdir -p "$profile/VantrelQuildo"
profile="$(cd "$profile" && pwd)"
# The simulator is the cloud, the certificate server and the online check.
printf 'server = 127.0.0.1:%s\n' "$port" >"$profile/VantrelQuildo/config.txt"

sim_pid=""
quildo_pid=""
browser_pid=""
stop_all() {
  # Whatever happens to the terminal meanwhile (a closed pipe, a second Ctrl-C), both get stopped.
  trap '' INT TERM HUP PIPE
  trap - EXIT
  set +e
  echo
  echo "run: stopping"
  if [ -n "$browser_pid" ]; then kill "$browser_pid" 2>/dev/null || true; fi
  if [ -n "$quildo_pid" ] && kill -0 "$quildo_pid" 2>/dev/null; then
    # terminate stops Quildo as its tray's Quit does: the stale-session sweep, then the exit.
    curl_quildo -X POST --output /dev/null "$quildo_url/quildo/terminate" 2>/dev/null || true
    for _ in $(seq 100); do
      kill -0 "$quildo_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$quildo_pid" 2>/dev/null || true
    wait "$quildo_pid" 2>/dev/null || true
  fi
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  if [ -n "$own_profile" ]; then
    rm -rf "$run_dir"
  else
    echo "run: Quildo's demo profile stays in $profile"
  fi
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# Each in a session of its own, so that Ctrl-C reaches this script alone, which stops them in order.
setsid "$root/build/demo/bin/quildo-cloud-sim" --demo --port "$port" --demo-quildo "$quildo_url" \
  >"$run_dir/simulator.log" 2>&1 &
sim_pid=$!
page=""
for _ in $(seq 300); do
  page="$(sed -n 's/^Demo page: //p' "$run_dir/simulator.log")"
  [ -n "$page" ] && break
  if ! kill -0 "$sim_pid" 2>/dev/null; then break; fi
  sleep 0.1
done
if [ -z "$page" ]; then
  echo "run: the cloud simulator did not start:" >&2
  cat "$run_dir/simulator.log" >&2
  exit 1
fi

# The development offers of this build: the simulator's CA for Quildo's outgoing calls (verification
# stays on) and the port of a domain's own statement URL.
setsid env HOME="$profile" \
  XDG_CONFIG_HOME="${XDG_CONFIG_HOME:-$HOME/.config}" XDG_DATA_HOME="${XDG_DATA_HOME:-$HOME/.local/share}" \
  QUILDO_TEST_CA_FILE="$ca" QUILDO_TEST_SIGNATURE_PORT="$port" \
  "$root/install/bin/quildo" "${quildo_args[@]}" &
quildo_pid=$!
answered=""
for _ in $(seq 300); do
  if curl_quildo --output /dev/null "$quildo_url/quildo/version" 2>/dev/null; then
    answered=yes
    break
  fi
  kill -0 "$quildo_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$answered" ]; then
  echo "run: Quildo did not answer on port 9404; its log folder: $profile/VantrelQuildo/logs" >&2
  exit 1
fi

if [ -n "$browser" ]; then
  nss="$run_dir/browser/.pki/nssdb"
  mkdir -p "$nss"
  certutil -d "sql:$nss" -N --empty-password
  certutil -d "sql:$nss" -A -n "Quildo development CA" -t C,, -i "$ca"
  sandbox=()
  if [ "$(id -u)" -eq 0 ]; then sandbox=(--no-sandbox); fi
  # A browser for the demo alone: it reaches the page and Quildo, and no other host.
  HOME="$run_dir/browser" setsid chromium "${sandbox[@]}" --user-data-dir="$run_dir/browser/profile" \
    --no-first-run --no-default-browser-check --password-store=basic --disable-background-networking \
    --disable-component-update --disable-sync \
    --host-resolver-rules="MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE $host" \
    "$page" >"$run_dir/browser.log" 2>&1 &
  browser_pid=$!
  sleep 2
  if ! kill -0 "$browser_pid" 2>/dev/null; then
    echo "run: chromium ended at once (no display?); the page still runs. Its last words:" >&2
    tail -n 3 "$run_dir/browser.log" >&2
    browser_pid=""
  fi
fi

cat <<EOF

Demo page: $page
  The browser must trust the development CA $ca
  (README "Try it"; scripts/run.sh --browser opens the page in a Chromium that does).
  Quildo: profile $profile, logs in $profile/VantrelQuildo/logs
  Simulator: requests in $run_dir/simulator.log
Ctrl-C stops both.
EOF

# Until Ctrl-C, or until one of the two ends by itself.
while kill -0 "$sim_pid" 2>/dev/null && kill -0 "$quildo_pid" 2>/dev/null; do
  wait -n "$sim_pid" "$quildo_pid" 2>/dev/null || true
done
echo "run: $(kill -0 "$sim_pid" 2>/dev/null && echo Quildo || echo 'the simulator') ended by itself"
exit 1
