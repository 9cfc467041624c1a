#!/usr/bin/env bash
# Reads while writes arrive, root only: webcfgd with the real sysconf in the
# router namespace of tests/router_lab.sh (br-lan, wan0), applying, over a
# store with full tables. wrk reads getMacQosRules with one write (the
# table's switch set on again, a set hook: commit, then sysconf firewall
# before its answer) every N requests, N = 0 (none), 1000, 100, 10, beside
# bench/bare_server answering the same bytes; interleaved pairs, medians of
# $BENCH_REPEATS (default 5) with min and max. Then the read p99 while applies
# run (reads of /api/status, of an uncached getScheduleRules and of
# /api/config while one client writes back to back) beside one full apply's
# time, and the end-to-end time from the HTTP request of a one-rule change to
# GET /api/status showing it in force (median of $BENCH_REPEATS).
# BENCH_SYSCONF=noop runs the daemon with bench/noop-sysconf instead, to
# show the daemon's own cost of writes beside reads (every apply then takes
# a program start and nothing else; in_force is then not known).
set -euo pipefail
build="$(cd "${1:-build-bench}" && pwd)"
seconds="${BENCH_SECONDS:-5}"
repeats="${BENCH_REPEATS:-5}"
goals="${BENCH_GOALS:-/dev/null}"
here="$(cd "$(dirname "$0")/.." && pwd)"
webcfgd="$build/daemon/webcfgd" bare="$build/bench/bare_server"
[ "$(id -u)" = 0 ] || { echo "write_mix: needs root (network namespaces); skipped"; exit 0; }
for tool in wrk curl ip nft python3; do
  command -v "$tool" >/dev/null || { echo "write_mix: no $tool; skipped"; exit 0; }
done
[ -x "$webcfgd" ] && [ -x "$bare" ] || { echo "write_mix: $webcfgd or $bare not built; skipped"; exit 0; }

. "$here/tests/router_lab.sh"
lab_begin wmx webcfg-write-mix
lab_build 192.168.77 fd00:77: 203.0.113 2001:db8:113:
store=$work/config.db
cat >"$work/sysconf.conf" <<CONF
lan_if = br-lan
wan_if = wan0
apply = 1
services = 0
CONF
"$build/bench/firewall_bench" --fill-store="$store" >/dev/null
password="bench-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
printf '%s\n' "$password" | "$webcfgd" --set-password --store "$store" >/dev/null 2>&1
port=18080 bareport=18081
sysconf_dir="$build/sysconf"
[ "${BENCH_SYSCONF:-}" = noop ] && sysconf_dir="$here/bench/noop-sysconf"
nsx "$RTR" "$webcfgd" --listen "127.0.0.1:$port" --listen-tls off --store "$store" --module "$build/firewall.so" \
  --sysconf-dir "$sysconf_dir" >/dev/null 2>"$work/webcfgd.log" & pids+=($!)
url="http://127.0.0.1:$port"
in_rtr() { nsx "$RTR" "$@"; }
for _ in $(seq 100); do in_rtr curl -s -o /dev/null "$url/" && break; sleep 0.1; done
token="$(in_rtr curl -s -X POST -H 'Content-Type: application/json' -d "{\"password\":\"$password\"}" "$url/api/login" |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["token"])')"
auth="Authorization: Bearer $token"
# getIpPortFilterRules passes the 4096 bytes on full tables (its reply is
# refused, and not kept): the reads take the MAC QoS list, whole.
hook=getMacQosRules
write='addEffect=1&enable=1'

in_rtr curl -s -D "$work/read.headers" -o "$work/read.body" -X POST -H "$auth" "$url/api/$hook"
in_rtr "$bare" "$bareport" "$work/read.body" "$work/read.headers" >/dev/null & pids+=($!)
for _ in $(seq 100); do in_rtr curl -s -o /dev/null "http://127.0.0.1:$bareport/" && break; sleep 0.1; done

