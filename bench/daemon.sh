#!/usr/bin/env bash
# webcfgd over loopback HTTP beside a bare libmicrohttpd server: fills a
# store with full tables, starts webcfgd on a free port with the no-op
# sysconf, logs in, and for each get hook and number of connections drives
# webcfgd with wrk and then bench/bare_server, which answers the same bytes
# (body and headers captured from webcfgd) with the same flags, one after the
# other in the same run, $BENCH_REPEATS times in turn (default 3); a row
# shows the medians, its ratio the median of the paired ratios. Reads
# webcfgd's peak resident memory (VmHWM) through login and load, and while
# serving alone. Called by scripts/bench.sh with the build folder; goal rows
# go to $BENCH_GOALS when it is set.
set -euo pipefail
build="${1:-build-bench}"
hooks="${BENCH_HOOKS:-getIpPortFilterRules getScheduleRules}"
connections="${BENCH_CONNECTIONS:-8 32}"
seconds="${BENCH_SECONDS:-10}"
repeats="${BENCH_REPEATS:-3}"
goals="${BENCH_GOALS:-/dev/null}"
webcfgd="$build/daemon/webcfgd"
bare="$build/bench/bare_server"
if [ ! -x "$webcfgd" ] || [ ! -x "$bare" ]; then
  echo "daemon: $webcfgd or $bare not built; skipped"
  exit 0
fi
root="${WEBCFG_BENCH_DIR:-${TMPDIR:-/tmp}}"
mkdir -p "$root"
dir="$(mktemp -d "$root/webcfg-daemon-bench-XXXXXX")"
pid="" barepid=""
stop() {  # pid
  if [ -n "$1" ]; then kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; fi
}
cleanup() {
  stop "$barepid"
  stop "$pid"
  rm -rf "$dir"
}
trap cleanup EXIT
freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
waitfor() {  # url
  for _ in $(seq 100); do
    curl -s -o /dev/null "$1" && return 0
    sleep 0.1
  done
  return 1
}

"$build/bench/firewall_bench" --fill-store="$dir/config.db"
password="bench-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
printf '%s\n' "$password" | "$webcfgd" --set-password --store "$dir/config.db" >/dev/null 2>&1
port="$(freeport)"
"$webcfgd" --listen "127.0.0.1:$port" --listen-tls off --store "$dir/config.db" \
  --sysconf-dir "$(pwd)/bench/noop-sysconf" >/dev/null 2>"$dir/webcfgd.log" &
pid=$!
url="http://127.0.0.1:$port"
waitfor "$url/"
token="$(curl -s -X POST -H 'Content-Type: application/json' -d "{\"password\":\"$password\"}" "$url/api/login" |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["token"])')"
cat >"$dir/post.lua" <<LUA
wrk.method = "POST"
wrk.headers["Authorization"] = "Bearer $token"
LUA
hwm() { awk '/VmHWM/ {print $2}' "/proc/$pid/status"; }
login_kb="$(hwm)"
echo "webcfgd peak memory after start and login: $login_kb kB"

# "rps p99_us" of one wrk run.
drive() {  # url connections
  wrk -t2 -c"$2" -d"${seconds}s" --latency -s "$dir/post.lua" "$1" | tee -a "$dir/wrk.log" | python3 -c '
import re, sys
text = sys.stdin.read()
rps = float(re.search(r"Requests/sec:\s+([0-9.]+)", text).group(1))
value, unit = re.search(r"^\s+99%\s+([0-9.]+)(us|ms|s)\s*$", text, re.M).groups()
print(rps, float(value) * {"us": 1, "ms": 1e3, "s": 1e6}[unit])'
}

serving_reset=0
echo "load average before the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '\n%-22s %5s %12s %12s %7s %10s %10s %7s   %s\n' "hook" "conns" "webcfgd rps" "bare rps" "ratio" \
  "p99 us" "bare p99" "ratio" "each run: rps ratio/p99 ratio"
