#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test. The steps live in
# scripts/test.d/ and run in the order of their names; each one fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
export JOBS="${JOBS:-$(nproc)}"
for step in scripts/test.d/*.sh; do
  echo "=== ${step##*/}"
  bash "$step"
done
echo "=== all tests passed"
