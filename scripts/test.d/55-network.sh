# The daemon's view of the network (counters, devices, safe mode) through
# real HTTP, with the firewall applied in network namespaces, as root.
set -euo pipefail
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$JOBS"
run() { WEBCFG_BUILD=build timeout 900 python3 "$@"; }
if [ "$(id -u)" -ne 0 ]; then
  if sudo -n true 2>/dev/null; then run() { sudo WEBCFG_BUILD=build timeout 900 python3 "$@"; }
  else echo "SKIP: network tests need root (or sudo without a password)"; exit 0; fi
fi
for test in tests/network/test_*.py; do run "$test"; done
