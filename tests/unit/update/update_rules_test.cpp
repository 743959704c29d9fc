/*
 * Checks the update rules: numeric version comparison, which release version strings pass as plain
 * file-name parts, the Linux release file names built from a manifest, and which update-source
 * addresses count as HTTP(S). Each rule is driven by a table of inputs, and every failing input is
 * printed beside its expectation.
 */
#include <gtest/gtest.h>

#include "core/text.h"
#include "update/manifest.h"
#include "update/update_source.h"

namespace tess {
namespace {

TEST(CmpVer, ComparesSegmentsAsNumbers) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"1.10", "1.9", 1},
      {"1.4.8.0", "1.4.8", 0},
      {"1.4.8-beta", "1.4.0", 0},  // a segment that is not a number counts as 0
      {"1.4.10", "1.4.9", 1},
      {"1.4.8", "1.4.8", 0},
      {"1.5.0", "1.4.8", 1},
      {"2", "1.99.99", 1},
      {" 1 . 5 ", "1.5", 0},  // blanks around a segment do not count
      {"1.+5", "1.5", 0},
      {"1.-1", "1.0", -1},
      {"1.+-1", "1.0", 0},
      {"", "0.0", 0},
      {"1..2", "1.0.2", 0},
      {"1.99999999999999999999", "1.0", 0},  // out of range: not a number
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cmpVer(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Each pair is also compared swapped, so the result must flip sign, and a 0 case must stay 0
    // both ways.
    EXPECT_EQ(cmpVer(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(ReleaseVersion, OnlyPlainFileNamePartsPass) {
  for (const char* ok : {"1.5.0", "1.5.0-beta_2", "2", "v1.5"})
    EXPECT_TRUE(checkReleaseVersion(ok).ok()) << ok;
  for (const char* bad : {"../1.5", "1.5/../../x", "..", "1..5", "1.5\\x", "1.5 beta", "1.5+b",
                          "1.5:x", "1.5\n", "版本1.5", "/etc/x"}) {
    Status st = checkReleaseVersion(bad);
    ASSERT_FALSE(st.ok()) << bad;
    // rfind from position 0 matches only at the start, so this checks that the message begins with
    // the fixed prefix.
    EXPECT_EQ(st.error().message.rfind("清单 version 字段不合法：", 0), 0u) << st.error().message;
  }
}

TEST(ReleaseFileName, LinuxNamesCarryNoExeEnding) {
  ReleaseManifest m;
  m.version = "1.5.0";
  m.kind = "exe";
  EXPECT_EQ(releaseFileName(m), "Tessaline-1.5.0");
  m.kind = "setup";
  EXPECT_EQ(releaseFileName(m), "Tessaline-1.5.0-setup");
  m.kind = "zip";  // any other kind is handled as "exe"
  // For kind "exe" or any unknown kind, the name is just the product and version, with no ending.
  EXPECT_EQ(releaseFileName(m), "Tessaline-1.5.0");
}

TEST(UpdateSource, AddressRules) {
  for (const char* ok : {"http://127.0.0.1:8080", "https://h/x/", "HTTPS://h", "http://u:p@h:1/p",
                         "http://[::1]:9/"})
    EXPECT_TRUE(isHttpAddress(ok)) << ok;
  for (const char* bad : {"", "ftp://h", "http://", "http:///x", "http://:80/x", "h/x", "http:/h",
                          "http://h x", "file:///etc", "http://[::1/"})
    EXPECT_FALSE(isHttpAddress(bad)) << bad;
  EXPECT_EQ(trimSpace(" \t https://h/ \r\n"), "https://h/");
  EXPECT_EQ(builtinSource().rfind("https://", 0), 0u) << builtinSource();
}

}  // namespace
}  // namespace tess
