/*
 * Builds the client side of an NTLMv2 exchange and the message sealing that follows it.
 * NtlmClient::negotiate produces the type 1 message and remembers it. authenticate then parses the
 * server's type 2 message, derives the response key from password, user and domain, and builds the
 * NTv2 response from the server's AV pairs plus the MIC flag and channel bindings. It also
 * encrypts the exported session key, computes the MIC over all three messages and creates an
 * NtlmSession. That session derives per-direction signing and sealing keys and keeps one RC4
 * stream and one sequence number per direction, so messages must be wrapped and unwrapped in the
 * order they travel.
 */
#include "net/winrm/ntlm.h"

#include <openssl/crypto.h>

#include <chrono>
#include <vector>

#include "net/winrm/upcase.h"

namespace tess::winrm {
namespace {

// Every NTLM message starts with these eight bytes, trailing NUL included; the explicit length of
// 8 keeps that NUL inside the view.
constexpr std::string_view kSignature{"NTLMSSP\0", 8};
constexpr uint16_t kAvEol = 0, kAvFlags = 6, kAvTimestamp = 7, kAvChannelBindings = 10;
constexpr uint32_t kAvFlagMicPresent = 0x2;
// Seconds between 1601-01-01 (FILETIME epoch) and 1970-01-01.
constexpr uint64_t kFiletimeEpochOffset = 11644473600ULL;

// What the client asks for: Unicode, NTLMv2 with extended session security, signing and sealing
// with 128-bit keys and key exchange, as WinRM message encryption needs.
constexpr uint32_t kRequestedFlags = kNtlmUnicode | kNtlmRequestTarget | kNtlmSign | kNtlmSeal |
                                     kNtlmNtlm | kNtlmAlwaysSign | kNtlmExtendedSessionSecurity |
                                     kNtlmVersion | kNtlm128 | kNtlmKeyExchange | kNtlm56;

// Little-endian reads with no bounds check: callers must ensure that at+1 (at+3 for le32) lies
// inside b.
uint16_t le16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) |
                               static_cast<unsigned char>(b[at + 1]) << 8);
}

uint32_t le32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(le16(b, at)) | static_cast<uint32_t>(le16(b, at + 2)) << 16;
}

// Little-endian writers that append to out; put64 writes the low 32 bits first.
void put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}

void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v & 0xffff));
  put16(out, static_cast<uint16_t>(v >> 16));
}

void put64(std::string& out, uint64_t v) {
  put32(out, static_cast<uint32_t>(v));
  put32(out, static_cast<uint32_t>(v >> 32));
}

// Windows 10 1809, NTLM revision 15: a version the servers of interest all accept.
std::string versionField() { return std::string("\x0a\x00\x63\x45\x00\x00\x00\x0f", 8); }

struct AvPair {
  uint16_t id;
  std::string value;
};

// Walks records made of a 2-byte id and a 2-byte length, followed by that many value bytes. The
// list must end with an EOL record: running out of bytes first, or a length that reaches past the
// end, is an error. The EOL record is left out of the result, and anything after it is ignored.
// Example: 07 00 08 00, then eight value bytes, then 00 00 00 00 yields one timestamp pair.
Result<std::vector<AvPair>> parseAvPairs(std::string_view info) {
  std::vector<AvPair> pairs;
  size_t at = 0;
  while (at + 4 <= info.size()) {
    uint16_t id = le16(info, at), len = le16(info, at + 2);
    if (at + 4 + len > info.size()) return Error("NTLM 质询消息的目标信息被截断");
    if (id == kAvEol) return pairs;
    pairs.push_back({id, std::string(info.substr(at + 4, len))});
    at += 4 + len;
  }
  return Error("NTLM 质询消息的目标信息缺少结束标记");
}

// FILETIME counts 100-ns ticks since 1601. It is computed as nanoseconds since 1970 divided by
// 100, plus 11644473600 s times 10^7 ticks per second.
uint64_t nowFiletime() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100;
  return static_cast<uint64_t>(ticks) + kFiletimeEpochOffset * 10'000'000ULL;
}

}  // namespace

