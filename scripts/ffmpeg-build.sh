#!/usr/bin/env bash
# Builds ffmpeg with its DirectShow input for Windows from Debian's ffmpeg
# source package, as a test client of the capture filter. Only what the
# client tests use is configured (the dshow input, raw video in and out, the
# null and framecrc muxers). Built outside the tree and cached on the machine:
# a second run with the same source and options does nothing.
#
#   Usage: scripts/ffmpeg-build.sh x86_64|i686
#   Prints the path of ffmpeg.exe on success. Exit code 2 (with the reason on
#   stderr) when the source package cannot be fetched; 1 when the build fails.
#   QZ_FFMPEG_CACHE: cache directory (default /var/cache/qz-ffmpeg, or
#   ~/.cache/qz-ffmpeg for a user who cannot write there).
#   QZ_FFMPEG_JOBS: parallel jobs (default: all cores).
set -uo pipefail
arch=${1:?usage: ffmpeg-build.sh x86_64|i686}
case $arch in x86_64 | i686) ;; *) echo "ffmpeg-build: unknown architecture $arch" >&2; exit 1 ;; esac
cache=${QZ_FFMPEG_CACHE:-}
if [ -z "$cache" ]; then
  cache=/var/cache/qz-ffmpeg
  # Without the rights for the machine's cache, the user's.
  mkdir -p "$cache" 2>/dev/null && [ -w "$cache" ] || cache=${XDG_CACHE_HOME:-$HOME/.cache}/qz-ffmpeg
fi
jobs=${QZ_FFMPEG_JOBS:-$(nproc)}
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
mkdir -p "$cache" || { echo "ffmpeg-build: cannot create $cache" >&2; exit 2; }
exec 9>"$cache/.lock"
flock 9

# The source: Debian's package, fetched and unpacked once.
"$top/scripts/fetch-source.sh" ffmpeg "$cache" || exit 2

options=(
  --enable-cross-compile --target-os=mingw32 --arch="$arch" --cross-prefix="$arch-w64-mingw32-"
  --disable-everything --disable-autodetect --disable-doc --disable-debug --disable-network
  --disable-ffplay --disable-ffprobe --disable-postproc --disable-swresample --disable-x86asm
  --enable-w32threads --enable-indev=dshow --enable-decoder=rawvideo --enable-encoder=rawvideo,wrapped_avframe
  --enable-demuxer=rawvideo --enable-muxer=rawvideo,null,framecrc --enable-protocol=file,pipe
  --enable-filter=scale,null,format,fps --extra-ldflags=-static
)
out=$cache/$arch
stamp="$(ls "$cache"/ffmpeg_*.dsc | head -n 1) ${options[*]}"
if [ -x "$out/ffmpeg.exe" ] && [ "$(cat "$out/.options" 2>/dev/null)" = "$stamp" ]; then
  echo "$out/ffmpeg.exe"
  exit 0
fi
rm -rf "$out"
mkdir -p "$out"
log=$out/build.log
cd "$out" || exit 1
if ! "$cache/src/configure" "${options[@]}" >"$log" 2>&1; then
  tail -n 30 "$log" >&2
  tail -n 30 "$out/ffbuild/config.log" >&2 2>/dev/null
  echo "ffmpeg-build: configure failed for $arch" >&2
  exit 1
fi
if ! make -j"$jobs" ffmpeg.exe >>"$log" 2>&1; then
  grep -E 'error' "$log" | head -n 20 >&2
  echo "ffmpeg-build: build failed for $arch" >&2
  exit 1
fi
echo "$stamp" >"$out/.options"
echo "$out/ffmpeg.exe"
