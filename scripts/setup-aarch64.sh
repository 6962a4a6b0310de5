#!/usr/bin/env bash
# Installs what the AArch64 cross build and its test run need, beside what scripts/setup.sh
# installs: Debian's cross compiler, qemu-user, and the arm64 builds of the libraries the build
# links (GoogleTest, libsndfile, the ALSA headers) through Debian multiarch. Safe to run again:
# it adds the arm64 architecture and installs packages only when they are missing.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"

packages=(
  g++-aarch64-linux-gnu
  qemu-user
  libgtest-dev:arm64
  libsndfile1-dev:arm64
  libasound2-dev:arm64
)

if [ "$(id -u)" -eq 0 ]; then
  sudo_cmd=()
else
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive

update=0
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  echo "Adding the arm64 architecture"
  "${sudo_cmd[@]}" dpkg --add-architecture arm64
  update=1
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
"${sudo_cmd[@]}" apt-get update
"${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
