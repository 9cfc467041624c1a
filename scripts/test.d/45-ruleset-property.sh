# No stored value can stop the firewall: random configurations (full tables
# of random records, random switches, settings and time zones, the values
# users mistype) rendered and checked by nftables in network namespaces of
# their own, for a bounded time (four workers, a minute), as root.
set -euo pipefail
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$JOBS" --target firewall_ruleset_property
run=(build/tests/firewall/firewall_ruleset_property --seconds 60 --workers 4)
if [ "$(id -u)" -eq 0 ]; then "${run[@]}"
elif sudo -n true 2>/dev/null; then sudo "${run[@]}"
else echo "SKIP: the ruleset property needs root (or sudo without a password)"; fi
