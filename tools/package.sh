#!/usr/bin/env bash
# Builds siro optimised and makes its Debian package with CPack:
# build/release/siro_<version>_<architecture>.deb, which `sudo dpkg -i` installs.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh --demo
cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc 2>/dev/null || echo 2)"
cd build/release
cpack -G DEB
