#!/usr/bin/env bash
# Builds every preset and runs every test tier: native, AddressSanitizer/UBSan,
# ThreadSanitizer, the Windows builds under 64-bit and 32-bit Wine, and ffmpeg
# as a client of the emulator builds (the "ffmpeg" tier, after them).
# Ends with one line "N passed, N failed"; the exit code is non-zero on any
# failure.  Usage: scripts/test.sh [preset ...]   (default: all presets and
# the ffmpeg tier)
set -uo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"

all=(native native-asan native-tsan mingw64 mingw32 mingw64-emu mingw32-emu ffmpeg)
presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=("${all[@]}")
jobs=${QZ_JOBS:-$(nproc)}

if [ "$(id -u)" = 0 ]; then
  "$top/scripts/setup.sh" || { echo "setup failed"; echo "0 passed, 1 failed"; exit 1; }
fi

start=$(date +%s)
failed_steps=()

# Property-page tests need a display: one Xvfb for the whole run.
xvfb_pid=""
if [ -z "${DISPLAY:-}" ] && command -v Xvfb >/dev/null; then
  for n in $(seq 90 120); do
    [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ] && continue
    Xvfb :$n -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    export DISPLAY=:$n
    break
  done
fi
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null; }
trap cleanup EXIT

# Wine prefixes are created in the background while the native tiers build,
# and so is ffmpeg (cached on the machine after the first run).
for p in "${presets[@]}"; do
  case $p in mingw* | ffmpeg) ( "$top/scripts/wine-prefix.sh" "$top/build/$p/wineprefix" >/dev/null 2>&1 & ) ;; esac
  # The installer tests' own prefix (made afresh when a run has used it).
  [ "$p" = mingw64 ] && [ ! -e "$top/build/$p/install-prefix" ] &&
    ( "$top/scripts/wine-prefix.sh" "$top/build/$p/install-prefix" >/dev/null 2>&1 & )
done
ffmpeg_build_pid=""
if [[ " ${presets[*]} " == *" ffmpeg "* ]]; then
  mkdir -p build/ffmpeg
  ( for arch in x86_64 i686; do
      QZ_FFMPEG_JOBS=${QZ_FFMPEG_JOBS:-2} "$top/scripts/ffmpeg-build.sh" "$arch" >"build/ffmpeg/build-$arch.log" 2>&1
    done ) &
  ffmpeg_build_pid=$!
fi

for p in "${presets[@]}"; do
  [ "$p" = ffmpeg ] && continue
  echo "=== $p: configure and build"
  t0=$(date +%s)
  mkdir -p build
  log=build/$p.log
  if ! cmake --preset "$p" >"$log" 2>&1; then
    tail -n 60 "$log"; failed_steps+=("$p:configure"); continue
  fi
  if ! cmake --build --preset "$p" -j "$jobs" >>"$log" 2>&1; then
    grep -E 'error|Error' "$log" | head -n 40; tail -n 30 "$log"; failed_steps+=("$p:build"); continue
  fi
  echo "--- $p built in $(( $(date +%s) - t0 )) s"
done

for p in "${presets[@]}"; do
  if [ "$p" = ffmpeg ]; then
    # Uses the emulator builds of this run (or of an earlier one).
    echo "=== ffmpeg: client tests"
    t0=$(date +%s)
    [ -n "$ffmpeg_build_pid" ] && wait "$ffmpeg_build_pid"
    rm -rf build/ffmpeg/test-reports
    tests/ffmpeg/run.sh "$top/build/ffmpeg" || failed_steps+=("ffmpeg:tests")
    echo "--- ffmpeg tests took $(( $(date +%s) - t0 )) s"
    continue
  fi
  [ -f "build/$p/CTestTestfile.cmake" ] || continue
  case " ${failed_steps[*]} " in *" $p:configure "*|*" $p:build "*) continue ;; esac
  echo "=== $p: tests"
  t0=$(date +%s)
  rm -rf "build/$p/test-reports"
  mkdir -p "build/$p/test-reports"
  ctest --preset "$p" -j 4 --timeout 1800 --output-junit "$top/build/$p/test-reports/ctest-junit.xml" \
    || failed_steps+=("$p:tests")
  echo "--- $p tests took $(( $(date +%s) - t0 )) s"
done

# Count test cases: gtest programs by their own reports, other ctest tests one each.
summary=$(python3 "$top/scripts/test-summary.py" "${presets[@]/#/build/}")
echo "$summary" | head -n -1
echo "total time $(( $(date +%s) - start )) s"
[ ${#failed_steps[@]} -gt 0 ] && echo "failed steps: ${failed_steps[*]}"
line=$(echo "$summary" | tail -n 1)
if [ ${#failed_steps[@]} -gt 0 ] && [[ $line == *" 0 failed"* ]]; then
  # A step failed without a failing test case (configure, build, a crash).
  n=${line%% passed*}
  line="$n passed, ${#failed_steps[@]} failed"
fi
echo "$line"
[[ $line == *" 0 failed"* ]] && [ ${#failed_steps[@]} -eq 0 ]
