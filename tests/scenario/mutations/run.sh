#!/usr/bin/env bash
# Runs the no-lost-edit schedules against slips a developer could make in the edit code: each
# *.patch here is one such slip, and the runner must fail with every one of them.
#
#   tests/scenario/mutations/run.sh [count] [patch...]
#
# count: schedules per mutation (default 2000, the release count of CI); patches: default all.
# Works in a scratch copy of this work tree (build/mutations, with its own build tree that ccache
# mostly fills); the work tree itself is never changed. Prints the unchanged tree's figure first,
# then one line per mutation: its name, the failing schedules of count, how many of them pass in
# the unchanged tree, and caught or MISSED (caught: at least one such schedule).
# Run by hand (it takes about as long as count schedules per mutation, plus one compile each).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
top="$(git -C "$here" rev-parse --show-toplevel)"
count="${1:-2000}"
shift || true
if [ "$#" -gt 0 ]; then patches=("$@"); else patches=("$here"/*.patch); fi
for i in "${!patches[@]}"; do patches[$i]="$(cd "$(dirname "${patches[$i]}")" && pwd)/$(basename "${patches[$i]}")"; done

scratch="$top/build/mutations"
tree="$scratch/tree"
# The tracked files as they stand in the work tree (changes not yet committed included), with
# their times, so that a second run rebuilds only what changed.
mkdir -p "$tree"
(cd "$top" && git ls-files -z | xargs -0 cp -p --parents -t "$tree")
launcher=()
if command -v ccache >/dev/null 2>&1; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
(cd "$tree" && cmake --preset release "${launcher[@]}" >/dev/null)

# Builds the runner and runs it; prints "failed/count".
run_schedules() {
  local log="$1"
  (cd "$tree" && cmake --build --preset release --target scenario_runner -- -j2 >"$log.build" 2>&1) || {
    echo "build failed"
    return
  }
  "$tree/build/release/tests/scenario/scenario_runner" --seed 1 --count "$count" >"$log" 2>&1 || true
  local line
  line="$(grep -E '^[0-9]+ schedules, [0-9]+ failed' "$log" | tail -1)"
  if [ -z "$line" ]; then
    echo "no summary (see $log)"
  else
    echo "$line" | sed -E 's/^([0-9]+) schedules, ([0-9]+) failed.*/\2\/\1/'
  fi
}

# The seeds that failed in a run's log, one a line.
failing_seeds() { grep -oE '^seed [0-9]+:' "$1" | sort -u || true; }

printf '%-50s %s\n' "unchanged tree" "$(run_schedules "$scratch/unchanged.log")"
failing_seeds "$scratch/unchanged.log" >"$scratch/unchanged.seeds"
for patch in "${patches[@]}"; do
  name="$(basename "$patch" .patch)"
  if ! (cd "$tree" && patch -p1 --dry-run -s <"$patch" >/dev/null 2>&1); then
    printf '%-50s %s\n' "$name" "does not apply"
    continue
  fi
  (cd "$tree" && patch -p1 -s <"$patch")
  result="$(run_schedules "$scratch/$name.log")"
  (cd "$tree" && patch -p1 -R -s <"$patch")
  new_failures="$(failing_seeds "$scratch/$name.log" | comm -23 - "$scratch/unchanged.seeds" | wc -l)"
  verdict=MISSED
  case "$result" in
    [0-9]*/*) [ "$new_failures" -gt 0 ] && verdict=caught ;;
    *) verdict="" ;;
  esac
  printf '%-50s %s failing, %s of them only with the mutation %s\n' "$name" "$result" "$new_failures" "$verdict"
done
