#!/usr/bin/env bash
# Sets everything up, builds the release preset and shows the plugin at work: the bundled
# stand-ins play Touch Portal (127.0.0.1:12136) and Streamer.bot, and print the traffic.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake --preset release -DBRINDLE_TESTS=ON > /dev/null
cmake --build --preset release -j "$(nproc)" --target StreamerBot-Brindle brindle-standins
exec build/release/tools/brindle-standins --plugin build/release/StreamerBot-Brindle "$@"
