#!/usr/bin/env bash
# Puts the licence line "SPDX-License-Identifier: Apache-2.0" at the top of every source file that
# git tracks (C++ sources and headers and their .in templates, CMake files, shell scripts, the node
# module), in the file's own comment syntax and after a "#!" line. With --check it changes
# nothing, lists the files without the line and exits 1 when there are any.
# Usage: scripts/spdx.sh [--check]
set -euo pipefail
cd "$(dirname "$0")/.."
ID="SPDX-License-Identifier: Apache-2.0"
check=0
if [[ "${1:-}" == "--check" ]]; then check=1; fi

if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "skipped: not a git work tree, so the source files are not known"
  exit 77
fi
# The tracked and new files of those kinds, and those of them without the line in their first three.
mapfile -t files < <(git ls-files --cached --others --exclude-standard |
  grep -E '(\.cpp|\.hpp|\.hpp\.in|\.mjs|CMakeLists\.txt|\.cmake|\.sh)$|^\.ci/run$')
mapfile -t missing < <(awk -v id="$ID" '
  FNR == 1 { if (seen && !ok) print name; name = FILENAME; ok = 0; seen = 1 }
  FNR <= 3 && index($0, id) { ok = 1 }
  END { if (seen && !ok) print name }' "${files[@]}")

if ((check)); then
  for file in "${missing[@]}"; do echo "no licence line: $file"; done
  ((${#missing[@]} == 0))
  exit
fi
for file in "${missing[@]}"; do
  case "$file" in
    *.cpp | *.hpp | *.hpp.in | *.mjs) prefix="//" ;;
    *) prefix="#" ;;
  esac
  if head -n 1 "$file" | grep -q '^#!'; then
    sed -i "1a $prefix $ID" "$file"
  else
    sed -i "1i $prefix $ID" "$file"
  fi
done
