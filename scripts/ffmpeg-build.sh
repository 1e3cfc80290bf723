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
mkdir -p "$cache" || { echo "ffmpeg-build: cannot create $cache" >&2; exit 2; }
exec 9>"$cache/.lock"
flock 9

skip() { echo "ffmpeg-build: $*" >&2; exit 2; }

# The source: Debian's package, fetched once. apt-get source needs a deb-src
# line; as root one is added for the sources the machine already uses.
fetch_source() {
  [ -f "$cache/src/configure" ] && return 0
  if ! ls "$cache"/ffmpeg_*.dsc >/dev/null 2>&1; then
    command -v apt-get >/dev/null || skip "no apt-get to fetch the ffmpeg source package"
    if ! (cd "$cache" && apt-get source --download-only ffmpeg >/dev/null 2>&1); then
      [ "$(id -u)" = 0 ] || skip "apt-get source ffmpeg failed and no deb-src line can be added (not root)"
      local list=/etc/apt/sources.list.d/qz-deb-src.sources
      if [ ! -f "$list" ]; then
        local found=0 f
        for f in /etc/apt/sources.list.d/*.sources; do
          [ -f "$f" ] || continue
          # Every deb stanza again as deb-src.
          sed -n '/^Types:.*\bdeb\b/,/^$/p' "$f" | sed 's/^Types:.*/Types: deb-src/' >>"$list.new"
          echo >>"$list.new"
          found=1
        done
        if [ -f /etc/apt/sources.list ]; then
          grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' >"${list%.sources}.list.new"
          [ -s "${list%.sources}.list.new" ] && mv "${list%.sources}.list.new" "${list%.sources}.list" && found=1
          rm -f "${list%.sources}.list.new"
        fi
        if [ -f "$list.new" ] && grep -q '^URIs:' "$list.new"; then mv "$list.new" "$list"; else rm -f "$list.new"; fi
        [ $found = 1 ] || skip "no apt source to derive a deb-src line from"
      fi
      apt-get update -qq >/dev/null 2>&1 || skip "apt-get update failed"
      (cd "$cache" && apt-get source --download-only ffmpeg >/dev/null 2>&1) ||
        skip "apt-get source ffmpeg failed (no network or no deb-src)"
    fi
  fi
  local dsc
  dsc=$(ls "$cache"/ffmpeg_*.dsc | head -n 1)
  command -v dpkg-source >/dev/null || skip "dpkg-source is missing"
  rm -rf "$cache/src"
  (cd "$cache" && dpkg-source -x --no-check "$dsc" src >/dev/null 2>&1) ||
    { rm -rf "$cache/src"; skip "could not unpack $dsc"; }
}
fetch_source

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
