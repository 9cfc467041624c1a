#!/usr/bin/env bash
# Installs what building and testing need on Debian 12. Idempotent: each
# piece lists its Debian packages in scripts/packages/*.txt.
#   install-deps.sh [LIST...]   only the named lists (e.g. "run"), else all
set -euo pipefail
cd "$(dirname "$0")"
lists=(packages/*.txt)
(($#)) && lists=("${@/#/packages/}") && lists=("${lists[@]/%/.txt}")
mapfile -t packages < <(cat "${lists[@]}" | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=(); [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
