#!/usr/bin/env bash
# The Windows step: builds tessaline.exe and the Windows unit tests (scripts/build-windows.sh)
# and the release (scripts/package-windows.sh: installer, portable package, latest.json), then
# runs under wine, in a private wine prefix that is removed afterwards, the unit tests, the
# end-to-end check of the program (tests/windows/e2e_wine.py) and that of the release
# (tests/windows/release_wine.py). Needs wine64, mingw-w64, nsis and Xvfb (scripts/setup.sh).
#   scripts/test-windows.sh [build-folder]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/build-win}"
wine=/usr/lib/wine/wine64
if [ ! -x "$wine" ]; then
  echo "test-windows: $wine not found; install wine64 (scripts/setup.sh)" >&2
  exit 1
fi

started=$SECONDS
work="$(mktemp -d "${TMPDIR:-/tmp}/tess-wine-XXXXXX")"
# No menu entries or file associations of the programs installed under wine reach the desktop
# of this machine, and no prompt asks for wine's .NET or HTML engines.
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=;mshtml="
cleanup() {
  /usr/lib/wine/wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# The prefix links its user folders (the desktop among them) into HOME's: a private HOME keeps
# the shortcuts the installer makes inside the work folder.
mkdir -p "$work/home"
# The prefix boots while the program builds: of its dozen seconds, about half go to waiting,
# which the build's compiles fill.
HOME="$work/home" "$wine" wineboot -i >"$work/wineboot.log" 2>&1 &
boot_pid=$!

bash "$root/scripts/build-windows.sh" "$out"
TESS_WIN_BUILT=1 bash "$root/scripts/package-windows.sh" "$out"
echo "test-windows: built and packaged in $((SECONDS - started)) s"
if ! wait "$boot_pid"; then
  echo "test-windows: wineboot failed:" >&2
  cat "$work/wineboot.log" >&2
  exit 1
fi
echo "test-windows: wine prefix ready at $((SECONDS - started)) s"

# Left out, being about Linux alone: a value (a password, a private key) protected under
# another user's key is a key file of its own on Linux (on Windows the key is the signed-in user's, which a test cannot
# switch), and the names of Linux release files.
skip="-Passwords.AValueThatCannotBeUnprotectedLoadsEmptyWithALogLine"
skip+=":Passwords.AnUnreadableValueStaysOnDiskUntilANewPasswordIsSaved"
skip+=":HostKeys.AnOldHostsFileLoadsUnchangedAndAKeyThatCannotBeReadStaysOnDisk"
skip+=":ReleaseFileName.LinuxNamesCarryNoExeEnding"

# The unit tests run side by side, as many at a time as there are processors (each is mostly
# one thread, and wine's start of a process mostly waits); their results are reported in order.
# Their temporary folders go into the prefix's own temporary folder.
unit_jobs="${TESS_WIN_JOBS:-$(nproc)}"
if [ "$unit_jobs" -gt 6 ]; then unit_jobs=6; fi
failed=()
for t in "$out"/tests/*.exe; do
  name="$(basename "$t" .exe)"
  while [ "$(jobs -rp | wc -l)" -ge "$unit_jobs" ]; do wait -n || true; done
  (
    rc=0
    "$wine" "$t" --gtest_brief=1 --gtest_filter="$skip" >"$work/$name.log" 2>&1 || rc=$?
    echo "$rc" >"$work/$name.rc"
  ) &
done
wait
for t in "$out"/tests/*.exe; do
  name="$(basename "$t" .exe)"
  if [ "$(cat "$work/$name.rc" 2>/dev/null)" = 0 ]; then
    echo "ok   $name: $(grep -o 'PASSED  \] [0-9]* test' "$work/$name.log" | grep -o '[0-9]*') passed"
  else
    echo "FAIL $name"
    cat "$work/$name.log"
    failed+=("$name")
  fi
done
echo "test-windows: unit tests done at $((SECONDS - started)) s"

# The SSH peer comes from the Linux build (TESS_LINUX_BUILD, default build/), which the suite
# made before this step.
linux_build="${TESS_LINUX_BUILD:-$root/build}"
cmake --build "$linux_build" --target tess_sshd_peer >/dev/null
python3 "$root/tests/windows/e2e_wine.py" "$wine" "$out/tessaline.exe" "$work" \
  "$linux_build/tests/windows/tess_sshd_peer" || failed+=(e2e_wine)
echo "test-windows: program check done at $((SECONDS - started)) s"
# The release's check brings its own desktop (a private X server).
python3 "$root/tests/windows/release_wine.py" "$wine" "$out" "$work" || failed+=(release_wine)
echo "test-windows: wall time $((SECONDS - started)) s"

if [ ${#failed[@]} -gt 0 ]; then
  echo "test-windows: failed: ${failed[*]}" >&2
  exit 1
fi
echo "test-windows: all passed"
