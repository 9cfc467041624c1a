# The management pages in Debian's Chromium, driven through playwright-core
# against a webcfgd that the test starts on loopback.
set -euo pipefail

# The front end lives in the router's flash: all of web/ stays under 100 KiB.
web_bytes=$(find web -type f -printf '%s\n' | awk '{ n += $1 } END { print n + 0 }')
echo "web/ holds ${web_bytes} bytes"
if [ "$web_bytes" -ge 102400 ]; then
  echo "web/ is ${web_bytes} bytes, over the 102400 allowed" >&2
  exit 1
fi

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

# Every daemon of these tests serves this checkout's web/.
web_root="$(pwd)/web"
cd tests/browser
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
node --test pages.test.mjs network.test.mjs history.test.mjs safe.test.mjs

# The tests end what they started: their daemons and what those forked.
if left=$(pgrep -af -- "--web-root ${web_root}\$"); then
  echo "left running after the browser tests:" >&2
  echo "$left" >&2
  exit 1
fi