Result<NtlmChallenge> parseChallenge(std::string_view msg) {
  // 48 bytes cover the fixed header up to the target-info offset at bytes 44..47, and the message
  // type at offset 8 must be 2.
  if (msg.size() < 48 || msg.substr(0, 8) != kSignature || le32(msg, 8) != 2) {
    return Error("服务器返回的不是 NTLM 质询消息");
  }
  NtlmChallenge c;
  c.flags = le32(msg, 20);
  c.serverChallenge = std::string(msg.substr(24, 8));
  uint16_t infoLen = le16(msg, 40);
  uint32_t infoOff = le32(msg, 44);
  if (infoLen > 0) {
    // The sum is taken in 64 bits, so a huge offset cannot wrap around and slip past the check.
    if (static_cast<uint64_t>(infoOff) + infoLen > msg.size()) {
      return Error("NTLM 质询消息的目标信息越界");
    }
    c.targetInfo = std::string(msg.substr(infoOff, infoLen));
    auto pairs = parseAvPairs(c.targetInfo);
    if (!pairs) return pairs.error();
    for (const auto& p : *pairs) {
      // A timestamp value of any other size is ignored; whether a timestamp is present later
      // decides whether a MIC is sent.
      if (p.id == kAvTimestamp && p.value.size() == 8) {
        c.timestamp =
            static_cast<uint64_t>(le32(p.value, 0)) | static_cast<uint64_t>(le32(p.value, 4)) << 32;
      }
    }
  }
  // The whole message is kept byte for byte, because the MIC hashes it unchanged.
  c.raw = std::string(msg);
  return c;
}

std::string ntowfV1(std::string_view password) { return md4(utf16le(password)); }

std::string ntowfV2(std::string_view password, std::string_view user, std::string_view domain) {
  // The whole Unicode user name is upper-cased, not only its ASCII letters: "josé" is keyed
  // as "JOSÉ" by the host, and any other key fails the login.
  return hmacMd5(ntowfV1(password), upcaseUtf16le(utf16le(user)) + utf16le(domain));
}

// The key is MD5(exported key + magic text + one NUL). The NUL is appended explicitly because
// adding a C string stops at its terminator.
std::string signKey(std::string_view exportedKey, bool clientToServer) {
  const char* magic = clientToServer ? "session key to client-to-server signing key magic constant"
                                     : "session key to server-to-client signing key magic constant";
  return md5(std::string(exportedKey) + magic + std::string(1, '\0'));
}

std::string sealKey(std::string_view exportedKey, uint32_t flags, bool clientToServer) {
  std::string_view key = exportedKey;
  // Without the 128-bit flag, the exported key is cut to 7 bytes when the 56-bit flag is set, or
  // to 5 bytes otherwise, before hashing.
  if (!(flags & kNtlm128)) key = key.substr(0, (flags & kNtlm56) ? 7 : 5);
  const char* magic = clientToServer ? "session key to client-to-server sealing key magic constant"
                                     : "session key to server-to-client sealing key magic constant";
  return md5(std::string(key) + magic + std::string(1, '\0'));
}

// A client sends with client-to-server keys and receives with server-to-client keys, while the
// Server role swaps both. Two sessions of opposite roles built from one key therefore talk to each
// other. send_ and recv_ are keyed from seal fields declared before them, so those fields are
// already set.
NtlmSession::NtlmSession(std::string exportedKey, uint32_t flags, Role role)
    : flags_(flags),
      sendSign_(signKey(exportedKey, role == Role::Client)),
      sendSeal_(sealKey(exportedKey, flags, role == Role::Client)),
      recvSign_(signKey(exportedKey, role != Role::Client)),
      recvSeal_(sealKey(exportedKey, flags, role != Role::Client)),
      send_(sendSeal_),
      recv_(recvSeal_) {}

// Builds the 16-byte signature: version 1, then the first 8 bytes of HMAC-MD5(sign key, seq +
// plain text), then seq. Under key exchange the checksum also passes through the given RC4 stream,
// which moves that stream on by eight bytes.
std::string NtlmSession::signature(Rc4& rc4, const std::string& key, uint32_t seq,
                                   std::string_view plain) {
  std::string seqBytes;
  put32(seqBytes, seq);
  std::string checksum = hmacMd5(key, seqBytes + std::string(plain)).substr(0, 8);
  if (flags_ & kNtlmKeyExchange) checksum = rc4.apply(checksum);
  std::string sig;
  put32(sig, 1);
  return sig + checksum + seqBytes;
}

std::string NtlmSession::wrap(std::string_view plain) {
  // The message is sealed first, then the checksum continues the same RC4 stream.
  std::string sealed = send_.apply(plain);
  // The send sequence number starts at 0 and goes up by one for every wrapped message.
  std::string sig = signature(send_, sendSign_, sendSeq_++, plain);
  return sig + sealed;
}

