#!/usr/bin/env bash
# Installs a build of siro into a scratch prefix, moves the installed tree elsewhere (it must not
# care where it lies), and builds the consumer against it twice: as a CMake project with
# find_package(siro), and with pkg-config and the C compiler alone. Both run on sim:loopback.
#
#   install_test.sh BUILD_DIR C_COMPILER C_FLAGS [TOOLCHAIN_FILE]
#
# C_FLAGS are those the build compiles with (-m32, the sanitizers), so that the consumer fits
# the libraries. CMAKE names the cmake program (default: cmake on PATH).
set -euo pipefail
build=$1
cc=$2
cflags=$3
toolchain=${4:-}
cmake=${CMAKE:-cmake}
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "install_test: $*" >&2
  exit 1
}

"$cmake" --install "$build" --prefix "$scratch/staged" >"$scratch/install.log" ||
  { cat "$scratch/install.log"; fail "cmake --install failed"; }
mv "$scratch/staged" "$scratch/moved"
prefix=$scratch/moved

# Only this tree's .pc files, never a siro installed on the machine.
export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig
export PKG_CONFIG_PATH=
version=$(pkg-config --modversion siro) || fail "pkg-config does not find siro.pc"
libdir=$(pkg-config --variable=libdir siro)
[[ "$(pkg-config --modversion sirolo)" == "$version" ]] || fail "sirolo.pc has another version"
expected="siro $version: hello"

# Shared libraries under their SONAME versions, each finding the others beside itself.
for library in siro sirolo siroplatform siro_emulator; do
  so=$libdir/lib$library.so.${version%%.*}
  [[ -e "$so" ]] || fail "$so is missing"
  readelf -d "$so" | grep -q "SONAME.*\[lib$library.so.${version%%.*}\]" ||
    fail "lib$library has no SONAME lib$library.so.${version%%.*}"
done

# CMake: find_package(siro) and siro::siro.
toolchain_arg=()
[[ -n "$toolchain" ]] && toolchain_arg=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
"$cmake" -S "$here" -B "$scratch/with-cmake" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$cflags" "${toolchain_arg[@]}" \
  >"$scratch/cmake.log" 2>&1 || { cat "$scratch/cmake.log"; fail "the consumer's configure failed"; }
"$cmake" --build "$scratch/with-cmake" >"$scratch/build.log" 2>&1 ||
  { cat "$scratch/build.log"; fail "the consumer's CMake build failed"; }
got=$("$scratch/with-cmake/consumer") || fail "the CMake-built consumer failed"
[[ "$got" == "$expected" ]] || fail "the CMake-built consumer said \"$got\""

# pkg-config: -lsiro alone links a program that calls the driver too.
libs=$(pkg-config --libs siro)
[[ "$(echo "$libs" | grep -o -- '-l[^ ]*')" == "-lsiro" ]] || fail "siro.pc links \"$libs\""
# shellcheck disable=SC2086 # the flags are words
"$cc" $cflags -std=c99 -Wall -Wextra -Werror -o "$scratch/consumer" "$here/consumer.c" \
  $(pkg-config --cflags --libs siro) || fail "the pkg-config build failed"
got=$(LD_LIBRARY_PATH=$libdir "$scratch/consumer") || fail "the pkg-config-built consumer failed"
[[ "$got" == "$expected" ]] || fail "the pkg-config-built consumer said \"$got\""

# The tools run from the moved tree.
if [[ -x "$prefix/bin/siro" ]]; then
  "$prefix/bin/siro" --version | grep -q "$version" || fail "the installed siro does not run"
fi
echo "installed, moved and used both ways: $expected"
