#!/usr/bin/env bash
# OpenCV's DirectShow capture as a client of the emulator builds of the
# module, 64-bit and 32-bit: builds OpenCV's videoio for Windows from Debian's
# source package (cached outside the tree, scripts/opencv-build.sh), builds
# tests/opencv/opencv_client.cpp against it, registers the module in a Wine
# prefix and runs the client, whose exit code is the number of failed checks.
# Skipped, with the reason printed, when the source cannot be had or a build
# of the module is missing; a failed build fails. Writes a JUnit report (one
# case per check, round and bitness) to BUILD_DIR/test-reports for
# scripts/test-summary.py.
#   Usage: tests/opencv/run.sh [BUILD_DIR] [x86_64|i686 ...]
#   (default build/opencv, both)
set -uo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
out=${1:-$top/build/opencv}
shift || true
archs=("$@")
[ ${#archs[@]} -gt 0 ] || archs=(x86_64 i686)
mkdir -p "$out"
out=$(realpath "$out")
prefix=$out/wineprefix
failed=() passed=() skipped=() report=()
server=0
for arch in "${archs[@]}"; do
  case $arch in
    x86_64) preset=mingw64-emu regsvr32=regsvr32 ;;
    i686) preset=mingw32-emu regsvr32='C:\windows\syswow64\regsvr32.exe' ;;
    *) echo "opencv: unknown architecture $arch" >&2; exit 2 ;;
  esac
  dll=$top/build/$preset/QZVideoSource.dll
  if [ ! -f "$dll" ]; then
    skipped+=("$arch: the $preset build is missing")
    report+=(--skip "$arch:the $preset build is missing")
    continue
  fi
  t0=$(date +%s)
  opencv=$("$top/scripts/opencv-build.sh" "$arch" 2>"$out/build-$arch.err")
  rc=$?
  if [ $rc -ne 0 ]; then
    cat "$out/build-$arch.err"
    if [ $rc -eq 2 ]; then
      skipped+=("$arch: $(tail -n 1 "$out/build-$arch.err")")
      report+=(--skip "$arch:$(tail -n 1 "$out/build-$arch.err")")
    else
      failed+=("$arch: OpenCV build")
      report+=(--fail "$arch:OpenCV build")
    fi
    continue
  fi
  echo "--- OpenCV for $arch ready in $(( $(date +%s) - t0 )) s: $opencv"
  libdir=$(dirname "$(find "$opencv" -name 'libopencv_videoio*.a' | head -n 1)")
  exe=$out/opencv_client_$arch.exe
  if ! "$arch-w64-mingw32-g++-posix" -std=c++17 -O2 -Wall -Wextra -Werror -static \
    -I"$opencv/include/opencv4" -I"$opencv/include" "$top/tests/opencv/opencv_client.cpp" -o "$exe" \
    -L"$libdir" -lopencv_videoio460 -lopencv_imgcodecs460 -lopencv_imgproc460 -lopencv_core460 \
    -L"/usr/$arch-w64-mingw32/lib" -lz -lole32 -loleaut32 -luuid -lstrmiids 2>"$out/client-$arch.err"; then
    cat "$out/client-$arch.err"
    failed+=("$arch: client build")
    report+=(--fail "$arch:client build")
    continue
  fi
  if [ $server = 0 ]; then
    "$top/scripts/wine-server.sh" start "$prefix"
    server=1
  fi
  run() { QZ_EMULATED_CAMERAS=500D-C,36D-M QZ_EMULATED_FPS=30 QZ_WINE_TIMEOUT=300 \
    "$top/scripts/wine-run.sh" "$prefix" "$@"; }
  wdll="Z:${dll//\//\\}"
  if ! run "$regsvr32" /s "$wdll"; then
    failed+=("$arch: regsvr32")
    report+=(--fail "$arch:regsvr32")
    continue
  fi
  t0=$(date +%s)
  run "Z:${exe//\//\\}" 2>&1 | tr -d '\r' | tee "$out/client-$arch.log"
  rc=${PIPESTATUS[0]}
  echo "--- OpenCV client for $arch: exit $rc in $(( $(date +%s) - t0 )) s"
  run "$regsvr32" /s /u "$wdll" || true
  report+=(--log "$arch:$out/client-$arch.log")
  if [ "$rc" -eq 0 ]; then
    passed+=("$arch")
  else
    failed+=("$arch: exit code $rc (see $out/client-$arch.log)")
    # A client that ended badly without a failed check (a crash, a hang).
    grep -q '^FAIL: ' "$out/client-$arch.log" || report+=(--fail "$arch:client exit code $rc")
  fi
done
[ $server = 1 ] && "$top/scripts/wine-server.sh" stop "$prefix"
python3 "$top/tests/opencv/junit.py" "$out/test-reports" "${report[@]}"
for s in "${skipped[@]}"; do echo "opencv: skipped $s"; done
for p in "${passed[@]}"; do echo "opencv: passed $p"; done
for f in "${failed[@]}"; do echo "opencv: FAILED $f"; done
[ ${#failed[@]} -eq 0 ]
