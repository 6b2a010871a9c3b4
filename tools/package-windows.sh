#!/usr/bin/env bash
# Makes siro's distribution for Windows developers: build/packages/siro-VERSION-win32.zip, with
# the DLLs, the tools, the mingw import libraries and the DLLs' .def files, the headers, a CMake
# package for mingw (find_package(siro) gives siro::siro), the guide, the licence and a README
# (docs/windows.md).
#
#   tools/package-windows.sh [--build DIR] [--out DIR]
#
# JOBS=N caps the build's parallel jobs (else one a processor), for a machine shared with others.
#
# Without --build it makes an optimised 32-bit Windows build of its own (build/win32-release,
# i686 mingw-w64); with it, it takes the Windows build in DIR as it is. What goes in is what the
# build installs, part by part (cmake --install --component Runtime, Development, Tools): every
# tool the Windows build makes is in the zip.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=
out=$root/build/packages
while (($# > 0)); do
  case $1 in
    --build) build=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) echo "usage: tools/package-windows.sh [--build DIR] [--out DIR]" >&2; exit 2 ;;
  esac
done
jobs=$(nproc 2>/dev/null || echo 2)
if [[ -n ${JOBS:-} ]]; then
  [[ $JOBS =~ ^[1-9][0-9]*$ ]] ||
    { echo "package-windows.sh: JOBS=$JOBS is no number of jobs" >&2; exit 2; }
  if ((JOBS < jobs)); then jobs=$JOBS; fi
fi
if [[ -z $build ]]; then
  build=$root/build/win32-release
  cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw32.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DSIRO_BUILD_TESTS=OFF -DSIRO_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" -j"$jobs" >/dev/null
fi
version=$(sed -n 's/^#define SIRO_VERSION_STRING "\(.*\)"$/\1/p' "$build/include/siro_version.h")
[[ -n $version ]] || { echo "package-windows.sh: $build is no configured siro build" >&2; exit 1; }
name=siro-$version-win32
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage=$work/$name

for component in Runtime Development Tools; do
  cmake --install "$build" --prefix "$stage" --component "$component" --strip >/dev/null
done
mkdir -p "$stage/doc"
cp "$root/docs/guide.md" "$stage/doc/guide.md"
cp "$root/LICENSE" "$stage/LICENSE.txt"
cp "$root/docs/windows.md" "$stage/README.md"
for file in bin/siro.dll bin/sirolo32.dll lib/libsiro.dll.a lib/libsirolo32.dll.a lib/siro.def \
  lib/sirolo32.def include/siro.h include/siro.hpp lib/cmake/siro/siroConfig.cmake; do
  [[ -f $stage/$file ]] || { echo "package-windows.sh: $build installs no $file" >&2; exit 1; }
done

mkdir -p "$out"
rm -f "$out/$name.zip"
(cd "$work" && cmake -E tar cf "$out/$name.zip" --format=zip "$name")
echo "$out/$name.zip"
