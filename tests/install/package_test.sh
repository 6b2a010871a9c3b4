#!/usr/bin/env bash
# siro's Debian packages as a user of the distribution gets them: tools/package.sh builds them
# (lintian passes them, its warnings shown), their control fields and contents are checked, then
# `apt install ./*.deb` installs them on this machine, programs are built against what they put
# in /usr (pkg-config, find_package, the C++ layer), the man pages and the completion are where
# man and bash look, and `apt remove --purge` takes everything away again.
#
#   tests/install/package_test.sh [--debs DIR]    DIR: packages made already (else made here)
#
# Installing needs root (or sudo without a password); without it that half is skipped and said
# so. Another run of this test on the machine waits for this one (a lock), and apt waits for
# dpkg's lock instead of failing. Packages of siro installed before the test are left alone:
# the install half is skipped then.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
here=$root/tests/install
scratch=$(mktemp -d)
installed=0
as_root=()
cleanup() {
  if ((installed)); then
    "${as_root[@]}" apt-get remove --purge -y -qq -o DPkg::Lock::Timeout=600 \
      libsiro0 libsiro-dev siro-tools >/dev/null 2>&1 || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

passed=0
failed=0
check() {  # check TEXT COMMAND...: one check, counted
  local text=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    echo "package_test: FAILED: $text" >&2
    failed=$((failed + 1))
  fi
}
finish() {
  echo "package_test: $passed passed, $failed failed${1:+, $1}"
  ((failed == 0))
  exit
}

debs=$scratch/debs
if [[ "${1:-}" == "--debs" ]]; then
  debs=$(cd "$2" && pwd)
else
  tools/package.sh --out "$debs" || { failed=1; finish; }
fi

# ---- The packages' fields ----
version=$(sed -n '1s/^siro (\([^)]*\)).*/\1/p' debian/changelog)
upstream=${version%-*}
project=$(sed -n 's/^project(siro VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
major=${project%%.*}
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
check "debian/changelog's version $upstream is the project's $project" [ "$upstream" = "$project" ]
deb() { echo "$debs/${1}_${version}_$arch.deb"; }
for package in "libsiro$major" libsiro-dev siro-tools; do
  check "$(basename "$(deb "$package")") made" [ -f "$(deb "$package")" ]
done
check "exactly three packages" [ "$(find "$debs" -name '*.deb' | wc -l)" -eq 3 ]
field() { dpkg-deb --field "$(deb "$1")" "$2"; }
check "the library package is named for the SONAME" \
  [ "$(field "libsiro$major" Package)" = "libsiro$major" ]
check "libsiro$major is Multi-Arch: same" [ "$(field "libsiro$major" Multi-Arch)" = same ]
check "libsiro-dev is Multi-Arch: same" [ "$(field libsiro-dev Multi-Arch)" = same ]
check "libsiro-dev depends on its libsiro$major" \
  grep -qF "libsiro$major (= $version)" <<<"$(field libsiro-dev Depends)"
check "siro-tools depends on libsiro$major from the symbols" \
  grep -qE "libsiro$major \(>= [0-9.]+\)" <<<"$(field siro-tools Depends)"
check "libsiro$major depends on libc6" grep -q libc6 <<<"$(field "libsiro$major" Depends)"

# ---- Their contents ----
contents() { dpkg-deb --contents "$(deb "$1")" | awk '{ print $6 ($7 ? " " $7 " " $8 : "") }'; }
has() {  # has PACKAGE PATH...: the package holds each path (an ERE)
  local package=$1 path
  shift
  for path in "$@"; do
    grep -qE "^\./$path( |\$)" <<<"$(contents "$package")" || {
      echo "package_test: $package lacks /$path" >&2
      return 1
    }
  done
}
lib=usr/lib/$multiarch
libraries=(siro sirolo siroplatform siro_emulator)
for library in "${libraries[@]}"; do
  check "libsiro$major holds lib$library.so.$major" \
    has "libsiro$major" "$lib/lib$library\.so\.$project" \
    "$lib/lib$library\.so\.$major -> lib$library\.so\.$project"
  check "libsiro-dev holds lib$library.so and lib$library.a" \
    has libsiro-dev "$lib/lib$library\.so" "$lib/lib$library\.a"
done
check "libsiro$major holds its libraries and its documents only" \
  [ -z "$(contents "libsiro$major" | grep -vE "^\./($lib/lib[a-z_]+\.so\.|usr/share/doc/libsiro$major/|(usr/(lib(/$multiarch)?|share(/doc)?)?/?)?\$)")" ]
check "libsiro-dev holds the headers, the CMake package and the .pc files" \
  has libsiro-dev usr/include/siro\.h usr/include/siro\.hpp usr/include/sirolo\.h \
  usr/include/siro_records\.h usr/include/siro_version\.h usr/include/siro_platform\.h \
  usr/include/siro_emulator\.h "$lib/cmake/siro/siroConfig\.cmake" \
  "$lib/cmake/siro/siroConfigVersion\.cmake" "$lib/pkgconfig/siro\.pc" "$lib/pkgconfig/sirolo\.pc" \
  usr/share/doc/libsiro-dev/guide\.md.*
check "siro-tools holds the tools, their man pages and the completion" \
  has siro-tools usr/bin/siro usr/bin/siro-modemd usr/bin/xmodem-send usr/bin/xmodem-recv \
  usr/share/man/man1/siro\.1\.gz usr/share/man/man1/siro-at\.1\.gz \
  usr/share/man/man1/siro-modemd\.1\.gz usr/share/bash-completion/completions/siro
for package in "libsiro$major" libsiro-dev siro-tools; do
  check "$package has its copyright and changelog" has "$package" \
    "usr/share/doc/$package/copyright" "usr/share/doc/$package/changelog\.Debian\.gz"
done
control() { dpkg-deb --ctrl-tarfile "$(deb "libsiro$major")" | tar -xO "./$1" 2>/dev/null; }
check "libsiro$major has shlibs for each library" \
  [ "$(control shlibs | grep -c "libsiro$major")" -eq ${#libraries[@]} ]
check "libsiro$major has a symbols file with libsiro's 95 functions" \
  [ "$(control symbols | awk '/^libsiro\.so/ { on = 1; next } /^lib/ { on = 0 } on && /@Base/' | wc -l)" -eq 95 ]
check "libsiro$major triggers ldconfig" grep -qx "activate-noawait ldconfig" <<<"$(control triggers)"
# Stripped: no debugging sections, no symbol table in the tools.
unpacked=$scratch/unpacked
for package in "libsiro$major" siro-tools; do dpkg-deb -x "$(deb "$package")" "$unpacked"; done
stripped() {
  local file
  for file in "$unpacked/$lib"/lib*.so.*.* "$unpacked"/usr/bin/*; do
    if readelf -S "$file" | grep -qE '\.debug_|\.symtab'; then
      echo "package_test: $file is not stripped" >&2
      return 1
    fi
  done
}
check "the libraries and tools are stripped" stripped
check "the tools have no run path" \
  [ -z "$(for f in "$unpacked"/usr/bin/*; do readelf -d "$f" | grep -E 'RPATH|RUNPATH'; done)" ]

# ---- Installed on this machine ----
if [[ $(id -u) -ne 0 ]]; then
  if sudo -n true 2>/dev/null; then
    as_root=(sudo -n)
  else
    finish "the install on this machine skipped: not root and no sudo"
  fi
fi
command -v apt-get >/dev/null || finish "the install on this machine skipped: no apt-get"
exec 9>/tmp/siro-package-test.lock
flock 9
for package in "libsiro$major" libsiro-dev siro-tools; do
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed"; then
    finish "the install on this machine skipped: $package was installed before the test"
  fi
done

installed=1
apt() {  # apt ARGUMENTS...: apt-get as root, its output to a log shown when it fails
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -y -o DPkg::Lock::Timeout=600 "$@" \
    >"$scratch/apt.log" 2>&1 || { cat "$scratch/apt.log" >&2; return 1; }
}
check "apt installs the three packages" apt install --no-install-recommends \
  "$(deb "libsiro$major")" "$(deb libsiro-dev)" "$(deb siro-tools)"
((failed == 0)) || finish "nothing more checked"
check "ldconfig knows libsiro.so.$major" grep -q "libsiro\.so\.$major " <<<"$(/sbin/ldconfig -p)"

export PKG_CONFIG_PATH=
unset PKG_CONFIG_LIBDIR
expected="siro $project: OK"
runs() {  # runs PROGRAM: it prints what the consumer prints
  local got
  got=$("$1") && [[ "$got" == "$expected" ]] || { echo "package_test: $1 said \"${got:-}\"" >&2; return 1; }
}
check "pkg-config finds siro $project in /usr" [ "$(pkg-config --modversion siro)" = "$project" ]
# shellcheck disable=SC2046 # the flags are words
check "a C program builds with pkg-config" \
  cc -std=c99 -Wall -Wextra -Werror -o "$scratch/consumer" "$here/consumer.c" $(pkg-config --cflags --libs siro)
check "and runs" runs "$scratch/consumer"
for standard in c++17 c++20; do
  # shellcheck disable=SC2046
  check "a C++ program on siro.hpp builds under $standard" \
    c++ -std=$standard -Wall -Wextra -Wpedantic -Werror -o "$scratch/consumer_$standard" \
    "$here/consumer.cpp" $(pkg-config --cflags --libs siro)
  check "and runs" runs "$scratch/consumer_$standard"
done
check "a CMake project finds siro with find_package" \
  cmake -S "$here" -B "$scratch/with-cmake" -DSIRO_STATIC=ON >"$scratch/cmake.log" 2>&1
check "and builds" cmake --build "$scratch/with-cmake" >"$scratch/build.log" 2>&1
for program in consumer consumer_cpp consumer_static; do
  check "its $program runs" runs "$scratch/with-cmake/$program"
done
check "siro runs" grep -q "$project" <<<"$(siro --version)"
check "man finds siro(1) and siro-at(1)" man -w siro siro-at >/dev/null
check "siro-at(1) tells its options" grep -q -- "--timeout" <<<"$(MANWIDTH=80 man siro-at 2>/dev/null)"
completion=/usr/share/bash-completion/completions/siro
check "bash completes siro's commands" grep -qw at <<<"$(bash -c "source $completion;
  COMP_WORDS=(siro ''); COMP_CWORD=1; _siro; echo \${COMPREPLY[*]}")"

files=$(dpkg -L "libsiro$major" libsiro-dev siro-tools | while read -r f; do
  if [[ -f $f || -L $f ]]; then echo "$f"; fi
done)
check "apt removes the three packages" apt remove --purge "libsiro$major" libsiro-dev siro-tools
installed=0
left=$(while read -r f; do if [[ -e $f || -L $f ]]; then echo "$f"; fi; done <<<"$files")
check "nothing of them is left: ${left:-}" [ -n "$files" -a -z "$left" ]
check "ldconfig forgot libsiro.so.$major" [ -z "$(/sbin/ldconfig -p | grep "libsiro\.so\.$major ")" ]
finish
