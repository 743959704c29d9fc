#!/usr/bin/env bash
# The Windows step: builds tessaline.exe and the Windows unit tests (scripts/build-windows.sh),
# then runs the unit tests and the end-to-end check (tests/windows/e2e_wine.py) under wine, in a
# private wine prefix that is removed afterwards. Needs wine64 and mingw-w64 (scripts/setup.sh).
#   scripts/test-windows.sh [build-folder]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/build-win}"
wine=/usr/lib/wine/wine64
if [ ! -x "$wine" ]; then
  echo "test-windows: $wine not found; install wine64 (scripts/setup.sh)" >&2
  exit 1
fi

bash "$root/scripts/build-windows.sh" "$out"

work="$(mktemp -d "${TMPDIR:-/tmp}/tess-wine-XXXXXX")"
export WINEPREFIX="$work/prefix" WINEDEBUG=-all
cleanup() {
  /usr/lib/wine/wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
"$wine" wineboot -i >"$work/wineboot.log" 2>&1

# Left out, being about Linux alone: a value protected under another user's key is a key
# file of its own on Linux (on Windows the key is the signed-in user's, which a test cannot
# switch), and the names of Linux release files.
skip="-Passwords.AValueThatCannotBeUnprotectedLoadsEmptyWithALogLine"
skip+=":Passwords.AnUnreadableValueStaysOnDiskUntilANewPasswordIsSaved"
skip+=":ReleaseFileName.LinuxNamesCarryNoExeEnding"

failed=()
for t in "$out"/tests/*.exe; do
  name="$(basename "$t" .exe)"
  # The unit tests' temporary folders go into the prefix's own temporary folder.
  if "$wine" "$t" --gtest_brief=1 --gtest_filter="$skip" >"$work/$name.log" 2>&1; then
    echo "ok   $name: $(grep -o 'PASSED  \] [0-9]* test' "$work/$name.log" | grep -o '[0-9]*') passed"
  else
    echo "FAIL $name"
    cat "$work/$name.log"
    failed+=("$name")
  fi
done

# The SSH peer comes from the Linux build (TESS_LINUX_BUILD, default build/), which the suite
# made before this step.
linux_build="${TESS_LINUX_BUILD:-$root/build}"
cmake --build "$linux_build" --target tess_sshd_peer >/dev/null
python3 "$root/tests/windows/e2e_wine.py" "$wine" "$out/tessaline.exe" "$work" \
  "$linux_build/tests/windows/tess_sshd_peer" || failed+=(e2e_wine)

if [ ${#failed[@]} -gt 0 ]; then
  echo "test-windows: failed: ${failed[*]}" >&2
  exit 1
fi
echo "test-windows: all passed"
