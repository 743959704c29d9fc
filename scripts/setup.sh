#!/usr/bin/env bash
# Installs everything the workbench and its test suite need on Debian 12. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

# Packages are installed as root, asked for only when one is missing.
source scripts/as_root.sh

packages=(
  # build
  build-essential cmake ninja-build pkg-config python3 git lld ccache
  libboost1.81-dev libcurl4-openssl-dev libssh-dev libzip-dev libarchive-dev zlib1g-dev
  nlohmann-json3-dev libpugixml-dev libssl-dev libsodium-dev
  libgtest-dev libgmock-dev clang clang-format libclang-rt-14-dev
  # the Windows program: cross-compilers, zlib for them, source packages, and wine to test it
  g++-mingw-w64-x86-64 libz-mingw-w64-dev dpkg-dev wine64
  # the Windows installer
  nsis
  # page assets and browser tests
  chromium fonts-wqy-microhei
  # test peers, all started by the tests on loopback
  openssh-server dropbear-bin rclone apache2 python3-gssapi gss-ntlmssp python3-winrm
  xvfb dbus python3-dbus python3-gi libayatana-appindicator3-1
  # benchmarks
  wrk nginx-light
  # everyday tools the tests use
  curl ca-certificates procps iproute2 xdg-utils shellcheck redis-tools tzdata unzip zip libarchive-tools
)

# Node.js: the machine's own build (which brings npm) is kept; Debian's is installed only when
# there is none, since Debian's npm package conflicts with Node.js builds that bundle npm.
if ! command -v node >/dev/null 2>&1; then packages+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then packages+=(npm); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing Debian packages: ${missing[*]}"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The page's terminal (pinned in web/package-lock.json) and the browser-test driver.
for d in web tests/browser tests/tools/ps-grammar; do
  if [ -f "$d/package-lock.json" ]; then
    (cd "$d" && npm ci --no-audit --no-fund --loglevel=error)
  fi
done
echo "setup complete"
