#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the no-lost-edit schedules against slips a developer could make in the edit code: each
# *.patch here is one such slip, and the runner must fail with every one of them.
#
#   tests/scenario/mutations/run.sh [--all] [count] [patch...]
#
# count: schedules per mutation (default 2000, the release count of CI); patches: default all.
# Works in a scratch copy of this work tree (build/mutations, with its own build tree that ccache
# mostly fills); the work tree itself is never changed.
#
# By default a mutation stops at its first failing schedule whose seed passes in the unchanged
# tree: "caught at seed N of count" (or MISSED after count schedules). With --all every mutation
# runs all count schedules: the unchanged tree's figure comes first, then per mutation the failing
# schedules of count, how many of them pass in the unchanged tree, and caught or MISSED.
# Run by hand: a mutation costs one compile plus its schedules (a whole count only with --all or
# when it is missed).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
top="$(git -C "$here" rev-parse --show-toplevel)"
all=false
if [ "${1:-}" = "--all" ]; then
  all=true
  shift
fi
count="${1:-2000}"
shift || true
if [ "$#" -gt 0 ]; then patches=("$@"); else patches=("$here"/*.patch); fi
for i in "${!patches[@]}"; do patches[$i]="$(cd "$(dirname "${patches[$i]}")" && pwd)/$(basename "${patches[$i]}")"; done

scratch="$top/build/mutations"
tree="$scratch/tree"
runner="$tree/build/release/tests/scenario/scenario_runner"
# The tracked files as they stand in the work tree (changes not yet committed included), with
# their times, so that a second run rebuilds only what changed.
mkdir -p "$tree"
(cd "$top" && git ls-files -z | xargs -0 cp -p --parents -t "$tree")
launcher=()
if command -v ccache >/dev/null 2>&1; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
(cd "$tree" && cmake --preset release "${launcher[@]}" >/dev/null)

# Builds the runner of the scratch tree as it stands; false (with a message) when it fails.
build_runner() {
  (cd "$tree" && cmake --build --preset release --target scenario_runner -- -j1 >"$1.build" 2>&1) || {
    echo "build failed (see $1.build)"
    return 1
  }
}

# Runs `count` schedules from seed 1 and prints "failed/count".
run_all() {
  local log="$1" line
  "$runner" --seed 1 --count "$count" >"$log" 2>&1 || true
  line="$(grep -E '^[0-9]+ schedules, [0-9]+ failed' "$log" | tail -1)"
  if [ -z "$line" ]; then
    echo "no summary (see $log)"
  else
    echo "$line" | sed -E 's/^([0-9]+) schedules, ([0-9]+) failed.*/\2\/\1/'
  fi
}

# The seeds that failed in a run's log, one a line.
failing_seeds() { grep -oE '^seed [0-9]+:' "$1" | sort -u || true; }

# The first seed from `first` on (up to seed `count`) that fails with the mutation, or nothing.
first_failure() {
  local first="$1" log="$2"
  "$runner" --seed "$first" --count "$((count - first + 1))" --stop >"$log" 2>&1 || true
  grep -oE '^seed [0-9]+:' "$log" | head -1 | grep -oE '[0-9]+' || true
}

unchanged="$scratch/unchanged_runner"
build_runner "$scratch/unchanged" || exit 1
cp -p "$runner" "$unchanged"
if $all; then
  printf '%-50s %s\n' "unchanged tree" "$(run_all "$scratch/unchanged.log")"
  failing_seeds "$scratch/unchanged.log" >"$scratch/unchanged.seeds"
fi
for patch in "${patches[@]}"; do
  name="$(basename "$patch" .patch)"
  if ! (cd "$tree" && patch -p1 --dry-run -s <"$patch" >/dev/null 2>&1); then
    printf '%-50s %s\n' "$name" "does not apply"
    continue
  fi
  (cd "$tree" && patch -p1 -s <"$patch")
  if ! build_runner "$scratch/$name"; then
    (cd "$tree" && patch -p1 -R -s <"$patch")
    printf '%-50s %s\n' "$name" "build failed"
    continue
  fi
  if $all; then
    result="$(run_all "$scratch/$name.log")"
    new_failures="$(failing_seeds "$scratch/$name.log" | comm -23 - "$scratch/unchanged.seeds" | wc -l)"
    verdict=MISSED
    case "$result" in
      [0-9]*/*) [ "$new_failures" -gt 0 ] && verdict=caught ;;
      *) verdict="" ;;
    esac
    printf '%-50s %s failing, %s of them only with the mutation %s\n' "$name" "$result" "$new_failures" "$verdict"
  else
    verdict="MISSED in $count schedules"
    first=1
    while [ "$first" -le "$count" ]; do
      seed="$(first_failure "$first" "$scratch/$name.log")"
      [ -n "$seed" ] || break
      if "$unchanged" --seed "$seed" --count 1 >"$scratch/$name.unchanged.log" 2>&1; then
        verdict="caught at seed $seed of $count"
        break
      fi
      echo "  (seed $seed fails in the unchanged tree too)" >&2
      first=$((seed + 1))
    done
    printf '%-50s %s\n' "$name" "$verdict"
  fi
  (cd "$tree" && patch -p1 -R -s <"$patch")
done
