#!/usr/bin/env bash
# Runs a command inside a private D-Bus session that has an unlocked gnome-keyring Secret Service.
set -euo pipefail
if [ "${QUILDO_IN_TEST_SESSION:-}" != 1 ]; then
  export QUILDO_IN_TEST_SESSION=1
  exec dbus-run-session -- bash "$0" "$@"
fi
export HOME_FOR_KEYRING="$(mktemp -d)"
export XDG_DATA_HOME="$HOME_FOR_KEYRING/data"
export XDG_RUNTIME_DIR="$HOME_FOR_KEYRING/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
eval "$(printf 'quildo-test\n' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
export GNOME_KEYRING_CONTROL
set +e
"$@"
rc=$?
rm -rf "$HOME_FOR_KEYRING"
exit $rc
