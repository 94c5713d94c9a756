#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Validates the desktop entries, the AppStream metainfo and the man page with the tools a desktop
# and a distribution use. Exits 77 (skipped) when a tool is missing, naming it.
# Usage: validate.sh LAUNCHER.desktop AUTOSTART.desktop METAINFO.xml MANPAGE
set -euo pipefail
launcher="$1" autostart="$2" metainfo="$3" manpage="$4"
missing=()
command -v desktop-file-validate >/dev/null || missing+=("desktop-file-validate (package desktop-file-utils)")
command -v appstreamcli >/dev/null || missing+=("appstreamcli (package appstream)")
if ((${#missing[@]})); then
  echo "skipped: missing ${missing[*]}"
  exit 77
fi
desktop-file-validate "$launcher"
desktop-file-validate "$autostart"
appstreamcli validate --no-net --explain "$metainfo"
if command -v man >/dev/null; then
  # man -l renders the page; warnings of groff go to standard error and fail the check.
  errors=$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l "$manpage" 2>&1 >/dev/null || true)
  if [[ -n "$errors" ]]; then
    echo "$errors" >&2
    exit 1
  fi
fi
echo "valid: $launcher $autostart $metainfo $manpage"
