#!/usr/bin/env bash
# Builds OpenCV's core, imgproc and videoio (with its DirectShow capture) for
# Windows from Debian's opencv source package, as a test client of the
# capture filter. Static libraries only, no tests, apps or bindings. Built
# outside the tree and cached on the machine: a second run with the same
# source and options does nothing.
#
#   Usage: scripts/opencv-build.sh x86_64|i686
#   Prints the install prefix (include/, lib/) on success. Exit code 2 (with
#   the reason on stderr) when the source package or the MinGW zlib cannot be
#   had; 1 when the build fails.
#   QZ_OPENCV_CACHE: cache directory (default /var/cache/qz-opencv, or
#   ~/.cache/qz-opencv for a user who cannot write there).
#   QZ_OPENCV_JOBS: parallel jobs (default: all cores).
set -uo pipefail
arch=${1:?usage: opencv-build.sh x86_64|i686}
case $arch in x86_64 | i686) ;; *) echo "opencv-build: unknown architecture $arch" >&2; exit 1 ;; esac
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache=${QZ_OPENCV_CACHE:-}
if [ -z "$cache" ]; then
  cache=/var/cache/qz-opencv
  mkdir -p "$cache" 2>/dev/null && [ -w "$cache" ] || cache=${XDG_CACHE_HOME:-$HOME/.cache}/qz-opencv
fi
jobs=${QZ_OPENCV_JOBS:-$(nproc)}
mkdir -p "$cache" || { echo "opencv-build: cannot create $cache" >&2; exit 2; }
exec 9>"$cache/.lock"
flock 9

skip() { echo "opencv-build: $*" >&2; exit 2; }

# OpenCV's core needs zlib; Debian's source package has no copy of it.
zlib=/usr/$arch-w64-mingw32/lib/libz.a
[ -f "$zlib" ] || skip "no zlib for MinGW-w64 ($zlib; package libz-mingw-w64-dev)"

# The source: Debian's package, fetched and unpacked once.
"$top/scripts/fetch-source.sh" opencv "$cache" || exit 2

# The toolchain file goes by its contents, not by the path of the clone it
# came from: every fresh clone finds the cached build.
toolchain=$cache/mingw-$arch.cmake
cmp -s "$top/cmake/mingw-$arch.cmake" "$toolchain" ||
  cp "$top/cmake/mingw-$arch.cmake" "$toolchain" || { echo "opencv-build: cannot write $toolchain" >&2; exit 2; }
options=(
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release
  -DBUILD_LIST=core,imgproc,videoio -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTS=OFF -DBUILD_PERF_TESTS=OFF
  -DBUILD_EXAMPLES=OFF -DBUILD_opencv_apps=OFF -DBUILD_opencv_python2=OFF -DBUILD_opencv_python3=OFF
  -DBUILD_JAVA=OFF -DWITH_DSHOW=ON -DWITH_MSMF=OFF -DWITH_FFMPEG=OFF -DWITH_GSTREAMER=OFF -DWITH_IPP=OFF
  -DWITH_ITT=OFF -DWITH_OPENCL=OFF -DWITH_LAPACK=OFF -DWITH_EIGEN=OFF -DWITH_PROTOBUF=OFF -DWITH_ADE=OFF
  -DWITH_QUIRC=OFF -DWITH_OBSENSOR=OFF -DWITH_OPENEXR=OFF -DWITH_JPEG=OFF -DWITH_PNG=OFF -DWITH_TIFF=OFF
  -DWITH_WEBP=OFF -DWITH_JASPER=OFF -DWITH_OPENJPEG=OFF -DWITH_IMGCODEC_HDR=OFF -DWITH_VTK=OFF
  -DWITH_WIN32UI=OFF -DBUILD_ZLIB=OFF -DZLIB_LIBRARY="$zlib" -DZLIB_INCLUDE_DIR=/usr/$arch-w64-mingw32/include
  -DOPENCV_GENERATE_PKGCONFIG=OFF -DCV_TRACE=OFF
)
out=$cache/$arch
stamp="$(ls "$cache"/opencv_*.dsc 2>/dev/null | head -n 1) ${options[*]} $(sha256sum <"$toolchain")"
if [ -f "$out/install/lib/libopencv_videoio460.a" ] && [ "$(cat "$out/.options" 2>/dev/null)" = "$stamp" ]; then
  echo "$out/install"
  exit 0
fi
rm -rf "$out"
mkdir -p "$out/build"
log=$out/build.log
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
if ! cmake "${generator[@]}" -S "$cache/src" -B "$out/build" "${options[@]}" \
  -DCMAKE_INSTALL_PREFIX="$out/install" >"$log" 2>&1; then
  tail -n 30 "$log" >&2
  echo "opencv-build: configure failed for $arch" >&2
  exit 1
fi
if ! cmake --build "$out/build" -j "$jobs" >>"$log" 2>&1 || ! cmake --install "$out/build" >>"$log" 2>&1; then
  grep -E 'error' "$log" | head -n 20 >&2
  echo "opencv-build: build failed for $arch" >&2
  exit 1
fi
echo "$stamp" >"$out/.options"
echo "$out/install"
