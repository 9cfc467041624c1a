#!/usr/bin/env bash
# Prepares the MIPS32 little-endian sysroot the device build links against:
# Debian's mipsel builds of our libraries, downloaded and unpacked (never
# installed: the mipsel and amd64 versions of the packages they share, such
# as libc6, differ, so apt cannot install both). The C library, libgcc and
# libstdc++ come from the cross toolchain in /usr/mipsel-linux-gnu instead.
#
# usage: scripts/mipsel-sysroot.sh SYSROOT_DIR
# Idempotent: a stamp of the package versions skips unchanged work.
set -euo pipefail
root=${1:?usage: mipsel-sysroot.sh SYSROOT_DIR}
mkdir -p "$root"
root=$(cd "$root" && pwd)

# What the module, the platform libraries, the test host, the daemon and the
# benchmarks link against; their run-time dependencies are added below.
wanted=(libcjson-dev libsqlite3-dev libgtest-dev libgmock-dev libmicrohttpd-dev
        libgnutls28-dev libsodium-dev libmosquitto-dev libbenchmark-dev libnftables-dev zlib1g-dev)
# Provided by the cross toolchain, or host-side tools of no use here.
provided='^(libc6|libc6-dev|libc-dev-bin|linux-libc-dev|libcrypt1|libcrypt-dev|libnsl2|libnsl-dev|libtirpc3|libtirpc-dev|libtirpc-common|rpcsvc-proto|gcc-12-base|libgcc-s1|libstdc\+\+6|libatomic1|googletest)$'

as_root=(); [ "$(id -u)" -eq 0 ] || as_root=(sudo)
update_lists() {
  # Another apt run may hold the lists lock for a while.
  for attempt in 1 2 3 4 5 6; do
    "${as_root[@]}" apt-get update -qq && return 0
    [ "$attempt" -lt 6 ] || return 1
    sleep 10
  done
}

# The dependency closure, as name:mipsel=version entries, into packages.
resolve() {
  local names entry
  mapfile -t names < <(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts \
      --no-breaks --no-replaces --no-enhances "${wanted[@]/%/:mipsel}" 2>/dev/null |
    sed -n 's/^\([a-z0-9][a-z0-9.+-]*\):mipsel$/\1/p' | grep -Ev "$provided" | sort -u)
  mapfile -t packages < <(apt-cache policy "${names[@]/%/:mipsel}" |
    awk '/^[^ ].*:$/ { name = substr($0, 1, length($0) - 1) } /^ *Candidate:/ { print name "=" $2 }')
  for entry in "${packages[@]}"; do
    case "$entry" in *'=(none)') echo "no candidate for ${entry%=*}" >&2; return 1 ;; esac
  done
  [ "${#packages[@]}" -eq "${#names[@]}" ] || { echo "apt knows only some mipsel packages" >&2; return 1; }
}

# apt's sandbox user cannot write into a root-owned build tree; it then
# downloads as root with a warning, which is fine here.
download() {
  rm -rf "$debs"
  mkdir -p "$debs"
  (cd "$debs" && apt-get download -qq "${packages[@]}" >"$root/.download.log" 2>&1)
}

# The folder is emptied before unpacking: refuse one that holds anything
# but an earlier sysroot.
if [ -n "$(ls -A "$root")" ] && [ ! -f "$root/.packages" ]; then
  echo "$root is not empty and holds no mipsel sysroot; not touching it" >&2
  exit 1
fi

if ! dpkg --print-foreign-architectures | grep -qx mipsel; then
  "${as_root[@]}" dpkg --add-architecture mipsel
fi
apt-cache show libcjson1:mipsel >/dev/null 2>&1 || update_lists
resolve
stamp=$(printf '%s\n' "${packages[@]}")
if [ -f "$root/.packages" ] && [ "$(cat "$root/.packages")" = "$stamp" ]; then
  echo "mipsel sysroot up to date: $root (${#packages[@]} packages)"
  exit 0
fi

debs=$root/.debs
if ! download; then
  # The mirror may have moved on from the versions in old lists.
  update_lists && resolve && download || { cat "$root/.download.log" >&2; exit 1; }
  stamp=$(printf '%s\n' "${packages[@]}")
fi
rm -rf "$root/usr" "$root/lib" "$root/etc" "$root/.packages"
count=0
for deb in "$debs"/*.deb; do
  dpkg-deb -x "$deb" "$root"
  count=$((count + 1))
done
[ "$count" -eq "${#packages[@]}" ] || { echo "downloaded $count of ${#packages[@]} packages" >&2; exit 1; }

# Absolute symbolic links point into the host's /; aim them into the sysroot.
while IFS= read -r link; do
  target=$(readlink "$link")
  ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$root$target")" "$link"
done < <(find "$root" -type l -lname '/*')
rm -rf "$debs" "$root/.download.log"
printf '%s\n' "$stamp" >"$root/.packages"
echo "mipsel sysroot ready: $root (${#packages[@]} packages)"
