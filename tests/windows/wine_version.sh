#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# quildo.exe under Wine, in a throw-away Wine prefix (and so a new Windows profile): it must answer
# /quildo/version over TLS with the build's development chain (curl verifies it against the
# development root CA), write its log files with CR LF line ends, and end with status 0 on
# POST /quildo/terminate. The tray needs a display: without DISPLAY the program runs in xvfb-run.
# Usage: tests/windows/wine_version.sh [BUILD_DIR]   (default build/windows; needs its dev/ material)
# Exits 77 (skipped) when wine, curl or (without a display) xvfb-run is missing.
set -euo pipefail
build="$(cd "${1:-$(dirname "$0")/../../build/windows}" && pwd)"
tools=(wine wineserver curl)
display=()
if [[ -z "${DISPLAY:-}" ]]; then
  tools+=(xvfb-run)
  display=(xvfb-run -a)
fi
for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing"; exit 77; }
done
exe="$build/bin/quildo.exe"
ca="$build/dev/root-ca.pem"
[[ -f "$exe" && -f "$ca" ]] || { echo "FAILED: no $exe or $ca (scripts/build.sh windows)" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/quildo-wine.XXXXXX")"
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
pid=""
cleanup() {
  if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*" >&2
  [[ -f "$work/console.txt" ]] && tail -n 40 "$work/console.txt" >&2
  exit 1
}

started=$SECONDS
wine wineboot --init >"$work/wineboot.txt" 2>&1 || { cat "$work/wineboot.txt" >&2; fail "wineboot"; }
wineserver -w
echo "Wine prefix made in $((SECONDS - started)) s"

host=quildo.localhost
call() {
  curl -sS --max-time 5 --cacert "$ca" --resolve "$host:9404:127.0.0.1" "$@"
}
# Port 9404 is Quildo's: tests that bind it take turns.
exec 9>/tmp/quildo-9404.lock
flock 9
started=$SECONDS
"${display[@]}" wine "$exe" >"$work/console.txt" 2>&1 &
pid=$!
answer=""
for _ in $(seq 1 600); do
  answer="$(call "https://$host:9404/quildo/version" 2>/dev/null || true)"
  [[ -n "$answer" ]] && break
  kill -0 "$pid" 2>/dev/null || fail "quildo.exe ended at start"
  sleep 0.1
done
[[ "$answer" == *'"status": "success"'* ]] || fail "no version answer: $answer"
echo "answered /quildo/version $((SECONDS - started)) s after launch: $answer"

# While the tray's message loop holds the start, the exit ends the process before the request
# thread writes the answer, so only the end and its status are checked here.
reply="$(call -X POST "https://$host:9404/quildo/terminate" 2>&1 || true)"
echo "terminate answered: ${reply:-(nothing)}"
status=0
for _ in $(seq 1 200); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$pid" 2>/dev/null && fail "still running 20 s after terminate"
wait "$pid" || status=$?
pid=""
[[ "$status" == 0 ]] || fail "terminate ended it with status $status"

# The logs of the new profile (AppData\Local\VantrelQuildo\logs): every line ends with CR LF.
log="$(find "$WINEPREFIX/drive_c/users" -path '*/AppData/Local/VantrelQuildo/logs/error.log' | head -n 1)"
[[ -n "$log" ]] || fail "no error.log in the Windows profile"
grep -q 'Starting Quildo' "$log" || fail "error.log lacks the start banner"
lines="$(wc -l <"$log")"
crlf="$(grep -c $'\r$' "$log" || true)"
[[ "$lines" -gt 0 && "$crlf" == "$lines" ]] || fail "error.log: $crlf of $lines lines end with CR LF"
echo "quildo.exe under Wine: version over TLS, CR LF logs ($lines lines), terminate with status 0"
