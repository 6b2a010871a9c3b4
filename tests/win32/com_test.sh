#!/usr/bin/env bash
# The Win32 backend end to end through wine's COM ports, whose far ends are Linux programs on
# pseudo-terminals. Run by ctest in the Windows build:
#
#   com_test.sh modem|xmodem|ymodem|xmodem_recv|ymodem_recv BIN_DIR SIRO_MODEMD
#
# COM5, COM6 and COM7 are mapped onto BUILD/com/com5, com6 and com7 (tools/test-windows.sh writes
# HKLM\Software\Wine\Ports when it makes the prefix); this script points those links at the
# pseudo-terminals of the far ends it starts, and stops the far ends on every way out.
#   modem   siro-modemd serves two emulated modems on COM5 and COM6, which com_modem_test.exe
#           makes call each other.
#   xmodem  xmodem-send.exe sends a file over COM7 to lrzsz's rx (XMODEM-CRC, 128-byte blocks).
#   ymodem  xmodem-send.exe --ymodem --1k sends two files over COM7 to lrzsz's rb.
#   xmodem_recv  xmodem-recv.exe takes a file from lrzsz's sx (1024-byte blocks) over COM7; a
#           second transfer to the same name is refused before sx is asked to start, a third
#           with --overwrite replaces the file.
#   ymodem_recv  xmodem-recv.exe --ymodem takes a batch of two files from lrzsz's sb over COM7
#           into a directory, with their times; a file already there is refused and kept.
#   flush   com_flush_test.exe holds COM7's far end through socat's loopback listener, whose port
#           it finds in SIRO_COM7_FAR_END.
set -euo pipefail

case_name=$1
bin=$(cd "$2" && pwd)
modemd=$3
build=$(dirname "$bin")
export WINEPREFIX=${WINEPREFIX:-$build/wineprefix}
export WINEDEBUG=-all
comdir=$build/com
mkdir -p "$comdir"
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Waits up to ten seconds for a condition.
wait_for() {
  for _ in $(seq 100); do
    if eval "$1"; then return 0; fi
    sleep 0.1
  done
  echo "com_test: timed out waiting for: $1" >&2
  return 1
}

# Waits for a far end to finish, for at most the given seconds.
wait_exit() {
  local pid=$1 seconds=$2
  for _ in $(seq $((seconds * 10))); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  echo "com_test: the far end did not finish" >&2
  return 1
}

# A deterministic file of n bytes with every byte value in it.
make_file() {
  local n=$1 path=$2
  LC_ALL=C awk -v n="$n" 'BEGIN { for (i = 0; i < n; i++) printf "%c", (i * 7 + int(i / 256)) % 256 }' \
    >"$path"
  [[ $(stat -c %s "$path") -eq $n ]]
}

# Starts a shell command, the far end, behind a new pseudo-terminal that COM7 leads to.
far_end_on_com7() {
  rm -f "$comdir/com7"
  socat PTY,link="$comdir/com7",rawer SYSTEM:"$1",pty,rawer 2>"$work/far.log" &
  pids+=($!)
  far_pid=$!
  wait_for "[[ -e $comdir/com7 ]]"
}

