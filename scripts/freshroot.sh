#!/usr/bin/env bash
# A Debian 12 root as a new user's machine has it: `mmdebstrap --variant=apt
# bookworm` and nothing more (apt, and the packages Debian marks essential).
# What a script of this checkout needs must then come from its own package
# lists, which is what scripts/test.d/80-fresh-root.sh proves.
#
#   freshroot.sh unpack DIR       a fresh root in DIR (removed first)
#   freshroot.sh run DIR CMD...   CMD as root in DIR; its exit status
#   freshroot.sh remove DIR
#
# The bootstrap's tarball is kept in $FRESHROOT_CACHE (default
# build-freshroot/ of this checkout), named after the command that made it
# and the mmdebstrap that ran it; one older than FRESHROOT_MAX_AGE_DAYS
# (default 7) is made anew, so a root starts at most a week behind Debian's
# updates (apt-get update inside brings the rest).
#
# A root shares the machine's network (and its resolv.conf) but nothing
# else: CMD runs in a mount and PID namespace of its own, with its own
# /proc, /dev and /sys bound from the machine, and the host's environment
# left outside (only CI passes). The namespaces, and so every mount and
# every process below CMD, end when CMD ends or freshroot.sh is killed, on
# whatever path: nothing is left mounted over the folder.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
cache="${FRESHROOT_CACHE:-$repo/build-freshroot}"
max_age_days="${FRESHROOT_MAX_AGE_DAYS:-7}"
bootstrap=(mmdebstrap --variant=apt bookworm)

die() { echo "freshroot.sh: $*" >&2; exit 1; }

tarball() {  # prints the path of a current tarball, making it when needed
  command -v mmdebstrap >/dev/null || die "mmdebstrap is missing (scripts/install-deps.sh freshroot)"
  local key tar
  key="$(printf '%s\n' "${bootstrap[*]}" "$(mmdebstrap --version 2>&1)" | sha256sum | cut -c1-12)"
  tar="$cache/bookworm-apt-$key.tar"
  mkdir -p "$cache"
  if [ ! -s "$tar" ] || [ -n "$(find "$tar" -mtime +"$((max_age_days - 1))")" ]; then
    echo "freshroot.sh: bootstrapping (${bootstrap[*]})" >&2
    rm -f "$cache"/bookworm-apt-*.tar "$cache"/bookworm-apt-*.tar.tmp
    "${bootstrap[@]}" --quiet --format=tar "$tar.tmp" </dev/null
    mv "$tar.tmp" "$tar"
  fi
  echo "$tar"
}

mounted_below() {  # DIR: is anything of this namespace mounted at or below DIR?
  awk -v d="$1" '$5 == d || index($5, d "/") == 1 { found = 1 } END { exit !found }' /proc/self/mountinfo
}

remove() {
  local dir="$1"
  [ -e "$dir" ] || return 0
  mounted_below "$dir" && die "something is mounted below $dir; not removing it"
  rm -rf --one-file-system "$dir"
}

unpack() {
  local dir tar
  dir="$(realpath -m "$1")"
  tar="$(tarball)"
  remove "$dir"
  mkdir -p "$dir"
  tar -C "$dir" --numeric-owner -xpf "$tar"
  cp -L /etc/resolv.conf "$dir/etc/resolv.conf"
}

run() {
  local dir
  dir="$(realpath "$1")"; shift
  [ -x "$dir/usr/bin/apt-get" ] || die "$dir is no root made by 'freshroot.sh unpack'"
  local env=(HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8)
  [ -z "${CI:-}" ] || env+=("CI=$CI")
  # --kill-child: the namespace's first process dies with unshare, and the
  # whole namespace with it. The root is bound onto itself so that its "/"
  # is a mount point, as ip netns exec needs.
  exec unshare --mount --propagation private --pid --fork --kill-child -- \
    bash -c 'dir="$1"; shift
             mount --bind "$dir" "$dir" && mount -t proc proc "$dir/proc" &&
             mount --rbind /dev "$dir/dev" && mount --rbind /sys "$dir/sys" &&
             exec chroot "$dir" /usr/bin/env -i "$@"' \
    freshroot "$dir" "${env[@]}" "$@"
}

case "${1:-}" in
  unpack) [ $# -eq 2 ] || die "usage: freshroot.sh unpack DIR"; unpack "$2" ;;
  run) [ $# -ge 3 ] || die "usage: freshroot.sh run DIR CMD..."; shift; run "$@" ;;
  remove) [ $# -eq 2 ] || die "usage: freshroot.sh remove DIR"; remove "$(realpath -m "$2")" ;;
  *) die "usage: freshroot.sh unpack DIR | run DIR CMD... | remove DIR" ;;
esac
