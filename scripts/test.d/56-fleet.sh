# The fleet on one machine, as root: a broker in a namespace of its own and
# FLEET_ROUTERS (default 200) routers in theirs on one bridge, each a real
# webcfgd with the real sysconf, rolled out to by webcfg fleet.
set -euo pipefail
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"${JOBS:-$(nproc)}" --target webcfgd firewall sysconf webcfg fleet_sign
run() { WEBCFG_BUILD=build FLEET_LAB_NAMESPACES=1 timeout 600 python3 "$@"; }
if [ "$(id -u)" -ne 0 ]; then
  if sudo -n true 2>/dev/null; then
    run() { sudo WEBCFG_BUILD=build FLEET_LAB_NAMESPACES=1 FLEET_ROUTERS="${FLEET_ROUTERS:-200}" \
      FLEET_LAB_FIGURES="${FLEET_LAB_FIGURES:-}" timeout 600 python3 "$@"; }
  else echo "SKIP: the fleet lab needs root (or sudo without a password)"; exit 0; fi
fi
run tests/fleet/test_fleet_lab.py -v NamespaceFleetTest
