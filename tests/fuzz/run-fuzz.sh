#!/usr/bin/env bash
# Runs one fuzz target for a bounded time: the committed seeds are read, new
# inputs go to a work corpus in the build tree, a crashing input is kept
# there too. Appends "NAME: N executions in S s" to fuzz-stats.txt beside it.
# Usage: run-fuzz.sh TARGET SEED_DIR WORK_DIR SECONDS
set -uo pipefail
target=$1 seeds=$2 work=$3 seconds=$4
name=$(basename "$target")
mkdir -p "$work/corpus" "$work/artifacts"
log=$work/fuzz.log
"$target" -max_total_time="$seconds" -print_final_stats=1 -timeout=30 -rss_limit_mb=4096 \
  -artifact_prefix="$work/artifacts/" "$work/corpus" "$seeds" >"$log" 2>&1
status=$?
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
line="$name: ${runs:-?} executions in $seconds s"
echo "$line"
echo "$line" >>"$(dirname "$work")/fuzz-stats.txt"
if [ $status -ne 0 ]; then
  tail -n 60 "$log"
  echo "$name failed (exit $status); the input is in $work/artifacts"
fi
exit $status
