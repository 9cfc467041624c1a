# Native build and the whole test host.
set -euo pipefail
# The API tests install their validators with npm (tests/api).
scripts/install-npm.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$JOBS"
ctest --test-dir build --output-on-failure -j"$JOBS"
