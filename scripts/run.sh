#!/usr/bin/env bash
# Builds the workbench and starts it on its default data folder (build/data); arguments go to it.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja
cmake --build build --target tessaline
exec ./build/tessaline "$@"
