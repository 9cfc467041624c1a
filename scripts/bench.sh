#!/usr/bin/env bash
# Builds and runs the benchmarks, then prints every goal as one table:
# - every get hook on full tables beside the time its bytes take to write
#   alone (and to copy, once written), and every set hook with its durable
#   commit beside the floor of that commit (the very rows its transactions
#   wrote, replayed bare), on a disk and on tmpfs, and with the real
#   sysconf's reload (build-bench/bench/firewall_bench; as root it applies
#   in a network namespace of its own);
# - webcfgd over loopback HTTP and HTTPS beside a bare libmicrohttpd server
#   giving the same bytes (over HTTPS with the same key, certificate and
#   GnuTLS priorities), up to 256 connections spread over loopback source
#   addresses, and webcfgd's peak memory through login and load
#   (bench/daemon.sh);
# - the apply of the resolver and the shaper (bench/services.sh, as root),
#   the firewall's apply beside a bare nft -f of the same file (apply_bench,
#   as root) and the counters (bench/counters.sh);
# - the stripped mipsel footprint, as the last device build
#   (scripts/build-mipsel.sh) measured it.
# Extra arguments go on to firewall_bench (for instance --benchmark_filter=get/).
#
#   WEBCFG_BENCH_DIR   where the stores go (default TMPDIR or /tmp; a disk)
#   WEBCFG_BENCH_TMPFS tmpfs folder for the second commit figures (default /dev/shm)
#   BENCH_HOOKS        get hooks of the daemon runs (default getMacQosRules getScheduleRules)
#   BENCH_CONNECTIONS  connection counts of the daemon runs (default "8 32 128 256"), 16 to a source address
#   BENCH_SCHEMES      schemes of the daemon runs (default "http https")
#   BENCH_SECONDS      length of each daemon run (default 10)
#   BENCH_REPEATS      paired webcfgd and bare runs of each daemon row, their medians shown (default 5)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-bench -j4 --target firewall_bench webcfgd bare_server spread_sources services_bench sysconf apply_bench
goals="$(mktemp)"
trap 'rm -f "$goals"' EXIT
build-bench/bench/firewall_bench --benchmark_color=false --goals="$goals" "$@"
BENCH_GOALS="$goals" bench/daemon.sh build-bench
BENCH_GOALS="$goals" bench/services.sh build-bench
applied="$(mktemp)"
build-bench/bench/apply_bench --benchmark_color=false --benchmark_min_time=2 --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true --benchmark_out="$applied" --benchmark_out_format=json
# A one-rule change (a schedule window moved among them) through sysconf firewall (elements)
# beside --full: at most 0.2 of it,
# also when the generation moved since our commit (the resolver's additions).
python3 - "$applied" >>"$goals" <<'PY' || true
import json, sys
for b in json.load(open(sys.argv[1])).get("benchmarks", []):
    if not b["name"].startswith("one_rule_change/") or "/elements_vs_full/" not in b["name"] \
            or b.get("aggregate_name") != "median":
        continue
    name = b["name"].split("/")[2]
    ratio = b["ratio"]
    verdict = "meets" if ratio <= 0.2 else "misses"
    print(f"one-rule change, {name} (255)\t{b['apply_ms']:.1f} ms\t{b['ref_ms']:.1f} ms (--full)\t{ratio:.2f}x\t<= 0.2x\t{verdict}")
PY
rm -f "$applied"
bench/counters.sh build-bench
footprint=build-mipsel/footprint.txt
if [ -f "$footprint" ]; then
  cat "$footprint" >>"$goals"
else
  printf 'stripped mipsel footprint\t-\t-\t-\t<= 409600 bytes\tnot built (scripts/build-mipsel.sh)\n' >>"$goals"
fi
echo
echo "Goals, measured side by side in this run (device footprint from the last device build):"
python3 - "$goals" <<'PY'
import sys
rows = [line.rstrip("\n").split("\t") for line in open(sys.argv[1]) if line.strip()]
head = ["goal", "measured", "reference", "ratio", "goal", "verdict"]
widths = [max(len(r[i]) for r in rows + [head]) for i in range(6)]
for r in [head] + rows:
    print("  ".join(c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in enumerate(zip(r, widths))))
missed = sum(1 for r in rows if r[5] != "meets")
print(f"\n{len(rows) - missed} of {len(rows)} goals met")
PY
