#!/usr/bin/env bash
# Runs every test of siro: the whole suite with AddressSanitizer and UndefinedBehaviorSanitizer,
# the threaded tests with ThreadSanitizer, the whole suite again as a 32-bit build, which also
# proves the record layouts, the Windows build's under wine (tools/test-windows.sh); then each
# fuzz target for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)

# Some kernels randomise mappings beyond what ThreadSanitizer accepts; run it without address
# randomisation there.
tsan_prefix=()
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
cat >"$probe/t.cpp" <<'CPP'
#include <thread>
int main() { std::thread t([] {}); t.join(); }
CPP
if g++ -fsanitize=thread -o "$probe/t" "$probe/t.cpp" 2>/dev/null && ! "$probe/t" >/dev/null 2>&1; then
  tsan_prefix=(setarch "$(uname -m)" -R)
fi

for preset in asan tsan m32; do
  echo "==== $preset ===="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$jobs"
  if [[ "$preset" == tsan ]]; then
    "${tsan_prefix[@]}" ctest --preset "$preset" -j"$jobs"
  else
    ctest --preset "$preset" -j"$jobs"
  fi
done
tools/test-windows.sh --no-deps
echo "==== fuzz ===="
tools/fuzz.sh "${SIRO_FUZZ_SECONDS:-20}"
echo "all tests passed"
