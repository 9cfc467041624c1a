#!/usr/bin/env bash
# Builds the Debian package with dpkg-buildpackage (packaging/debian): a
# Release build with the distribution's hardening flags, every test run in
# it, then lintian, which fails the script on any error.
#
#   scripts/package.sh        ->  build-deb/webcfg_<version>_<arch>.deb
#
# DEB_BUILD_OPTIONS=nocheck skips the tests. The source is copied (the files
# git tracks, and new ones it does not ignore) so that the build leaves the
# tree alone; packaging/debian becomes the copy's debian/.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
cd "$repo"
scripts/install-deps.sh
out="$repo/build-deb"
src="$out/webcfg"
rm -rf "$out"
mkdir -p "$src"
git ls-files -z --cached --others --exclude-standard |
  grep -zv '^packaging/debian/' | xargs -0 cp --parents -t "$src"
cp -r packaging/debian "$src/debian"
# Files git knows but the work tree no longer has are skipped by cp; a
# deletion in progress is then simply absent from the package too.
(cd "$src" && dpkg-buildpackage -b --no-sign -j"${JOBS:-4}") >"$out/build.log" 2>&1 || {
  tail -n 80 "$out/build.log"
  echo "package build failed; the whole log: $out/build.log" >&2
  exit 1
}
deb=$(ls "$out"/webcfg_*.deb)
echo "built $deb"
lintian --fail-on error --info "$out"/webcfg_*.changes
echo "lintian: no errors"
