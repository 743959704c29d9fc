/*
 * Wraps the OpenSSL primitives the NTLM client needs: MD4, MD5, SHA-256 and HMAC-MD5 digests,
 * random bytes, hex and base64 conversion, UTF-8 to UTF-16LE conversion, and a stateful RC4
 * stream. MD4 and RC4 are fetched once from a private library context that loads the legacy
 * provider. Every plain digest goes through digest(), which returns an empty string when the
 * algorithm is missing, so callers detect failure by length. Rc4 holds one cipher context for its
 * whole lifetime, so successive apply calls continue one key stream rather than restarting it.
 */
#include "net/winrm/crypto.h"

#include <openssl/hmac.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

namespace tess::winrm {
namespace {

// MD4 and RC4 live only in OpenSSL's legacy provider, which the default configuration does not
// load. A private library context with both providers keeps the process-wide one untouched.
OSSL_LIB_CTX* legacyContext() {
  // Initialised once, on first use, under the static-local guarantee. A provider that fails to
  // load shows up later as a null algorithm from the fetches below.
  static OSSL_LIB_CTX* ctx = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    OSSL_PROVIDER_load(c, "legacy");
    OSSL_PROVIDER_load(c, "default");
    return c;
  }();
  return ctx;
}

const EVP_MD* md4Algorithm() {
  // Fetched once and kept for the life of the process. When the legacy provider is unavailable
  // this is null, and digest() turns that into an empty result.
  static EVP_MD* md = EVP_MD_fetch(legacyContext(), "MD4", nullptr);
  return md;
}

const EVP_CIPHER* rc4Algorithm() {
  // Null when RC4 cannot be fetched. Rc4 then leaves its context unset, so ok() reports false.
  static EVP_CIPHER* c = EVP_CIPHER_fetch(legacyContext(), "RC4", nullptr);
  return c;
}

std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (md == nullptr || EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) {
    // Without the algorithm no NTLM exchange can succeed; the caller's check on the 16-byte
    // length turns this into an authentication failure rather than a crash.
    return std::string();
  }
  // len is the algorithm's own output size: 16 for MD4 and MD5, 32 for SHA-256.
  return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace

std::string md4(std::string_view data) { return digest(md4Algorithm(), data); }

std::string md5(std::string_view data) { return digest(EVP_md5(), data); }

std::string sha256(std::string_view data) { return digest(EVP_sha256(), data); }

std::string hmacMd5(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  // RAND_bytes takes an int count. On failure an empty string replaces the zero-filled buffer, so
  // callers can compare size() against n.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return std::string();
  }
  return out;
}

std::string toHex(std::string_view data) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    // The high nibble comes first: byte 0xA5 becomes "a5".
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string fromHex(std::string_view hex) {
  std::string out;
  int hi = -1;
  // Blanks are skipped between digits. For example, "a 5f" sets hi=10 from 'a', skips the space,
  // emits 0xA5 on '5', then leaves 'f' pending, so the odd digit count makes the result empty.
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else if (c == ' ' || c == '\n')
      continue;
    else
      return std::string();
    if (hi < 0) {
      hi = v;
    } else {
      out += static_cast<char>(hi << 4 | v);
      hi = -1;
    }
  }
  return hi < 0 ? out : std::string();
}

std::string utf16le(std::string_view s) {
  std::string out;
  auto put = [&out](uint32_t u) {
    out += static_cast<char>(u & 0xff);
    out += static_cast<char>(u >> 8);
  };
  // Each step decodes one UTF-8 sequence by its lead byte and takes only the low six bits of each
  // following byte. A lead byte that is not recognised, or a sequence cut short by the end of the
  // text, yields U+FFFD and advances one byte.
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 6 && i + 1 < s.size()) {
      cp = (c & 0x1f) << 6 | (s[i + 1] & 0x3f);
      len = 2;
    } else if ((c >> 4) == 14 && i + 2 < s.size()) {
      cp = (c & 0x0f) << 12 | (s[i + 1] & 0x3f) << 6 | (s[i + 2] & 0x3f);
      len = 3;
    } else if ((c >> 3) == 30 && i + 3 < s.size()) {
      cp = (c & 0x07) << 18 | (s[i + 1] & 0x3f) << 12 | (s[i + 2] & 0x3f) << 6 | (s[i + 3] & 0x3f);
      len = 4;
    }
    i += len;
    // Code points above 0xFFFF become a surrogate pair. For U+1F600, subtracting 0x10000 gives
    // 0xF600, which yields 0xD800+0x3D = 0xD83D and 0xDC00+0x200 = 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3ff));
    } else {
      put(cp);
    }
  }
  return out;
}

std::string base64Encode(std::string_view data) {
  // Four characters are produced for each started group of three bytes: 5 input bytes need (5+2)/3
  // = 2 groups, which is 8 characters. The resize keeps only the count EVP_EncodeBlock reports.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(n < 0 ? 0 : n);
  return out;
}

bool base64Decode(std::string_view text, std::string& out) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != ' ' && c != '\r' && c != '\n' && c != '\t') clean += c;
  }
  // Only padded input is accepted, so once blanks are stripped the length must be a multiple of
  // four: "QQ" is rejected while "QQ==" decodes.
  if (clean.size() % 4 != 0) return false;
  out.assign(clean.size() / 4 * 3, '\0');
  if (clean.empty()) return true;
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(clean.data()),
                          static_cast<int>(clean.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts padding as zero bytes.
  size_t pad = 0;
  // For "QQ==", EVP_DecodeBlock reports 3 bytes; the two '=' characters give pad 2, leaving the
  // single real byte.
  if (clean.back() == '=') ++pad;
  if (clean.size() > 1 && clean[clean.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return true;
}

Rc4::Rc4(std::string_view key) {
  // An empty key or a missing RC4 leaves ctx_ null, which both ok() and apply() check.
  if (key.empty() || rc4Algorithm() == nullptr) return;
  ctx_ = EVP_CIPHER_CTX_new();
  // The cipher is installed first and the key afterwards, because RC4's variable key length has to
  // be set on the context before the key goes in.
  EVP_EncryptInit_ex2(ctx_, rc4Algorithm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_set_key_length(ctx_, static_cast<int>(key.size()));
  EVP_EncryptInit_ex2(ctx_, nullptr, reinterpret_cast<const unsigned char*>(key.data()), nullptr,
                      nullptr);
}

Rc4::~Rc4() { EVP_CIPHER_CTX_free(ctx_); }

std::string Rc4::apply(std::string_view data) {
  if (ctx_ == nullptr) return std::string();  // never hand plain text back as sealed
  std::string out(data.size(), '\0');
  int len = 0;
  // As a stream cipher, RC4 produces output exactly as long as its input, and the context carries
  // the key-stream position into the next call.
  EVP_EncryptUpdate(ctx_, reinterpret_cast<unsigned char*>(out.data()), &len,
                    reinterpret_cast<const unsigned char*>(data.data()),
                    static_cast<int>(data.size()));
  return out;
}

}  // namespace tess::winrm
