#!/usr/bin/env bash
# Builds the workbench and runs the whole test suite (extra arguments go to ctest).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja
cmake --build "$build"
# Many tests spend much of their time waiting on their peers (servers starting, scheduled
# ticks, processes ending), so ctest runs two more at once than there are processors; tests
# that keep two processors busy (Chromium, compilers) count as two.
# A test that fails once has failed: there is no second run.
ctest --test-dir "$build" --output-on-failure -j "$(( $(nproc) + 2 ))" "$@"
