#!/usr/bin/env bash
# Makes the tools' man pages from their own --help, by running them: whatever --help says, the man
# page says, so the two never drift apart.
#
#   manpages.sh VERSION OUTDIR TOOL...
#
# siro gives siro.1, its command list from `siro --help`, and siro-COMMAND.1 for each command there
# from `siro COMMAND --help`; every other tool gives TOOL.1. The help text's parts become the
# page's: the usage lines the SYNOPSIS; option lines ("  --name ARG   text", continued on lines
# indented further) tagged paragraphs; other indented lines (tables) are kept as they are set; a
# short line ending in ':' a subsection; the "Exit status:" sentences a section of their own.
set -euo pipefail
version=$1
out=$2
shift 2
mkdir -p "$out"
rm -f "$out"/*.1

# One-line descriptions of the programs for the NAME section (siro's commands take theirs from
# siro's command list).
declare -A summary=(
  [siro]="serial devices and Hayes modems from a terminal"
  [siro-modemd]="emulated Hayes modems on pseudo-terminals and TCP"
  [xmodem-send]="send files over a serial line with XMODEM or YMODEM"
  [xmodem-recv]="receive files over a serial line with XMODEM or YMODEM"
)

# page NAME SUMMARY SEE_ALSO COMMANDS: the page for the help text on standard input. COMMANDS
# (siro's page only) names the commands whose table lines become tagged paragraphs.
page() {
  SEE_ALSO=$3 awk -v q="'" -v name="$1" -v summary="$2" -v commands="$4" -v version="$version" '
    function esc(s) { gsub(/\\/, "\\e", s); return s }
    function line_out(s) {
      s = esc(s)
      c = substr(s, 1, 1); if (c == "." || c == q) s = "\\&" s
      print s
    }
    # The option in bold, up to a space, the comma before another name of it ("--x, -y") or an
    # optional value ("--x[=LIST]").
    function opt_tag(spec,   word, rest, i) {
      i = match(spec, /[ ,[=]/)
      if (i == 0) { word = spec; rest = "" } else { word = substr(spec, 1, i - 1); rest = substr(spec, i) }
      word = esc(word)
      gsub(/-/, "\\-", word)
      return "\\fB" word "\\fR" esc(rest)
    }
    function end_pre() { if (pre) { print ".fi"; pre = 0 } }
    # Text of a paragraph line: "Exit status:" and the sentences after it up to one ending a line
    # go to their own section.
    function text(s,   i) {
      if (in_exit) {
        exit_text = exit_text "\n" s
        if (s ~ /\.$/) in_exit = 0
        return
      }
      i = index(s, "Exit status:")
      if (i > 0) {
        if (i > 1) text(substr(s, 1, i - 2))
        exit_text = substr(s, i + length("Exit status:") + 1)
        in_exit = (s !~ /\.$/)
        return
      }
      if (s == "") return
      if (need_pp) { print ".PP"; need_pp = 0 }
      line_out(s)
    }
    BEGIN {
      n = split(commands, list, " ")
      for (k = 1; k <= n; k++) is_command[list[k]] = 1
      upper = toupper(name)
      printf ".TH %s 1 \"\" \"siro %s\" \"User Commands\"\n", upper, version
      print ".SH NAME"
      print esc(name) " \\- " esc(summary)
      state = "usage"
    }
    state == "usage" {
      if (NR == 1) { sub(/^usage: */, ""); synopsis[++lines] = $0; next }
      if ($0 ~ /^ +[^ -]/) {
        s = $0; sub(/^ +/, "", s)
        if (s ~ /^\[/) synopsis[lines] = synopsis[lines] " " s; else synopsis[++lines] = s
        next
      }
      print ".SH SYNOPSIS"
      for (k = 1; k <= lines; k++) {
        if (k > 1) print ".br"
        line_out(synopsis[k])
      }
      print ".SH DESCRIPTION"
      state = "body"
    }
    /^$/ { end_pre(); need_pp = 1; in_option = 0; next }
    /^  +-/ {
      end_pre()
      s = $0; sub(/^ +/, "", s)
      indent = length($0) - length(s)
      i = match(s, /   *[^ ]/)
      # A spec as wide as the column leaves one space before the text: the column of the
      # options before it tells where the text starts.
      if (i == 0 && column > indent && substr($0, column, 1) == " " && length($0) > column)
        i = column - indent
      else if (i > 0)
        column = indent + i + RLENGTH - 2
      print ".TP"
      if (i > 0) {
        spec = substr(s, 1, i - 1); sub(/ +$/, "", spec)
        print opt_tag(spec)
        t = substr(s, i); sub(/^ +/, "", t)
        line_out(t)
      } else print opt_tag(s)
      in_option = 1; need_pp = 0
      next
    }
    /^   / && in_option { s = $0; sub(/^ +/, "", s); line_out(s); next }
    /^  [^ ]/ {
      s = $0; sub(/^ +/, "", s)
      word = s; sub(/ .*/, "", word)
      if (word in is_command) {
        end_pre()
        rest = substr(s, length(word) + 1); sub(/^ +/, "", rest)
        print ".TP"
        print "\\fB" esc(word) "\\fR"
        print esc(rest) " (\\fBsiro\\-" word "\\fR(1))"
        need_pp = 0
        next
      }
      if (!pre) { print ".PP"; print ".nf"; pre = 1 }
      line_out($0)
      need_pp = 0
      next
    }
    {
      end_pre()
      if (in_option) need_pp = 1
      in_option = 0
      if ($0 ~ /^[^ ].*:$/ && length($0) < 48 && $0 !~ /\. /) {
        s = $0; sub(/:$/, "", s)
        print ".SS " esc(s)
        need_pp = 0
        next
      }
      text($0)
    }
    END {
      end_pre()
      if (exit_text != "") {
        print ".SH \"EXIT STATUS\""
        n = split(exit_text, parts, "\n")
        for (k = 1; k <= n; k++) line_out(parts[k])
      }
      if (ENVIRON["SEE_ALSO"] != "") {
        print ".SH \"SEE ALSO\""
        print ENVIRON["SEE_ALSO"]
      }
    }'
}

