#!/usr/bin/env bash
# Builds the workbench and runs the whole test suite (extra arguments go to ctest).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja
cmake --build "$build"
# A test that fails is run once more before it counts as failed: a few end-to-end tests kill
# and restart the program at random moments and are timing-sensitive on a loaded machine.
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --repeat until-pass:2 "$@"
