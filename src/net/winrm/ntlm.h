#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "net/winrm/crypto.h"

namespace tess::winrm {

// Negotiate flags that this client uses or inspects.
inline constexpr uint32_t kNtlmUnicode = 0x00000001;
inline constexpr uint32_t kNtlmRequestTarget = 0x00000004;
inline constexpr uint32_t kNtlmSign = 0x00000010;
inline constexpr uint32_t kNtlmSeal = 0x00000020;
inline constexpr uint32_t kNtlmNtlm = 0x00000200;
inline constexpr uint32_t kNtlmAlwaysSign = 0x00008000;
inline constexpr uint32_t kNtlmExtendedSessionSecurity = 0x00080000;
inline constexpr uint32_t kNtlmTargetInfo = 0x00800000;
inline constexpr uint32_t kNtlmVersion = 0x02000000;
inline constexpr uint32_t kNtlm128 = 0x20000000;
inline constexpr uint32_t kNtlmKeyExchange = 0x40000000;
inline constexpr uint32_t kNtlm56 = 0x80000000;

/// The fields of a CHALLENGE (type 2) message that the client uses.
struct NtlmChallenge {
  uint32_t flags = 0;
  std::string serverChallenge;        // 8 bytes
  std::string targetInfo;             // AV pairs as sent, MsvAvEOL included
  std::optional<uint64_t> timestamp;  // MsvAvTimestamp (FILETIME) when present
  std::string raw;                    // the whole message, for the MIC
};

/// Parses a CHALLENGE message; errors name what is malformed.
Result<NtlmChallenge> parseChallenge(std::string_view msg);

/// NTOWFv1: MD4 of the UTF-16LE password.
std::string ntowfV1(std::string_view password);
/// NTOWFv2 (= ResponseKeyNT): HMAC-MD5 under NTOWFv1 of upper-cased user and domain.
std::string ntowfV2(std::string_view password, std::string_view user, std::string_view domain);
/// Signing key for one direction (client-to-server when `clientToServer`).
std::string signKey(std::string_view exportedKey, bool clientToServer);
/// Sealing key for one direction, shortened as the negotiated flags ask.
std::string sealKey(std::string_view exportedKey, uint32_t flags, bool clientToServer);

/// Sealing and signing after authentication: one RC4 stream and one sequence number per
/// direction, both continuing across messages.
class NtlmSession {
 public:
  /// Which end this session seals for; a server session is the mirror image (used by tests).
  enum class Role { Client, Server };
  NtlmSession(std::string exportedKey, uint32_t flags, Role role = Role::Client);

  /// False when the ciphers could not be keyed.
  bool ok() const { return send_.ok() && recv_.ok(); }
  /// Seals `plain`; returns the 16-byte signature followed by the sealed bytes.
  std::string wrap(std::string_view plain);
  /// Unseals a signature (16 bytes) and its sealed bytes and checks the signature.
  Result<std::string> unwrap(std::string_view signature, std::string_view sealed);

  /// Keys of the sending direction.
  const std::string& sendSignKey() const { return sendSign_; }
  const std::string& sendSealKey() const { return sendSeal_; }

 private:
  std::string signature(Rc4& rc4, const std::string& key, uint32_t seq, std::string_view plain);

  uint32_t flags_;
  std::string sendSign_, sendSeal_, recvSign_, recvSeal_;
  Rc4 send_, recv_;
  uint32_t sendSeq_ = 0, recvSeq_ = 0;
};

/// Values fixed by tests; real exchanges leave them empty and draw them at random or from the
/// clock.
struct NtlmFixed {
  std::string clientChallenge;     // 8 bytes
  std::string exportedSessionKey;  // 16 bytes
  std::optional<uint64_t> time;    // FILETIME used when the challenge carries no timestamp
};

/// The client side of one NTLMv2 authentication.
class NtlmClient {
 public:
  /// `user` may be "DOMAIN\user" (split here) or "user@domain" (sent whole with no domain).
  /// `channelBindingsHash` is the MD5 of the TLS channel bindings, or empty over plain HTTP.
  NtlmClient(std::string user, std::string password, std::string channelBindingsHash = {},
             NtlmFixed fixed = {});

  /// The NEGOTIATE (type 1) message.
  std::string negotiate();
  /// The AUTHENTICATE (type 3) message answering a CHALLENGE message.
  Result<std::string> authenticate(std::string_view challengeMsg);
  /// The sealing state once authenticate succeeded; null before.
  std::unique_ptr<NtlmSession> takeSession() { return std::move(session_); }

  // Intermediate values of the last authenticate, for checks against published vectors.
  const std::string& ntProofStr() const { return ntProofStr_; }
  const std::string& sessionBaseKey() const { return sessionBaseKey_; }
  const std::string& encryptedSessionKey() const { return encryptedKey_; }
  const std::string& lmResponse() const { return lmResponse_; }

 private:
  std::string user_, domain_, password_, cbtHash_;
  NtlmFixed fixed_;
  std::string negotiateMsg_;
  std::string ntProofStr_, sessionBaseKey_, encryptedKey_, lmResponse_;
  std::unique_ptr<NtlmSession> session_;
};

/// MD5 of the gss channel-bindings structure for "tls-server-end-point:" + `certHash`.
std::string tlsChannelBindingsHash(std::string_view certHash);

}  // namespace tess::winrm
