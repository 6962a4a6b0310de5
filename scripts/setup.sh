#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the tools need, and any further
# packages named as arguments (scripts/setup-aarch64.sh names the cross build's). Safe to run
# again: it installs only what is missing, and refreshes the package lists at most once per run.
set -euo pipefail

packages=(
  build-essential
  cmake
  pkg-config
  clang
  binutils
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  libsndfile1-dev
  libasound2-dev
  timgm6mb-soundfont
  time
  zzuf
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  sudo_cmd=()
else
  sudo_cmd=(sudo)
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update
"${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
