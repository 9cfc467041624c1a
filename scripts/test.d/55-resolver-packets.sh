# Packet tests of the LAN resolver and the shaper in network namespaces, as
# root: names blocked on the wire, parental windows, rates measured with TCP;
# then the daemon as the service runs it, without CAP_NET_ADMIN of its own.
set -euo pipefail
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$JOBS"
if [ "$(id -u)" -eq 0 ]; then
  timeout 600 tests/resolver/packets.sh build
  timeout 300 python3 tests/resolver/privileges.py build
elif sudo -n true 2>/dev/null; then
  sudo timeout 600 tests/resolver/packets.sh build
  sudo timeout 300 python3 tests/resolver/privileges.py build
else
  echo "SKIP: packet tests need root (or sudo without a password)"
fi
