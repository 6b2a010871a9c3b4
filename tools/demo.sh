#!/usr/bin/env bash
# Builds siro (optimised) and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh --demo
cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc 2>/dev/null || echo 2)" --target siro-demo
exec build/release/examples/siro-demo "$@"
