#!/usr/bin/env bash
# scripts/run.sh with an option that serves nothing: it runs webcfgd once
# with it, exits with its status, and makes no admin password that nobody is
# shown. Each case gets a store folder of its own (APMIB_STORE).
#
#   check-run-options.sh    (builds build-run/ as run.sh does)
set -uo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
echo '{"not": "a configuration"}' >"$work/refused.json"
passed=0 failed=0

# name | expected exit status (0, or "fails") | stdin | pattern stdout must match (grep -E) | password hash afterwards? | options...
cases=(
  "help lists run.sh's and webcfgd's options|0||^usage: scripts/run.sh.*--listen-tls.*--fingerprint|no|--help"
  "fingerprint made and printed|0||^([0-9A-F]{2}:){31}[0-9A-F]{2}$|no|--fingerprint"
  "export to standard output, value after =|0||^\{|no|--export=-"
  "the API's description, with no store needed|0||\"openapi\":[[:space:]]*\"3\\.1|no|--openapi"
  "a refused import|fails|||no|--import $work/refused.json"
  "a password given on standard input is stored|0|given-password-0123||yes|--set-password"
)

for row in "${cases[@]}"; do
  IFS='|' read -r name status input pattern hash options <<<"$row"
  folder="$work/${name// /-}"
  mkdir -p "$folder"
  read -r -a args <<<"$options"
  out="$(printf '%s\n' "$input" | APMIB_STORE="$folder/config.db" timeout 300 "$repo/scripts/run.sh" "${args[@]}" 2>"$folder/stderr")"
  rc=$?
  problems=()
  if [ "$status" = fails ]; then
    [ "$rc" -ne 0 ] || problems+=("exit status 0, a failure was expected")
  else
    [ "$rc" -eq "$status" ] || problems+=("exit status $rc, $status expected")
  fi
  [ "$rc" -ne 124 ] || problems+=("still running after 300 s: it served")
  if [ -n "$pattern" ] && ! tr '\n' ' ' <<<"$out" | grep -Eq "$pattern" && ! grep -Eq "$pattern" <<<"$out"; then
    problems+=("output does not match $pattern")
  fi
  if [ "$hash" = no ] && [ -e "$folder/admin.pwhash" ]; then problems+=("an admin password was made"); fi
  if [ "$hash" = yes ] && [ ! -s "$folder/admin.pwhash" ]; then problems+=("no password hash was stored"); fi
  if grep -q 'shown this once' <<<"$out"; then problems+=("run.sh made and showed a password of its own"); fi
  if [ -e "$folder/webcfgd.log" ]; then problems+=("webcfgd was started to serve (webcfgd.log)"); fi
  if ((${#problems[@]})); then
    failed=$((failed + 1))
    echo "FAIL: run.sh $options: $name"
    printf '  %s\n' "${problems[@]}"
    sed 's/^/  stdout: /' <<<"$out" | head -n 20
    sed 's/^/  stderr: /' "$folder/stderr" | tail -n 20
  else
    passed=$((passed + 1))
    echo "ok: run.sh $options: $name"
  fi
done
echo "run.sh options: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
