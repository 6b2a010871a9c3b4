#!/usr/bin/env bash
# Runs every test of siro: the whole suite with AddressSanitizer and UndefinedBehaviorSanitizer,
# the threaded tests with ThreadSanitizer, the whole suite again as a 32-bit build, which also
# proves the record layouts, the Windows build's under wine (tools/test-windows.sh), the Debian
# packages built, installed and removed (tests/install/package_test.sh), and each fuzz target for
# a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)

# Some kernels randomise mappings beyond what ThreadSanitizer accepts; run it without address
# randomisation there.
tsan_prefix=()
probe=$(mktemp -d)
trap 'rm -rf "$probe"; kill $(jobs -p) 2>/dev/null || true' EXIT
cat >"$probe/t.cpp" <<'CPP'
#include <thread>
int main() { std::thread t([] {}); t.join(); }
CPP
if g++ -fsanitize=thread -o "$probe/t" "$probe/t.cpp" 2>/dev/null && ! "$probe/t" >/dev/null 2>&1; then
  tsan_prefix=(setarch "$(uname -m)" -R)
fi

# Most of the time of the suites goes in waiting on the real clock (lrzsz's own pauses, emulated
# modems, wine starting a process a test), not in the processor: each runs in the background as
# soon as its build is done, while the next builds go on, and writes its log, shown at the end.
# The ThreadSanitizer suite, which has the processor's work of several, runs last, once the
# Windows tests are done.
logs=build/test-logs
mkdir -p "$logs"
declare -A pid
start() {  # start NAME COMMAND...: runs the command in the background, its output to a log
  local name=$1
  shift
  "$@" >"$logs/$name.log" 2>&1 &
  pid[$name]=$!
}
build() {
  echo "==== $1: build ===="
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j"$jobs"
}

build asan
start asan ctest --preset asan -j"$jobs"
start win32 tools/test-windows.sh --no-deps
# The Debian packages: built from a copy of the tree, installed on this machine and removed;
# below the others' priority, so that the real-time tests beside it keep their pace.
start packages nice -n 10 tests/install/package_test.sh
build m32
start m32 ctest --preset m32 -j"$jobs"
build tsan
start fuzz tools/fuzz.sh "${SIRO_FUZZ_SECONDS:-20}"
declare -A status
status[win32]=0
wait "${pid[win32]}" || status[win32]=$?
status[tsan]=0
"${tsan_prefix[@]}" ctest --preset tsan -j"$jobs" >"$logs/tsan.log" 2>&1 || status[tsan]=$?

failed=0
for name in asan m32 tsan win32 packages fuzz; do
  if [[ -n "${pid[$name]:-}" && "$name" != win32 ]]; then
    status[$name]=0
    wait "${pid[$name]}" || status[$name]=$?
  fi
  echo "==== $name: tests ===="
  cat "$logs/$name.log"
  ((status[$name] == 0)) || failed=1
done
((failed == 0)) || exit 1
echo "all tests passed"
