#!/usr/bin/env bash
# The ffmpeg tier: builds ffmpeg's DirectShow input for Windows from Debian's
# source package (cached outside the tree, scripts/ffmpeg-build.sh) and runs
# it under Wine against the emulator builds of the module, 64-bit and 32-bit.
# Skipped, with the reason printed, when the source cannot be fetched or a
# build is missing.  Usage: tests/ffmpeg/run.sh [BUILD_DIR]  (default build/ffmpeg)
set -uo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
out=${1:-$top/build/ffmpeg}
mkdir -p "$out"
prefix=$out/wineprefix
clients=() skips=()
for pair in x86_64:mingw64-emu:ffmpeg64 i686:mingw32-emu:ffmpeg32; do
  IFS=: read -r arch preset name <<<"$pair"
  dll=$top/build/$preset/QZVideoSource.dll
  if [ ! -f "$dll" ]; then
    skips+=(--skip "$name:the $preset build is missing")
    continue
  fi
  t0=$(date +%s)
  exe=$("$top/scripts/ffmpeg-build.sh" "$arch" 2>"$out/build-$arch.err")
  rc=$?
  if [ $rc -ne 0 ]; then
    reason=$(tail -n 1 "$out/build-$arch.err")
    [ $rc -eq 2 ] || { cat "$out/build-$arch.err"; reason="ffmpeg build failed: $reason"; }
    if [ $rc -eq 2 ]; then
      skips+=(--skip "$name:$reason")
    else
      # A build that fails is a failure of the tier, not a skip.
      clients+=(--client "$name:/nonexistent/ffmpeg.exe:$dll")
    fi
    continue
  fi
  echo "--- ffmpeg for $arch ready in $(( $(date +%s) - t0 )) s: $exe"
  clients+=(--client "$name:$exe:$dll")
done
[ ${#clients[@]} -gt 0 ] && "$top/scripts/wine-server.sh" start "$prefix"
python3 "$top/tests/ffmpeg/ffmpeg_client_test.py" --report "$out/test-reports" --prefix "$prefix" \
  "${clients[@]}" "${skips[@]}"
rc=$?
[ ${#clients[@]} -gt 0 ] && "$top/scripts/wine-server.sh" stop "$prefix"
exit $rc
