#!/usr/bin/env bash
# Rows of the benchmark table for the tty backend: bulk receive and transmit through a pty, a
# byte's way to GetByte with the processor it costs, an idle wait and opening a port, each beside
# the plain system calls in the same run (bench/tty_bench.cpp). A table script sources this file
# and calls bench_rows_tty under its own header (| what | siro | peer | ratio |); run alone, it
# prints the rows with that header.
#   tools/bench-rows-tty.sh [BUILD_DIR]     (build/release at start; built when missing)

# bench_rows_tty BUILD_DIR [REPETITIONS]: the Markdown rows, one a line, medians of REPETITIONS
# (3 at start) runs of each contender.
bench_rows_tty() {
  local build=${1:-build/release} repetitions=${2:-3}
  if [[ ! -x "$build/bench/tty_bench" ]]; then
    cmake --build "$build" -j"${SIRO_JOBS:-6}" --target tty_bench >/dev/null || return 1
  fi
  "$build/bench/tty_bench" --benchmark_repetitions="$repetitions" \
    --benchmark_report_aggregates_only=true 2>/dev/null |
    awk '/^\| what \|/ { table = 1; next } table && /^\|---/ { next } table && /^\| / { print }'
}

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  set -euo pipefail
  cd "$(dirname "$0")/.."
  if [[ ! -d "${1:-build/release}" ]]; then cmake --preset release >/dev/null; fi
  echo "| what | siro | plain system calls | ratio |"
  echo "|---|---|---|---|"
  bench_rows_tty "${1:-build/release}"
fi
