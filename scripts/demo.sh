#!/usr/bin/env bash
# The demo: builds the Windows DLL with the emulated camera and qzcapture,
# registers the DLL in a Wine prefix of its own, lists the cameras, shows the
# formats, grabs ten frames to demo-frames/ and converts the first to PNG.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
start=$(date +%s)

if [ "$(id -u)" = 0 ]; then "$top/scripts/setup.sh"; fi

preset=mingw64-emu
echo "== building $preset"
cmake --preset $preset >/dev/null
cmake --build --preset $preset -j "$(nproc)" --target QZVideoSource qzcapture >/dev/null

build=$top/build/$preset
dll=$(find "$build" -name QZVideoSource.dll -print -quit)
exe=$(find "$build" -name qzcapture.exe -print -quit)
[ -n "$dll" ] && [ -n "$exe" ] || { echo "demo: the build did not produce the DLL and qzcapture.exe" >&2; exit 1; }

prefix=$build/demo-wineprefix
run() { "$top/scripts/wine-run.sh" "$prefix" "$@"; }
echo "== registering $(basename "$dll") in $prefix"
"$top/scripts/wine-server.sh" start "$prefix"
trap '"$top/scripts/wine-server.sh" stop "$prefix"' EXIT
run regsvr32 /s "$(winepath -w "$dll" 2>/dev/null || echo "Z:$dll")"

export QZ_EMULATED_CAMERAS=${QZ_EMULATED_CAMERAS:-500D-C,36D-M}
echo "== qzcapture list   (emulated cameras: $QZ_EMULATED_CAMERAS)"
run "$exe" list
echo "== qzcapture formats"
run "$exe" formats
out=$top/demo-frames
rm -rf "$out"
echo "== qzcapture grab --frames 10 --out demo-frames"
run "$exe" grab --frames 10 --out "Z:${out//\//\\}" | tee "$build/demo-grab.txt"

first=$out/frame-0001.bmp
[ -f "$first" ] || { echo "demo: no frame was written" >&2; exit 1; }
convert "$first" "$out/frame-0001.png"
fps=$(sed -n 's/^frames per second //p' "$build/demo-grab.txt" | tr -d '\r')
echo
echo "demo frames: $out ($(ls "$out"/*.bmp | wc -l) BMP files)"
echo "first frame as PNG: $out/frame-0001.png"
echo "frames per second: $fps"
echo "demo took $(( $(date +%s) - start )) s"