# see_also NAME...: "\fBa\fR(1), \fBb\fR(1)"
see_also() {
  local text="" name
  for name in "$@"; do
    text+="${text:+, }\\fB${name//-/\\-}\\fR(1)"
  done
  printf '%s' "$text"
}

tools=()
for tool in "$@"; do tools+=("$(basename "$tool")"); done

for tool in "$@"; do
  name=$(basename "$tool")
  others=()
  for other in "${tools[@]}"; do [[ $other != "$name" ]] && others+=("$other"); done
  if [[ $name != siro ]]; then
    "$tool" --help | page "$name" "${summary[$name]:-$name}" "$(see_also "${others[@]}")" "" \
      >"$out/$name.1"
    continue
  fi
  help=$("$tool" --help)
  # The command list: the first block of lines "  NAME   text" after the usage.
  commands=$(awk 'NR > 1 && /^  [a-z][a-z0-9-]*  +[^ -]/ { print $1; found = 1; next }
                  found { exit }' <<<"$help")
  [[ -n $commands ]] || { echo "manpages.sh: no commands in siro --help" >&2; exit 1; }
  command_pages=()
  for command in $commands; do command_pages+=("siro-$command"); done
  page siro "${summary[siro]}" "$(see_also "${command_pages[@]}" "${others[@]}")" \
    "$(tr '\n' ' ' <<<"$commands")" <<<"$help" >"$out/siro.1"
  for command in $commands; do
    line=$(awk -v c="$command" '$1 == c { $1 = ""; sub(/^ +/, ""); print; exit }' <<<"$help")
    "$tool" "$command" --help | page "siro-$command" "$line" "$(see_also siro)" "" \
      >"$out/siro-$command.1"
  done
done
