#!/usr/bin/env bash
# Pictures of the property pages for README.md: opens the filter's property
# frame under Xvfb for an emulated colour and an emulated monochrome
# 5-megapixel camera, and the capture pin's frame for one (0.36-megapixel)
# and for two attached cameras, and writes one PNG per page to docs/pages/;
# then `qzcapture preview --props` on the test chart for both 5-megapixel
# cameras (docs/preview-colour.png, docs/preview-mono.png).
# Needs what scripts/setup.sh installs (MinGW-w64, Wine, Xvfb, ImageMagick,
# the WenQuanYi font for the Chinese texts).  Usage: scripts/screenshots.sh
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
# One display for the whole run.
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" "$0" "$@"
fi

preset=mingw64-emu
build=$top/build/$preset
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "${QZ_JOBS:-6}" --target QZVideoSource qz_page_shots qzcapture >/dev/null
prefix=$build/wineprefix
run() { "$top/scripts/wine-run.sh" "$prefix" "$@"; }

work=$(mktemp -d)
restore_settings() {
  run reg delete 'HKCU\Software\QZ' /f >/dev/null 2>&1 || true
  [ -s "$work/settings.reg" ] && run reg import "Z:$work/settings.reg" >/dev/null 2>&1 || true
}
trap 'restore_settings; run regsvr32 /s /u "Z:$build/QZVideoSource.dll" || true; "$top/scripts/wine-server.sh" stop "$prefix" || true; rm -rf "$work"' EXIT
run regsvr32 /s "Z:$build/QZVideoSource.dll"
# The caption buttons are glyphs of the Marlett font, which the prefix does
# not find by itself (it shows the letters): Wine's own copy (fonts-wine) in
# the prefix's font folder.
fonts=$prefix/drive_c/windows/Fonts
if [ ! -e "$fonts/marlett.ttf" ]; then
  mkdir -p "$fonts"
  cp /usr/share/wine/fonts/marlett.ttf "$fonts/"
  "$top/scripts/wine-server.sh" stop "$prefix" || true
fi
mkdir -p docs/pages
for camera in 500D-C:colour 500D-M:mono; do
  QZ_EMULATED_CAMERAS=${camera%%:*} QZ_EMULATED_FPS=30 run "$build/tests/win/qz_page_shots.exe" "Z:$work/${camera##*:}"
  for page in image exposure output; do
    # No time stamps in the files: unchanged pages give unchanged files.
    convert "$work/${camera##*:}-$page.bmp" -strip "docs/pages/${camera##*:}-$page.png"
    echo "docs/pages/${camera##*:}-$page.png"
  done
done
for cameras in 36D-C:pin-one 500D-C,36D-M:pin-two; do
  QZ_EMULATED_CAMERAS=${cameras%%:*} QZ_EMULATED_FPS=30 run "$build/tests/win/qz_page_shots.exe" --pin "Z:$work/${cameras##*:}"
  for page in device resolution; do
    convert "$work/${cameras##*:}-$page.bmp" "docs/pages/${cameras##*:}-$page.png"
    echo "docs/pages/${cameras##*:}-$page.png"
  done
done

# The preview with the image processing page beside it, on the test chart:
# each camera balanced first (kept in set A for the preview's process and
# the prefix's settings put back afterwards).
qz=$build/tools/qzcapture/qzcapture.exe
run reg export 'HKCU\Software\QZ' "Z:$work/settings.reg" /y >/dev/null 2>&1 || true
# The preview's windows go to the prefix's default desktop, which shows on
# the display its wineserver started with: a fresh one, on this display.
"$top/scripts/wine-server.sh" stop "$prefix" || true
# The geometry of the shown top-level window of this name: X Y W H.
geometry() {
  xwininfo -root -tree | awk -v name="\"$1" 'index($0, name) {
    for (i = 1; i <= NF; ++i) if ($i ~ /^[0-9]+x[0-9]+\+-?[0-9]+\+-?[0-9]+$/) { print $i; exit } }' |
    sed -E 's/^([0-9]+)x([0-9]+)\+(-?[0-9]+)\+(-?[0-9]+)$/\3 \4 \1 \2/'
}
for camera in 500D-C:colour 500D-M:mono; do
  export QZ_EMULATED_CAMERAS=${camera%%:*} QZ_EMULATED_FPS=30 QZ_EMULATED_SCENE=chart
  run "$qz" set paramset=defaults autoexposure=on settle=30 whitebalance=1 settle=30 autoexposure=off \
    paramset=save:A paramset=A >/dev/null 2>&1 || true
  run "$qz" preview --props --seconds 12 >/dev/null 2>&1 &
  viewer=$!
  # Both windows up, and a few seconds of pictures and status.
  for _ in $(seq 100); do
    [ -n "$(geometry 'QZ USB Camera - ')" ] && [ -n "$(geometry '相机设置')" ] && break
    sleep 0.2
  done
  sleep 4
  read -r px py pw ph <<<"$(geometry 'QZ USB Camera - ')"
  read -r fx fy fw fh <<<"$(geometry '相机设置')"
  right=$(( px + pw > fx + fw ? px + pw : fx + fw )); bottom=$(( py + ph > fy + fh ? py + ph : fy + fh ))
  import -window root "$work/screen.png"
  # The two windows on white, where the screen between them is black.
  convert -size "$((right - px))x$((bottom - py))" xc:white \
    \( "$work/screen.png" -crop "${pw}x${ph}+$px+$py" +repage \) -geometry +0+0 -composite \
    \( "$work/screen.png" -crop "${fw}x${fh}+$fx+$fy" +repage \) -geometry "+$((fx - px))+$((fy - py))" -composite \
    -strip "docs/preview-${camera##*:}.png"
  echo "docs/preview-${camera##*:}.png"
  wait "$viewer" || true
done
unset QZ_EMULATED_SCENE
