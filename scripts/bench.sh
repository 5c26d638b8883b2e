#!/usr/bin/env bash
# Builds relay_bench and the plugin with the release preset, prepares the Node relay of bench/node
# in build/node-relay when node and npm are installed, and runs the benchmark, inside a
# private network namespace when it can, so that its Touch Portal port (12136) never clashes
# with anything else. Extra arguments go to relay_bench (see `relay_bench --help`).
# The benchmark prints figures; it never fails on timing. Exit status 1 means a relay wrote a
# wrong line, lost an event or failed a step.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
jobs="${BENCH_JOBS:-2}"

cmake --preset release -DBRINDLE_WERROR=ON >/dev/null
# The allocation counter relay_bench preloads is built where the build defines it (glibc on Linux);
# without it the allocations table shows "-".
targets=(StreamerBot-Brindle relay_bench)
if cmake --build --preset release --target help 2>/dev/null | grep '^brindle_alloc_count:' >/dev/null; then
  targets+=(brindle_alloc_count)
fi
cmake --build --preset release -j"$jobs" --target "${targets[@]}"

# The Node relay: compared when node and npm are present. Its files are copied to build/node-relay
# on every run; its packages are installed there from the lock file, again only when that changed.
node_src="$root/bench/node"
node_dir="$root/build/node-relay"
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  mkdir -p "$node_dir"
  cp "$node_src/relay.js" "$node_src/package.json" "$node_dir/"
  if [ ! -d "$node_dir/node_modules" ] || ! cmp -s "$node_src/package-lock.json" "$node_dir/package-lock.json"; then
    rm -rf "$node_dir/node_modules"
    cp "$node_src/package-lock.json" "$node_dir/"
    # --ignore-scripts: touchportal-api's install script runs tsc, which it does not ship, so a
    # plain `npm ci` fails; the relay needs no install script of any package.
    if ! (cd "$node_dir" && npm ci --ignore-scripts --no-audit --no-fund >&2); then
      echo "bench.sh: npm ci failed in $node_dir; the node row will be skipped" >&2
      rm -rf "$node_dir/node_modules"
    fi
  fi
else
  echo "bench.sh: node/npm not installed; the node row will be skipped" >&2
fi

bench="$root/build/release/bench/relay_bench"
inner='ip link set lo up && exec "$0" "$@"'
if command -v ip >/dev/null 2>&1 && unshare --net true 2>/dev/null; then
  exec unshare --net sh -c "$inner" "$bench" "$@"
elif command -v ip >/dev/null 2>&1 && unshare --user --map-root-user --net true 2>/dev/null; then
  exec unshare --user --map-root-user --net sh -c "$inner" "$bench" "$@"
else
  echo "bench.sh: no private network namespace (needs root or user namespaces, and iproute2);" \
       "running on the shared loopback, so 127.0.0.1:12136 must be free" >&2
  exec "$bench" "$@"
fi
