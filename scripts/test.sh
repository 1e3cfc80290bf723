#!/usr/bin/env bash
# Builds every preset and runs every test tier: native, AddressSanitizer/UBSan,
# ThreadSanitizer, the libFuzzer targets (each for a bounded time), the
# Windows builds under 64-bit and 32-bit Wine, and ffmpeg and OpenCV as
# clients of the emulator builds (the "ffmpeg" and "opencv" tiers, after
# them).
# The Wine tiers' test programs run in parallel, each in a prefix of its own
# (scripts/wine-pool.sh), and two Wine tiers at a time when the machine has
# the cores. Ends with each tier's times, the ten slowest test programs and
# one line "N passed, N failed"; the exit code is non-zero on any failure.
# Usage: scripts/test.sh [preset ...]   (default: all presets and the ffmpeg
# and opencv tiers)
set -uo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"

all=(native native-asan native-tsan fuzz mingw64 mingw32 mingw64-emu mingw32-emu ffmpeg opencv)
presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=("${all[@]}")
jobs=${QZ_JOBS:-$(nproc)}
# Prefixes for the Wine programs of the whole machine, shared by the Wine
# tiers that run at once: two at a time from eight prefixes up.
wine_slots=$("$top/scripts/wine-pool.sh" size "$top/build")
wine_tiers_at_once=1
[ "$wine_slots" -ge 8 ] && wine_tiers_at_once=2
wine_pool=$(( (wine_slots + wine_tiers_at_once - 1) / wine_tiers_at_once ))

if [ "$(id -u)" = 0 ]; then
  "$top/scripts/setup.sh" || { echo "setup failed"; echo "0 passed, 1 failed"; exit 1; }
fi

start=$(date +%s)
failed_steps=()

# Wine programs that make windows have a display: one Xvfb for the whole run
# (the property-page tests each have their own, tests/win/with-display.sh).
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
# and so are ffmpeg and OpenCV (cached on the machine after the first run).
for p in "${presets[@]}"; do
  case $p in
    mingw*) ( "$top/scripts/wine-pool.sh" make "$top/build/$p/wine-pool" "$wine_pool" >/dev/null 2>&1 & ) ;;
    ffmpeg | opencv) ( "$top/scripts/wine-prefix.sh" "$top/build/$p/wineprefix" >/dev/null 2>&1 & ) ;;
  esac
  # The installer tests' own prefix (made afresh when a run has used it).
  case $p in mingw64 | mingw64-emu) [ ! -e "$top/build/$p/install-prefix" ] &&
    ( "$top/scripts/wine-prefix.sh" "$top/build/$p/install-prefix" >/dev/null 2>&1 & ) ;; esac
done
# The client tiers' hosts, built in the background meanwhile.
declare -A client_build_pid=()
for client in ffmpeg opencv; do
  [[ " ${presets[*]} " == *" $client "* ]] || continue
  mkdir -p "build/$client"
  ( for arch in x86_64 i686; do
      QZ_FFMPEG_JOBS=${QZ_FFMPEG_JOBS:-2} QZ_OPENCV_JOBS=${QZ_OPENCV_JOBS:-2} \
        "$top/scripts/$client-build.sh" "$arch" >"build/$client/build-$arch.log" 2>&1
    done ) &
  client_build_pid[$client]=$!
done

declare -A tier_times=()
for p in "${presets[@]}"; do
  [ "$p" = ffmpeg ] || [ "$p" = opencv ] && continue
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
  tier_times[$p]="built in $(( $(date +%s) - t0 )) s"
  echo "--- $p ${tier_times[$p]}"
done

# One tier's tests; prints its output, leaves "tests took N s" in
# build/P/test-reports/time and, when it fails, a file failed beside it.
run_tier() {
  local p=$1 t0 reports=$top/build/$1/test-reports
  t0=$(date +%s)
  rm -rf "$reports"
  mkdir -p "$reports"
  echo "=== $p: tests"
  local j=4
  [[ $p == mingw* ]] && j=$wine_pool
  [ "$p" = fuzz ] && rm -f build/fuzz/tests/fuzz/runs/fuzz-stats.txt
  ctest --preset "$p" -j "$j" --timeout 1800 --output-junit "$reports/ctest-junit.xml" || touch "$reports/failed"
  [ "$p" = fuzz ] && [ -f build/fuzz/tests/fuzz/runs/fuzz-stats.txt ] && cat build/fuzz/tests/fuzz/runs/fuzz-stats.txt
  echo "tests took $(( $(date +%s) - t0 )) s" >"$reports/time"
  echo "--- $p $(cat "$reports/time")"
}
tier_done() {
  [ -f "build/$1/test-reports/time" ] && tier_times[$1]="${tier_times[$1]:-}, $(cat "build/$1/test-reports/time")"
  [ -f "build/$1/test-reports/failed" ] && failed_steps+=("$1:tests")
}
# Wine tiers in the background, each into its log, printed when it ends.
declare -A running=()
wait_wine_tier() {
  local pid p
  wait -n "${!running[@]}" 2>/dev/null || true
  for pid in "${!running[@]}"; do
    kill -0 "$pid" 2>/dev/null && continue
    p=${running[$pid]}
    unset "running[$pid]"
    cat "build/$p-tests.log"
    tier_done "$p"
  done
}

for p in "${presets[@]}"; do
  if [ "$p" = ffmpeg ] || [ "$p" = opencv ]; then
    # Uses the emulator builds of this run (or of an earlier one), after
    # their own tests.
    while [ ${#running[@]} -gt 0 ]; do wait_wine_tier; done
    echo "=== $p: client tests"
    t0=$(date +%s)
    [ -n "${client_build_pid[$p]:-}" ] && wait "${client_build_pid[$p]}"
    rm -rf "build/$p/test-reports"
    "tests/$p/run.sh" "$top/build/$p" || failed_steps+=("$p:tests")
    tier_times[$p]="tests took $(( $(date +%s) - t0 )) s"
    echo "--- $p ${tier_times[$p]}"
    continue
  fi
  [ -f "build/$p/CTestTestfile.cmake" ] || continue
  case " ${failed_steps[*]} " in *" $p:configure "*|*" $p:build "*) continue ;; esac
  if [[ $p == mingw* ]]; then
    while [ ${#running[@]} -ge "$wine_tiers_at_once" ]; do wait_wine_tier; done
    echo "=== $p: tests started"
    run_tier "$p" >"build/$p-tests.log" 2>&1 &
    running[$!]=$p
  else
    run_tier "$p"
    tier_done "$p"
  fi
done
while [ ${#running[@]} -gt 0 ]; do wait_wine_tier; done

# Count test cases: gtest programs by their own reports, other ctest tests one each.
summary=$(python3 "$top/scripts/test-summary.py" "${presets[@]/#/build/}")
echo "tier times:"
for p in "${presets[@]}"; do
  [ -n "${tier_times[$p]:-}" ] && echo "  $p: ${tier_times[$p]#, }"
done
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
