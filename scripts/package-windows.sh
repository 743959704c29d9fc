#!/usr/bin/env bash
# Builds the Windows release: tessaline.exe (scripts/build-windows.sh), then, in
# <build-folder>/release/, the three files that publishing a release copies to the update source:
#   Tessaline-<version>-setup.exe        the installer (makensis, packaging/windows/tessaline.nsi)
#   Tessaline-<version>-windows-x64.zip  the portable package: tessaline.exe alone
#   latest.json                          the release manifest the self-update reads
# The version is the project's (the project() line of CMakeLists.txt, checked by the Windows
# build against the program's own). latest.json names the installer (kind "setup"); with
# TESS_RELEASE_KIND=exe it names Tessaline-<version>.exe instead, which is then written too.
# TESS_RELEASE_NOTES gives its notes, SOURCE_DATE_EPOCH its date (default: the last commit's).
#   scripts/package-windows.sh [build-folder]     # default build-win/
# TESS_WIN_BUILT=1 skips the build (scripts/test-windows.sh has just made it).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$(realpath -m "${1:-$root/build-win}")"
kind="${TESS_RELEASE_KIND:-setup}"
case "$kind" in setup|exe) ;; *) echo "package-windows: TESS_RELEASE_KIND must be setup or exe" >&2; exit 1 ;; esac
if ! command -v makensis >/dev/null 2>&1; then
  echo "package-windows: makensis not found; install nsis (scripts/setup.sh)" >&2
  exit 1
fi
if [ "${TESS_WIN_BUILT:-}" != 1 ]; then bash "$root/scripts/build-windows.sh" "$out"; fi

version="$(tr -d '[:space:]' <"$out/version.txt")"
case "$version" in
  [0-9]*.[0-9]*.[0-9]*) ;;
  *) echo "package-windows: bad version '$version' in $out/version.txt" >&2; exit 1 ;;
esac
release="$out/release"
rm -rf "$release"
mkdir -p "$release"

setup="Tessaline-$version-setup.exe"
makensis -V2 -INPUTCHARSET UTF8 -DVERSION="$version" -DEXE="$out/tessaline.exe" \
  -DICON="$root/windows/tessaline.ico" -DOUTFILE="$release/$setup" \
  "$root/packaging/windows/tessaline.nsi"

# The portable package: tessaline.exe alone at the top, with a fixed time stamp so that the same
# build gives the same archive.
python3 - "$out/tessaline.exe" "$release/Tessaline-$version-windows-x64.zip" <<'PY'
import sys, zipfile
exe, dest = sys.argv[1], sys.argv[2]
info = zipfile.ZipInfo("tessaline.exe", date_time=(2000, 1, 1, 0, 0, 0))
info.compress_type = zipfile.ZIP_DEFLATED
info.external_attr = 0o755 << 16
with open(exe, "rb") as f, zipfile.ZipFile(dest, "w") as z:
    z.writestr(info, f.read(), compresslevel=9)
PY

if [ "$kind" = exe ]; then
  file="Tessaline-$version.exe"
  cp "$out/tessaline.exe" "$release/$file"
else
  file="$setup"
fi
epoch="${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)}"
released="$(date -u -d "@$epoch" +%Y-%m-%d)"
python3 "$root/tools/release_manifest.py" --version "$version" --file "$file" --kind "$kind" \
  --notes "${TESS_RELEASE_NOTES:-Tessaline 青梭 $version}" --released-at "$released" \
  --out "$release/latest.json"
ls -l "$release"
