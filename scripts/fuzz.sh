#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the libFuzzer targets of fuzz/ (preset "fuzz": clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each of them.
#
#   scripts/fuzz.sh            every target for 4,000 runs (FUZZ_RUNS) over its seed corpus
#                              (fuzz/corpus/<target>), as CI does: a quick check, same each time
#   scripts/fuzz.sh SECONDS    a long run: every target for SECONDS, starting from its seeds and the
#                              inputs earlier long runs kept in build/fuzz/corpus/<target>
#   FUZZ_TARGETS="config request_head" scripts/fuzz.sh 600    only those targets
#
# An input that crashes a target is kept as build/fuzz/crashes/<target>/crash-*; run the target on
# that file to see the fault again (build/fuzz/fuzz/<target>_fuzz FILE). At the end one line per
# target gives its executions and their rate, then "fuzz: N passed, N failed".
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-}"
if [ -n "$seconds" ] && ! [[ "$seconds" =~ ^[0-9]+$ ]]; then
  echo "usage: $0 [seconds]" >&2
  exit 2
fi
# Runs of each target in the quick check: a few seconds each on a busy 2-core machine.
QUICK_RUNS="${FUZZ_RUNS:-4000}"
targets=(${FUZZ_TARGETS:-config hosts_file validator signed_subject safe_format request_head retry_header sentry_header})

bash scripts/setup.sh --tests
args=()
if command -v ccache >/dev/null 2>&1; then args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake --preset fuzz "${args[@]}" >/dev/null
cmake --build --preset fuzz

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
passed=0
failed=0
summary=()
for t in "${targets[@]}"; do
  exe="build/fuzz/fuzz/${t}_fuzz"
  seeds="fuzz/corpus/$t"
  crashes="build/fuzz/crashes/$t"
  mkdir -p "$crashes"
  log="build/fuzz/$t.log"
  if [ -z "$seconds" ]; then
    # New inputs go to the first folder: a scratch one, so that the seeds stay as committed.
    scratch="build/fuzz/quick/$t"
    rm -rf "$scratch"
    mkdir -p "$scratch"
    run=("$exe" -runs="$QUICK_RUNS" -seed=1 "$scratch" "$seeds")
  else
    kept="build/fuzz/corpus/$t"
    mkdir -p "$kept"
    run=("$exe" -max_total_time="$seconds" "$kept" "$seeds")
  fi
  echo "fuzz: ${run[*]}"
  if "${run[@]}" -print_final_stats=1 -artifact_prefix="$crashes/" >"$log" 2>&1; then
    passed=$((passed + 1))
    status=passed
  else
    failed=$((failed + 1))
    status=FAILED
    tail -n 40 "$log"
  fi
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)"
  summary+=("$(printf '%-16s %-7s %12s runs %8s/s' "$t" "$status" "${execs:-?}" "${rate:-?}")")
done
printf '%s\n' "${summary[@]}"
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
