#!/usr/bin/env bash
# Makes the Debian package of a build with CPack and checks it: its control fields, that its
# files are the installed tree under /usr (headers, libraries with their SONAME links, the
# CMake package, the .pc files, the tools), that dpkg installs it into a scratch root and removes
# it again, and that the consumer builds with pkg-config against the files it put there.
#
#   package_test.sh BUILD_DIR C_COMPILER C_FLAGS
#
# CPACK names the cpack program (default: cpack on PATH).
set -euo pipefail
build=$1
cc=$2
cflags=$3
cpack=${CPACK:-cpack}
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "package_test: $*" >&2
  exit 1
}

"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; fail "cpack failed"; }
debs=("$scratch"/out/*.deb)
[[ ${#debs[@]} -eq 1 && -f "${debs[0]}" ]] || fail "cpack made no single .deb: ${debs[*]}"
deb=${debs[0]}

# ---- Control fields ----
field() { dpkg-deb --field "$deb" "$1"; }
[[ "$(field Package)" == siro ]] || fail "Package: $(field Package)"
version=$(field Version)
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "Version: $version"
[[ "$(field Architecture)" == "$(dpkg --print-architecture)" ]] ||
  fail "Architecture: $(field Architecture)"
[[ "$(field Depends)" == *libc6* ]] || fail "Depends: $(field Depends)"
[[ -n "$(field Maintainer)" && -n "$(field Description)" ]] || fail "no Maintainer or Description"
[[ "$(basename "$deb")" == "siro_${version}_$(field Architecture).deb" ]] ||
  fail "file named $(basename "$deb")"

# ---- Contents: everything under /usr, owned by root, the files a user needs present ----
dpkg-deb --contents "$deb" >"$scratch/contents"
major=${version%%.*}
while read -r mode owner _ _ _ path rest; do
  [[ "$owner" == root/root ]] || fail "$path is owned by $owner"
  [[ "$path" == ./usr/* || "$path" == ./ || "$path" == ./usr/ ]] || fail "$path is outside /usr"
  [[ "${mode:8:1}" != w || "$mode" == l* ]] || fail "$path is world-writable"
done <"$scratch/contents"
has() { grep -qE " \./usr/$1( |\$)" "$scratch/contents" || fail "the package lacks /usr/$1"; }
for header in siro.h siro_records.h sirolo.h siro_platform.h siro_version.h siro_emulator.h; do
  has "include/$header"
done
for library in siro sirolo siroplatform siro_emulator; do
  has "lib/lib$library.so.$version"
  has "lib/lib$library.so.$major -> lib$library.so.$version"
done
has "lib/libsiro.so"
has "lib/cmake/siro/siroConfig.cmake"
has "lib/cmake/siro/siroTargets.cmake"
has "lib/pkgconfig/siro.pc"
has "lib/pkgconfig/sirolo.pc"
if [[ -x "$build/tools/siro/siro" ]]; then
  has "bin/siro"
  has "bin/siro-modemd"
fi

# ---- dpkg installs it into a scratch root and removes it cleanly ----
root=$scratch/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
as_root=()
if [[ $(id -u) -ne 0 ]]; then
  command -v fakeroot >/dev/null || fail "not root and no fakeroot for dpkg"
  as_root=(fakeroot)
fi
# The scratch root's database knows no other package, so the dependencies are taken as met. It
# has no shell to run the maintainer scripts in either: they run outside it, with an ldconfig of
# our own first on PATH that notes its call instead of touching this machine's cache.
mkdir -p "$scratch/bin"
printf '#!/bin/sh\necho "ldconfig $*" >>"%s/ldconfig.calls"\n' "$scratch" >"$scratch/bin/ldconfig"
chmod +x "$scratch/bin/ldconfig"
export PATH=$scratch/bin:$PATH
dpkg=("${as_root[@]}" dpkg --root="$root" --force-depends --force-not-root
  --force-script-chrootless --log=/dev/null)
"${dpkg[@]}" --install "$deb" >"$scratch/dpkg.log" 2>&1 ||
  { cat "$scratch/dpkg.log"; fail "dpkg --install failed"; }
[[ "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status} ${Version}' siro)" == \
  "install ok installed $version" ]] || fail "dpkg does not list siro as installed"
[[ -L "$root/usr/lib/libsiro.so.$major" ]] || fail "no /usr/lib/libsiro.so.$major after install"
[[ -s "$scratch/ldconfig.calls" ]] || fail "installing the libraries did not run ldconfig"

# The consumer builds against the unpacked tree with pkg-config, as on a machine with the package.
export PKG_CONFIG_LIBDIR=$root/usr/lib/pkgconfig
export PKG_CONFIG_PATH=
# shellcheck disable=SC2086 # the flags are words
"$cc" $cflags -std=c99 -o "$scratch/consumer" "$here/consumer.c" $(pkg-config --cflags --libs siro) ||
  fail "the consumer does not build against the package's files"
got=$(LD_LIBRARY_PATH=$root/usr/lib "$scratch/consumer") || fail "the consumer failed"
[[ "$got" == "siro $version: hello" ]] || fail "the consumer said \"$got\""

"${dpkg[@]}" --remove siro >>"$scratch/dpkg.log" 2>&1 ||
  { cat "$scratch/dpkg.log"; fail "dpkg --remove failed"; }
left=$(find "$root/usr" -type f -o -type l 2>/dev/null || true)
[[ -z "$left" ]] || fail "files left after dpkg --remove: $left"
echo "$(basename "$deb"): $(grep -c . "$scratch/contents") entries, installed and removed cleanly"
