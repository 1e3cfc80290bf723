#!/usr/bin/env bash
# Installs everything the builds and tests need on a Debian 12 machine (run as
# root). Idempotent, and quick when everything is already there.
set -euo pipefail

packages=(
  cmake ninja-build g++ make file binutils
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix binutils-mingw-w64
  wine wine64 wine32:i386
  xvfb xauth x11-utils imagemagick fonts-wqy-microhei fonts-wine
  libopencv-dev python3
  clang libclang-rt-14-dev
  wixl msitools
  dpkg-dev xz-utils  # unpacking ffmpeg's and OpenCV's source packages for their tiers
  libz-mingw-w64-dev  # OpenCV's core for Windows (the opencv tier)
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}"
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq "${missing[@]}" >/dev/null
