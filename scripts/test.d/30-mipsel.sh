# The device build (MIPS32 little-endian), and the whole test suite once more
# on it under qemu-mipsel: ctest runs each target program through the
# emulator the toolchain file names.
set -euo pipefail
scripts/build-mipsel.sh
ctest --test-dir build-mipsel --output-on-failure -j"$JOBS"
