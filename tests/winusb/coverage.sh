#!/usr/bin/env bash
# Line coverage of the WinUSB backend (src/device/usb/winusb/winusb_backend.cpp)
# from the WinUSB tier and the core tests' no-driver cases, 64-bit: builds an
# instrumented tree in build/winusb-coverage, runs the programs under Wine and
# prints gcov's summary and the lines that did not run.
# Usage: tests/winusb/coverage.sh   (not part of scripts/test.sh)
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$top/build/winusb-coverage
# A test prefix of the 64-bit build serves when there is one.
prefix=$top/build/mingw64/wineprefix
[ -f "$prefix/.qz-ready" ] || prefix=$build/wineprefix
cd "$top"

cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="--coverage -O0" -DCMAKE_C_FLAGS="--coverage -O0" \
  -DCMAKE_EXE_LINKER_FLAGS=--coverage -DCMAKE_SHARED_LINKER_FLAGS=--coverage >/dev/null 2>&1
cmake --build "$build" -j "${QZ_JOBS:-6}" --target qz_winusb_tests qz_winusb_frame_tests qz_unit_tests >/dev/null
find "$build" -name '*.gcda' -delete

run() { WINEDLLOVERRIDES="mscoree,mshtml=;winusb=n,b" "$top/scripts/wine-run.sh" "$prefix" "$@" >/dev/null; }
run "$build/tests/winusb/qz_winusb_tests.exe"
for kind in 500D-C 36D-M; do
  QZ_EMULATED_CAMERAS=$kind QZ_EMULATED_FPS=30 run "$build/tests/winusb/qz_winusb_frame_tests.exe"
done
run "$build/tests/unit/qz_unit_tests.exe" --gtest_filter='WinUsbBackend*'
WINEPREFIX=$prefix wineserver -k 2>/dev/null || true

objects=$build/CMakeFiles/qz_winusb.dir/src/device/usb/winusb
cd "$build"
x86_64-w64-mingw32-gcov -o "$objects/winusb_backend.cpp.gcda" "$top/src/device/usb/winusb/winusb_backend.cpp" \
  | grep -A1 "winusb/winusb_backend.cpp'"
echo "lines not run:"
grep -E '^ +#####:' winusb_backend.cpp.gcov | sed -E 's/^ +#####: +//'
