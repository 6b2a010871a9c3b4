#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ and runs each for a bounded time, all at once, on its
# seed corpus (fuzz/corpus/<name>/, and fuzz/regressions/<name>/ when there is one) with its
# dictionary (fuzz/<name>.dict). Fails when any target finds a crash; the input that crashed is
# left in build/fuzz/artifacts/ (add it to fuzz/regressions/<name>/ once fixed).
#   tools/fuzz.sh [SECONDS]     (20 at start)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"${SIRO_JOBS:-6}"

build=build/fuzz
mkdir -p "$build/artifacts"
pids=()
names=()
for source in fuzz/*_fuzz.cpp; do
  [[ -e "$source" ]] || continue
  name=$(basename "$source" .cpp)
  target=${name%_fuzz}
  work="$build/corpus/$target"
  mkdir -p "$work"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$build/artifacts/$target-")
  [[ -f "fuzz/$target.dict" ]] && args+=(-dict="fuzz/$target.dict")
  dirs=("$work")
  [[ -d "fuzz/corpus/$target" ]] && dirs+=("fuzz/corpus/$target")
  [[ -d "fuzz/regressions/$target" ]] && dirs+=("fuzz/regressions/$target")
  "$build/fuzz/$name" "${args[@]}" "${dirs[@]}" >"$build/$target.log" 2>&1 &
  pids+=($!)
  names+=("$target")
done

failed=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/${names[$i]}.log" | grep -o '[0-9]*$' || true)
    echo "fuzz ${names[$i]}: no crash in ${seconds}s (${runs:-?} inputs)"
  else
    echo "fuzz ${names[$i]}: FAILED, see $build/${names[$i]}.log" >&2
    tail -n 30 "$build/${names[$i]}.log" >&2
    failed=1
  fi
done
exit $failed
