#!/usr/bin/env bash
# webcfgd over loopback HTTP and HTTPS beside a bare libmicrohttpd server:
# fills a store with full tables, starts webcfgd on free ports (HTTP and
# HTTPS, its own made key and certificate) with the no-op sysconf, logs in
# on each, and for each get hook, number of connections and scheme drives
# webcfgd with wrk and then bench/bare_server, which answers the same bytes
# (body and headers captured from webcfgd over that scheme) with the same
# flags and, over HTTPS, the same key, certificate and GnuTLS priorities,
# one after the other in the same run, $BENCH_REPEATS times in turn (default
# 5); a row shows the medians, its ratio the median of the paired ratios
# with their least and greatest. wrk's connections are spread over loopback
# source addresses, 16 to an address (bench/spread_sources.so), as clients
# of several machines: the daemon takes at most 32 from one address. Reads
# webcfgd's peak resident memory (VmHWM) through login and load, and while
# serving alone. Called by scripts/bench.sh with the build folder; goal rows
# go to $BENCH_GOALS when it is set.
set -euo pipefail
build="${1:-build-bench}"
hooks="${BENCH_HOOKS:-getMacQosRules getScheduleRules}"
connections="${BENCH_CONNECTIONS:-8 32 128 256}"
schemes="${BENCH_SCHEMES:-http https}"
seconds="${BENCH_SECONDS:-10}"
repeats="${BENCH_REPEATS:-5}"
goals="${BENCH_GOALS:-/dev/null}"
webcfgd="$build/daemon/webcfgd"
bare="$build/bench/bare_server"
spread="$(cd "$build/bench" 2>/dev/null && pwd)/spread_sources.so"
if [ ! -x "$webcfgd" ] || [ ! -x "$bare" ] || [ ! -f "$spread" ]; then
  echo "daemon: $webcfgd, $bare or $spread not built; skipped"
  exit 0
fi
root="${WEBCFG_BENCH_DIR:-${TMPDIR:-/tmp}}"
mkdir -p "$root"
dir="$(mktemp -d "$root/webcfg-daemon-bench-XXXXXX")"
pid="" barepid="" baretlspid=""
stop() {  # pid
  if [ -n "$1" ]; then kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; fi
}
cleanup() {
  stop "$barepid"
  stop "$baretlspid"
  stop "$pid"
  rm -rf "$dir"
}
trap cleanup EXIT
freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
waitfor() {  # url
  for _ in $(seq 100); do
    curl -sk -o /dev/null "$1" && return 0
    sleep 0.1
  done
  return 1
}

"$build/bench/firewall_bench" --fill-store="$dir/config.db"
password="bench-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
printf '%s\n' "$password" | "$webcfgd" --set-password --store "$dir/config.db" >/dev/null 2>&1
port="$(freeport)" tlsport="$(freeport)"
# HTTPS makes its key and certificate in the store's folder at first start;
# the bare server is given the same two files.
"$webcfgd" --listen "127.0.0.1:$port" --listen-tls "127.0.0.1:$tlsport" --store "$dir/config.db" \
  --sysconf-dir "$(pwd)/bench/noop-sysconf" >/dev/null 2>"$dir/webcfgd.log" &
pid=$!
declare -A base=([http]="http://127.0.0.1:$port" [https]="https://127.0.0.1:$tlsport")
waitfor "${base[http]}/"
waitfor "${base[https]}/"
# A session belongs to the scheme it was opened on: one login each.
for scheme in $schemes; do
  token="$(curl -sk -X POST -H 'Content-Type: application/json' -d "{\"password\":\"$password\"}" \
    "${base[$scheme]}/api/login" | python3 -c 'import json, sys; print(json.load(sys.stdin)["token"])')"
  cat >"$dir/post-$scheme.lua" <<LUA
wrk.method = "POST"
wrk.headers["Authorization"] = "Bearer $token"
LUA
  printf '%s' "$token" >"$dir/token-$scheme"
done
hwm() { awk '/VmHWM/ {print $2}' "/proc/$pid/status"; }
login_kb="$(hwm)"
echo "webcfgd peak memory after start and login: $login_kb kB"

# "rps p99_us" of one wrk run, its connections 16 to a source address.
drive() {  # url connections scheme
  local addresses=$((($2 + 15) / 16))
  LD_PRELOAD="$spread" WEBCFG_SOURCES="127.0.1.1-$addresses" \
    wrk -t2 -c"$2" -d"${seconds}s" --latency -s "$dir/post-$3.lua" "$1" | tee -a "$dir/wrk.log" | python3 -c '
import re, sys
text = sys.stdin.read()
rps = float(re.search(r"Requests/sec:\s+([0-9.]+)", text).group(1))
value, unit = re.search(r"^\s+99%\s+([0-9.]+)(us|ms|s)\s*$", text, re.M).groups()
print(rps, float(value) * {"us": 1, "ms": 1e3, "s": 1e6}[unit])'
}

serving_reset=0
echo "load average before the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '\n%-22s %-5s %5s %12s %12s %7s %11s %10s %10s %7s   %s\n' "hook" "over" "conns" "webcfgd rps" "bare rps" \
  "ratio" "min-max" "p99 us" "bare p99" "ratio" "each run: rps ratio/p99 ratio"
