#!/usr/bin/env bash
# Installs what is needed, builds, and starts webcfgd on loopback (default
# http://127.0.0.1:8080/) with its store in var/. At first start it makes up
# the admin password and prints it, once; later starts keep it. Options go
# on to webcfgd (see build/daemon/webcfgd --help). Stop with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
webcfgd=build/daemon/webcfgd
export APMIB_STORE="${APMIB_STORE:-var/config.db}"
pwhash="$(dirname "$APMIB_STORE")/admin.pwhash"
if [ ! -s "$pwhash" ]; then
  password="$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')"
  printf '%s\n' "$password" | "$webcfgd" --set-password
  echo "First start: the admin password is $password"
  echo "It is not shown again; set another with: $webcfgd --set-password"
  unset password
fi
exec "$webcfgd" "$@"
