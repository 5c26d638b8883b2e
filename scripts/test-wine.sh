#!/usr/bin/env bash
# Builds the Windows program (MinGW-w64 cross build, warnings as errors) and tests it under Wine:
# first the Windows unit tests (ctest --preset mingw-release, each test program run by Wine), then
# the native end-to-end tests of build/release against the Windows program. Headless, in a fresh
# Wine prefix inside build/mingw-release on every run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

section() { printf '\n=== %s ===\n' "$*"; }
started=$SECONDS
lap=$SECONDS
took() {
  echo "--- $1 took $((SECONDS - lap)) s"
  lap=$SECONDS
}

section "Windows build (mingw-release)"
cmake --preset mingw-release -DBRINDLE_WERROR=ON
cmake --build --preset mingw-release -j "${jobs}"
took "Windows build"

# The end-to-end tests are Linux programs that start the plugin; scripts/test.sh has built them
# already, a run of this script alone builds just what it needs.
section "Native end-to-end test programs (release)"
if [ ! -f build/release/CMakeCache.txt ]; then
  cmake --preset release -DBRINDLE_WERROR=ON
fi
cmake --build --preset release -j "${jobs}" \
  --target startup_e2e_test sb_e2e_test update_e2e_test entry_tp_choices_e2e_test brindle-standins
took "Native end-to-end build"

section "Wine prefix"
export WINEPREFIX="${root}/build/mingw-release/wineprefix"
export WINEDEBUG=-all
# No Mono or Gecko: nothing here needs .NET or HTML, and their installers would want a display.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
wineserver -k 2>/dev/null || true  # a server left over from an interrupted run
rm -rf "${WINEPREFIX}"
wineboot -i
wineserver -w
# One server for the whole run, so that each test program starts without booting Wine again.
wineserver -p
trap 'wineserver -k 2>/dev/null || true' EXIT
# The first Wine program of a server session starts Wine's background services (services.exe,
# winedevice.exe, rpcss.exe ...), which inherit its standard streams and live as long as the
# server. Start them here with streams of their own, or they would hold a test's output pipes open.
wine cmd /c exit </dev/null >/dev/null 2>&1
wine --version

# The Windows update check trusts the system store alone: give it the update tests' CA.
ca="${root}/build/release/tests/update/certs/ca.pem"
wine build/mingw-release/tests/package/add_root_cert.exe "$(winepath -w "${ca}")"
echo "Trusted ${ca} in CurrentUser\\Root"
took "Wine prefix"

section "Windows unit tests under Wine"
ctest --preset mingw-release -j "${jobs}"
took "Windows unit tests"

section "End-to-end tests against the Windows program under Wine"
export BRINDLE_PLUGIN_EXE="${root}/build/mingw-release/StreamerBot-Brindle.exe"
export BRINDLE_UPDATE_PLUGIN_EXE="${root}/build/mingw-release/tests/update/brindle_update_plugin.exe"
export BRINDLE_PLUGIN_WRAPPER=wine
ctest --test-dir build/release -L e2e --no-tests=error --output-on-failure --timeout 300
took "End-to-end tests under Wine"

echo
echo "Wine run passed in $((SECONDS - started)) s."
