// Passwords at rest on Linux: libsodium's secretbox under a random key kept in a file that
// only the current user can read. The stored form is kProtectedPrefix + base64(nonce ‖ box).
#include <fcntl.h>
#include <pwd.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "core/guarded.h"
#include "platform/data_protection.h"
#include "platform/file_io.h"
#include "platform/linux/sys_error.h"

namespace tess {
namespace {

using Key = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

// Picks the key path: $XDG_CONFIG_HOME/tessaline/key when that variable holds an absolute path,
// otherwise <home>/.config/tessaline/key, where home comes from HOME, then the password database,
// then "/" as a last resort. A relative XDG value such as "cfg" is ignored, so the key's place
// does not depend on the working folder.
std::filesystem::path defaultKeyFile() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path base;
  if (xdg && *xdg == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
      const passwd* pw = ::getpwuid(::getuid());
      home = pw ? pw->pw_dir : "/";
    }
    base = std::filesystem::path(home) / ".config";
  }
  return base / "tessaline" / "key";
}

// Creates every missing folder of `dir` readable by the owner only.
Status makePrivateDirs(const std::filesystem::path& dir) {
  // Builds the path one component at a time, so "/home/u/.config/tessaline" tries mkdir on "/",
  // "/home", "/home/u" and so on in turn; EEXIST on the parts already there is expected, and only
  // folders created here get mode 0700 (narrowed further by the umask), while existing ones keep
  // their modes.
  std::filesystem::path cur;
  for (const auto& part : dir) {
    cur /= part;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return sysError("mkdir", cur, errno);
  }
  return {};
}

// Keeps the key file's path fixed from construction and caches the key after the first successful
// load; the cache sits behind a lock, so protect and unprotect calls from several threads share
// one read.
class SodiumProtector : public DataProtector {
 public:
  explicit SodiumProtector(std::filesystem::path keyFile) : keyFile_(std::move(keyFile)) {}

  // Wipes the cached key's bytes before the memory is released.
  ~SodiumProtector() override {
    auto cached = key_.lock();
    if (*cached) sodium_memzero((*cached)->data(), (*cached)->size());
  }

