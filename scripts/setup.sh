#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need, from Debian's archive.
# Idempotent and non-interactive; run as root (or with sudo available).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev            # Asio, Beast, JSON, UUID (header-only)
  libgtest-dev libgmock-dev   # unit, integration and end-to-end tests
  libbenchmark-dev            # benchmarks
  libcurl4-openssl-dev        # HTTPS for the update check on Linux/macOS
  libssl-dev openssl          # SHA-256/base64 on Linux; test CA for the local HTTPS server
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64  # Windows cross build
  wine wine64                 # runs the Windows build's tests
  imagemagick                 # draws the application icon
  zip                         # packs the Touch Portal .tpp
  unzip                       # the package test reads the .tpp back
  iproute2                    # scripts/bench.sh and soak.sh bring up loopback in a private network namespace
  clang-14 libclang-rt-14-dev # the clang preset; libFuzzer and the sanitizers' runtimes for the fuzz preset
  llvm-14                     # llvm-symbolizer: stack traces of sanitizer and fuzzer reports
  clang-format-14             # scripts/check-format.sh: the layout check of scripts/test.sh
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
