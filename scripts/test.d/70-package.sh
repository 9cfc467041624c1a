# The Release build with Debian's hardening flags, as the package builds it:
# scripts/package.sh runs every test in that build and lintian on the
# result; then the package is installed here, its daemon run, and removed.
set -euo pipefail
scripts/package.sh
if [ "$(id -u)" -eq 0 ]; then
  tests/package/install.sh build-deb/webcfg_*.deb
elif sudo -n true 2>/dev/null; then
  sudo tests/package/install.sh build-deb/webcfg_*.deb
else
  echo "SKIP: the install test needs root (or sudo without a password)"
fi