# Every every-th request (0: none) is the write.
cat >"$work/mix.lua" <<LUA
local every = tonumber(os.getenv("EVERY") or "0")
local n = 0
request = function()
  n = n + 1
  local headers = {["Authorization"] = "Bearer $token"}
  if every > 0 and n % every == 0 then
    headers["Content-Type"] = "application/x-www-form-urlencoded"
    return wrk.format("POST", "/api/setIpPortFilterRules", headers, "$write")
  end
  return wrk.format("POST", "/api/$hook", headers, "")
end
LUA
drive() {  # url every
  in_rtr env EVERY="$2" wrk -t2 -c32 -d"${seconds}s" --latency -s "$work/mix.lua" "$1" | python3 -c '
import re, sys
text = sys.stdin.read()
rps = float(re.search(r"Requests/sec:\s+([0-9.]+)", text).group(1))
value, unit = re.search(r"^\s+99%\s+([0-9.]+)(us|ms|s)\s*$", text, re.M).groups()
print(rps, float(value) * {"us": 1, "ms": 1e3, "s": 1e6}[unit])'
}

echo "load average before the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '\n%-16s %12s %12s %7s %10s   %s\n' "writes" "webcfgd rps" "bare rps" "ratio" "p99 us" "min..max ratio"
results="$work/results"
: >"$results"
for every in 0 1000 100 10; do
  runs=()
  for _ in $(seq "$repeats"); do
    read -r rps p99 < <(drive "$url" "$every")
    read -r brps bp99 < <(drive "http://127.0.0.1:$bareport" 0)
    runs+=("$rps,$p99,$brps,$bp99")
  done
  python3 - "$every" "$results" "${runs[@]}" <<'PY'
import statistics, sys
every, results = sys.argv[1:3]
runs = [tuple(map(float, r.split(","))) for r in sys.argv[3:]]
med = lambda i: statistics.median(r[i] for r in runs)
ratios = [r[0] / r[2] for r in runs]
label = "none" if every == "0" else "1 per " + every
print(f"{label:<16} {med(0):12.0f} {med(2):12.0f} {statistics.median(ratios):7.2f} {med(1):10.0f}   "
      f"{min(ratios):.2f}..{max(ratios):.2f}")
open(results, "a").write(f"{every} {med(0)} {med(1)}\n")
PY
done

# One full apply, by itself (--full: a plain run finds nothing changed).
apply_ms=()
for _ in $(seq "$repeats"); do
  start=$(date +%s%N)
  in_rtr env APMIB_STORE="$store" "$build/sysconf/sysconf" firewall --full >/dev/null 2>&1
  apply_ms+=("$(( ($(date +%s%N) - start) / 1000 ))")
done
# Reads of three kinds while one client writes back to back.
python3 - "$RTR" "$url" "$token" "$write" "$results" "$goals" "${apply_ms[@]}" <<'PY'
import json, statistics, subprocess, sys, threading, time, http.client
ns, url, token, write, results, goals = sys.argv[1:7]
apply_us = statistics.median(map(int, sys.argv[7:]))
# The reads run inside the router namespace: a small client there.
client = r'''
import http.client, json, sys, threading, time
port, token, write = int(sys.argv[1]), sys.argv[2], sys.argv[3]
auth = {"Authorization": "Bearer " + token}
stop = False
applies = []
def writer():
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    while not stop:
        t = time.monotonic()
        c.request("POST", "/api/setIpPortFilterRules", write, dict(auth, **{"Content-Type": "application/x-www-form-urlencoded"}))
        c.getresponse().read()
        applies.append(time.monotonic() - t)
w = threading.Thread(target=writer); w.start()
time.sleep(0.3)
lat = {"status": [], "hook": [], "config": []}
c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
end = time.monotonic() + 8
while time.monotonic() < end:
    for kind, method, path in (("status", "GET", "/api/status"), ("hook", "POST", "/api/getScheduleRules"),
                               ("config", "GET", "/api/config")):
        t = time.monotonic()
        c.request(method, path, "" if method == "POST" else None, auth)
        c.getresponse().read()
        lat[kind].append(time.monotonic() - t)
    time.sleep(0.002)
stop = True
w.join()
print(json.dumps({k: sorted(v) for k, v in lat.items()}))
'''
port = url.rsplit(":", 1)[1]
out = subprocess.run(["ip", "netns", "exec", ns, "python3", "-c", client, port, token, write], capture_output=True,
                     text=True, check=True).stdout
