#!/usr/bin/env bash
# Builds the workbench and runs the whole test suite (extra arguments go to ctest).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja
cmake --build "$build"
# Most tests spend most of their time waiting on their peers (servers starting, scheduled
# ticks, processes ending), so ctest runs three tests per processor, up to 12 at once (or the
# processors plus four, on machines with more than eight); tests that keep two processors busy
# (Chromium, compilers) count as two.
# A test that fails once has failed: there is no second run.
n=$(nproc)
jobs=$((n * 3))
if [ "$jobs" -gt 12 ]; then jobs=$((n + 4 > 12 ? n + 4 : 12)); fi
ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@"
