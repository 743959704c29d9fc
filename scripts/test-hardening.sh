#!/usr/bin/env bash
# Runs after scripts/test.sh: the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer,
# the runner, event-stream and console tests under ThreadSanitizer, and every fuzzer under fuzz/
# for a bounded time. Each step has its own build folder. TESS_HARDENING_LONG=1 runs the longer
# local variant (fuzzers for 10 minutes each, the TSan tests repeated three times).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
long=${TESS_HARDENING_LONG:-0}
if [ "$long" = 1 ]; then fuzz_seconds=${TESS_FUZZ_SECONDS:-600}; tsan_repeat=3
else fuzz_seconds=${TESS_FUZZ_SECONDS:-20}; tsan_repeat=1; fi
steps=${TESS_HARDENING_STEPS:-asan,tsan,fuzz}
start=$(date +%s)
# Sanitizer builds: -O1 and line tables only, which halves their build time and keeps every
# report's stack readable.
san_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
           "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")
stamp() { echo "== hardening: $1 ($(( $(date +%s) - start ))s)"; }

# Sanitizer reports end the test that hit them. Leak checking stays on; the libraries we link
# keep some global state to the end of the process, which LeakSanitizer does not report.
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:quarantine_size_mb=64:detect_stack_use_after_return=0:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp"

# Left out of the sanitizer runs, with the reason:
# - browser: Chromium runs the page, not our code under test; the same executable paths are
#   covered by the e2e and integration suites.
# - bench-smoke: timing loops; they measure, and the suite already covers their code paths.
exclude_labels='browser|bench-smoke'

if [[ $steps == *asan* ]]; then
  stamp "ASan+UBSan build"
  cmake -S . -B build-asan -G Ninja -DTESS_SANITIZE=address,undefined "${san_flags[@]}" >/dev/null
  cmake --build build-asan -j "$jobs"
  stamp "ASan+UBSan suite"
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE "$exclude_labels"
fi

if [[ $steps == *tsan* ]]; then
  # The runner with its live runs, the event stream (runs API) and the console relay: the code
  # with threads sharing state. The stream load test stays out: ThreadSanitizer's shadow
  # memory would swamp the peak-memory bound it checks.
  tsan_tests='unit_exec_runner_test|unit_exec_line_writer_test|integration_exec_local_run_test|integration_api_runs_api_test|integration_console_.*'
  stamp "TSan build"
  cmake -S . -B build-tsan -G Ninja -DTESS_SANITIZE=thread "${san_flags[@]}" >/dev/null
  targets=$(ctest --test-dir build-tsan -N -R "^($tsan_tests)\$" | sed -n 's/^ *Test *#[0-9]*: //p')
  cmake --build build-tsan -j "$jobs" --target tessaline $targets
  stamp "TSan tests"
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" -R "^($tsan_tests)\$" \
    --repeat until-fail:"$tsan_repeat"
fi

if [[ $steps == *fuzz* ]]; then
  stamp "fuzz build"
  CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DTESS_FUZZ=ON -DBUILD_TESTING=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build-fuzz -j "$jobs" --target fuzz-all
  mkdir -p build-fuzz/artifacts
  # The fuzzers run side by side, one per core; each writes new inputs to its own work corpus
  # so the committed seeds under fuzz/corpus stay as they are.
  pids=()
  names=()
  for exe in build-fuzz/fuzz/fuzz_*; do
    name=${exe##*/fuzz_}
    work=build-fuzz/work/$name
    mkdir -p "$work"
    "$exe" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -print_final_stats=1 -artifact_prefix="build-fuzz/artifacts/$name-" \
      "$work" "fuzz/corpus/$name" >"build-fuzz/work/$name.log" 2>&1 &
    pids+=($!)
    names+=("$name")
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
  done
  failed=0
  for i in "${!pids[@]}"; do
    if wait "${pids[$i]}"; then
      echo "fuzz ${names[$i]}: $(grep -o 'stat::number_of_executed_units: [0-9]*' \
        "build-fuzz/work/${names[$i]}.log" | awk '{print $2}') inputs, no crash"
    else
      echo "fuzz ${names[$i]}: FAILED"; tail -60 "build-fuzz/work/${names[$i]}.log"; failed=1
    fi
  done
  [ "$failed" = 0 ] || exit 1
fi
stamp "done"
