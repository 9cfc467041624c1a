# No stored value can stop the firewall: random configurations (full tables
# of random records, random switches, settings and time zones, the values
# users mistype) rendered and checked by nftables in network namespaces of
# their own, for a bounded time (four workers, a minute), as root. Then the
# element apply: random stores changed rule by rule through sysconf's apply,
# each result compared with a full load of the same store (half a minute).
set -euo pipefail
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$JOBS" --target firewall_ruleset_property
run=(build/tests/firewall/firewall_ruleset_property --seconds 60 --workers 4)
incremental=(build/tests/firewall/firewall_ruleset_property --seconds 30 --workers 4 --incremental 20)
if [ "$(id -u)" -eq 0 ]; then "${run[@]}" && "${incremental[@]}"
elif sudo -n true 2>/dev/null; then sudo "${run[@]}" && sudo "${incremental[@]}"
else echo "SKIP: the ruleset property needs root (or sudo without a password)"; fi