for hook in $hooks; do
  declare -A bareurl=()
  for scheme in $schemes; do
    token="$(cat "$dir/token-$scheme")"
    curl -sk -D "$dir/$hook-$scheme.headers" -o "$dir/$hook-$scheme.body" -X POST \
      -H "Authorization: Bearer $token" "${base[$scheme]}/api/$hook"
    bareport="$(freeport)"
    if [ "$scheme" = https ]; then
      "$bare" "$bareport" "$dir/$hook-$scheme.body" "$dir/$hook-$scheme.headers" "$dir/tls.key" "$dir/tls.crt" \
        >/dev/null 2>>"$dir/bare.log" &
      baretlspid=$!
    else
      "$bare" "$bareport" "$dir/$hook-$scheme.body" "$dir/$hook-$scheme.headers" >/dev/null 2>>"$dir/bare.log" &
      barepid=$!
    fi
    bareurl[$scheme]="$scheme://127.0.0.1:$bareport"
    waitfor "${bareurl[$scheme]}/"
    # The same bytes: the body, and every header but the date.
    curl -sk -D "$dir/bare.headers" -o "$dir/bare.body" -X POST "${bareurl[$scheme]}/api/$hook"
    cmp -s "$dir/$hook-$scheme.body" "$dir/bare.body" ||
      { echo "bare server's body differs for $hook over $scheme" >&2; exit 1; }
    # A list cut at the module's 4096 bytes is answered 500, which would
    # measure an error: such a hook is no row.
    head -1 "$dir/$hook-$scheme.headers" | grep -q ' 200' ||
      { echo "webcfgd answers $hook over $scheme with: $(head -1 "$dir/$hook-$scheme.headers")" >&2; exit 1; }
    diff <(grep -iv '^date:' "$dir/$hook-$scheme.headers" | sort) <(grep -iv '^date:' "$dir/bare.headers" | sort) >&2 ||
      { echo "bare server's headers differ for $hook over $scheme" >&2; exit 1; }
  done
  if [ "$serving_reset" = 0 ]; then
    # From here VmHWM is the serving's own; the figure through login is kept.
    echo 5 >"/proc/$pid/clear_refs"
    serving_reset=1
  fi
  for conns in $connections; do
    for scheme in $schemes; do
      runs=()
      for _ in $(seq "$repeats"); do
        read -r rps p99 < <(drive "${base[$scheme]}/api/$hook" "$conns" "$scheme")
        read -r bare_rps bare_p99 < <(drive "${bareurl[$scheme]}/api/$hook" "$conns" "$scheme")
        runs+=("$rps,$p99,$bare_rps,$bare_p99")
      done
      python3 - "$hook" "$conns" "$scheme" "$goals" "${runs[@]}" <<'PY'
import statistics, sys
hook, conns, scheme, goals = sys.argv[1:5]
runs = [tuple(map(float, run.split(","))) for run in sys.argv[5:]]
median = statistics.median
rps, p99, brps, bp99 = (median([run[i] for run in runs]) for i in range(4))
# Each ratio from the runs made side by side, then their median.
ratios = [run[0] / run[2] for run in runs]
r = median(ratios)
l = median([run[1] / run[3] for run in runs])
spread = f"{min(ratios):.2f}-{max(ratios):.2f}"
each = " ".join(f"{run[0] / run[2]:.2f}/{run[1] / run[3]:.2f}" for run in runs)
print(f"{hook:22} {scheme:5} {conns:>5} {rps:12.0f} {brps:12.0f} {r:7.2f} {spread:>11} {p99:10.0f} {bp99:10.0f} {l:7.2f}   {each}")
over, reference = (" over HTTPS", "bare GnuTLS server") if scheme == "https" else ("", "bare server")
with open(goals, "a") as g:
    g.write(f"webcfgd {hook}, {conns} connections{over} / {reference}, requests/s\t{rps:.0f}/s\t{brps:.0f}/s\t{r:.2f} ({spread})\t>= 0.5\t{'meets' if r >= 0.5 else 'MISSES'}\n")
    g.write(f"webcfgd {hook}, {conns} connections{over} / {reference}, p99 latency\t{p99:.0f} us\t{bp99:.0f} us\t{l:.2f}\t<= 2.0\t{'meets' if l <= 2.0 else 'MISSES'}\n")
PY
    done
  done
  stop "$barepid"
  stop "$baretlspid"
  barepid="" baretlspid=""
done
serving_kb="$(hwm)"
echo
echo "load average after the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "replies: $(for h in $hooks; do printf '%s %s bytes; ' "$h" "$(stat -c %s "$dir/$h-http.body" 2>/dev/null || stat -c %s "$dir/$h-https.body")"; done)${seconds}s a run, wrk -t2, medians of $repeats"
echo "webcfgd peak memory while serving full tables: $serving_kb kB; through login and load: $login_kb kB or more"
# VmHWM was reset once serving began: the peak through login and load is
# the larger of the two.
peak_kb=$((login_kb > serving_kb ? login_kb : serving_kb))
limit_kb=$((24 * 1024))
verdict=$([ "$peak_kb" -le "$limit_kb" ] && echo meets || echo MISSES)
printf 'webcfgd peak memory through login and load\t%s kB\t-\t-\t<= %s kB\t%s\n' "$peak_kb" "$limit_kb" "$verdict" >>"$goals"
