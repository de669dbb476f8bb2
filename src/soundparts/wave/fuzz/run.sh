#!/usr/bin/env bash
# Builds the wave reader's fuzz target with the fuzz preset, writes its seed corpus and runs
# it for about a minute. Exits non-zero on any finding. Usage: run.sh [BUILD_FOLDER]
# (default build/fuzz). WAVE_FUZZ_SECONDS changes the running time.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../../.." && pwd)"
build="${1:-$root/build/fuzz}"
seconds="${WAVE_FUZZ_SECONDS:-60}"

cd "$root"
cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" --target wave_fuzz wave_fuzz_seeds

work="$build/src/soundparts/wave/fuzz/run"
rm -rf "$work"
mkdir -p "$work/seeds" "$work/corpus" "$work/artifacts"
"$build/src/soundparts/wave/fuzz/wave_fuzz_seeds" "$work/seeds"

log="$work/fuzz.log"
status=0
"$build/src/soundparts/wave/fuzz/wave_fuzz" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 \
  -artifact_prefix="$work/artifacts/" "$work/corpus" "$work/seeds" >"$log" 2>&1 || status=$?

executions="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
if [ "$status" -ne 0 ]; then
  tail -n 60 "$log" >&2
  echo "wave_fuzz: finding after ${executions:-an unknown number of} executions (exit $status);" \
    "inputs in $work/artifacts, log in $log" >&2
  exit 1
fi
echo "wave_fuzz: ${executions:-unknown} executions in ${seconds} s, no findings"