  Result<std::string> protectSecret(std::string_view plain) override {
    if (sodium_init() < 0) return Error("data protection: libsodium failed to start");
    Result<Key> key = loadKey(true);
    if (!key) return key.error();
    // Blob layout: nonce, then the MAC, then the ciphertext. With libsodium's 24-byte nonce and
    // 16-byte MAC, an 8-byte password gives 48 bytes, which become 64 base64 characters after
    // "enc:v1:".
    std::string blob(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(blob.data());
    // A fresh random nonce for each call, so protecting the same password twice gives different
    // stored text.
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce,
                          key->data());
    // The encoded length counts a terminating NUL, so the string is one byte too long until the
    // resize below trims it.
    std::string b64(sodium_base64_ENCODED_LEN(blob.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b64.data(), b64.size(), nonce, blob.size(), sodium_base64_VARIANT_ORIGINAL);
    b64.resize(std::strlen(b64.c_str()));
    return std::string(kProtectedPrefix) + b64;
  }

  std::string keyLocation() const override { return keyFile_.string(); }

  // Needs the prefix and at least nonce plus MAC bytes (40) after base64 decoding; the decode
  // buffer is as long as the text, which is always enough, since decoded bytes are fewer than
  // characters.
  Result<std::string> unprotectSecret(std::string_view stored) override {
    if (sodium_init() < 0) return Error("data protection: libsodium failed to start");
    if (!isProtectedSecret(stored)) return Error("data protection: not a protected value");
    stored.remove_prefix(kProtectedPrefix.size());
    std::string blob(stored.size(), '\0');
    size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(blob.data()), blob.size(), stored.data(),
                          stored.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        len < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
      return Error("data protection: damaged protected value");
    // Loads without creating: with no key file, a new random key could not open this value, so the
    // read error is returned instead.
    Result<Key> key = loadKey(false);
    if (!key) return key.error();
    const auto* nonce = reinterpret_cast<const unsigned char*>(blob.data());
    const unsigned char* box = nonce + crypto_secretbox_NONCEBYTES;
    size_t boxLen = len - crypto_secretbox_NONCEBYTES;
    // The plaintext is the box less its 16-byte MAC; an empty secret gives an empty string here.
    std::string plain(boxLen - crypto_secretbox_MACBYTES, '\0');
    // A failed check means the key or the bytes do not match the MAC; both are reported as another
    // key.
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), box, boxLen,
                                   nonce, key->data()) != 0)
      return Error("data protection: the value was protected with another key");
    return plain;
  }

 private:
  // The key is read once and kept; the first protect creates it when the user has none.
  Result<Key> loadKey(bool create) {
    // The lock is held across read and create, so two threads of this process cannot each create a
    // key.
    auto cached = key_.lock();
    if (*cached) return **cached;
    Result<Key> key = readKey();
    // Only a missing file with create set makes a new key; a damaged key file is reported, never
    // replaced.
    if (!key && key.error().is(ErrorKind::NotFound) && create) key = createKey();
    // Only a success is cached; a failure is tried again on the next call.
    if (key) *cached = *key;
    return key;
  }

  Result<Key> readKey() {
    Result<std::string> bytes = readWholeFile(keyFile_);
    if (!bytes) return bytes.error();
    // The file must hold exactly the raw key bytes (32), no more and no less.
    if (bytes->size() != crypto_secretbox_KEYBYTES)
      return Error("data protection: key file " + keyFile_.string() + " is damaged");
    Key key;
    std::memcpy(key.data(), bytes->data(), key.size());
    // Wipes the copy read from the file once the key has been taken from it.
    sodium_memzero(bytes->data(), bytes->size());
    return key;
  }

  // Another process may create the key at the same moment. The new key is written whole to a
  // private temporary file (O_EXCL, 0600) and published with link(), which fails when a key
  // already exists: then that key is read and used, so both processes share one key.
  Result<Key> createKey() {
    if (Status st = makePrivateDirs(keyFile_.parent_path()); !st) return st.error();
    Key key;
    randombytes_buf(key.data(), key.size());
    // The temporary name carries this process's id and a counter, so creators racing in other
    // processes never share it.
    std::filesystem::path tmp = uniqueTempPath(keyFile_);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return sysError("open", tmp, errno);
    // errno is kept before close, which could overwrite it.
    bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
              ::fsync(fd) == 0;
    int err = errno;
    ok = (::close(fd) == 0) && ok;
    if (!ok) {
      ::unlink(tmp.c_str());
      return sysError("write", tmp, err);
    }
    // link publishes the whole key at once and fails with EEXIST when the key file already exists;
    // the temporary name is removed either way, since on success the key file stays as the second
    // name.
    int rc = ::link(tmp.c_str(), keyFile_.c_str());
    err = errno;
    ::unlink(tmp.c_str());
    if (rc != 0 && err == EEXIST) return readKey();
    // Any other link failure falls back to creating the key file directly.
    if (rc != 0) return createKeyInPlace(key);
    // Flushes the folder so the new name survives a power loss; failure to open or sync it is
    // ignored.
    int dfd = ::open(keyFile_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
    return key;
  }

  // For file systems without hard links: O_EXCL on the key file itself still gives one winner.
  Result<Key> createKeyInPlace(const Key& key) {
    // O_EXCL gives a single winner; a loser reads the winner's key.
    int fd = ::open(keyFile_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) return readKey();
    if (fd < 0) return sysError("open", keyFile_, errno);
    bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
              ::fsync(fd) == 0;
    int err = errno;
    ok = (::close(fd) == 0) && ok;
    // A failed write removes the key file it created, so a later call can create it again.
    if (!ok) {
      ::unlink(keyFile_.c_str());
      return sysError("write", keyFile_, err);
    }
    return key;
  }

  std::filesystem::path keyFile_;
  // Empty until the first successful load; then it holds the key until destruction.
  Guarded<std::optional<Key>> key_;
};

}  // namespace

// An empty path means the default per-user location.
std::shared_ptr<DataProtector> newDataProtector(const std::filesystem::path& keyFile) {
  return std::make_shared<SodiumProtector>(keyFile.empty() ? defaultKeyFile() : keyFile);
}

}  // namespace tess
