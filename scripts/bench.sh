#!/usr/bin/env bash
# Builds and runs the benchmarks: every get hook on full tables beside the
# time its reply takes to write alone, a set hook with its durable commit
# beside a bare SQLite transaction, then webcfgd over loopback HTTP (requests
# per second for a get hook with a fixed number of connections, and the
# daemon's peak memory with full tables), and the apply of the resolver and
# the shaper (bench/services.sh, as root), and the firewall's apply beside a
# bare nft -f of the same file (apply_bench, as root). Extra arguments go on to
# firewall_bench (for instance --benchmark_filter=get/).
#
#   WEBCFG_BENCH_DIR   where the stores go (default TMPDIR or /tmp; a disk)
#   BENCH_HOOK         get hook for the daemon run (default getIpPortFilterRules)
#   BENCH_CONNECTIONS  connections wrk keeps open (default 8)
#   BENCH_SECONDS      length of the daemon run (default 10)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-bench -j"$(nproc)" --target firewall_bench webcfgd services_bench sysconf apply_bench
build-bench/bench/firewall_bench --benchmark_color=false "$@"
bench/daemon.sh build-bench
bench/services.sh build-bench
build-bench/bench/apply_bench --benchmark_color=false --benchmark_min_time=2 --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true
bench/counters.sh build-bench
