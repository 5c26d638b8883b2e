#!/usr/bin/env bash
# Runs one libFuzzer target of tests/fuzz for a while, or each of them in turn:
#   scripts/fuzz.sh TARGET SECONDS   e.g. scripts/fuzz.sh ws_url 600
#   scripts/fuzz.sh all SECONDS      every target that the fuzz preset builds
#   scripts/fuzz.sh list             the targets
# Builds the fuzz preset (clang, ASan + UBSan) first. Each run starts from the target's committed
# seed corpus (tests/fuzz/corpus/TARGET) plus what earlier runs found (build/fuzz/corpus/TARGET),
# with tests/fuzz/TARGET.dict as its dictionary when there is one;
# an input that fails is kept as build/fuzz/findings/TARGET-crash-<sha1> and the script exits 1.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { echo "usage: $0 TARGET|all SECONDS | $0 list" >&2; exit 2; }
[ $# -ge 1 ] || usage

jobs=${BRINDLE_JOBS:-$(nproc)}
cmake --preset fuzz -DBRINDLE_WERROR=ON >/dev/null
cmake --build --preset fuzz -j "${jobs}"
bin=build/fuzz/tests/fuzz
targets=()
for exe in "${bin}"/fuzz_*; do
  [ -x "${exe}" ] && targets+=("$(basename "${exe}" | sed 's/^fuzz_//')")
done

if [ "$1" = list ]; then
  printf '%s\n' "${targets[@]}"
  exit 0
fi
[ $# -eq 2 ] || usage
seconds=$2

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"

run() {
  local target=$1
  local exe="${bin}/fuzz_${target}"
  [ -x "${exe}" ] || { echo "no fuzz target '${target}' (have: ${targets[*]})" >&2; exit 2; }
  local corpus=build/fuzz/corpus/${target}
  local findings=build/fuzz/findings
  mkdir -p "${corpus}" "${findings}"
  echo "=== fuzz ${target} for ${seconds} s ==="
  local log=build/fuzz/${target}.log
  local status=0
  local extra=()
  [ -f "tests/fuzz/${target}.dict" ] && extra+=("-dict=tests/fuzz/${target}.dict")
  "${exe}" "${extra[@]}" -max_total_time="${seconds}" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="${findings}/${target}-" "${corpus}" "tests/fuzz/corpus/${target}" >"${log}" 2>&1 || status=$?
  local execs
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "${log}" | tail -1)
  if [ "${status}" -ne 0 ]; then
    tail -n 60 "${log}"
    echo "fuzz ${target}: FINDING after ${execs:-?} executions (exit ${status}); input in ${findings}/, log in ${log}" >&2
    return 1
  fi
  echo "fuzz ${target}: ${execs} executions in ${seconds} s, no finding (corpus: $(ls "${corpus}" | wc -l) inputs)"
}

if [ "$1" = all ]; then
  failed=0
  for t in "${targets[@]}"; do run "${t}" || failed=1; done
  exit "${failed}"
fi
run "$1"
