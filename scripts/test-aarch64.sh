#!/usr/bin/env bash
# Cross-builds the library, the mirelsynth program and every test for 64-bit ARM (AArch64) with
# Debian's cross compiler (cmake/toolchains/aarch64-linux-gnu.cmake, Release), and runs the whole
# suite under qemu-user: ctest starts each test program through qemu-aarch64. Installs what it
# needs first (scripts/setup-aarch64.sh). Prints how long the build and the run took.
#
#   scripts/test-aarch64.sh              # build in build-aarch64/, run every test
#   scripts/test-aarch64.sh -R Reference # further arguments go to ctest
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${MIREL_AARCH64_BUILD_DIR:-$root/build-aarch64}"
jobs="$(nproc)"

"$root/scripts/setup-aarch64.sh"

started=$(date +%s)
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/aarch64-linux-gnu.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DMIREL_BUILD_TESTS=ON -DMIREL_BUILD_TOOLS=ON >/dev/null
cmake --build "$build" -j"$jobs"
built=$(date +%s)

status=0
(cd "$build" && ctest --output-on-failure -j"$jobs" "$@") || status=$?
ran=$(date +%s)
echo "AArch64: build $((built - started)) s, tests under qemu $((ran - built)) s"
exit $status
