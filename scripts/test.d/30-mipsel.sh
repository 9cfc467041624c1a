# The device build (MIPS32 little-endian), and the whole test suite once more
# on it under qemu-mipsel: ctest runs each target program through the
# emulator the toolchain file names, and programs that start other programs
# of the build get launcher scripts that run those under the emulator too.
set -euo pipefail
scripts/build-mipsel.sh
# Left out, because user-mode emulation differs from a kernel here:
# - SysconfCommand.MissingNftIsAFailure: qemu-user carries out posix_spawn's
#   vfork as a plain fork, so a failed exec comes back as exit status 127 of
#   a child instead of an error from posix_spawn (checked with a small
#   program: native ENOENT, emulated status 127).
# - Daemon.AccessTest: its login-pacing cases compare answer times with
#   delays of a quarter second to a second, and one emulated password check
#   (Argon2, 12 MiB, 3 passes) takes about a second by itself, so under a
#   loaded emulator the delays it measures are the emulator's (it passes
#   under emulation alone, in 51 s, but its timings are not the device's).
#   The security suites run: their timings are relative to a measured
#   check, or leave seconds of room.
# - FirewallRuleset.RandomStoresLoad: it checks rulesets through libnftables
#   in process, and user-mode emulation has no netfilter netlink sockets
#   ("Unable to initialize Netlink socket: Protocol not supported"); the
#   renderer's text is the same on both builds, and the native run checks it.
#   The element applies (ElementApply.*, FirewallRuleset.ElementAppliesMatch-
#   FullLoads) talk to the kernel the same way, and are left to the native
#   run for the same reason.
# - PowerCut.StateFiles: it reads the order of syncs and renames from strace,
#   which under emulation watches the emulator's calls; the order is the
#   code's own, and the native run checks it.
excluded='^(SysconfCommand\.MissingNftIsAFailure|Daemon\.AccessTest|FirewallRuleset\.RandomStoresLoad|ElementApply\..*|FirewallRuleset\.ElementAppliesMatchFullLoads|PowerCut\.StateFiles)$'
ctest --test-dir build-mipsel --output-on-failure -j"${JOBS:-$(nproc)}" -E "$excluded"
