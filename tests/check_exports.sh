#!/usr/bin/env bash
# firewall.so exports module_init, its hooks and its helper functions under
# their C names and nothing else; the host framework's and the store's
# functions stay undefined, to be resolved from whichever libraries load it.
set -euo pipefail
nm_tool=$1 module=$2 hooks_header=$3

allowed=$( { echo module_init; echo format_trans isValueInArr sche_ip_del sche_mac_del showtime;
             sed -n 's/^ *X(\([A-Za-z]*\)).*/\1/p' "$hooks_header"; } | tr ' ' '\n' | sort -u)
defined=$("$nm_tool" -D --defined-only "$module" | awk '{print $3}' | grep -v '^_' | sort -u)
undefined=$("$nm_tool" -D --undefined-only "$module" | awk '{print $2}' | sed 's/@.*//' | sort -u)

status=0
extra=$(comm -13 <(echo "$allowed") <(echo "$defined"))
if [ -n "$extra" ]; then echo "exported but internal: $extra"; status=1; fi
echo "$defined" | grep -qx module_init || { echo "module_init is not exported"; status=1; }
for symbol in websGetVar websSetCfgResponse apmib_get apmib_set apmib_update_web; do
  if echo "$defined" | grep -qx "$symbol"; then echo "$symbol is defined in the module"; status=1; fi
done
for symbol in websGetVar apmib_get apmib_update_web; do
  echo "$undefined" | grep -qx "$symbol" || { echo "$symbol is not an undefined symbol"; status=1; }
done
for symbol in $defined; do
  case "$symbol" in module_init|format_trans|isValueInArr|sche_ip_del|sche_mac_del|showtime) ;;
    *) grep -q "X($symbol)" "$hooks_header" || { echo "unexpected export $symbol"; status=1; } ;;
  esac
done
echo "$(echo "$defined" | wc -l) exported symbols"
exit $status
