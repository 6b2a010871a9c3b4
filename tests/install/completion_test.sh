#!/usr/bin/env bash
# siro's bash completion against the siro it completes for: the commands of `siro --help`, each
# command's options from its --help, an option's choices, and the devices of `siro list` with the
# simulated ones.
#
#   completion_test.sh COMPLETION_FILE SIRO
set -euo pipefail
completion=$1
siro=$2
passed=0
fail() {
  echo "completion_test: $*" >&2
  echo "completion_test: $passed passed, 1 failed"
  exit 1
}
# shellcheck disable=SC1090
source "$completion"
PATH=$(dirname "$siro"):$PATH
complete_words() {  # complete_words WORD...: the completions of the last word
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _siro
  printf '%s\n' "${COMPREPLY[@]}" | sort
}
has_all() {  # has_all WHAT EXPECTED GOT
  local word
  for word in $2; do
    grep -qxF -- "$word" <<<"$3" || fail "$1: $word missing from: $(tr '\n' ' ' <<<"$3")"
  done
  passed=$((passed + 1))
}

help=$("$siro" --help)
commands=$(awk 'NR > 1 && /^  [a-z][a-z0-9-]*  +[^ -]/ { print $1 }' <<<"$help")
has_all "commands" "$commands" "$(complete_words siro "")"
got=$(complete_words siro h)
[[ -n $got && -z $(grep -v '^h' <<<"$got") ]] || fail "siro h completes to $got"
passed=$((passed + 1))
has_all "help's commands" "$commands" "$(complete_words siro help "")"
at_options=$("$siro" at --help | grep -o -- '--[a-z0-9][a-z0-9-]*' | sort -u)
has_all "siro at's options" "$at_options" "$(complete_words siro at --)"
has_all "--flow's choices" "none rts xon" "$(complete_words siro at --flow "")"
devices="sim:modem sim:loopback $("$siro" list 2>/dev/null | awk '$1 ~ /^\// { print $1 }')"
has_all "devices" "$devices" "$(complete_words siro at "")"
has_all "send's devices" "$devices" "$(complete_words siro send "")"
has_all "recv's devices" "$devices" "$(complete_words siro recv --overwrite "")"
has_all "devices after an option's argument" "sim:modem" "$(complete_words siro dial --timeout 5 "")"
[[ "$(complete_words siro at sim:mo)" == sim:modem ]] || fail "sim:mo does not complete to sim:modem"
passed=$((passed + 1))
[[ -z "$(complete_words siro no-such-command "")" ]] || fail "an unknown command completes"
passed=$((passed + 1))
echo "completion_test: $passed passed, 0 failed"
