#!/usr/bin/env bash
# Installs a build of siro into a scratch prefix, moves the installed tree elsewhere (it must not
# care where it lies), and builds the consumers against it: as a CMake project with
# find_package(siro), and with pkg-config and the compilers alone, in C and in C++ (siro.hpp,
# C++17 and C++20), and linked to the static libraries where the build has no sanitizer. All
# run on sim:modem. Then each install component alone: Runtime, Development and Tools install
# exactly their parts, and together everything. The version file takes the versions the
# SOVERSION rule calls compatible, and no other.
#
#   install_test.sh BUILD_DIR C_COMPILER CXX_COMPILER C_FLAGS [TOOLCHAIN_FILE]
#
# C_FLAGS are those the build compiles with (-m32, the sanitizers), so that the consumer fits
# the libraries. CMAKE names the cmake program (default: cmake on PATH).
set -euo pipefail
build=$1
cc=$2
cxx=$3
cflags=$4
toolchain=${5:-}
cmake=${CMAKE:-cmake}
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

passed=0
fail() {
  echo "install_test: $*" >&2
  echo "install_test: $passed passed, 1 failed"
  exit 1
}
ok() { passed=$((passed + 1)); }

"$cmake" --install "$build" --prefix "$scratch/staged" >"$scratch/install.log" ||
  { cat "$scratch/install.log"; fail "cmake --install failed"; }
mv "$scratch/staged" "$scratch/moved"
prefix=$(cd "$scratch/moved" && pwd -P)

