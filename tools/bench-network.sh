#!/usr/bin/env bash
# YMODEM-1k through ser2net across a lab network of 200 ms round trips (50 ms of jitter), against
# lrzsz, both ways, with and without 1 % loss and with ser2net's accepter with or without nodelay:
# the time a block takes beside the round trip, which is what the protocol's one answer a block
# allows. The cases are net_path_test's transfers (tests/net_path_test.cpp) with more bytes; each
# runs in a lab of its own, all at once. Needs root (network namespaces); the figures go to
# docs/performance.md, never to an assertion.
#
# Then the modem layer through ser2net onto siro-modemd (net_path_test's dial case): each step's
# time with no delay, across the 200 ms path, and across it with ser2net's Nagle; the difference
# beside the round trips each step needs (init: two commands answered; dial and connect: the
# attention's command and the dial's answer; a line each way: one; hang-up: the escape's answer
# and the hang-up's).
#   tools/bench-network.sh [BUILD_DIR] [BYTES]   (build/asan and 262144 at start)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/asan}
bytes=${2:-262144}
if [[ ! -x "$build/tests/net_path_test" ]]; then
  if [[ ! -d "$build" ]]; then cmake --preset asan >/dev/null; fi
  cmake --build "$build" -j"${SIRO_JOBS:-6}" --target net_path_test xmodem-send xmodem-recv \
    siro-modemd \
    >/dev/null
fi
cases=(SendToRb ReceiveFromSb ReceiveFromSbNagle SendToRbWithLoss ReceiveFromSbWithLoss)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for c in "${cases[@]}"; do
  SIRO_NET_BYTES=$bytes "$build/tests/net_path_test" \
    --gtest_filter="Ymodem/TransferTest.*/$c" >"$out/$c.log" 2>&1 &
done
modem=ModemdTest.DialAndDataThroughSer2netAcrossTheRoundTrip
SIRO_NET_PATH=0+0 "$build/tests/net_path_test" --gtest_filter="$modem" >"$out/modem-near.log" 2>&1 &
"$build/tests/net_path_test" --gtest_filter="$modem" >"$out/modem-far.log" 2>&1 &
SIRO_NET_NAGLE=1 "$build/tests/net_path_test" --gtest_filter="$modem" >"$out/modem-nagle.log" \
  2>&1 &
wait
echo "| transfer ($bytes bytes, 200 ms round trips) | time | a block | round trips a block |"
echo "|---|---|---|---|"
for c in "${cases[@]}"; do
  line=$(grep '\[ figure   \]' "$out/$c.log" || true)
  if [[ -z "$line" ]]; then
    echo "| $c | failed: $(grep -m1 -E 'SKIPPED|Failure|no lab' "$out/$c.log" || echo '?') | | |"
    continue
  fi
  # "NAME: N bytes in T s, B s a block (R round trips of 0.2 s)"
  echo "$line" | sed -E 's/.*\] ([A-Za-z]+): [0-9]+ bytes in ([0-9.]+) s, ([0-9.]+) s a block \(([0-9.]+) round trips.*/| \1 | \2 s | \3 s | \4 |/'
done

# "[ figure   ] modem STEP: T s (round trips of R s)"
step_time() { sed -nE "s/.*\] modem $1: ([0-9.]+) s.*/\1/p" "$out/modem-$2.log"; }
echo
echo "| modem layer step | no delay | 200 ms round trips | more | in round trips (needed) |" \
  "with ser2net's Nagle |"
echo "|---|---|---|---|---|---|"
for step in "init:2" "dial and connect:2" "a line each way:1" "hang-up:2"; do
  name=${step%:*}
  near=$(step_time "$name" near)
  far=$(step_time "$name" far)
  nagle=$(step_time "$name" nagle)
  if [[ -z "$near" || -z "$far" || -z "$nagle" ]]; then
    echo "| $name | failed: $(grep -h -m1 -E 'SKIPPED|Failure|no lab' "$out"/modem-*.log || echo '?') |"
    continue
  fi
  awk -v n="$name" -v a="$near" -v b="$far" -v c="$nagle" -v need="${step##*:}" 'BEGIN {
    printf "| %s | %.2f s | %.2f s | %.2f s | %.1f (%d) | %.2f s |\n", n, a, b, b - a, (b - a) / 0.2,
           need, c }'
done
