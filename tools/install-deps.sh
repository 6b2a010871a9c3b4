#!/usr/bin/env bash
# Installs what siro's builds and tests need, when it is missing (Debian/Ubuntu).
#   tools/install-deps.sh          everything the tests need
#   tools/install-deps.sh --demo   only what the demo needs
set -euo pipefail

need=()
have_cmd() { command -v "$1" >/dev/null 2>&1; }
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

have_cmd cmake || need+=(cmake)
have_cmd g++ || need+=(g++)
have_cmd make || need+=(make)
if [[ "${1:-}" != "--demo" ]]; then
  [[ -f /usr/src/googletest/CMakeLists.txt ]] || need+=(googletest)
  have_pkg libbenchmark-dev || need+=(libbenchmark-dev)
  # The checksum benchmark's peers (it skips any that is missing).
  have_pkg zlib1g-dev || need+=(zlib1g-dev)
  have_pkg libdeflate-dev || need+=(libdeflate-dev)
  have_pkg libisal-dev || need+=(libisal-dev)
  # A trivial program links with -m32 even without the 32-bit headers that <mutex> needs.
  if ! printf '#include <mutex>\nint main(){}\n' | g++ -m32 -x c++ -o /dev/null - >/dev/null 2>&1; then
    need+=(g++-multilib)
  fi
  have_cmd sx || need+=(lrzsz)
  have_cmd nm || need+=(binutils)
  have_cmd pkg-config || need+=(pkg-config)
  have_cmd ser2net || need+=(ser2net)
  # libFuzzer comes with clang's runtime libraries.
  have_cmd clang++ || need+=(clang)
  have_pkg libclang-rt-14-dev || need+=(libclang-rt-14-dev)
fi

if ((${#need[@]} == 0)); then
  exit 0
fi

echo "installing: ${need[*]}"
sudo=""
if [[ $(id -u) -ne 0 ]]; then
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq "${need[@]}" >/dev/null
