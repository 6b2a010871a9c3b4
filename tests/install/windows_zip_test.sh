#!/usr/bin/env bash
# The Windows distribution as a Windows developer gets it: tools/package-windows.sh makes the zip
# of a Windows build, and the zip alone (no source tree) builds the consumers with the i686
# mingw-w64 compilers, by CMake (find_package(siro), siro::siro) and by a plain command line, in C
# and in C++ (siro.hpp), and once against import libraries that LLVM's dlltool makes from the
# zip's .def files. Each runs under wine on sim:modem with only the zip's DLLs beside it.
#
#   windows_zip_test.sh BUILD_DIR EMULATOR...     EMULATOR: how to run a Windows program (wine)
set -euo pipefail
build=$1
shift
emulator=("$@")
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
passed=0
fail() {
  echo "windows_zip_test: $*" >&2
  echo "windows_zip_test: $passed passed, 1 failed"
  exit 1
}
ok() { passed=$((passed + 1)); }
mingw=i686-w64-mingw32

zip=$("$root/tools/package-windows.sh" --build "$build" --out "$scratch/out") ||
  fail "package-windows.sh failed"
version=$(sed -n 's/^#define SIRO_VERSION_STRING "\(.*\)"$/\1/p' "$build/include/siro_version.h")
[[ $(basename "$zip") == "siro-$version-win32.zip" ]] || fail "the zip is named $(basename "$zip")"
mkdir "$scratch/unpacked"
(cd "$scratch/unpacked" && cmake -E tar xf "$zip")
dist=$scratch/unpacked/siro-$version-win32
for file in bin/siro.dll bin/sirolo32.dll lib/libsiro.dll.a lib/libsirolo32.dll.a lib/siro.def \
  lib/sirolo32.def include/siro.h include/sirolo.h include/siro_records.h include/siro_version.h \
  include/siro.hpp lib/cmake/siro/siroConfig.cmake lib/cmake/siro/siroConfigVersion.cmake \
  doc/guide.md LICENSE.txt README.md; do
  [[ -f $dist/$file ]] || fail "the zip lacks $file"
done
# Every tool the build makes (by its install rules) is in the zip.
for exe in "$build"/bin/*.exe; do
  case $(basename "$exe") in *_test.exe | *_bench.exe | siro-demo.exe) continue ;; esac
  [[ -f $dist/bin/$(basename "$exe") ]] || fail "the zip lacks the tool $(basename "$exe")"
done
ok

# The consumers' sources alone, beside the unpacked zip.
mkdir "$scratch/src"
cp "$here/consumer.c" "$here/consumer.cpp" "$here/CMakeLists.txt" "$scratch/src/"
expected="siro $version: OK"
runs() {  # runs EXE: under wine with the zip's DLLs beside it, it says what the consumer says
  local dir got imports
  dir=$(dirname "$1")
  cp "$dist"/bin/*.dll "$dir/"
  imports=$($mingw-objdump -p "$1" | sed -n 's/^\tDLL Name: //p' | tr 'A-Z' 'a-z')
  if grep -qvE '^(siro|sirolo32|kernel32|msvcrt|user32|advapi32|ws2_32|api-ms-win-.*)\.dll$' \
    <<<"$imports"; then
    fail "$(basename "$1") needs DLLs that are not the system's or siro's: $(tr '\n' ' ' <<<"$imports")"
  fi
  got=$(cd "$dir" && "${emulator[@]}" "./$(basename "$1")" 2>/dev/null | tr -d '\r') ||
    fail "$(basename "$1") failed under wine: $got"
  [[ "$got" == "$expected" ]] || fail "$(basename "$1") said \"$got\""
  ok
}

# CMake, with a toolchain file of the consumer's own.
cat >"$scratch/toolchain.cmake" <<TOOLCHAIN
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER $mingw-gcc)
set(CMAKE_CXX_COMPILER $mingw-g++)
TOOLCHAIN
cmake -S "$scratch/src" -B "$scratch/with-cmake" -DCMAKE_TOOLCHAIN_FILE="$scratch/toolchain.cmake" \
  -DCMAKE_PREFIX_PATH="$dist" -DCMAKE_BUILD_TYPE=Release >"$scratch/cmake.log" 2>&1 ||
  { cat "$scratch/cmake.log"; fail "the consumer's configure failed"; }
cmake --build "$scratch/with-cmake" >"$scratch/build.log" 2>&1 ||
  { cat "$scratch/build.log"; fail "the consumer's CMake build failed"; }
runs "$scratch/with-cmake/consumer.exe"
runs "$scratch/with-cmake/consumer_cpp.exe"

# A plain command line, C and C++.
mkdir "$scratch/plain"
$mingw-gcc -std=c99 -Wall -Wextra -Werror "$scratch/src/consumer.c" -I"$dist/include" \
  -L"$dist/lib" -lsiro -lsirolo32 -o "$scratch/plain/consumer.exe" || fail "gcc did not build it"
runs "$scratch/plain/consumer.exe"
# -static takes the C++ runtime in; it makes the linker look for no .dll.a, so they are named.
$mingw-g++ -std=c++17 -Wall -Wextra -Wpedantic -Werror "$scratch/src/consumer.cpp" \
  -I"$dist/include" "$dist/lib/libsiro.dll.a" "$dist/lib/libsirolo32.dll.a" -static \
  -o "$scratch/plain/consumer_cpp.exe" ||
  fail "g++ did not build the C++ consumer"
runs "$scratch/plain/consumer_cpp.exe"

# Import libraries of another toolchain, from the .def files.
if command -v llvm-dlltool >/dev/null; then
  mkdir "$scratch/llvm"
  llvm-dlltool -m i386 -k -d "$dist/lib/siro.def" -D siro.dll -l "$scratch/llvm/siro.lib"
  llvm-dlltool -m i386 -k -d "$dist/lib/sirolo32.def" -D sirolo32.dll -l "$scratch/llvm/sirolo32.lib"
  $mingw-gcc -std=c99 "$scratch/src/consumer.c" -I"$dist/include" "$scratch/llvm/siro.lib" \
    "$scratch/llvm/sirolo32.lib" -o "$scratch/llvm/consumer.exe" ||
    fail "the consumer does not link against llvm-dlltool's import libraries"
  runs "$scratch/llvm/consumer.exe"
else
  echo "windows_zip_test: no llvm-dlltool: the .def files not made into another toolchain's import library"
fi
echo "windows_zip_test: $passed passed, 0 failed"
