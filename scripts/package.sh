#!/usr/bin/env bash
# Builds the Touch Portal packages of this machine's system (release preset) and of Windows
# (mingw-release preset), copies both into one folder and prints their names and sizes:
#
#   scripts/package.sh [cmake configure options...]
#
# Options go to both configure steps, for example the update service of a published release:
#   scripts/package.sh -DPLUGIN_UPDATE_URL=https://example.org/... -DPLUGIN_DOWNLOAD_URL=https://example.org/...
#
# Environment: OUT (default build/packages) is the folder, JOBS (default: the number of
# processors) the parallel build jobs. Only the plugin program and its package are built, not
# the tests. Needs what scripts/setup.sh installs.
set -euo pipefail
cd "$(dirname "$0")/.."

out=${OUT:-build/packages}
jobs=${JOBS:-$(nproc)}
mkdir -p "$out"

packages=()
for preset in release mingw-release; do
  echo "=== ${preset} ==="
  cmake --preset "$preset" "$@"
  cmake --build --preset "$preset" -j "$jobs" --target tpp
  # The configure step writes down where the package of this build goes.
  tpp=$(cat "build/${preset}/packaging/tpp-file.txt")
  cp "$tpp" "$out/"
  packages+=("$out/$(basename "$tpp")")
done

echo
echo "Packages in $out:"
for p in "${packages[@]}"; do
  printf '  %-52s %10s bytes\n' "$(basename "$p")" "$(wc -c <"$p" | tr -d ' ')"
done
