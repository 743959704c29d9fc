#!/usr/bin/env bash
# Builds the workbench and runs the whole test suite (extra arguments go to ctest).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja
cmake --build "$build"
# A test that fails once has failed: there is no second run.
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "$@"