case $case_name in
  modem)
    "$modemd" --scale 0.2 --modem 5550100 --modem 5550199 >"$work/paths" &
    pids+=($!)
    wait_for "[[ \$(wc -l <$work/paths) -ge 2 ]]"
    ln -sfn "$(sed -n 1p "$work/paths")" "$comdir/com5"
    ln -sfn "$(sed -n 2p "$work/paths")" "$comdir/com6"
    wine "$bin/com_modem_test.exe"
    ;;
  xmodem)
    mkdir "$work/in"
    make_file 3072 "$work/sent.bin"
    far_end_on_com7 "cd $work/in && exec rx -q -c got.bin"
    wine "$bin/xmodem-send.exe" --device COM7 "$(winepath -w "$work/sent.bin")"
    wait_exit "$far_pid" 20
    cmp "$work/sent.bin" "$work/in/got.bin"
    echo "com_test: XMODEM, 3072 bytes to rx: same"
    ;;
  ymodem)
    mkdir "$work/in"
    make_file 5000 "$work/first.bin"
    make_file 131 "$work/second.bin"
    far_end_on_com7 "cd $work/in && exec rb -q"
    wine "$bin/xmodem-send.exe" --ymodem --1k --device COM7 \
      "$(winepath -w "$work/first.bin")" "$(winepath -w "$work/second.bin")"
    wait_exit "$far_pid" 20
    cmp "$work/first.bin" "$work/in/first.bin"
    cmp "$work/second.bin" "$work/in/second.bin"
    echo "com_test: YMODEM batch of two files to rb: same"
    ;;
  xmodem_recv)
    mkdir "$work/in"
    make_file 3000 "$work/sent.bin"
    far_end_on_com7 "exec sx -q -k $work/sent.bin"
    got=$(winepath -w "$work/in/got.bin")
    wine "$bin/xmodem-recv.exe" --device COM7 "$got"
    wait_exit "$far_pid" 20
    # XMODEM pads the last block; what came before the padding is the file.
    cmp -n 3000 "$work/sent.bin" "$work/in/got.bin"
    (($(stat -c %s "$work/in/got.bin") == 3072))
    cp "$work/in/got.bin" "$work/first.bin"
    # The file exists now: refused before the device is touched, unless --overwrite.
    if wine "$bin/xmodem-recv.exe" --device COM7 "$got" 2>"$work/refused.log"; then
      echo "com_test: an existing file was not refused" >&2
      exit 1
    fi
    grep -q 'got.bin: exists; --overwrite replaces it' "$work/refused.log"
    cmp "$work/first.bin" "$work/in/got.bin"
    make_file 200 "$work/second.bin"
    far_end_on_com7 "exec sx -q $work/second.bin"
    wine "$bin/xmodem-recv.exe" --overwrite --device COM7 "$got"
    wait_exit "$far_pid" 20
    cmp -n 200 "$work/second.bin" "$work/in/got.bin"
    (($(stat -c %s "$work/in/got.bin") == 256))
    [[ $(ls -A "$work/in") == got.bin ]]
    echo "com_test: XMODEM from sx, 3000 bytes and 200 over them with --overwrite: same"
    ;;
  ymodem_recv)
    mkdir "$work/in"
    make_file 5000 "$work/first.bin"
    make_file 131 "$work/second.bin"
    touch -d @1000000000 "$work/first.bin"
    far_end_on_com7 "cd $work && exec sb -q first.bin second.bin"
    wine "$bin/xmodem-recv.exe" --ymodem --device COM7 --dir "$(winepath -w "$work/in")"
    wait_exit "$far_pid" 20
    cmp "$work/first.bin" "$work/in/first.bin"
    cmp "$work/second.bin" "$work/in/second.bin"
    (($(stat -c %Y "$work/in/first.bin") == 1000000000))
    # A file there already cancels the batch and stays as it was; no temporary file is left.
    echo old >"$work/in/second.bin"
    far_end_on_com7 "cd $work && exec sb -q second.bin"
    if wine "$bin/xmodem-recv.exe" --ymodem --device COM7 --dir "$(winepath -w "$work/in")" \
      2>"$work/refused.log"; then
      echo "com_test: an existing file was not refused" >&2
      exit 1
    fi
    wait_exit "$far_pid" 20
    grep -q 'second.bin: ' "$work/refused.log"
    [[ $(cat "$work/in/second.bin") == old ]]
    [[ $(ls -A "$work/in" | tr '\n' ' ') == "first.bin second.bin " ]]
    echo "com_test: YMODEM batch of two files from sb: same, times kept; an existing file kept"
    ;;
  flush)
    rm -f "$comdir/com7"
    socat -d -d PTY,link="$comdir/com7",rawer TCP-LISTEN:0,bind=127.0.0.1 2>"$work/far.log" &
    pids+=($!)
    wait_for "grep -q 'listening on' $work/far.log && [[ -e $comdir/com7 ]]"
    far_port=$(sed -n 's/.*listening on AF=2 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/far.log")
    SIRO_COM7_FAR_END=$far_port wine "$bin/com_flush_test.exe"
    ;;
  *)
    echo "com_test: no case $case_name" >&2
    exit 2
    ;;
esac