Result<std::string> NtlmSession::unwrap(std::string_view sig, std::string_view sealed) {
  if (sig.size() != 16) return Error("WinRM 加密消息的签名长度不是 16 字节");
  // As in wrap, the sealed bytes are decrypted before the checksum, which keeps the two peers' RC4
  // streams in step. A message whose check fails still consumes stream bytes and a sequence
  // number.
  std::string plain = recv_.apply(sealed);
  std::string expected = signature(recv_, recvSign_, recvSeq_++, plain);
  // Compares all 16 bytes in constant time.
  if (CRYPTO_memcmp(expected.data(), sig.data(), 16) != 0) {
    return Error("WinRM 加密消息的签名校验失败");
  }
  return plain;
}

NtlmClient::NtlmClient(std::string user, std::string password, std::string channelBindingsHash,
                       NtlmFixed fixed)
    : password_(std::move(password)),
      cbtHash_(std::move(channelBindingsHash)),
      fixed_(std::move(fixed)) {
  // Only the first backslash splits: "CORP\alice" gives domain CORP and user alice, while
  // "alice@corp" stays whole with an empty domain.
  auto slash = user.find('\\');
  if (slash != std::string::npos) {
    domain_ = user.substr(0, slash);
    user_ = user.substr(slash + 1);
  } else {
    user_ = std::move(user);
  }
}

std::string NtlmClient::negotiate() {
  std::string m(kSignature);
  put32(m, 1);
  put32(m, kRequestedFlags);
  // The empty domain and workstation fields point at offset 40: 8 signature, 4 type, 4 flags, two
  // 8-byte field headers and the 8-byte version.
  put16(m, 0), put16(m, 0), put32(m, 40);  // no domain
  put16(m, 0), put16(m, 0), put32(m, 40);  // no workstation
  m += versionField();
  negotiateMsg_ = m;
  return m;
}

