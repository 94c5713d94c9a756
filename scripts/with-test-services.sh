#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs a command inside a private D-Bus session bus that has an unlocked gnome-keyring Secret
# Service, so that tests reach a real credential store without touching the user's own keyring.
# Usage: scripts/with-test-services.sh <command> [args...]   (exit status: the command's)
#
# Works without a terminal or a display (CI, containers), as root or as a user. The keyring lives
# in a temporary folder that is deleted afterwards; the daemon and the bus end with the command.
# Fails before running the command when the Secret Service cannot be brought up.
set -euo pipefail

INNER_MARK="--inside-quildo-test-session"

die() {
  echo "with-test-services: $*" >&2
  exit 1
}

if [ "${1:-}" != "$INNER_MARK" ]; then
  [ $# -gt 0 ] || die "usage: $0 <command> [args...]"
  for tool in dbus-run-session dbus-send gnome-keyring-daemon secret-tool; do
    command -v "$tool" >/dev/null 2>&1 || die "$tool is missing; scripts/setup.sh installs it"
  done
  # A private session bus; the caller's bus (if any) stays untouched. dbus-run-session ends the
  # bus when the inner script exits and passes on its exit status.
  exec dbus-run-session -- bash "$0" "$INNER_MARK" "$@"
fi
shift

keyring_dir="$(mktemp -d "${TMPDIR:-/tmp}/quildo-keyring.XXXXXX")"
daemon_pid=""
cleanup() {
  if [ -n "$daemon_pid" ]; then
    kill "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
  fi
  rm -rf "$keyring_dir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
mkdir -m 700 "$keyring_dir/data" "$keyring_dir/run"

# The daemon reads the password of a new "login" keyring from standard input, creates it, makes it
# the default collection and keeps it unlocked. Its folders are the temporary ones only.
printf 'quildo-test' |
  HOME="$keyring_dir" XDG_DATA_HOME="$keyring_dir/data" XDG_RUNTIME_DIR="$keyring_dir/run" \
    gnome-keyring-daemon --foreground --unlock --components=secrets \
    --control-directory="$keyring_dir/run/keyring" >"$keyring_dir/daemon.log" 2>&1 &
daemon_pid=$!

# Wait until the daemon owns the Secret Service name (asking for the name itself would start
# another, locked daemon through D-Bus activation), then prove that an item can be stored.
has_owner() {
  local reply
  reply="$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null)" || return 1
  [[ "$reply" == *"boolean true"* ]]
}
ready=""
for _ in $(seq 100); do
  kill -0 "$daemon_pid" 2>/dev/null || break
  if has_owner; then
    ready=yes
    break
  fi
  sleep 0.1
done
probe_ok=""
if [ -n "$ready" ] &&
  printf 'probe' | timeout 30 secret-tool store --label="quildo test probe" service quildo-test-probe username probe &&
  [ "$(timeout 30 secret-tool lookup service quildo-test-probe username probe)" = probe ]; then
  timeout 30 secret-tool clear service quildo-test-probe username probe || true
  probe_ok=yes
fi
if [ -z "$probe_ok" ]; then
  echo "with-test-services: the gnome-keyring Secret Service did not come up; its output:" >&2
  cat "$keyring_dir/daemon.log" >&2 || true
  exit 1
fi

set +e
"$@"
rc=$?
set -e
exit $rc
