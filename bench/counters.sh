#!/usr/bin/env bash
# The counters with every table full, as root in a network namespace of its
# own: sysconf loads the full ruleset (a counter on every rendered rule),
# then
#  - the apply: `nft -f` of that ruleset beside `nft -f` of the same text
#    with its counters taken out, alternately, in one run;
#  - GET /api/counters: the time of a call that lists the ruleset (the
#    one-second cache passed), beside a bare `nft -j list table` of the same
#    table, and requests per second with wrk at a fixed number of
#    connections (mostly answered from the cache), beside the daemon's own
#    get hook figures of bench/daemon.sh.
# Called by scripts/bench.sh with the build folder.
set -euo pipefail
build="${1:-build-bench}"
connections="${BENCH_CONNECTIONS:-8}"
seconds="${BENCH_SECONDS:-10}"
rounds="${BENCH_ROUNDS:-15}"
webcfgd="$build/daemon/webcfgd"
if [ "$(id -u)" -ne 0 ]; then echo "counters: needs root for its namespace; skipped"; exit 0; fi
[ -x "$webcfgd" ] || { echo "counters: $webcfgd not built; skipped"; exit 0; }
ns="wbc-$$"
dir="$(mktemp -d "${WEBCFG_BENCH_DIR:-${TMPDIR:-/tmp}}/webcfg-counters-bench-XXXXXX")"
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  for p in $(ip netns pids "$ns" 2>/dev/null); do kill "$p" 2>/dev/null || true; done
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
nsx() { ip netns exec "$ns" "$@"; }
ip netns add "$ns"
nsx ip link set lo up

"$build/bench/firewall_bench" --fill-store="$dir/config.db" >/dev/null
printf 'lan_if = br-lan\nwan_if = wan0\napply = 1\nservices = 0\n' >"$dir/sysconf.conf"
nsx env APMIB_STORE="$dir/config.db" "$build/sysconf/sysconf" firewall ||
  { echo "counters: the full ruleset did not load:"; tail -n 20 "$dir/sysconf.log"; exit 1; }
with="$dir/firewall.nft"
without="$dir/without-counters.nft"
# Every counter statement, of a rule or of a set's elements, taken out.
perl -pe 's/\bcounter( packets \d+ bytes \d+)?\b ?//g' "$with" >"$without"
rules=$(grep -cw 'counter' "$with" || true)
left=$(grep -cw 'counter' "$without" || true)
[ "$left" -eq 0 ] || { echo "counters: $left counters left in the ruleset without them"; exit 1; }
nsx nft -c -f "$without" || { echo "counters: the ruleset without counters does not load"; exit 1; }
echo "full ruleset: $(wc -l <"$with") lines, $rules with a counter, $(wc -c <"$with") bytes"

# Milliseconds of one run of the command.
ms() { local t0 t1; t0=$(date +%s%N); "$@" >/dev/null; t1=$(date +%s%N); echo $(( (t1 - t0) / 1000000 )); }
median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
a=() b=()
for _ in $(seq "$rounds"); do
  a+=("$(ms nsx nft -f "$with")")
  b+=("$(ms nsx nft -f "$without")")
done
ma=$(printf '%s\n' "${a[@]}" | median) mb=$(printf '%s\n' "${b[@]}" | median)
# The ratio of each round's pair, loaded back to back, holds under machine load.
ratio=$(for i in "${!a[@]}"; do awk -v a="${a[$i]}" -v b="${b[$i]}" 'BEGIN { printf "%.3f\n", (b ? a / b : 0) }'; done | median)
echo "apply (nft -f), medians of $rounds rounds: with counters ${ma} ms, without ${mb} ms; median ratio of the rounds $ratio (goal at most 1.1)"
nsx nft -f "$with"

password="bench-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
printf '%s\n' "$password" | "$webcfgd" --set-password --store "$dir/config.db" >/dev/null 2>&1
port=18099
nsx "$webcfgd" --listen "127.0.0.1:$port" --listen-tls off --store "$dir/config.db" \
  --sysconf-dir "$(pwd)/bench/noop-sysconf" >/dev/null 2>"$dir/webcfgd.log" &
pid=$!
url="http://127.0.0.1:$port"
for _ in $(seq 100); do nsx curl -s -o /dev/null "$url/" && break; sleep 0.1; done
token="$(nsx curl -s -X POST -H 'Content-Type: application/json' -d "{\"password\":\"$password\"}" "$url/api/login" |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["token"])')"
bytes="$(nsx curl -s -H "Authorization: Bearer $token" "$url/api/counters" | wc -c)"
c=() l=()
for _ in $(seq "$rounds"); do
  sleep 1.05  # past the cache
  c+=("$(nsx curl -s -o /dev/null -w '%{time_total}' -H "Authorization: Bearer $token" "$url/api/counters" |
    awk '{ printf "%d", $1 * 1000 }')")
  l+=("$(ms nsx nft -j list table inet webcfg)")
done
mc=$(printf '%s\n' "${c[@]}" | median) ml=$(printf '%s\n' "${l[@]}" | median)
echo "GET /api/counters (reply $bytes bytes), median of $rounds uncached calls: ${mc} ms; bare nft -j list table: ${ml} ms"
cat >"$dir/get.lua" <<LUA
wrk.headers["Authorization"] = "Bearer $token"
LUA
echo "GET /api/counters over loopback, $connections connections, ${seconds}s (cached a second at a time)"
nsx wrk -t2 -c"$connections" -d"${seconds}s" --latency -s "$dir/get.lua" "$url/api/counters"
