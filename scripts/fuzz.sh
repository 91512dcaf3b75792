#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan) and runs each on its seed corpus.
#   scripts/fuzz.sh [SECONDS] [TARGET...]   default 60 s per target, every target
# Targets run side by side, one per processor (TW_FUZZ_JOBS=N sets how many), so each still
# has a processor of its own for its SECONDS.
# New corpus entries go to build-fuzz/corpus/<target>, crashes and hangs to
# build-fuzz/findings/<target>, each target's log to build-fuzz/findings/<target>.log.
# Exits nonzero when any target finds something. TW_FUZZ_NO_BUILD=1 skips configure and build
# (for runs side by side on one build).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
[ $# -gt 0 ] && shift
build="$top/build-fuzz"

if [ "${TW_FUZZ_NO_BUILD:-0}" != 1 ]; then
  # Line tables (-g1) are all the crash reports need.
  launcher=()
  if command -v ccache >/dev/null; then
    export CCACHE_BASEDIR="$top"
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  CC=clang CXX=clang++ cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
    -DTW_FUZZ=ON -DTW_WERROR=ON -DTW_BUILD_GUI=OFF -DTW_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" --target fuzz_targets -j"$(nproc)"
fi

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for dir in "$top"/tests/fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:symbolize=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
jobs=${TW_FUZZ_JOBS:-$(nproc)}

# Runs one target; its exit status goes to findings/<target>.rc for the table.
run_target() {
  local t=$1 corpus="$build/corpus/$1" findings="$build/findings/$1"
  local log="$build/findings/$t.log"
  mkdir -p "$corpus" "$findings"
  # The first folder takes what the run finds new; the seeds are only read.
  set +e
  "$build/tests/fuzz/$t" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$corpus" "$top/tests/fuzz/corpus/$t" >"$log" 2>&1
  echo $? >"$build/findings/$t.rc"
}

mkdir -p "$build/findings"
running=0
for t in "${targets[@]}"; do
  rm -f "$build/findings/$t.rc"
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_target "$t" &
  running=$((running + 1))
done
wait

failed=()
printf '%-22s %10s %6s %8s %8s %s\n' target execs secs cov ft result
for t in "${targets[@]}"; do
  log="$build/findings/$t.log"
  rc=$(cat "$build/findings/$t.rc" 2>/dev/null || echo "?")
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  if [ "$rc" = 0 ]; then result=clean; else result="FOUND (exit $rc, see $log)"; failed+=("$t"); fi
  printf '%-22s %10s %6s %8s %8s %s\n' "$t" "${execs:-?}" "$seconds" "${cov:-?}" "${ft:-?}" "$result"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "findings in: ${failed[*]}" >&2
  exit 1
fi
