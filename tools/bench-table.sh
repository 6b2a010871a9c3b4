#!/usr/bin/env bash
# Runs the benchmarks and writes the performance table: what siro costs beside its best peer or
# the limit, measured in the same run, with the ratio.
#
#   tools/bench-table.sh [FILE]    the table to FILE too (default build/release/bench-table.md)
#
# Builds the release preset first. Each group of rows is a function rows_<group> that prints rows
# "| what | siro | peer / limit | ratio |"; a new group is a function and a line in ROW_GROUPS.
# Figures move between machines and with the load; ratios are what count.
set -euo pipefail
cd "$(dirname "$0")/.."

out=${1:-build/release/bench-table.md}
bench=build/release/bench
jobs=${JOBS:-6}

ROW_GROUPS=(checksums wait_table get_byte close_guard idle wake tty load)

build() {
  local log=build/bench-build.log
  mkdir -p build
  if ! { cmake --preset release && cmake --build --preset release -j"$jobs" \
           --target checksum_bench wait_bench tty_bench load_bench; } >"$log" 2>&1; then
    cat "$log" >&2
    exit 1
  fi
}

# The table rows a benchmark program prints after its runs: its lines "| ..." after the header.
rows_of() {
  "$@" 2>/dev/null | awk '/^\| what \|/ { on = 1; next } on && /^\|---/ { next } on && /^\| / { print }'
}

# checksum_bench prints a table of its own per checksum (bytes, siro GB/s, then GB/s and ratio per
# peer): each row the issue asks for becomes siro beside the fastest peer at that size.
rows_checksums() {
  "$bench/checksum_bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
      2>/dev/null | awk '
    /^\| crc(16|32) \| bytes \|/ {
      n = split($0, head, "|"); peers = 0
      for (i = 5; i + 1 <= n; i += 2) { name = head[i]; sub(/ GB\/s/, "", name); gsub(/ /, "", name); peer[++peers] = name }
      next
    }
    /^\| crc(16|32) \| [0-9]+ \|/ {
      split($0, f, "|"); crc = f[2]; gsub(/ /, "", crc); size = f[3] + 0; siro = f[4] + 0
      want = (crc == "crc32" && (size == 16 || size == 128 || size == 1024)) || (crc == "crc16" && size == 1024)
      if (!want) next
      best = 0; who = ""
      for (p = 1; p <= peers; ++p) { g = f[3 + 2 * p] + 0; if (g > best) { best = g; who = peer[p] } }
      name = crc == "crc32" ? "SiroCrc32" : "SiroCrc16"
      label = size >= 1024 ? (size / 1024) " KiB" : size " B"
      if (best > 0) printf "| `%s`, %s | %.2f GB/s | %s %.2f GB/s | %.2f |\n", name, label, siro, who, best, siro / best
    }'
}

rows_wait_table() { rows_of "$bench/wait_bench" --benchmark_filter='^wait_table/'; }
rows_get_byte() { rows_of "$bench/wait_bench" --benchmark_filter='^get_byte/'; }
rows_close_guard() { rows_of "$bench/wait_bench" --benchmark_filter='^close_guard/'; }
rows_idle() { rows_of "$bench/wait_bench" --benchmark_filter='^idle_cpu/'; }
rows_wake() { rows_of "$bench/wait_bench" --benchmark_filter='^wake/'; }
# The pty rows: bulk receive and transmit, a byte's latency, an idle wait, opening a port.
source tools/bench-rows-tty.sh
rows_tty() { bench_rows_tty build/release 3; }
# A quiet pty port among 200 and 1000 busy ones: its waiting thread's processor and its latency.
rows_load() {
  rows_of "$bench/load_bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
}

build
mkdir -p "$(dirname "$out")"
{
  echo "| what | siro | best peer / limit in the same run | ratio |"
  echo "|---|---|---|---|"
  for group in "${ROW_GROUPS[@]}"; do "rows_$group"; done
} | tee "$out"
echo "(written to $out)" >&2
