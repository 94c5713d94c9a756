#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A deployment build as a packager makes it and a user meets it: configured with its own
# provisioned folder and public key (throw-away material made here), built in Release (the quildo
# target only), installed into a DESTDIR, moved elsewhere, then started from the new place. It must
# find its provisioned material beside itself and serve /quildo/version with that certificate.
# Usage: relocated_install.sh SOURCE_DIR BUILD_DIR   (BUILD_DIR is kept, so a rerun is incremental)
# Prints the seconds its build took.
set -euo pipefail
src="$(cd "$1" && pwd)"
build="$2"
work="$(mktemp -d "${TMPDIR:-/tmp}/quildo-relocated.XXXXXX")"
pid=""
cleanup() {
  if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# ---- throw-away deployment material: a CA, a leaf for the local host name, a P-384 signing key
mkdir -p "$work/material/provisioned"
cd "$work/material"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 \
  -subj "/CN=Relocated Test CA" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr -subj "/CN=quildo.localhost" 2>/dev/null
printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:quildo.localhost\n' >leaf.ext
openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem -days 2 -extfile leaf.ext 2>/dev/null
cat leaf.pem ca.pem >provisioned/cert.txt
openssl rsa -in leaf.key -traditional -out provisioned/pkey.txt 2>/dev/null
openssl ecparam -name secp384r1 -genkey -noout -out signing.pem
openssl ec -in signing.pem -pubout -out signing-public.pem 2>/dev/null
cd - >/dev/null

# ---- configure and build the program alone
# The compiler flags are those of the release preset and BUILD_DIR sits as deep as its build tree,
# so ccache serves every object that does not read the build settings from the preset's build.
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -g -DNDEBUG" \
  -DQUILDO_WARNINGS_AS_ERRORS=ON -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX=/opt/quildo -DQUILDO_PROVISIONED_DIR="$work/material/provisioned" \
  -DQUILDO_PUBLIC_KEY_FILE="$work/material/signing-public.pem" "${launcher[@]}" >"$work/configure.txt" 2>&1 ||
  { cat "$work/configure.txt"; fail "configure"; }
if grep -q "DEVELOPMENT build" "$work/configure.txt"; then fail "a deployment configure warned of a development build"; fi
started=$SECONDS
nice -n 5 cmake --build "$build" --target quildo -- -j2 >"$work/build.txt" 2>&1 || { tail -50 "$work/build.txt"; fail "build"; }
echo "deployment build of the quildo target: $((SECONDS - started)) s"

# ---- install into a DESTDIR, then move the tree
DESTDIR="$work/stage" cmake --install "$build" >/dev/null
mkdir -p "$work/elsewhere"
mv "$work/stage/opt/quildo" "$work/elsewhere/q"
root="$work/elsewhere/q"
for f in bin/quildo share/quildo/provisioned/cert.txt share/quildo/provisioned/pkey.txt \
  share/applications/com.vantrel.Quildo.desktop lib/systemd/user/quildo.service \
  share/icons/hicolor/64x64/apps/quildo.png share/man/man1/quildo.1 share/metainfo/com.vantrel.Quildo.metainfo.xml \
  share/doc/quildo/LICENSE; do
  [[ -f "$root/$f" ]] || fail "the install tree lacks $f"
done
[[ -f "$root/etc/xdg/autostart/com.vantrel.Quildo.desktop" ]] || fail "no autostart entry"
[[ -z "$(find "$work/stage" -type f)" ]] || fail "files installed outside the prefix: $(find "$work/stage" -type f)"
[[ ! -e "$root/share/quildo/dev" ]] || fail "a deployment build installed development material"
file "$root/bin/quildo" | grep -q ", stripped" || fail "the Release executable is not stripped"
grep -q '^ExecStart=/opt/quildo/bin/quildo$' "$root/lib/systemd/user/quildo.service" || fail "unit's ExecStart"
grep -q '^KillSignal=SIGTERM$' "$root/lib/systemd/user/quildo.service" || fail "unit's stop signal"
if command -v desktop-file-validate >/dev/null && command -v appstreamcli >/dev/null; then
  bash "$src/tests/packaging/validate.sh" "$root/share/applications/com.vantrel.Quildo.desktop" \
    "$root/etc/xdg/autostart/com.vantrel.Quildo.desktop" \
    "$root/share/metainfo/com.vantrel.Quildo.metainfo.xml" "$root/share/man/man1/quildo.1" >/dev/null
fi
[[ "$("$root/bin/quildo" --version)" == "quildo "* ]] || fail "--version"

# ---- start it from the new place and ask it for its version with the throw-away CA trusted
mkdir -p "$work/home"
exec 9>/tmp/quildo-9404.lock
flock 9
HOME="$work/home" "$root/bin/quildo" >"$work/console.txt" 2>&1 &
pid=$!
answer=""
for _ in $(seq 1 300); do
  answer="$(curl -sS --max-time 5 --cacert "$work/material/ca.pem" --resolve quildo.localhost:9404:127.0.0.1 \
    https://quildo.localhost:9404/quildo/version 2>/dev/null || true)"
  [[ -n "$answer" ]] && break
  kill -0 "$pid" 2>/dev/null || { cat "$work/console.txt"; fail "quildo ended at start"; }
  sleep 0.1
done
[[ "$answer" == *'"status": "success"'* ]] || { cat "$work/console.txt"; fail "no version answer: $answer"; }
cmp -s "$work/home/VantrelQuildo/cert.txt" "$work/material/provisioned/cert.txt" || fail "cert.txt is not the provisioned chain"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=""
[[ "$status" == 0 ]] || { cat "$work/console.txt"; fail "SIGTERM ended it with status $status"; }
echo "relocated install served $answer from $root"
