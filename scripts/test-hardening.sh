#!/usr/bin/env bash
# Runs after scripts/test.sh: the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer,
# the runner, event-stream and console tests under ThreadSanitizer, and every fuzzer under fuzz/
# for a bounded time. Each step has its own build folder. TESS_HARDENING_LONG=1 runs the longer
# local variant (fuzzers for 10 minutes each, the TSan tests repeated three times, 200
# crash-and-restart rounds, the tray test under ASan).
#
# The short variant is sized for CI's smallest machine (2 cores): the fuzzers share one budget
# of wall-clock seconds (TESS_FUZZ_SECONDS, 60 by default), split between them by the number of
# cores, so a machine with more cores fuzzes longer in the same time.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
# As in the main suite: two more tests at once than there are processors (many wait on peers).
test_jobs=$((jobs + 2))
long=${TESS_HARDENING_LONG:-0}
if [ "$long" = 1 ]; then fuzz_each=${TESS_FUZZ_SECONDS:-600}; fuzz_total=""; tsan_repeat=3
  # The crash-consistency test kills and restarts the program this many times (25 by default).
  export TESS_CRASH_ROUNDS=${TESS_CRASH_ROUNDS:-200}
else fuzz_each=""; fuzz_total=${TESS_FUZZ_SECONDS:-60}; tsan_repeat=1
  # Under ASan each kill-and-restart round of the crash-consistency test costs a few seconds;
  # a few rounds cover its code paths there (the main suite runs 25).
  export TESS_CRASH_ROUNDS=${TESS_CRASH_ROUNDS:-6}
fi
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
# - integration_seed_* (short variant only): check the built-in library's content (catalog,
#   script grammar, the scripts run by their own interpreters); the store code that reads it
#   is covered by the unit and API tests.
# - unit_windows_cross_build: compiles the Windows build with MinGW; nothing of it runs here.
# - e2e_deb_package_test: builds and installs the release package with dpkg, which the main
#   suite already does; the sanitizer build is no release, and dpkg allows one user at a time.
exclude_tests='^(unit_windows_cross_build|e2e_deb_package_test|e2e_tray_indicator_test)$'
[ "$long" = 1 ] || exclude_tests='^(unit_windows_cross_build|e2e_deb_package_test|e2e_tray_indicator_test|integration_seed_.*)$'
# - e2e_tray_indicator_test: drives a desktop tray host over D-Bus with waits of its own that
#   ASan's slowdown overruns now and then; its toolkit also keeps global state (and modules
#   it unloaded) to the end of the process, which LeakSanitizer reports. TESS_HARDENING_LONG=1
#   runs it without leak checks.
# ASan's shadow memory and allocator caches multiply resident memory; the stream load test
# reads its peak-memory limit from here.
export TESS_LOAD_RSS_LIMIT_MB=2048

# The three instrumented builds, each in a folder of its own, and what each step needs built
# before its tests run.
asan_configure() {
  cmake -S . -B build-asan -G Ninja -DTESS_SANITIZE=address,undefined "${san_flags[@]}" >/dev/null
}
asan_base=(tessaline tessaline_next tess_testsupport_core)
# The runner with its live runs, the event stream (runs API) and the console relay: the code
# with threads sharing state. The stream load test stays out: ThreadSanitizer's shadow memory
# would swamp the peak-memory bound it checks.
tsan_tests='unit_http_gzip_stream_test|unit_exec_runner_test|unit_exec_runner_followers_test|unit_exec_line_writer_test|integration_exec_local_run_test|integration_api_runs_api_test|integration_console_.*'
tsan_configure() {
  cmake -S . -B build-tsan -G Ninja -DTESS_SANITIZE=thread "${san_flags[@]}" >/dev/null
  mapfile -t tsan_targets < <(ctest --test-dir build-tsan -N -R "^($tsan_tests)\$" |
    sed -n 's/^ *Test *#[0-9]*: //p')
}
fuzz_configure() {
  CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DTESS_FUZZ=ON -DBUILD_TESTING=OFF \
    "${san_flags[@]}" >/dev/null
}

if [ "$steps" = prebuild ]; then
  # .ci/run starts this at the lowest priority beside the main suite, whose tests leave the
  # processors idle much of the time: one compiler at a time does what it can of the three
  # builds, and the steps find that much done. The steps build again and report any failure.
  asan_configure
  cmake --build build-asan -j 1 --target "${asan_base[@]}"
  tsan_configure
  cmake --build build-tsan -j 1 --target tessaline "${tsan_targets[@]}"
  fuzz_configure
  cmake --build build-fuzz -j 1 --target fuzz-all
  exit 0
fi

