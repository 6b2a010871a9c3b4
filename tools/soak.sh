#!/usr/bin/env bash
# Soaks siro for minutes, outside the test command: gigabytes each way through pseudo-terminals
# with small rings and both kinds of flow control, 64 ports at once, 10,000 open and close cycles,
# far ends that vanish mid-transfer. Prints the bytes moved and wrong, and the descriptors,
# threads and blocks before and after; fails when a byte was wrong or anything was left over.
#   tools/soak.sh [--mib N] [--ports N] [--cycles N] [--vanish N]
#   (1024 MiB each way, 64 ports, 10000 cycles, 100 vanishing far ends at start)
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh --demo
cmake --preset release >/dev/null
cmake --build --preset release -j"${SIRO_JOBS:-6}" --target siro-soak >/dev/null
exec build/release/tools/soak/siro-soak "$@"
