# Shared by scripts/test and scripts/fuzz: builds and runs the libFuzzer
# targets of fuzz/ in build-fuzz.
# shellcheck shell=bash

fuzz_build_dir=build-fuzz
fuzz_targets=(decode_response_fuzz duration_fuzz json_string_fuzz fit_text_fuzz art_answer_fuzz)

# build_fuzz_targets [CMAKE ARGS...]: configures and builds the fuzz targets
# with clang (ASan and UBSan on).
build_fuzz_targets() {
  cmake -S . -B "$fuzz_build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ -DMPV_PRESENCE_FUZZ=ON -DMPV_PRESENCE_TESTS=OFF "$@" >/dev/null
  cmake --build "$fuzz_build_dir" -j "$(nproc)" --target fuzz_targets
}

# run_fuzz_targets SECONDS CRASH_DIR: runs each target for SECONDS, starting
# from the seeds in fuzz/corpus/<target>. New inputs go to
# $fuzz_build_dir/corpus/<target> (never into the seeds), crash reproducers
# to CRASH_DIR/<target>/. Returns non-zero when any target failed; its log's
# tail is printed.
run_fuzz_targets() {
  local seconds=$1 crash_dir=$2
  local failed=0 target log
  for target in "${fuzz_targets[@]}"; do
    mkdir -p "$fuzz_build_dir/corpus/$target" "$crash_dir/$target"
    log="$crash_dir/$target.log"
    if "$fuzz_build_dir/fuzz/$target" "$fuzz_build_dir/corpus/$target" "fuzz/corpus/$target" \
      -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$crash_dir/$target/" >"$log" 2>&1; then
      echo "  $target: $(grep -m1 '^stat::number_of_executed_units' "$log" | awk '{print $2}') runs, no failure"
    else
      failed=1
      echo "  $target: FAILED (reproducer in $crash_dir/$target/, log $log)"
      tail -n 40 "$log"
    fi
  done
  return "$failed"
}
