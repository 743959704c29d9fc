#!/usr/bin/env bash
# Cross-builds the Windows program's libraries as static libraries from Debian's own source
# packages, once, into a cache outside the checkout. Prints the prefix that holds them.
#
# The cache folder is keyed by the source versions, the compiler's version and this file's
# own text: a later run with the same three reuses it, any change builds a fresh one. Sources
# come from `apt-get source`, which checks each .dsc against the signed archive index.
#
#   TESS_WIN_DEPS_CACHE  where the keyed folders go (default ~/.cache/tessaline-win-deps)
#   TESS_WIN_JOBS        parallel jobs (default: the processors, at most 6)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
cache="${TESS_WIN_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tessaline-win-deps}"
jobs="${TESS_WIN_JOBS:-$(nproc)}"
if [ "$jobs" -gt 6 ]; then jobs=6; fi
triple=x86_64-w64-mingw32
source "$here/as_root.sh"

sources=(openssl libssh curl pugixml libzip)

# Source packages need a deb-src entry; Debian's images carry only binary ones.
if ! apt-cache showsrc --only-source pugixml 2>/dev/null | grep -q '^Version:'; then
  echo "windows-deps: adding a deb-src entry for bookworm main" >&2
  as_root tee /etc/apt/sources.list.d/tessaline-src.sources >/dev/null <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  as_root apt-get update -qq >&2
fi

# The newest version of each source package the archive offers.
declare -A version
for p in "${sources[@]}"; do
  version[$p]=$(apt-cache showsrc --only-source "$p" | awk '/^Version:/ {print $2}' |
                sort -V | tail -n 1)
  if [ -z "${version[$p]}" ]; then
    echo "windows-deps: no source package $p in the archive" >&2
    exit 1
  fi
done
gtest_version=$(dpkg-query -W -f='${Version}' googletest)
cc_version=$($triple-gcc-posix -dumpfullversion)
key=$( {
  for p in "${sources[@]}"; do echo "$p=${version[$p]}"; done
  echo "googletest=$gtest_version"
  echo "gcc=$cc_version"
  sha256sum < "$0"
} | sha256sum | cut -c1-16)
prefix="$cache/$key"
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi
work="$cache/$key.work"
rm -rf "$work" "$prefix"
mkdir -p "$work/src" "$prefix"
log="$work/build.log"
echo "windows-deps: building into $prefix (log: $log)" >&2

cd "$work/src"
for p in "${sources[@]}"; do
  apt-get source --download-only -qq "$p=${version[$p]}" >>"$log" 2>&1
  # Unpacking checks the archives against the checksums the .dsc names.
  dsc=$(ls "${p}"_*.dsc | head -n 1)
  dpkg-source -x "$dsc" "$p" >>"$log" 2>&1
done

toolchain="$root/cmake/mingw-w64.cmake"
export TESS_WIN_DEPS="$prefix"
cmake_dep() {  # name source-folder cmake-options...
  local name=$1 src=$2
  shift 2
  cmake -S "$src" -B "$work/build-$name" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
        -DCMAKE_POSITION_INDEPENDENT_CODE=OFF "$@" >>"$work/$name.log" 2>&1
  cmake --build "$work/build-$name" -j "$jobs" >>"$work/$name.log" 2>&1
  cmake --install "$work/build-$name" >>"$work/$name.log" 2>&1
}
fail() { echo "windows-deps: $1 failed; see $work/$1.log" >&2; exit 1; }

# OpenSSL takes longest; the small libraries build beside it. Its legacy algorithms (MD4 and
# RC4, which NTLM needs) stay built in: no-module links the providers into libcrypto. Left out
# is what neither the program (TLS, SHA-2, MD5, HMAC, MD4, RC4, certificates) nor libssh (AES,
# ChaCha20-Poly1305, 3DES, EC, Ed25519, DH, RSA) nor libcurl (TLS, and DES and MD4 for its NTLM)
# uses: national and rarely used ciphers and digests, binary-field curves, DTLS and the
# certificate-management, CMS, time-stamp and transparency protocols: some 15% fewer files.
# The engine interface stays, as libssh calls it whether or not it is asked for PKCS#11.
openssl_unused=(no-aria no-bf no-camellia no-cast no-cmp no-cms no-ct no-dtls no-ec2m
  no-gost no-idea no-mdc2 no-ocb no-rc2 no-rc5 no-scrypt no-seed no-siphash no-sm2 no-sm3
  no-sm4 no-srp no-srtp no-ts no-whirlpool)
(
  cd "$work/src/openssl"
  CC=gcc-posix ./Configure mingw64 --cross-compile-prefix=$triple- no-shared no-tests no-module \
    "${openssl_unused[@]}" --prefix="$prefix" --libdir=lib >"$work/openssl.log" 2>&1
  make -j "$jobs" build_libs >>"$work/openssl.log" 2>&1
  make install_dev >>"$work/openssl.log" 2>&1
) &
openssl_pid=$!

cmake_dep pugixml "$work/src/pugixml" -DPUGIXML_BUILD_TESTS=OFF || fail pugixml
cmake_dep libzip "$work/src/libzip" -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
  -DENABLE_OPENSSL=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_COMMONCRYPTO=OFF \
  -DENABLE_WINDOWS_CRYPTO=ON -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF \
  -DBUILD_DOC=OFF || fail libzip
cmake_dep googletest /usr/src/googletest -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON || fail googletest
wait "$openssl_pid" || fail openssl

cmake_dep libssh "$work/src/libssh" -DOPENSSL_ROOT_DIR="$prefix" -DWITH_GSSAPI=OFF \
  -DWITH_EXAMPLES=OFF -DUNIT_TESTING=OFF -DCLIENT_TESTING=OFF -DSERVER_TESTING=OFF \
  -DWITH_ZLIB=ON -DWITH_NACL=OFF || fail libssh &
libssh_pid=$!
cmake_dep curl "$work/src/curl" -DOPENSSL_ROOT_DIR="$prefix" -DCURL_USE_OPENSSL=ON \
  -DCURL_USE_SCHANNEL=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DUSE_LIBIDN2=OFF \
  -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
  -DUSE_NGHTTP2=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
  -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none || fail curl
wait "$libssh_pid" || exit 1

# The header-only libraries come from the build machine: a folder of links keeps the rest of
# /usr/include (Linux's C headers) off the cross compiler's include path.
mkdir -p "$prefix/include"
ln -sfn /usr/include/boost "$prefix/include/boost"
ln -sfn /usr/include/nlohmann "$prefix/include/nlohmann"

{
  for p in "${sources[@]}"; do echo "$p ${version[$p]}"; done
  echo "googletest $gtest_version"
  echo "gcc $cc_version"
} > "$prefix/versions.txt"
touch "$prefix/.complete"
rm -rf "$work"
echo "$prefix"