if [[ $steps == *asan* ]]; then
  stamp "ASan+UBSan build"
  asan_configure
  cmake --build build-asan -j "$jobs" --target "${asan_base[@]}"
  # Instrumented test programs are about 250 MB each: they are built, run and removed in
  # groups so that the suite never needs more than a few GB of disk at once.
  mapfile -t asan_tests < <(ctest --test-dir build-asan -N -LE "$exclude_labels" -E "$exclude_tests" |
    sed -n 's/^ *Test *#[0-9]*: //p')
  asan_failed=()
  # libstdc++'s std::regex recurses once per character matched, and ASan's larger frames
  # overflow the default 8 MB stack on a test's long terminal transcript.
  ulimit -s 262144 2>/dev/null || ulimit -s unlimited 2>/dev/null || true
  groups=()
  for ((i = 0; i < ${#asan_tests[@]}; i += 12)); do groups+=("${asan_tests[*]:i:12}"); done
  # Tests that are programs of their own get built; others (scripts) run as they are.
  build_group() {
    local targets=() t
    for t in $1; do [ -d "build-asan/tests/CMakeFiles/$t.dir" ] && targets+=("$t"); done
    [ ${#targets[@]} -eq 0 ] || cmake --build build-asan -j "$jobs" --target "${targets[@]}"
  }
  # Each group's tests run while the next group builds: much of a test's time is spent waiting
  # on its peers, which the compiler fills.
  build_group "${groups[0]}"
  for ((g = 0; g < ${#groups[@]}; g++)); do
    read -ra group <<<"${groups[g]}"
    stamp "ASan+UBSan tests: group $((g + 1)) of ${#groups[@]} (${#group[@]} tests)"
    regex="^($(IFS='|'; echo "${group[*]}"))\$"
    # As in the main suite, a test that fails once has failed.
    ctest --test-dir build-asan --output-on-failure -j "$test_jobs" -R "$regex" \
      >build-asan/group.log 2>&1 &
    tests_pid=$!
    next_built=0
    if [ $((g + 1)) -lt ${#groups[@]} ]; then
      build_group "${groups[g + 1]}" || next_built=$?
    fi
    tests_ok=0
    wait "$tests_pid" || tests_ok=$?
    cat build-asan/group.log
    [ "$tests_ok" = 0 ] || asan_failed+=("${group[@]}")
    [ "$next_built" = 0 ] || { echo "ASan+UBSan: the build of group $((g + 2)) failed"; exit 1; }
    if grep -lE "ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:" \
        build-asan/Testing/Temporary/LastTest.log >/dev/null 2>&1; then
      grep -E -B2 -A30 "ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:" \
        build-asan/Testing/Temporary/LastTest.log | head -200
      asan_failed+=("sanitizer report in ${group[*]}")
    fi
    for t in "${group[@]}"; do rm -f "build-asan/tests/$t"; done
  done
  if [ "$long" = 1 ]; then
    stamp "ASan+UBSan: tray indicator test without leak checks"
    cmake --build build-asan -j "$jobs" --target e2e_tray_indicator_test
    ASAN_OPTIONS=$ASAN_OPTIONS:detect_leaks=0 ctest --test-dir build-asan --output-on-failure \
      -R '^e2e_tray_indicator_test$' || asan_failed+=(e2e_tray_indicator_test)
  fi
  if [ ${#asan_failed[@]} -gt 0 ]; then
    echo "ASan+UBSan: failures among: ${asan_failed[*]}"
    exit 1
  fi
fi

if [[ $steps == *tsan* ]]; then
  stamp "TSan build"
  tsan_configure
  cmake --build build-tsan -j "$jobs" --target tessaline "${tsan_targets[@]}"
  stamp "TSan tests"
  ctest --test-dir build-tsan --output-on-failure -j "$test_jobs" -R "^($tsan_tests)\$" \
    --repeat until-fail:"$tsan_repeat"
fi

if [[ $steps == *fuzz* ]]; then
  stamp "fuzz build"
  fuzz_configure
  cmake --build build-fuzz -j "$jobs" --target fuzz-all
  mkdir -p build-fuzz/artifacts
  # The fuzzers run side by side, one per core; each writes new inputs to its own work corpus
  # so the committed seeds under fuzz/corpus stay as they are.
  fuzzers=(build-fuzz/fuzz/fuzz_*)
  if [ -n "$fuzz_total" ]; then
    # Each fuzzer gets its share of the cores for the whole budget, 10 seconds at least.
    fuzz_each=$(( fuzz_total * jobs / ${#fuzzers[@]} ))
    [ "$fuzz_each" -ge 10 ] || fuzz_each=10
  fi
  echo "fuzz: ${#fuzzers[@]} fuzzers, ${fuzz_each}s each, $jobs at a time"
  pids=()
  names=()
  for exe in "${fuzzers[@]}"; do
    name=${exe##*/fuzz_}
    work=build-fuzz/work/$name
    mkdir -p "$work"
    "$exe" -max_total_time="$fuzz_each" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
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
