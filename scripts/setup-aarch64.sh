#!/usr/bin/env bash
# Installs what the AArch64 cross build and its test run need, beside what scripts/setup.sh
# installs: Debian's cross compiler, qemu-user, and the arm64 builds of the libraries the build
# links (GoogleTest, libsndfile, the ALSA headers) through Debian multiarch. Safe to run again:
# it adds the arm64 architecture and installs packages only when they are missing.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  echo "Adding the arm64 architecture"
  if [ "$(id -u)" -eq 0 ]; then
    dpkg --add-architecture arm64
  else
    sudo dpkg --add-architecture arm64
  fi
fi

# Packages of the new architecture count as missing, so the package lists are refreshed then.
exec "$root/scripts/setup.sh" \
  g++-aarch64-linux-gnu \
  qemu-user \
  libgtest-dev:arm64 \
  libsndfile1-dev:arm64 \
  libasound2-dev:arm64