Result<std::string> NtlmClient::authenticate(std::string_view challengeMsg) {
  auto parsed = parseChallenge(challengeMsg);
  if (!parsed) return parsed.error();
  const NtlmChallenge& ch = *parsed;
  // Only flags that both sides set are used. Extended session security, sealing and signing are
  // all required, because sealed WinRM traffic depends on them.
  uint32_t flags = ch.flags & kRequestedFlags;
  if (!(flags & kNtlmExtendedSessionSecurity) || !(flags & kNtlmSeal) || !(flags & kNtlmSign)) {
    return Error("服务器不支持 NTLMv2 消息加密");
  }
  bool unicode = flags & kNtlmUnicode;
  // If negotiate was never called, it is run here so the MIC still has a type 1 message to cover.
  if (negotiateMsg_.empty()) negotiate();

  std::string responseKey = ntowfV2(password_, user_, domain_);
  if (responseKey.size() != 16) return Error("本机 OpenSSL 缺少 MD4 算法，无法进行 NTLM 认证");
  std::string clientChallenge =
      fixed_.clientChallenge.size() == 8 ? fixed_.clientChallenge : randomBytes(8);
  if (clientChallenge.size() != 8) return Error("无法取得随机数");
  // The server's timestamp comes first, then a fixed test value, then the local clock.
  uint64_t time = ch.timestamp ? *ch.timestamp : fixed_.time ? *fixed_.time : nowFiletime();

  // The server's AV pairs go back with the MIC flag and the channel bindings added.
  auto pairs = parseAvPairs(ch.targetInfo.empty() ? std::string(4, '\0') : ch.targetInfo);
  if (!pairs) return pairs.error();
  std::string avPairs;
  // A MIC is sent only when the server gave a timestamp. In that case the flags pair gets its
  // MIC-present bit, and a new flags pair is appended if the server sent none.
  bool withMic = ch.timestamp.has_value();
  bool flagsWritten = false;
  for (const auto& p : *pairs) {
    // A channel-bindings pair from the server is dropped when this client has its own hash, which
    // is appended after the loop.
    if (p.id == kAvChannelBindings && !cbtHash_.empty()) continue;
    std::string value = p.value;
    if (p.id == kAvFlags && withMic && value.size() == 4) {
      std::string v;
      put32(v, le32(value, 0) | kAvFlagMicPresent);
      value = v;
      flagsWritten = true;
    }
    put16(avPairs, p.id), put16(avPairs, static_cast<uint16_t>(value.size()));
    avPairs += value;
  }
  if (withMic && !flagsWritten) {
    put16(avPairs, kAvFlags), put16(avPairs, 4), put32(avPairs, kAvFlagMicPresent);
  }
  if (!cbtHash_.empty()) {
    put16(avPairs, kAvChannelBindings), put16(avPairs, 16);
    avPairs += cbtHash_;
  }
  put16(avPairs, kAvEol), put16(avPairs, 0);

  // The NTv2 client blob: bytes 1,1, six reserved zeros, the 8-byte FILETIME, the client
  // challenge, four zeros, the AV pairs, then four closing zeros.
  std::string temp("\x01\x01", 2);
  temp += std::string(6, '\0');
  put64(temp, time);
  temp += clientChallenge;
  temp += std::string(4, '\0');
  temp += avPairs;
  temp += std::string(4, '\0');

  // NTProofStr is HMAC-MD5(response key, server challenge + blob), and the NT response is that
  // proof followed by the blob.
  ntProofStr_ = hmacMd5(responseKey, ch.serverChallenge + temp);
  std::string ntResponse = ntProofStr_ + temp;
  // With a MIC the LM response is 24 zero bytes. Otherwise it is HMAC-MD5 over both challenges,
  // followed by the client challenge.
  lmResponse_ = withMic
                    ? std::string(24, '\0')
                    : hmacMd5(responseKey, ch.serverChallenge + clientChallenge) + clientChallenge;
  sessionBaseKey_ = hmacMd5(responseKey, ntProofStr_);

  std::string exportedKey = sessionBaseKey_;
  encryptedKey_.clear();
  // With key exchange, the exported key is a fresh 16 bytes sent RC4-encrypted under the session
  // base key. Without it, the session base key itself is the exported key and no encrypted key is
  // sent.
  if (flags & kNtlmKeyExchange) {
    exportedKey =
        fixed_.exportedSessionKey.size() == 16 ? fixed_.exportedSessionKey : randomBytes(16);
    if (exportedKey.size() != 16) return Error("无法取得随机数");
    Rc4 rc4(sessionBaseKey_);
    encryptedKey_ = rc4.apply(exportedKey);
    if (!rc4.ok()) return Error("本机 OpenSSL 缺少 RC4 算法，无法进行 NTLM 加密");
  }

  // Domain and user go out as UTF-16LE when Unicode was agreed.
  auto text = [unicode](const std::string& s) { return unicode ? utf16le(s) : s; };
  const std::string fields[] = {lmResponse_, ntResponse,    text(domain_),
                                text(user_), std::string(), encryptedKey_};
  // Header layout: fields in wire order LM, NT, domain, user, workstation, session key; the
  // payload follows the version and MIC at offset 88.
  std::string msg(kSignature);
  put32(msg, 3);
  // The payload begins at 88: 8 signature + 4 type + six 8-byte field headers (48) + 4 flags + 8
  // version + 16 MIC.
  uint32_t offset = 88;
  for (const auto& f : fields) {
    put16(msg, static_cast<uint16_t>(f.size())), put16(msg, static_cast<uint16_t>(f.size()));
    put32(msg, offset);
    offset += static_cast<uint32_t>(f.size());
  }
  put32(msg, flags);
  msg += versionField();
  size_t micAt = msg.size();
  msg += std::string(16, '\0');
  for (const auto& f : fields) msg += f;
  if (withMic) {
    // The MIC is HMAC-MD5(exported key, type 1 + type 2 + this message with its MIC field still
    // zero), then written over the reserved 16 bytes.
    std::string mic = hmacMd5(exportedKey, negotiateMsg_ + ch.raw + msg);
    msg.replace(micAt, 16, mic);
  }

  // The session is kept only if both of its RC4 streams could be keyed.
  session_ = std::make_unique<NtlmSession>(exportedKey, flags);
  if (!session_->ok()) {
    session_.reset();
    return Error("本机 OpenSSL 缺少 RC4 算法，无法进行 NTLM 加密");
  }
  return msg;
}

std::string tlsChannelBindingsHash(std::string_view certHash) {
  std::string appData = "tls-server-end-point:" + std::string(certHash);
  // The layout that follows is 16 zero bytes, then the 4-byte little-endian length of the
  // application data, then the data itself.
  std::string s(16, '\0');  // initiator and acceptor address types and lengths, all zero
  put32(s, static_cast<uint32_t>(appData.size()));
  return md5(s + appData);
}

}  // namespace tess::winrm
