#!/usr/bin/env bash
# Builds and runs the whole test suite.
#   scripts/test.sh            release build with warnings as errors, every test
#   scripts/test.sh --asan     AddressSanitizer + UndefinedBehaviorSanitizer build, every test
#   scripts/test.sh --tsan     ThreadSanitizer build, the tests labelled "threaded"
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-release}
"$top/scripts/install-deps.sh"

# Debug info is line tables only (-g1): enough for the sanitizers' reports and for backtraces,
# and it halves the compile time of the test sources against full debug info.
rel=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
     "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
dbg=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1)
case "$mode" in
  release|"") dir=build; flags=("${rel[@]}"); ctest_args=() ;;
  --asan) dir=build-asan; flags=("${dbg[@]}" -DTW_SANITIZE=address -DTW_BUILD_BENCH=OFF); ctest_args=() ;;
  --tsan) dir=build-tsan; flags=("${rel[@]}" -DTW_SANITIZE=thread -DTW_BUILD_BENCH=OFF -DTW_BUILD_GUI=OFF); ctest_args=(-L threaded) ;;
  *) echo "usage: $0 [--asan|--tsan]" >&2; exit 2 ;;
esac

# ccache, where installed, keeps compiled objects across build folders and fresh clones (paths
# are taken relative to the clone).
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$top"
  flags+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$top" -B "$top/$dir" -G Ninja -DTW_WERROR=ON "${flags[@]}" >/dev/null
# The ThreadSanitizer run builds only the programs whose tests it runs.
targets=()
[ "$mode" = --tsan ] && targets=(--target threaded_tests)
cmake --build "$top/$dir" -j"$(nproc)" "${targets[@]}"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
export QT_QPA_PLATFORM=offscreen
cd "$top/$dir"
ctest --output-on-failure -j"$(nproc)" --timeout 600 "${ctest_args[@]}"
