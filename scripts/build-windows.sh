#!/usr/bin/env bash
# Builds the Windows program: the cross-built libraries (scripts/windows-deps.sh, cached
# outside the checkout) and then build-win/tessaline.exe, a static GUI program.
#   scripts/build-windows.sh [build-folder]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/build-win}"
jobs="${TESS_WIN_JOBS:-$(nproc)}"
if [ "$jobs" -gt 6 ]; then jobs=6; fi

deps="$(bash "$root/scripts/windows-deps.sh")"
export TESS_WIN_DEPS="$deps"
cmake -S "$root/windows" -B "$out" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DTESS_WIN_DEPS="$deps"
cmake --build "$out" -j "$jobs"
ls -l "$out/tessaline.exe"
