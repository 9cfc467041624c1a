#!/usr/bin/env bash
# Builds everything for the device, MIPS32 little-endian, in build-mipsel:
# the module, the platform libraries, the daemon, the tools and the test host,
# against Debian's mipsel libraries unpacked into build-mipsel/sysroot. Prints
# the stripped size of firewall.so and fails if it is over 96 KiB.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# The build minifies the pages with tools it installs through npm.
scripts/install-npm.sh
build=$PWD/build-mipsel
scripts/mipsel-sysroot.sh "$build/sysroot"
# A Release build with the distribution's hardening flags for the target
# (fortify, stack protector, relro, bind now). CMake joins CFLAGS, CXXFLAGS
# and LDFLAGS with the toolchain file's own flags when it first sets its flag
# variables, so those of an earlier configure are dropped (-U) to be set anew;
# the Release flags are given here, so an older cache cannot change them.
eval "$(DEB_HOST_ARCH=mipsel DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
export CFLAGS="$CFLAGS $CPPFLAGS" CXXFLAGS="$CXXFLAGS $CPPFLAGS"
cmake -S . -B "$build" -U 'CMAKE_*_FLAGS' -DCMAKE_TOOLCHAIN_FILE=cmake/mipsel-linux-gnu.cmake \
  -DWEBCFG_MIPSEL_SYSROOT="$build/sysroot" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS_RELEASE='-Os -DNDEBUG' -DCMAKE_CXX_FLAGS_RELEASE='-Os -DNDEBUG' >/dev/null
cmake --build "$build" -j"${JOBS:-$(nproc)}"

# The device gets the module stripped; measure that, not the build output
# with its debug information.
limit=98304
mipsel-linux-gnu-strip -o "$build/firewall.stripped.so" "$build/firewall.so"
size=$(stat -c %s "$build/firewall.stripped.so")
echo "firewall.so (mipsel, stripped): $size bytes, limit $limit"
if [ "$size" -gt "$limit" ]; then
  echo "firewall.so is over the device's limit by $((size - limit)) bytes" >&2
  exit 1
fi

# Our part of the device's flash: every program and library we ship,
# stripped, and the pages as served (each gzip-compressed). Written to
# footprint.txt too, for scripts/bench.sh's table of goals.
footprint_limit=409600
total=0
parts=""
for part in firewall.so libruvolib.so libapmib.so daemon/webcfgd sysconf/sysconf cli/webcfg; do
  if [ -L "$build/$part" ]; then
    # sysconf and webcfg are links to webcfgd, one program for all three:
    # a link holds only the name it points to.
    bytes=$(stat -c %s "$build/$part")
    parts="$parts $(basename "$part") $bytes (link to $(readlink "$build/$part")),"
  else
    mipsel-linux-gnu-strip -o "$build/stripped.tmp" "$build/$part"
    bytes=$(stat -c %s "$build/stripped.tmp")
    rm -f "$build/stripped.tmp"
    parts="$parts $(basename "$part") $bytes,"
  fi
  total=$((total + bytes))
done
# The pages as the device keeps them: the minified, compressed web root.
pages=$(find "$build/web" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
total=$((total + pages))
echo "stripped mipsel footprint: $total bytes (${parts# } pages $pages), limit $footprint_limit"
verdict=$([ "$total" -le "$footprint_limit" ] && echo meets || echo MISSES)
printf 'stripped mipsel footprint (%s pages %s)\t%s bytes\t-\t-\t<= %s bytes\t%s\n' "${parts# }" "$pages" "$total" \
  "$footprint_limit" "$verdict" >"$build/footprint.txt"
