#!/usr/bin/env bash
# Installs what siro's builds and tests need, when it is missing (Debian/Ubuntu).
#   tools/install-deps.sh          everything the tests need
#   tools/install-deps.sh --demo   only what the demo needs
# The Windows build's tests need the i686 mingw-w64 compilers and a 32-bit wine, which needs the
# i386 architecture added to dpkg; they come without their recommended packages.
set -euo pipefail

need=()
windows_need=()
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
  have_cmd socat || need+=(socat)
  # The lab network of the network-path tests: namespaces joined by VDE switches and a
  # wirefilter (delay, jitter), nftables for loss and partitions.
  have_cmd ip || need+=(iproute2)
  have_cmd nft || need+=(nftables)
  { have_cmd vde_switch && have_cmd wirefilter; } || need+=(vde2)
  # pySerial's RFC 2217 and socket clients and miniterm, as clients of siro-modemd's listeners.
  have_pkg python3-serial || need+=(python3-serial)
  # The Debian packages: built with debhelper, judged by lintian, their man pages read by man.
  have_cmd dpkg-buildpackage || need+=(dpkg-dev)
  have_cmd dh || need+=(debhelper)
  have_cmd lintian || need+=(lintian)
  have_cmd man || need+=(man-db)
  # The Windows zip's .def files made into an import library by another toolchain's tool.
  have_cmd llvm-dlltool || need+=(llvm)
  # Dial-up peers: mgetty answers an emulated modem, chat (in ppp) dials one.
  [[ -x /usr/sbin/mgetty || -x /sbin/mgetty ]] || need+=(mgetty)
  [[ -x /usr/sbin/chat ]] || need+=(ppp)
  have_cmd i686-w64-mingw32-g++-posix ||
    windows_need+=(g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686)
  have_pkg wine32:i386 || windows_need+=(wine wine32)
fi

if ((${#need[@]} == 0 && ${#windows_need[@]} == 0)); then
  exit 0
fi

echo "installing: ${need[*]} ${windows_need[*]}"
sudo=""
if [[ $(id -u) -ne 0 ]]; then
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
if ((${#windows_need[@]} > 0)) && ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
fi
$sudo apt-get update -qq
if ((${#need[@]} > 0)); then
  $sudo apt-get install -y -qq "${need[@]}" >/dev/null
fi
if ((${#windows_need[@]} > 0)); then
  $sudo apt-get install -y -qq --no-install-recommends "${windows_need[@]}" >/dev/null
fi
