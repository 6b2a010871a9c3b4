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

presets=(asan tsan m32)
for preset in "${presets[@]}"; do
  echo "==== $preset: build ===="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$jobs"
done

# The three suites run at once: most of their time goes in waiting on the real clock (lrzsz's
# own pauses, emulated modems), not in the processor. Each writes its own log, shown in turn.
declare -A pid
for preset in "${presets[@]}"; do
  prefix=()
  [[ "$preset" == tsan ]] && prefix=("${tsan_prefix[@]}")
  "${prefix[@]}" ctest --preset "$preset" -j"$jobs" >"build/$preset/ctest.log" 2>&1 &
  pid[$preset]=$!
done
failed=0
for preset in "${presets[@]}"; do
  status=0
  wait "${pid[$preset]}" || status=$?
  echo "==== $preset: tests ===="
  cat "build/$preset/ctest.log"
  ((status == 0)) || failed=1
done
((failed == 0)) || exit 1
tools/test-windows.sh --no-deps
echo "==== fuzz ===="
tools/fuzz.sh "${SIRO_FUZZ_SECONDS:-20}"
echo "all tests passed"
