#!/usr/bin/env bash
# The man pages the build made from the tools' --help: one for siro, one for each command that
# `siro --help` lists and one for every other tool; each names every option its --help names,
# siro's commands under the summary of siro's list, and renders without a warning.
#
#   manpages_test.sh MAN_DIR TOOL...
set -euo pipefail
man_dir=$1
shift
passed=0
fail() {
  echo "manpages_test: $*" >&2
  echo "manpages_test: $passed passed, 1 failed"
  exit 1
}

# has_options PAGE HELP: every option line of the help ("  --name ...") is a tag of the page.
has_options() {
  local option
  for option in $(sed -n 's/^ *\(--[a-z0-9][a-z0-9-]*\).*/\1/p' <<<"$2" | sort -u); do
    grep -q "^\\\\fB${option//-/\\\\-}\\\\fR" "$1" || fail "$(basename "$1") lacks $option"
  done
}
renders() {
  command -v man >/dev/null || return 0
  local warnings
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$1" 2>&1 >/dev/null)
  [[ -z $warnings ]] || fail "$(basename "$1") renders with warnings: $warnings"
}

expected=()
for tool in "$@"; do
  name=$(basename "$tool")
  help=$("$tool" --help)
  expected+=("$name.1")
  page=$man_dir/$name.1
  [[ -f $page ]] || fail "no $name.1"
  has_options "$page" "$help"
  renders "$page"
  passed=$((passed + 1))
  [[ $name == siro ]] || continue
  commands=$(awk 'NR > 1 && /^  [a-z][a-z0-9-]*  +[^ -]/ { print $1; found = 1; next }
                  found { exit }' <<<"$help")
  [[ -n $commands ]] || fail "siro --help lists no commands"
  for command in $commands; do
    page=$man_dir/siro-$command.1
    expected+=("siro-$command.1")
    [[ -f $page ]] || fail "no siro-$command.1 for the command $command"
    summary=$(awk -v c="$command" '$1 == c { $1 = ""; sub(/^ +/, ""); print; exit }' <<<"$help")
    grep -qF "siro-$command \\- $summary" "$page" || fail "siro-$command.1 is not named \"$summary\""
    has_options "$page" "$("$tool" "$command" --help)"
    renders "$page"
    grep -q "siro\\\\-$command" "$man_dir/siro.1" || fail "siro.1 does not name siro-$command"
    passed=$((passed + 1))
  done
done
made=$(cd "$man_dir" && ls -- *.1 | sort)
[[ "$made" == "$(printf '%s\n' "${expected[@]}" | sort)" ]] ||
  fail "pages made: $made; expected: ${expected[*]}"
passed=$((passed + 1))
echo "manpages_test: $passed passed, 0 failed"
