#include "net/winrm/ntlm.h"

#include <gtest/gtest.h>

#include "net/winrm/upcase.h"

namespace tess::winrm {
namespace {

// The NTLMv2 example of MS-NLMP 4.2.4: user "User", domain "Domain", password "Password",
// server challenge 0123456789abcdef, client challenge aa×8, time 0, random session key 55×16.
std::string vectorChallenge() {
  std::string targetName = utf16le("Server");
  std::string info = fromHex("02000c00") + utf16le("Domain") + fromHex("01000c00") +
                     utf16le("Server") + fromHex("00000000");
  std::string m("NTLMSSP\0", 8);
  m += fromHex("02000000");
  m += fromHex("0c000c00") + fromHex("38000000");  // target name at 56
  m += fromHex("33828ae2");                        // flags 0xE28A8233
  m += fromHex("0123456789abcdef");
  m += std::string(8, '\0');
  m += fromHex("24002400") + fromHex("44000000");  // target info at 68
  m += fromHex("06007017000000 0f");
  m += targetName + info;
  return m;
}

NtlmFixed vectorFixed() {
  return NtlmFixed{fromHex("aaaaaaaaaaaaaaaa"), std::string(16, '\x55'), 0};
}

uint32_t u32(const std::string& b, size_t at) {
  return static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8 |
         static_cast<unsigned char>(b[at + 2]) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

// The bytes of one security-buffer field of an AUTHENTICATE message.
std::string field(const std::string& msg, size_t fieldAt) {
  uint16_t len =
      static_cast<unsigned char>(msg[fieldAt]) | static_cast<unsigned char>(msg[fieldAt + 1]) << 8;
  return msg.substr(u32(msg, fieldAt + 4), len);
}

TEST(Ntlm, PublishedNtlmV2Vectors) {
  EXPECT_EQ(toHex(ntowfV1("Password")), "a4f49c406510bdcab6824ee7c30fd852");
  EXPECT_EQ(toHex(ntowfV2("Password", "User", "Domain")), "0c868a403bfd7a93a3001ef22ef02e3f");

  NtlmClient client("Domain\\User", "Password", {}, vectorFixed());
  client.negotiate();
  auto msg = client.authenticate(vectorChallenge());
  ASSERT_TRUE(msg.ok()) << msg.error().message;
  EXPECT_EQ(toHex(client.ntProofStr()), "68cd0ab851e51c96aabc927bebef6a1c");
  EXPECT_EQ(toHex(client.sessionBaseKey()), "8de40ccadbc14a82f15cb0ad0de95ca3");
  EXPECT_EQ(toHex(client.encryptedSessionKey()), "c5dad2544fc9799094ce1ce90bc9d03e");
  EXPECT_EQ(toHex(client.lmResponse()), "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");

  // The message carries those values where a server looks for them.
  EXPECT_EQ(msg->substr(0, 12), std::string("NTLMSSP\0\x03\0\0\0", 12));
  EXPECT_EQ(toHex(field(*msg, 20).substr(0, 16)), "68cd0ab851e51c96aabc927bebef6a1c");
  EXPECT_EQ(field(*msg, 28), utf16le("Domain"));
  EXPECT_EQ(field(*msg, 36), utf16le("User"));
  EXPECT_EQ(toHex(field(*msg, 52)), "c5dad2544fc9799094ce1ce90bc9d03e");
  EXPECT_EQ(std::string(16, '\0'), msg->substr(72, 16)) << "no MIC without a server timestamp";

  auto session = client.takeSession();
  ASSERT_TRUE(session);
  EXPECT_EQ(toHex(session->sendSealKey()), "59f600973cc4960a25480a7c196e4c58");
  EXPECT_EQ(toHex(session->sendSignKey()), "4788dc861b4782f35d43fd98fe1a2d39");
  std::string wrapped = session->wrap(utf16le("Plaintext"));
  EXPECT_EQ(toHex(wrapped.substr(0, 16)), "010000007fb38ec5c55d497600000000");
  EXPECT_EQ(toHex(wrapped.substr(16)), "54e50165bf1936dc996020c1811b0f06fb5f");
}

TEST(Ntlm, TimestampAddsMicAndMicFlag) {
  // The same challenge with an MsvAvTimestamp pair: the client must take the server's time,
  // send an all-zero LM response, flag the MIC in MsvAvFlags and fill the MIC field.
  std::string info = fromHex("02000c00") + utf16le("Domain") + fromHex("07000800") +
                     fromHex("0011223344556677") + fromHex("00000000");
  std::string m("NTLMSSP\0", 8);
  m += fromHex("02000000") + fromHex("00000000") + fromHex("38000000") + fromHex("33828ae2");
  m += fromHex("0123456789abcdef") + std::string(8, '\0');
  m += fromHex("20002000") + fromHex("38000000") + fromHex("0600701700 00000f") + info;

  auto parsed = parseChallenge(m);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  ASSERT_TRUE(parsed->timestamp);
  EXPECT_EQ(*parsed->timestamp, 0x7766554433221100ULL);

  NtlmClient client("User", "Password", {}, vectorFixed());
  auto msg = client.authenticate(m);
  ASSERT_TRUE(msg.ok()) << msg.error().message;
  EXPECT_EQ(client.lmResponse(), std::string(24, '\0'));
  std::string nt = field(*msg, 20);
  EXPECT_EQ(nt.substr(16 + 8, 8), fromHex("0011223344556677")) << "server time used";
  EXPECT_NE(nt.find(fromHex("0600040002000000")), std::string::npos) << "MsvAvFlags with MIC bit";
  std::string mic = msg->substr(72, 16);
  EXPECT_NE(mic, std::string(16, '\0'));
  // Recompute: HMAC-MD5 under the exported key over all three messages with the MIC zeroed.
  std::string zeroed = *msg;
  zeroed.replace(72, 16, std::string(16, '\0'));
  NtlmClient again("User", "Password", {}, vectorFixed());
  std::string neg = again.negotiate();
  EXPECT_EQ(mic, hmacMd5(std::string(16, '\x55'), neg + m + zeroed));
}

TEST(Ntlm, SealingContinuesAcrossMessagesAndChecksSignatures) {
  std::string key(16, '\x42');
  uint32_t flags = 0xE28A8233;
  NtlmSession client(key, flags, NtlmSession::Role::Client);
  NtlmSession server(key, flags, NtlmSession::Role::Server);
  for (int i = 0; i < 3; ++i) {
    std::string text = "message " + std::to_string(i);
    std::string w = client.wrap(text);
    EXPECT_NE(w.substr(16), text);
    EXPECT_EQ(u32(w, 12), static_cast<uint32_t>(i)) << "sequence number";
    auto got = server.unwrap(w.substr(0, 16), w.substr(16));
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(*got, text);
    std::string back = server.wrap("answer");
    auto answer = client.unwrap(back.substr(0, 16), back.substr(16));
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(*answer, "answer");
  }
  std::string w = server.wrap("tampered");
  w[20] ^= 1;
  auto bad = client.unwrap(w.substr(0, 16), w.substr(16));
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message.find("签名校验失败"), std::string::npos);
}

TEST(Ntlm, RejectsMalformedChallenges) {
  std::string good = vectorChallenge();
  std::string wrongType = good;
  wrongType[8] = 3;
  std::string outOfRange = good;
  outOfRange[44] = '\x70';  // target info offset past the end
  std::string noSeal = good;
  noSeal[20] = '\x13';  // flags without SEAL
  for (const auto& bad : {std::string("NTLMSSP"), wrongType, outOfRange}) {
    EXPECT_FALSE(parseChallenge(bad).ok());
  }
  NtlmClient client("User", "Password");
  EXPECT_FALSE(client.authenticate(noSeal).ok());
}

TEST(Ntlm, UserNameIsUpperCasedAsUnicodeText) {
  // One unit per script block; the ones that only ASCII upper-casing got wrong come first.
  struct Case {
    uint16_t lower, upper;
  };
  for (const Case& c : {Case{0x00E9, 0x00C9},  // é É (Latin-1 Supplement)
                        Case{0x00FF, 0x0178},  // ÿ Ÿ, upper case in Latin Extended-A
                        Case{0x00B5, 0x039C},  // micro sign, Greek capital mu
                        Case{0x0101, 0x0100}, Case{0x0142, 0x0141}, Case{0x017E, 0x017D},
                        Case{0x0131, 0x0049},  // dotless i: I
                        Case{0x0180, 0x0243}, Case{0x01C6, 0x01C4}, Case{0x01F3, 0x01F1},
                        Case{0x0250, 0x2C6F},  // IPA turned a
                        Case{0x03B1, 0x0391}, Case{0x03C2, 0x03A3}, Case{0x03AC, 0x0386},
                        Case{0x0436, 0x0416}, Case{0x0451, 0x0401}, Case{0x04CF, 0x04C0},
                        Case{0x0561, 0x0531}, Case{0x1E9B, 0x1E60}, Case{0x1F80, 0x1F88},
                        Case{0xFF41, 0xFF21}, Case{'z', 'Z'}}) {
    EXPECT_EQ(upcaseUnit(c.lower), c.upper) << std::hex << c.lower;
    EXPECT_EQ(upcaseUnit(c.upper), c.upper) << std::hex << c.upper;
  }
  // No upper case of its own, one-to-many mappings and surrogates stay as they are.
  for (uint16_t same : {0x00DF, 0x0149, 0x4E2D, 0xD801, 0xDC28, 0x00D7, 0x00F7, 0x0040}) {
    EXPECT_EQ(upcaseUnit(same), same) << std::hex << same;
  }
  EXPECT_EQ(upcaseUtf16le(utf16le("josé-ΑΒγ-жук")), utf16le("JOSÉ-ΑΒΓ-ЖУК"));

  // The key depends on the upper-cased name only; the domain keeps its case.
  EXPECT_EQ(toHex(ntowfV2("pw", "josé", "Dom")), toHex(ntowfV2("pw", "JOSÉ", "Dom")));
  EXPECT_NE(toHex(ntowfV2("pw", "josé", "Dom")), toHex(ntowfV2("pw", "josé", "DOM")));
}

TEST(Ntlm, Helpers) {
  EXPECT_EQ(utf16le("A中😀"), fromHex("4100 2d4e 3dd8 00de"));
  std::string out;
  ASSERT_TRUE(base64Decode(base64Encode("hello!?"), out));
  EXPECT_EQ(out, "hello!?");
  EXPECT_FALSE(base64Decode("abc", out));
  EXPECT_EQ(toHex(tlsChannelBindingsHash(std::string(32, '\0'))).size(), 32u);
}

}  // namespace
}  // namespace tess::winrm
