#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs every benchmark of bench/ from the release build and prints one Markdown table: each figure
# beside the figure of what the benchmark compares with (curl, lsof, nginx, or the same work done
# another way), both from this run, and the command that reproduces the row.
#
#   scripts/bench.sh            (builds the release kind first; takes about ten minutes)
#   scripts/bench.sh --table    the table again from the outputs of the last run
#
# The benchmarks that start the service take the lock of port 9404 that the tests use, and run
# inside scripts/with-test-services.sh where they need a Secret Service. Each benchmark's own
# output is kept in build/release/bench/<name>.out. A benchmark that fails leaves "failed" in its
# row and the script ends with status 1 after printing the table.
set -euo pipefail
cd "$(dirname "$0")/.."
B=build/release/bench
LOCK=(flock /tmp/quildo-9404.lock)
SERVICES=(bash scripts/with-test-services.sh)
status=0

# run NAME COMMAND...: runs a benchmark, its output into $B/NAME.out.
run() {
  local name="$1"
  shift
  echo "bench: $*" >&2
  if ! "$@" >"$B/$name.out" 2>"$B/$name.err"; then
    echo "bench: $name failed (see $B/$name.err)" >&2
    status=1
  fi
}
# field NAME AWK-PROGRAM: a value read from NAME's output, or "failed".
field() {
  local v
  v="$(awk "$2" "$B/$1.out" 2>/dev/null | head -n 1)"
  echo "${v:-failed}"
}
# gbench NAME CASE: the CPU time and unit of one case of a Google Benchmark CSV output (on a busy
# machine the wall time counts the waits for a core as well).
gbench() {
  local v
  v="$(awk -F, -v c="\"$2\"" '$1 == c { t = $4; u = $5; if (u == "us" && t >= 1000) { t /= 1000; u = "ms" } printf "%.3g %s", t, (u == "us" ? "µs" : u) }' "$B/$1.out" 2>/dev/null)"
  echo "${v:-failed}"
}

if [ "${1:-}" != "--table" ]; then
  bash scripts/build.sh release >/dev/null
  run startup_bench "${LOCK[@]}" "$B/startup_bench" 10
  run open_files_bench "$B/open_files_bench" 5
  run config_bench "$B/config_bench" --benchmark_format=csv
  run monitor_tick_bench "$B/monitor_tick_bench" --benchmark_format=csv
  run transfer_bench "$B/transfer_bench"
  run edit_bench "${SERVICES[@]}" "${LOCK[@]}" "$B/edit_bench" 10
  run idle_cpu_bench "${SERVICES[@]}" "${LOCK[@]}" "$B/idle_cpu_bench" 100 60
  run server_bench "${LOCK[@]}" "$B/server_bench"
fi

startup_ms="$(field startup_bench '/first TLS answer/ { sub(/.*median /, ""); sub(/,.*/, ""); print }')"
startup_kib="$(field startup_bench '/idle resident memory/ { sub(/.*median /, ""); print }')"
scan_ms="$(field open_files_bench '/^\/proc scan/ { print $(NF-1) " ms" }')"
lsof_ms="$(field open_files_bench '/^lsof -n -P +median/ { sub(/ ms .*/, ""); print $NF " ms" }')"
down="$(field transfer_bench '/^download +Vantrel/ { print $4 " MiB/s" }')"
down_curl="$(field transfer_bench '/^download +curl/ { print $4 " MiB/s" }')"
up="$(field transfer_bench '/^upload +Vantrel/ { print $4 " MiB/s" }')"
up_curl="$(field transfer_bench '/^upload +curl/ { print $4 " MiB/s" }')"
rss="$(field transfer_bench '/^peak RSS of the Vantrel process/ { print $7 " MiB" }')"
rss_curl="$(field transfer_bench '/^(download|upload) +curl/ { if ($5 > m) m = $5 } END { if (m != "") print m " MiB" }')"
edit_one="$(field edit_bench '/^alone/ { print $5 " ms" }')"
edit_many="$(field edit_bench '/^20 at once/ { print $7 " ms" }')"
idle_cpu="$(field idle_cpu_bench '/cpu time/ { sub(/.*\(/, ""); sub(/ of one core.*/, ""); print }')"
idle_calls="$(field idle_cpu_bench '/cloud calls/ { print $NF }')"
srv() { field server_bench "\$1 == \"$1\" && NF == 6 { print \$$2 }"; }
spray() { field server_bench "\$1 == \"$1\" && NF == 5 { print \$$2 }"; }

cat <<TABLE
| benchmark | figure | compared with, same run | command |
|---|---|---|---|
| start to the first TLS answer of \`/quildo/version\`, median of 10 | $startup_ms | — | \`flock /tmp/quildo-9404.lock $B/startup_bench 10\` |
| idle resident memory after start | $startup_kib | — | (same run) |
| one open-file listing (\`/proc\` scan), median of 5 | $scan_ms | \`lsof -n -P\`: $lsof_ms | \`$B/open_files_bench 5\` |
| reading a config.txt of 100,000 keys (CPU time) | $(gbench config_bench BM_ReadConfig/100000) | 1,000 keys: $(gbench config_bench BM_ReadConfig/1000) | \`$B/config_bench\` |
| refusing a config.txt whose references explode (CPU time) | $(gbench config_bench BM_RefuseExplodingConfig) | reading 1,000 keys: $(gbench config_bench BM_ReadConfig/1000) | (same run) |
| monitor tick, 1,000 idle edit sessions, real open-file listing every 10th tick (CPU time) | $(gbench monitor_tick_bench BM_MonitorTickListing/1000) | passes alone: $(gbench monitor_tick_bench BM_MonitorTick/1000) | \`$B/monitor_tick_bench\` |
| 1 GiB download through the cloud API, best of 2 | $down | curl: $down_curl | \`$B/transfer_bench\` |
| 1 GiB upload through the cloud API, best of 2 | $up | curl: $up_curl | (same run) |
| peak resident memory while transferring | $rss | curl: $rss_curl | (same run) |
| edit request to the launcher's call, 1 MiB, median of 10 | $edit_one | — | \`scripts/with-test-services.sh flock /tmp/quildo-9404.lock $B/edit_bench 10\` |
| the same, 20 edits at once, median | $edit_many | one at a time: $edit_one | (same run) |
| CPU of the idle service with 100 edit sessions, over 60 s | $idle_cpu of one core | — (cloud calls meanwhile: $idle_calls) | \`scripts/with-test-services.sh flock /tmp/quildo-9404.lock $B/idle_cpu_bench 100 60\` |
| \`/quildo/version\` kept alive (wrk, 8 connections), requests/s | $(srv quildo 2) | nginx: $(srv nginx 2) | \`flock /tmp/quildo-9404.lock $B/server_bench\` |
| the same, p99 latency | $(srv quildo 4) ms | nginx: $(srv nginx 4) ms | (same run) |
| answer over a new TLS connection, median of 200 | $(srv quildo 5) ms | nginx: $(srv nginx 5) ms | (same run) |
| the same under 500 TLS ClientHellos/s: worst answer, requests unanswered | $(spray quildo 4) ms, $(spray quildo 5) | nginx: $(spray nginx 4) ms, $(spray nginx 5) | (same run) |
TABLE
exit "$status"