# Only this tree's .pc files, never a siro installed on the machine.
pc_dir=$(cd "$prefix" && find . -path '*/pkgconfig/siro.pc' | head -1)
[[ -n $pc_dir ]] || fail "no siro.pc installed"
export PKG_CONFIG_LIBDIR=$prefix/$(dirname "$pc_dir")
export PKG_CONFIG_PATH=
version=$(pkg-config --modversion siro) || fail "pkg-config does not find siro.pc"
libdir=$(cd "$(pkg-config --variable=libdir siro)" && pwd -P)
[[ "$(pkg-config --modversion sirolo)" == "$version" ]] || fail "sirolo.pc has another version"
major=${version%%.*}
minor=${version#*.}
minor=${minor%%.*}
expected="siro $version: OK"
ok

# Shared libraries under their SONAME versions, each finding the others beside itself.
for library in siro sirolo siroplatform siro_emulator; do
  so=$libdir/lib$library.so.$major
  [[ -e "$so" ]] || fail "$so is missing"
  readelf -d "$so" | grep -q "SONAME.*\[lib$library.so.$major\]" ||
    fail "lib$library has no SONAME lib$library.so.$major"
  [[ -f $libdir/lib$library.a ]] || fail "no static lib$library.a"
  # The ABI is C: no C++ name leaks out (a template's type information, say).
  leaked=$(nm -D --defined-only "$so" | awk '$3 ~ /^_Z/ { print $3 }')
  [[ -z $leaked ]] || fail "lib$library exports C++ names: $leaked"
done
ok

sanitized=0
[[ $cflags == *-fsanitize* ]] && sanitized=1
static=OFF
((sanitized)) || static=ON

# CMake: find_package(siro) and siro::siro, in C and C++; siro::siro_static.
toolchain_arg=()
[[ -n "$toolchain" ]] && toolchain_arg=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
"$cmake" -S "$here" -B "$scratch/with-cmake" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_FLAGS="$cflags" \
  -DCMAKE_CXX_FLAGS="$cflags" -DSIRO_STATIC=$static "${toolchain_arg[@]}" \
  >"$scratch/cmake.log" 2>&1 || { cat "$scratch/cmake.log"; fail "the consumer's configure failed"; }
"$cmake" --build "$scratch/with-cmake" >"$scratch/build.log" 2>&1 ||
  { cat "$scratch/build.log"; fail "the consumer's CMake build failed"; }
programs=(consumer consumer_cpp)
[[ $static == ON ]] && programs+=(consumer_static)
for program in "${programs[@]}"; do
  got=$("$scratch/with-cmake/$program") || fail "the CMake-built $program failed"
  [[ "$got" == "$expected" ]] || fail "the CMake-built $program said \"$got\""
  ok
done
if [[ $static == ON ]] && readelf -d "$scratch/with-cmake/consumer_static" | grep -q 'NEEDED.*libsiro'; then
  fail "consumer_static needs a shared siro library"
fi

# pkg-config: -lsiro alone links a program that calls the driver too.
libs=$(pkg-config --libs siro)
[[ "$(echo "$libs" | grep -o -- '-l[^ ]*')" == "-lsiro" ]] || fail "siro.pc links \"$libs\""
# shellcheck disable=SC2086 # the flags are words
"$cc" $cflags -std=c99 -Wall -Wextra -Werror -o "$scratch/consumer" "$here/consumer.c" \
  $(pkg-config --cflags --libs siro) || fail "the pkg-config build failed"
got=$(LD_LIBRARY_PATH=$libdir "$scratch/consumer") || fail "the pkg-config-built consumer failed"
[[ "$got" == "$expected" ]] || fail "the pkg-config-built consumer said \"$got\""
ok
for standard in c++17 c++20; do
  # shellcheck disable=SC2086
  "$cxx" $cflags -std=$standard -Wall -Wextra -Wpedantic -Werror -o "$scratch/consumer_$standard" \
    "$here/consumer.cpp" $(pkg-config --cflags --libs siro) ||
    fail "the C++ consumer does not build under $standard"
  got=$(LD_LIBRARY_PATH=$libdir "$scratch/consumer_$standard") ||
    fail "the $standard consumer failed"
  [[ "$got" == "$expected" ]] || fail "the $standard consumer said \"$got\""
  ok
done
if [[ $static == ON ]]; then
  # shellcheck disable=SC2086
  "$cc" $cflags -static -std=c99 -o "$scratch/consumer_static" "$here/consumer.c" \
    $(pkg-config --static --cflags --libs siro) 2>"$scratch/static.log" ||
    { cat "$scratch/static.log"; fail "pkg-config --static does not link the static libraries"; }
  got=$("$scratch/consumer_static") || fail "the static consumer failed"
  [[ "$got" == "$expected" ]] || fail "the static consumer said \"$got\""
  ok
fi

# The tools run from the moved tree.
if [[ -x "$prefix/bin/siro" ]]; then
  "$prefix/bin/siro" --version | grep -q "$version" || fail "the installed siro does not run"
  ok
fi

# The version file: the same MAJOR and at least the MINOR asked for (the SOVERSION rule), asked
# by a project for the same machine (a 32-bit tree's version file refuses a 64-bit project), of
# this tree alone (a siro installed on the machine, the package test's say, answers nothing).
wants() {
  "$cmake" -S "$here/version" -B "$scratch/version-$1" -DSIRO_ROOT="$prefix" "${toolchain_arg[@]}" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$cflags" -DWANTED="$1" \
    >"$scratch/version-$1.log" 2>&1
}
wants "$major.$minor" || fail "find_package(siro $major.$minor) refused its own version"
wants "$major" || fail "find_package(siro $major) refused"
! wants "$major.$((minor + 1))" || fail "find_package(siro $major.$((minor + 1))) took $version"
! wants "$((major + 1)).0" || fail "find_package(siro $((major + 1)).0) took $version"
ok

# ---- Each component alone ----
files() { (cd "$1" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort); }
files "$prefix" >"$scratch/all"
lib=${libdir#"$prefix"/}
for component in Runtime Development Tools; do
  "$cmake" --install "$build" --prefix "$scratch/$component" --component "$component" \
    >"$scratch/install-$component.log" || fail "cmake --install --component $component failed"
  mkdir -p "$scratch/$component"
  files "$scratch/$component" >"$scratch/$component.files"
done
check_part() {  # check_part COMPONENT REGEX: every file of the component matches
  local outside
  outside=$(grep -Ev "$2" "$scratch/$1.files" || true)
  [[ -z $outside ]] || fail "$1 installs what is not its own: $outside"
}
check_part Runtime "^$lib/lib[a-z_]+\.so\.$major(\.[0-9]+\.[0-9]+)?\$"
check_part Development "^(include/[a-z_]+\.h(pp)?|$lib/lib[a-z_]+\.(so|a)|$lib/cmake/siro/[A-Za-z-]+\.cmake|$lib/pkgconfig/[a-z]+\.pc)\$"
check_part Tools "^(bin/[a-z-]+|share/man/man1/[a-z-]+\.1|share/bash-completion/completions/siro)\$"
grep -qx "$lib/libsiro.so.$major" "$scratch/Runtime.files" || fail "Runtime lacks libsiro.so.$major"
grep -qx "include/siro.hpp" "$scratch/Development.files" || fail "Development lacks siro.hpp"
if [[ -x "$prefix/bin/siro" ]]; then
  grep -qx "share/man/man1/siro-at.1" "$scratch/Tools.files" || fail "Tools lacks siro-at.1"
fi
sort -m "$scratch/Runtime.files" "$scratch/Development.files" "$scratch/Tools.files" >"$scratch/parts"
diff "$scratch/all" "$scratch/parts" >"$scratch/diff" ||
  fail "the components together are not the whole install: $(cat "$scratch/diff")"
ok
echo "installed, moved and used: $expected"
echo "install_test: $passed passed, 0 failed"
