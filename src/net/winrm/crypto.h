#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// Byte strings are held in std::string throughout the WinRM client: they concatenate, slice and
// base64-encode without copies into other containers.
namespace tess::winrm {

/// MD4 digest (legacy provider); 16 bytes.
std::string md4(std::string_view data);
/// MD5 digest; 16 bytes.
std::string md5(std::string_view data);
/// SHA-256 digest; 32 bytes.
std::string sha256(std::string_view data);
/// HMAC-MD5 of `data` under `key`; 16 bytes.
std::string hmacMd5(std::string_view key, std::string_view data);
/// `n` bytes from the system's secure random source; empty if none are available.
std::string randomBytes(size_t n);
/// Lower-case hexadecimal form of `data`.
std::string toHex(std::string_view data);
/// Bytes from hexadecimal text (blanks ignored); empty on malformed input.
std::string fromHex(std::string_view hex);
/// UTF-16LE form of UTF-8 text (invalid bytes become U+FFFD).
std::string utf16le(std::string_view utf8);
/// Standard base64 with padding.
std::string base64Encode(std::string_view data);
/// Decodes standard base64 (white space ignored); false on malformed input.
bool base64Decode(std::string_view text, std::string& out);

/// An RC4 key stream that keeps its state across calls, as NTLM sealing needs.
class Rc4 {
 public:
  /// Keys the stream; check ok() before use.
  explicit Rc4(std::string_view key);
  ~Rc4();
  Rc4(const Rc4&) = delete;
  Rc4& operator=(const Rc4&) = delete;

  /// False when the key was empty or RC4 is not available.
  bool ok() const { return ctx_ != nullptr; }
  /// Encrypts or decrypts `data`, advancing the stream.
  std::string apply(std::string_view data);

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
};

}  // namespace tess::winrm
