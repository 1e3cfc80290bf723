#!/usr/bin/env bash
# Pictures of the property pages for README.md: opens the filter's property
# frame under Xvfb for an emulated colour and an emulated monochrome
# 5-megapixel camera, and the capture pin's frame for one (0.36-megapixel)
# and for two attached cameras, and writes one PNG per page to docs/pages/.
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
cmake --build --preset "$preset" -j "${QZ_JOBS:-6}" --target QZVideoSource qz_page_shots >/dev/null
prefix=$build/wineprefix
run() { "$top/scripts/wine-run.sh" "$prefix" "$@"; }

work=$(mktemp -d)
trap 'run regsvr32 /s /u "Z:$build/QZVideoSource.dll" || true; "$top/scripts/wine-server.sh" stop "$prefix" || true; rm -rf "$work"' EXIT
run regsvr32 /s "Z:$build/QZVideoSource.dll"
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