lat = json.loads(out)
p99 = lambda v: v[min(len(v) - 1, int(len(v) * 0.99))] * 1e6
print(f"\none full apply (sysconf firewall, full tables): {apply_us / 1000:.1f} ms (median of {len(sys.argv) - 7})")
worst = 0
for kind, label in (("status", "GET /api/status"), ("hook", "getScheduleRules"), ("config", "GET /api/config")):
    v = lat[kind]
    worst = max(worst, p99(v))
    print(f"read p99 during applies, {label:<22} {p99(v) / 1000:7.2f} ms  ({len(v)} reads, {p99(v) / apply_us:.2f} x an apply)")
rows = {int(a): (float(b), float(c)) for a, b, c in (l.split() for l in open(results))}
ratio100 = rows[100][0] / rows[0][0]
with open(goals, "a") as g:
    g.write(f"read p99 during applies / one full apply\t{worst / 1000:.2f} ms\t{apply_us / 1000:.1f} ms\t"
            f"{worst / apply_us:.2f}\t<= 0.2\t{'meets' if worst / apply_us <= 0.2 else 'MISSES'}\n")
    g.write(f"reads at 1 write per 100 / no writes\t{rows[100][0]:.0f}/s\t{rows[0][0]:.0f}/s\t{ratio100:.2f}\t>= 0.8\t"
            f"{'meets' if ratio100 >= 0.8 else 'MISSES'}\n")
print(f"reads at 1 write per 100 / none: {ratio100:.2f}")
PY

# From the request of a one-rule change to the change in force (the real
# sysconf only: the stand-in puts nothing in force).
if [ "${BENCH_SYSCONF:-}" != noop ]; then
python3 - "$RTR" "$url" "$token" "$repeats" <<'PY'
import subprocess, sys
ns, url, token, repeats = sys.argv[1:5]
client = r'''
import http.client, json, statistics, sys, time
port, token, repeats = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
auth = {"Authorization": "Bearer " + token}
c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
def status_now():
    c.request("GET", "/api/status", None, auth)
    return json.loads(c.getresponse().read())
def call(method, path, body=None):
    headers = dict(auth, **({"Content-Type": "application/json"} if body is not None else {}))
    c.request(method, path, None if body is None else json.dumps(body), headers)
    reply = c.getresponse()
    return reply.status, reply.read()
times = []
for i in range(repeats):
    # The table is full: the change is an edit of its first rule (switched
    # off, then on again), through the typed resource.
    items = json.loads(call("GET", "/api/v1/tables/ip_port_filter")[1])["items"]
    rule = dict(items[0])
    rule_id = rule.pop("id")
    rule["enabled"] = not rule["enabled"]
    t = time.monotonic()
    status, text = call("PUT", "/api/v1/tables/ip_port_filter/" + rule_id, rule)
    if status != 200:
        sys.exit("the edit was refused: %d %s" % (status, text))
    while True:
        s = status_now()
        if s["in_force"] is not None and s["in_force"] == s["committed"]:
            break
        time.sleep(0.001)
    times.append(time.monotonic() - t)
print("one-rule change, request to in force: median %.1f ms, min %.1f, max %.1f (%d changes)" %
      (statistics.median(times) * 1e3, min(times) * 1e3, max(times) * 1e3, len(times)))
'''
print(subprocess.run(["ip", "netns", "exec", ns, "python3", "-c", client, url.rsplit(":", 1)[1], token, repeats],
                     capture_output=True, text=True, check=True).stdout.strip())
PY
fi
