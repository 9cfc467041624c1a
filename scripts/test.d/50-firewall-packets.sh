# Packet tests of the firewall in network namespaces, as root: rules stored
# through the module's hooks, loaded by sysconf, checked with real traffic.
set -euo pipefail
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$JOBS"
if [ "$(id -u)" -eq 0 ]; then
  tests/firewall/packets.sh build
elif sudo -n true 2>/dev/null; then
  sudo tests/firewall/packets.sh build
else
  echo "SKIP: packet tests need root (or sudo without a password)"
fi
