#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang and runs each for SECONDS (default 60) on a copy of
# its seed corpus and kept inputs. Usage: scripts/fuzz.sh [SECONDS] [HARNESS...]
# Exits 1 when a harness finds something; its inputs are left in the work folder it names.
# FUZZ_BUILD (default build-fuzz) and FUZZ_WORK (default FUZZ_BUILD/fuzz-work) move the folders;
# FUZZ_RUNS=N also ends each harness after N executions.
set -euo pipefail
cd "$(dirname "$0")/.."
all=(module midi_stream speech_text midi_file song_file)
seconds=${1:-60}
shift || true
harnesses=("$@")
((${#harnesses[@]})) || harnesses=("${all[@]}")
runs_limit=${FUZZ_RUNS:--1}
if ! [[ $runs_limit =~ ^(-1|[0-9]+)$ ]]; then
  echo "fuzz.sh: FUZZ_RUNS must be a whole number, not \"$runs_limit\"" >&2
  exit 2
fi
if ! [[ $seconds =~ ^[0-9]+$ ]] || ((seconds == 0)); then
  echo "fuzz.sh: SECONDS must be a whole number above 0, not \"$seconds\"" >&2
  exit 2
fi
for h in "${harnesses[@]}"; do
  if [[ ! " ${all[*]} " == *" $h "* ]]; then
    echo "fuzz.sh: unknown harness \"$h\"; choose from: ${all[*]}" >&2
    exit 2
  fi
done

bash scripts/install-deps.sh
build=${FUZZ_BUILD:-build-fuzz}
work=${FUZZ_WORK:-$build/fuzz-work}
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQ7_FUZZ=ON \
  -DQ7_BUILD_TESTS=OFF -DQ7_BUILD_BENCH=OFF >/dev/null
targets=()
for h in "${harnesses[@]}"; do targets+=("fuzz_$h"); done
cmake --build "$build" -j2 --target "${targets[@]}"

# Song sources that seed a harness beside its corpus folder.
declare -A extra=([midi_file]=songs/wires.mid [song_file]=songs/wires.toml)

# UndefinedBehaviorSanitizer names where the fault came from, not only where it happened.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

failed=0
for h in "${harnesses[@]}"; do
  dir=$work/$h
  rm -rf "$dir"
  mkdir -p "$dir/corpus" "$dir/findings"
  # Runs add to the copy only; the committed corpus stays as it is.
  cp tests/fuzz/corpus/"$h"/* "$dir/corpus/"
  find tests/fuzz/regressions/"$h" -maxdepth 1 -type f ! -name '.*' -exec cp {} "$dir/corpus/" \;
  if [[ -n ${extra[$h]:-} ]]; then cp "${extra[$h]}" "$dir/corpus/"; fi
  echo "== $h: fuzzing for $seconds s"
  rc=0
  "$build/tests/fuzz/fuzz_$h" -max_total_time="$seconds" -runs="$runs_limit" -print_final_stats=1 -timeout=30 \
    -artifact_prefix="$dir/findings/" "$dir/corpus" >"$dir/log" 2>&1 || rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/log")
  echo "$h: ${runs:-?} executions, ${rate:-?} exec/s"
  findings=$(find "$dir/findings" -type f | sort)
  if ((rc != 0)) || [[ -n $findings ]]; then
    failed=1
    echo "$h: FINDING (exit code $rc); log: $dir/log"
    grep -E -m 20 'ERROR|SUMMARY|runtime error|check failed|non-finite|#[0-9]+ 0x' "$dir/log" || true
    for f in $findings; do echo "  input: $f"; done
  fi
done
exit $failed
