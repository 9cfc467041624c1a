# The management pages in Debian's Chromium, driven through playwright-core
# against a webcfgd that the test starts on loopback.
set -euo pipefail

# The front end lives in the router's flash: minified and compressed, as
# the device keeps it, it stays within its budget.
scripts/page-budget.sh

# Texts from replies go into the pages as text only.
if grep -rnE 'innerHTML|outerHTML|insertAdjacentHTML|document\.write' web; then
  echo "web/ must not parse texts as HTML" >&2
  exit 1
fi

scripts/install-npm.sh

# WEBCFGD names another daemon binary to test against; by default the native build.
if [ -z "${WEBCFGD:-}" ] && [ ! -x build/daemon/webcfgd ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j"${JOBS:-$(nproc)}"
fi

repo="$(pwd)"
cd tests/browser
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
suite=(pages.test.mjs network.test.mjs history.test.mjs safe.test.mjs truth.test.mjs access.test.mjs week.test.mjs graphs.test.mjs tables.test.mjs)

# The tests end what they started: their daemons and what those forked.
check_nothing_left() {
  local left
  if left=$(pgrep -af -- "--web-root $1\$"); then
    echo "left running after the browser tests on $1:" >&2
    echo "$left" >&2
    exit 1
  fi
}

# This checkout's web/, as developers and the package serve it.
web_root="$repo/web"
WEBCFG_TEST_WEB_ROOT="$web_root" node --test "${suite[@]}"
check_nothing_left "$web_root"

# The pages as the device keeps them (minified, then compressed, by the
# device build of 30-mipsel.sh), served by the native daemon: the whole
# suite, as its files run side by side in about the time of pages.test.mjs
# alone. Brought up to date with web/ first, which costs nothing when it is.
device_build="$repo/build-mipsel"
if [ -f "$device_build/CMakeCache.txt" ]; then
  cmake --build "$device_build" --target compressed_pages >/dev/null
  WEBCFG_TEST_WEB_ROOT="$device_build/web" node --test "${suite[@]}"
  check_nothing_left "$device_build/web"
elif [ "${CI:-}" = true ]; then
  echo "no device build in $device_build to test the device's pages with" >&2
  exit 1
else
  echo "no device build in $device_build: the device's pages are not tested (scripts/build-mipsel.sh makes one)"
fi
