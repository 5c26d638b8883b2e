#!/usr/bin/env bash
# Builds the plugin and the soak program with the release preset and runs the soak against the
# plugin executable, inside a private network namespace when it can (the Touch Portal port 12136
# is fixed). Extra arguments go to soak (see `soak --help`), e.g.
#   scripts/soak.sh --plugin /path/to/StreamerBot-Brindle --cycles 100 --stall-seconds 20
# It takes a while: with the default 1,000 drop/return cycles and a Reconnect Delay of 1 s the
# cycles alone take about 17 minutes. Every wait is bounded; exit status 1 means a check failed
# (a lost or reordered event, a missed reconnection, memory that kept growing, a slow exit).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
jobs="${BENCH_JOBS:-2}"

cmake --preset release -DBRINDLE_WERROR=ON >/dev/null
cmake --build --preset release -j"$jobs" --target StreamerBot-Brindle soak

soak="$root/build/release/bench/soak"
inner='ip link set lo up && exec "$0" "$@"'
if command -v ip >/dev/null 2>&1 && unshare --net true 2>/dev/null; then
  exec unshare --net sh -c "$inner" "$soak" "$@"
elif command -v ip >/dev/null 2>&1 && unshare --user --map-root-user --net true 2>/dev/null; then
  exec unshare --user --map-root-user --net sh -c "$inner" "$soak" "$@"
else
  echo "soak.sh: no private network namespace (needs root or user namespaces, and iproute2);" \
       "running on the shared loopback, so 127.0.0.1:12136 must be free" >&2
  exec "$soak" "$@"
fi
