#!/usr/bin/env bash
# The demo: builds the Windows DLL with the emulated camera and qzcapture,
# registers the DLL in a Wine prefix of its own, lists the cameras, shows the
# formats, grabs ten frames to demo-frames/ and converts the first to PNG.
# Then the first camera looks at the test chart: a frame with the camera's
# defaults, the automatic exposure and a one-shot white balance run until they
# settle, a frame at the values reached, and both side by side in
# demo-frames/chart-before-after.png with the grey steps' means.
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

# ---- the test chart: what the automatic exposure and the white balance do
export QZ_EMULATED_SCENE=chart
chart=$out/chart
mkdir -p "$chart/before" "$chart/after"
win() { echo "Z:${1//\//\\}"; }
values() { run "$exe" get --camera 0 exposure | tr -d '\r'; run "$exe" get --camera 0 gains | tr -d '\r'; }
echo "== the test chart with the camera's defaults: qzcapture grab --set paramset=defaults"
run "$exe" grab --camera 0 --frames 3 --set paramset=defaults --out "$(win "$chart/before")" >/dev/null
before_values=$(values | paste -sd' ')
echo "$before_values"
echo "== automatic exposure, then a one-shot white balance, each until it settles"
run "$exe" set --camera 0 autoexposure=on settle=30 whitebalance=1 settle=30 autoexposure=off \
  paramset=save:A paramset=A | tr -d '\r' | tee "$build/demo-settle.txt"
grep -q '^settled' "$build/demo-settle.txt" || { echo "demo: the camera did not settle" >&2; exit 1; }
echo "== the test chart again, at the values reached (parameter set A)"
run "$exe" grab --camera 0 --frames 3 --out "$(win "$chart/after")" >/dev/null
after_values=$(values | paste -sd' ')
echo "$after_values"
for f in "$chart/before/frame-0003.bmp" "$chart/after/frame-0003.bmp"; do
  [ -f "$f" ] || { echo "demo: no chart frame $f" >&2; exit 1; }
done
echo "== the grey steps' means"
python3 "$top/scripts/chart-means.py" "$chart/before/frame-0003.bmp" "$chart/after/frame-0003.bmp"

font=/usr/share/fonts/truetype/wqy/wqy-microhei.ttc
[ -f "$font" ] || font=DejaVu-Sans
label() {  # FRAME TITLE VALUES OUT
  convert "$1" -resize 960x -background '#202020' -fill white -font "$font" \
    -gravity north -splice 0x84 -pointsize 30 -annotate +0+8 "$2" -pointsize 22 -annotate +0+48 "$3" "$4"
}
label "$chart/before/frame-0003.bmp" "before: the camera's defaults" "$before_values" "$chart/before.png"
label "$chart/after/frame-0003.bmp" "after: automatic exposure and white balance" "$after_values" "$chart/after.png"
convert "$chart/before.png" "$chart/after.png" -background '#202020' -splice 8x0 +append -chop 8x0 \
  "$out/chart-before-after.png"

echo
echo "demo frames: $out ($(ls "$out"/*.bmp | wc -l) BMP files)"
echo "first frame as PNG: $out/frame-0001.png"
echo "frames per second: $fps"
echo "test chart before | after: $out/chart-before-after.png"
echo "demo took $(( $(date +%s) - start )) s"
