#!/usr/bin/env bash
# Makes siro's Debian packages, libsiro0, libsiro-dev and siro-tools (debian/), from a copy of
# this tree, and checks them with lintian: no error passes, its warnings are shown.
#
#   tools/package.sh [--out DIR]      DIR: build/packages (the .debs, .buildinfo and .changes)
#
# JOBS=N caps the build's parallel jobs (else one a processor), for a machine shared with others.
#
# `apt install ./build/packages/*.deb` installs them. The build is dpkg-buildpackage's own
# (debhelper's CMake build with the distribution's flags, in the copy), beside any build here.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build/packages
if [[ "${1:-}" == "--out" ]]; then
  out=$2
  shift 2
fi
for tool in dpkg-buildpackage dh lintian; do
  command -v "$tool" >/dev/null || { echo "package.sh: no $tool (tools/install-deps.sh)" >&2; exit 1; }
done
jobs=$(nproc 2>/dev/null || echo 2)
if [[ -n ${JOBS:-} ]]; then
  [[ $JOBS =~ ^[1-9][0-9]*$ ]] ||
    { echo "package.sh: JOBS=$JOBS is no number of jobs" >&2; exit 2; }
  if ((JOBS < jobs)); then jobs=$JOBS; fi
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The source without its builds: dpkg-buildpackage writes beside the tree it builds.
mkdir -p "$work/siro"
tar -C "$root" --exclude=./build --exclude=./.git --exclude=./.cache -cf - . |
  tar -C "$work/siro" -xf -
# No -dbgsym packages: `apt install ./*.deb` takes exactly the three.
(cd "$work/siro" && DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:-} noddebs" dpkg-buildpackage -b -uc -us -j"$jobs" >"$work/build.log" 2>&1) || {
  tail -50 "$work/build.log"
  echo "package.sh: dpkg-buildpackage failed" >&2
  exit 1
}
mkdir -p "$out"
rm -f "$out"/*.deb "$out"/*.ddeb "$out"/*.buildinfo "$out"/*.changes
find "$work" -maxdepth 1 -type f \( -name '*.deb' -o -name '*.ddeb' -o -name '*.buildinfo' \
  -o -name '*.changes' \) -exec mv {} "$out/" \;
ls "$out"/*.deb

# lintian's verdict on the packages: errors fail, warnings are shown (and listed in the notes).
lintian --fail-on error --tag-display-limit 0 "$out"/*.changes >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log"; echo "package.sh: lintian found errors" >&2; exit 1; }
if [[ -s "$work/lintian.log" ]]; then
  echo "lintian:"
  cat "$work/lintian.log"
else
  echo "lintian: nothing to say"
fi
