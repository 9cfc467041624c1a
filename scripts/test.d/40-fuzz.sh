# Fuzzing: the libFuzzer targets of tests/fuzz/ built by clang with
# AddressSanitizer and UndefinedBehaviorSanitizer (module, libruvolib and
# libapmib instrumented too), the seeds and kept regression inputs replayed,
# then each target fuzzed for a bounded time (about a minute in all). An input
# that fails is left in build-fuzz/artifacts/ and fails the step; keep it in
# tests/fuzz/corpus/regressions/<target>/ once it is fixed.
set -euo pipefail
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWEBCFG_SANITIZE=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build build-fuzz -j"$JOBS" --target fuzz_hooks fuzz_lists fuzz_text
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build-fuzz -R '^Fuzz\.' --output-on-failure
artifacts="build-fuzz/artifacts"
mkdir -p "$artifacts"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fuzz() {  # target seconds [options]
  local target="$1" seconds="$2"
  shift 2
  mkdir -p "$work/$target"
  echo "--- fuzz_$target for ${seconds}s"
  build-fuzz/tests/fuzz/fuzz_"$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
    -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$artifacts/$target-" "$@" \
    "$work/$target" "tests/fuzz/corpus/$target" 2>"$work/$target.log" || {
    tail -n 60 "$work/$target.log"
    exit 1
  }
  grep -E '^(Done|stat::number_of_executed_units)' "$work/$target.log" || true
}
fuzz hooks 30 -dict=tests/fuzz/hooks.dict
fuzz lists 15
fuzz text 15
