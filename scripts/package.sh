#!/usr/bin/env bash
# Builds the installer: build/mingw64/package/QZVideoSource-<version>-x64.msi,
# holding the 64-bit and the 32-bit module (the 32-bit one is built in
# build/mingw32), qzcapture and the WinUSB driver package. Needs the packages
# of scripts/setup.sh. QZ_JOBS sets the build's parallelism (default: every
# core), e.g. QZ_JOBS=4 scripts/package.sh.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
export QZ_JOBS=${QZ_JOBS:-$(nproc)}
cmake --preset mingw64 >/dev/null
cmake --build --preset mingw64 -j "$QZ_JOBS" --target installer
ls build/mingw64/package/*.msi
