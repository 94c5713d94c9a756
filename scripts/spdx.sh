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
[[ "${1:-}" == "--check" ]] && check=1

comment_of() {
  case "$1" in
    *.cpp | *.hpp | *.hpp.in | *.mjs) echo "//" ;;
    *CMakeLists.txt | *.cmake | *.sh | .ci/run) echo "#" ;;
    *) echo "" ;;
  esac
}

if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "skipped: not a git work tree, so the source files are not known"
  exit 77
fi
missing=0
while IFS= read -r file; do
  prefix="$(comment_of "$file")"
  [[ -n "$prefix" && -f "$file" ]] || continue
  head -n 3 "$file" | grep -q "$ID" && continue
  if ((check)); then
    echo "no licence line: $file"
    missing=1
    continue
  fi
  if head -n 1 "$file" | grep -q '^#!'; then
    sed -i "1a $prefix $ID" "$file"
  else
    sed -i "1i $prefix $ID" "$file"
  fi
done < <(git ls-files --cached --others --exclude-standard)
exit "$missing"
