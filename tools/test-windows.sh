#!/usr/bin/env bash
# The Windows build under wine: cross-builds siro.dll, sirolo32.dll, the example programs and the
# tests (preset win32), and runs every test through ctest, each GoogleTest case a process of its
# own under wine, with one persistent wineserver for the whole run.
#
# The wine prefix is the build's own (build/win32/wineprefix), made headless on first use, with
# COM5 to COM12 mapped onto build/win32/com/com5 to com12, links that the COM port tests point at
# pseudo-terminals. Their far ends are Linux programs: siro-modemd of a Linux build
# (build/win32-host) and lrzsz. The network tests start the Linux peer of that build themselves
# (wine runs a Linux program that CreateProcess names), which makes ser2net, siro-modemd and
# pseudo-terminals for them on the Linux side. siro.exe is judged by a program of that Linux
# build, siro_wine_test, which runs it under wine as a user would.
#
# A wine without its 32-bit part runs a 32-bit program as a success that prints nothing, so the
# run fails unless a program of the build speaks, every test program lists its tests, and ctest
# ran tests; it prints how many.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ "${1:-}" != "--no-deps" ]]; then
  tools/install-deps.sh
fi
root=$PWD
jobs=$(nproc 2>/dev/null || echo 2)
build=$root/build/win32

echo "==== win32: siro-modemd, the Linux peer and the judge of siro.exe, of a Linux build ===="
host=$root/build/win32-host
cmake -S "$root" -B "$host" -DCMAKE_BUILD_TYPE=Debug -DSIRO_WERROR=ON -DSIRO_BUILD_BENCH=OFF \
  >/dev/null
cmake --build "$host" -j"$jobs" --target siro-modemd linux-peer siro_wine_test >/dev/null
modemd=$host/tools/siro-modemd/siro-modemd
peer=$host/tests/win32/linux_peer/linux-peer

echo "==== win32: cross build ===="
cmake --preset win32 -DSIRO_HOST_MODEMD="$modemd" -DSIRO_HOST_PEER="$peer" \
  -DSIRO_HOST_TOOL_TEST="$host/tools/siro/siro_wine_test" >/dev/null
cmake --build --preset win32 -j"$jobs"

export WINEPREFIX=$build/wineprefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$build/com"
# The server reads the port map when it starts: none of an earlier run may stay up meanwhile.
wineserver -k 2>/dev/null || true
wineserver -w
if [[ ! -f $WINEPREFIX/system.reg ]]; then
  echo "==== win32: wine prefix ===="
  wineboot -i >/dev/null 2>&1
fi
# A prefix made before a port was added gets the ports it lacks.
for n in 5 6 7 8 9 10 11 12; do
  if ! grep -q "^\"COM$n\"=" "$WINEPREFIX/system.reg"; then
    wine reg add 'HKLM\Software\Wine\Ports' /v "COM$n" /t REG_SZ /d "$build/com/com$n" /f \
      >/dev/null 2>&1
  fi
done
# The server ends once its last client has, writing the registry; the next one stays up until
# the run ends.
wineserver -w
wineserver -p >/dev/null 2>&1
trap 'wineserver -k 2>/dev/null || true' EXIT

echo "==== win32: tests under wine ===="
listed=$(wine "$build/bin/layout_test.exe" --gtest_list_tests 2>/dev/null || true)
if [[ $listed != *LayoutTest* ]]; then
  echo "wine ran no 32-bit program: is its 32-bit part (wine32:i386) installed?" >&2
  exit 1
fi

log=$build/ctest.log
set +e
ctest --preset win32 -j"$jobs" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
set -e

# Wine 8 now and then kills a process with SIGSEGV as it exits while others exit beside it (about
# one in a hundred at six at once; never seen one at a time), after the test has passed, and on a
# loaded machine a process can also hang in its exit after the test passed, until ctest's time-out.
# Tests that failed that way, and only that way (their own output says they passed), run once more
# on their own.
again=0
failed=$(awk '/^The following tests FAILED:/ { on = 1; next }
             on && /^[[:space:]]*[0-9]+ - / { print $NF, $3; next }
             { on = 0 }' "$log" | tr -d '()')
# passed_before_exit NAME: the test's output in the log ends with GoogleTest's verdict that it passed.
passed_before_exit() {
  awk -v name="$1" '
    /Test +#[0-9]+: / && index($0, ": " name " ") { on = 1; next }
    on && /^ *(Start +[0-9]+:|[0-9]+\/[0-9]+ Test +#)/ { exit }
    on && /^\[  PASSED  \] 1 test\./ { found = 1 }
    END { exit !found }' "$log"
}
only_exits=1
while read -r kind name; do
  [[ -z $kind ]] && continue
  case $kind in
    SEGFAULT) ;;
    Timeout) passed_before_exit "$name" || only_exits=0 ;;
    *) only_exits=0 ;;
  esac
done <<<"$failed"
if ((status != 0)) && [[ -n $failed ]] && ((only_exits)); then
  crashed=$(awk '{print $2}' <<<"$failed")
  again=$(wc -l <<<"$crashed")
  echo "win32: crashed or hung at exit under load, run again alone: $(tr '\n' ' ' <<<"$crashed")"
  # A parameterised test's ctest name goes on with its parameter ("  # GetParam() = ...").
  regex=$(sed 's/[][\.*^$+?(){}|]/\\&/g; s/^/^/; s/$/( |$)/' <<<"$crashed" | paste -sd'|')
  if ctest --preset win32 -R "$regex" 2>&1 | tee -a "$build/ctest-again.log" |
    grep -q '100% tests passed'; then
    status=0
  fi
fi

# Every GoogleTest program must have contributed tests: a program that listed none ran none.
ran=$(ctest --preset win32 -N 2>/dev/null | sed -n 's/^ *Test *#[0-9]*: \([^ ]*\).*/\1/p')
missing=()
for exe in "$build"/bin/*_test.exe "$build"/bin/*/*_test.exe; do
  [[ -e $exe ]] || continue
  name=$(basename "$exe" .exe)
  case $name in abi_test | c_header_test | com_modem_test | com_flush_test) continue ;; esac
  grep -q "^$name\." <<<"$ran" || missing+=("$name")
done
if ((${#missing[@]} > 0)); then
  echo "win32: these test programs listed no tests under wine: ${missing[*]}" >&2
  exit 1
fi
total=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -1)
if [[ -z $total || $total -eq 0 ]]; then
  echo "win32: no test ran" >&2
  exit 1
fi
if ((status != 0)); then
  echo "win32: tests failed ($total ran)" >&2
  exit "$status"
fi
skipped=$(grep -c '(Skipped)' "$log" || true)
echo "win32: $total tests ran under wine, $skipped of them skipped, all others passed" \
  "($again run again after wine crashed or hung at exit)"
