#!/usr/bin/env bash
# webcfgd over loopback HTTP: fills a store with full tables, starts the
# daemon on a free port with the no-op sysconf, logs in, drives one get hook
# with wrk at a fixed number of connections, and reads the daemon's peak
# resident memory (VmHWM) from /proc. Called by scripts/bench.sh with the
# build folder; the daemon's log goes to a file, as it would in service.
set -euo pipefail
build="${1:-build-bench}"
hook="${BENCH_HOOK:-getIpPortFilterRules}"
connections="${BENCH_CONNECTIONS:-8}"
seconds="${BENCH_SECONDS:-10}"
webcfgd="$build/daemon/webcfgd"
if [ ! -x "$webcfgd" ]; then
  echo "daemon: $webcfgd not built; skipped"
  exit 0
fi
root="${WEBCFG_BENCH_DIR:-${TMPDIR:-/tmp}}"
mkdir -p "$root"
dir="$(mktemp -d "$root/webcfg-daemon-bench-XXXXXX")"
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT

"$build/bench/firewall_bench" --fill-store="$dir/config.db"
password="bench-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
printf '%s\n' "$password" | "$webcfgd" --set-password --store "$dir/config.db" >/dev/null 2>&1
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
"$webcfgd" --listen "127.0.0.1:$port" --listen-tls 127.0.0.1:0 --store "$dir/config.db" \
  --sysconf-dir "$(pwd)/bench/noop-sysconf" 2>"$dir/webcfgd.log" &
pid=$!
url="http://127.0.0.1:$port"
for _ in $(seq 100); do
  curl -s -o /dev/null "$url/" && break
  sleep 0.1
done
token="$(curl -s -X POST -H 'Content-Type: application/json' -d "{\"password\":\"$password\"}" "$url/api/login" |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["token"])')"
bytes="$(curl -s -X POST -H "Authorization: Bearer $token" "$url/api/$hook" | wc -c)"
cat >"$dir/post.lua" <<LUA
wrk.method = "POST"
wrk.headers["Authorization"] = "Bearer $token"
LUA
hwm() { grep VmHWM "/proc/$pid/status" | tr -s ' \t' ' '; }
echo "webcfgd peak memory after start and login: $(hwm) (login hashes the password with argon2id)"
# Resets the peak to the present size, so the next figure is the serving's own.
echo 5 >"/proc/$pid/clear_refs"
echo
echo "webcfgd: $hook over loopback, $connections connections, ${seconds}s, reply $bytes bytes, full tables"
wrk -t2 -c"$connections" -d"${seconds}s" --latency -s "$dir/post.lua" "$url/api/$hook"
echo "webcfgd peak memory while serving full tables: $(hwm)"