for hook in $hooks; do
  curl -s -D "$dir/$hook.headers" -o "$dir/$hook.body" -X POST -H "Authorization: Bearer $token" "$url/api/$hook"
  bareport="$(freeport)"
  "$bare" "$bareport" "$dir/$hook.body" "$dir/$hook.headers" >/dev/null &
  barepid=$!
  waitfor "http://127.0.0.1:$bareport/"
  # The same bytes: the body, and every header but the date.
  curl -s -D "$dir/bare.headers" -o "$dir/bare.body" -X POST "http://127.0.0.1:$bareport/api/$hook"
  cmp -s "$dir/$hook.body" "$dir/bare.body" || { echo "bare server's body differs for $hook" >&2; exit 1; }
  diff <(grep -iv '^date:' "$dir/$hook.headers" | sort) <(grep -iv '^date:' "$dir/bare.headers" | sort) >&2 ||
    { echo "bare server's headers differ for $hook" >&2; exit 1; }
  if [ "$serving_reset" = 0 ]; then
    # From here VmHWM is the serving's own; the figure through login is kept.
    echo 5 >"/proc/$pid/clear_refs"
    serving_reset=1
  fi
  for conns in $connections; do
    runs=()
    for _ in $(seq "$repeats"); do
      read -r rps p99 < <(drive "$url/api/$hook" "$conns")
      read -r bare_rps bare_p99 < <(drive "http://127.0.0.1:$bareport/api/$hook" "$conns")
      runs+=("$rps,$p99,$bare_rps,$bare_p99")
    done
    python3 - "$hook" "$conns" "$goals" "${runs[@]}" <<'PY'
import statistics, sys
hook, conns, goals = sys.argv[1:4]
runs = [tuple(map(float, run.split(","))) for run in sys.argv[4:]]
median = lambda values: statistics.median(values)
rps, p99, brps, bp99 = (median([run[i] for run in runs]) for i in range(4))
# Each ratio from the runs made side by side, then their median.
r = median([run[0] / run[2] for run in runs])
l = median([run[1] / run[3] for run in runs])
each = " ".join(f"{run[0] / run[2]:.2f}/{run[1] / run[3]:.2f}" for run in runs)
print(f"{hook:22} {conns:>5} {rps:12.0f} {brps:12.0f} {r:7.2f} {p99:10.0f} {bp99:10.0f} {l:7.2f}   {each}")
with open(goals, "a") as g:
    g.write(f"webcfgd {hook}, {conns} connections / bare server, requests/s\t{rps:.0f}/s\t{brps:.0f}/s\t{r:.2f}\t>= 0.5\t{'meets' if r >= 0.5 else 'MISSES'}\n")
    g.write(f"webcfgd {hook}, {conns} connections / bare server, p99 latency\t{p99:.0f} us\t{bp99:.0f} us\t{l:.2f}\t<= 2.0\t{'meets' if l <= 2.0 else 'MISSES'}\n")
PY
  done
  stop "$barepid"
  barepid=""
done
serving_kb="$(hwm)"
echo
echo "load average after the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "replies: $(for h in $hooks; do printf '%s %s bytes; ' "$h" "$(stat -c %s "$dir/$h.body")"; done)${seconds}s a run, wrk -t2, medians of $repeats"
echo "webcfgd peak memory while serving full tables: $serving_kb kB; through login and load: $login_kb kB or more"
# VmHWM was reset once serving began: the peak through login and load is
# the larger of the two.
peak_kb=$((login_kb > serving_kb ? login_kb : serving_kb))
limit_kb=$((24 * 1024))
verdict=$([ "$peak_kb" -le "$limit_kb" ] && echo meets || echo MISSES)
printf 'webcfgd peak memory through login and load\t%s kB\t-\t-\t<= %s kB\t%s\n' "$peak_kb" "$limit_kb" "$verdict" >>"$goals"
