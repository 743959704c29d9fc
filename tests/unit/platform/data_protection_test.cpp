// The Linux data-protection service: secretbox under a per-user key file.
#include "platform/data_protection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace tess {
namespace {

namespace fs = std::filesystem;

// Masking with 0777 keeps only the permission bits and drops the file type and the setuid, setgid
// and sticky bits. A failed stat gives 0, which matches no expected mode, so a missing path fails
// the comparison instead of stopping the test.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Each text must seal to a value that isProtectedSecret accepts and that starts with enc:v1:. It
// must then unseal to the same bytes. The texts are empty, short, non-ASCII with an embedded NUL,
// and 4096 bytes long.
TEST(DataProtection, RoundTripsAnyTextAndNeverShowsIt) {
  test::TempDir tmp;
  auto p = newDataProtector(tmp / "cfg/tessaline/key");
  // The explicit length, sizeof minus the literal's terminator, keeps the embedded NUL and the
  // text after it. The pointer-only constructor would stop at the NUL.
  for (std::string plain : {std::string(""), std::string("s3cret"), std::string("密码 with\0nul", sizeof("密码 with\0nul") - 1),
                            std::string(4096, 'x')}) {
    Result<std::string> sealed = p->protectSecret(plain);
    ASSERT_TRUE(sealed) << sealed.error().message;
    EXPECT_TRUE(isProtectedSecret(*sealed));
    EXPECT_TRUE(sealed->starts_with("enc:v1:"));
    // This skips the empty text, which find would report at position 0. It also skips very short
    // texts, which could turn up by chance in the encoded output.
    if (plain.size() > 3) {
      EXPECT_EQ(sealed->find(plain), std::string::npos);
    }
    Result<std::string> back = p->unprotectSecret(*sealed);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, plain);
  }
  // A fresh nonce each time: equal passwords do not give equal stored texts.
  EXPECT_NE(*p->protectSecret("same"), *p->protectSecret("same"));
}

TEST(DataProtection, KeyFileIsPrivateAndSharedBySeveralProtectors) {
  test::TempDir tmp;
  fs::path key = tmp / "cfg/tessaline/key";
  auto a = newDataProtector(key);
  std::string sealed = *a->protectSecret("pw");
  // The first protect call creates the key file, and the file holds exactly 32 bytes of key.
  EXPECT_EQ(fs::file_size(key), 32u);
  EXPECT_EQ(modeOf(key), 0600u);
  EXPECT_EQ(modeOf(key.parent_path()), 0700u);
  // A second protector on the same path must load the existing key rather than make its own.
  // Otherwise "pw" would not come back.
  auto b = newDataProtector(key);
  EXPECT_EQ(*b->unprotectSecret(sealed), "pw");
}

TEST(DataProtection, RefusesForeignDamagedAndPlainValues) {
  test::TempDir tmp;
  auto mine = newDataProtector(tmp / "a/key");
  auto other = newDataProtector(tmp / "b/key");
  std::string sealed = *other->protectSecret("theirs");
  EXPECT_FALSE(mine->unprotectSecret(sealed));

  std::string tampered = *mine->protectSecret("mine");
  // Swapping between 'A' and 'B' always changes one character of the encoded body, so unprotect
  // has to detect the altered sealed bytes.
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(mine->unprotectSecret(tampered));
  // These are the prefix with an empty body, a body that is not base64, a body of only three
  // decoded bytes, and a value with no prefix at all.
  for (const char* bad : {"enc:v1:", "enc:v1:!!!notbase64", "enc:v1:AAAA", "plain"})
    EXPECT_FALSE(mine->unprotectSecret(bad)) << bad;

  // Reading never creates a key: without one nothing can be unprotected.
  auto fresh = newDataProtector(tmp / "c/key");
  EXPECT_FALSE(fresh->unprotectSecret(sealed));
  EXPECT_FALSE(fs::exists(tmp / "c/key"));
}

TEST(DataProtection, ConcurrentFirstUsesAgreeOnOneKey) {
  test::TempDir tmp;
  fs::path key = tmp / "race/tessaline/key";
  constexpr int kThreads = 8;
  std::vector<std::string> sealed(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      // Separate objects, as separate processes would be: each creates the key itself.
      auto p = newDataProtector(key);
      Result<std::string> r = p->protectSecret("pw" + std::to_string(i));
      // A failed protect leaves an empty string, which then fails the decrypt assertion for that
      // index.
      sealed[i] = r ? *r : "";
    });
  for (auto& t : threads) t.join();
  auto reader = newDataProtector(key);
  for (int i = 0; i < kThreads; ++i) {
    Result<std::string> back = reader->unprotectSecret(sealed[i]);
    ASSERT_TRUE(back) << i << ": " << (back ? "" : back.error().message);
    EXPECT_EQ(*back, "pw" + std::to_string(i));
  }
  // Only the key itself is left; the temporary files of the losers are gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(key.parent_path()), fs::directory_iterator()), 1);
}

TEST(DataProtection, DefaultKeyLivesInTheUsersConfigFolder) {
  test::TempDir tmp;
  // getenv may return null, which cannot initialise a std::string, so an absent variable is stored
  // as "".
  std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  std::string oldXdg = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
  ::setenv("HOME", (tmp / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (tmp / "xdg").c_str(), 1);
  // XDG_CONFIG_HOME is used in preference to HOME when both are set.
  EXPECT_TRUE(newDataProtector()->protectSecret("x"));
  EXPECT_TRUE(fs::exists(tmp / "xdg/tessaline/key"));
  ::unsetenv("XDG_CONFIG_HOME");
  // With XDG_CONFIG_HOME unset, the key falls back to HOME/.config.
  EXPECT_TRUE(newDataProtector()->protectSecret("x"));
  EXPECT_TRUE(fs::exists(tmp / "home/.config/tessaline/key"));
  ::setenv("HOME", oldHome.c_str(), 1);
  // XDG_CONFIG_HOME is restored only when it had a non-empty value, so an empty value is treated
  // like an unset one.
  if (!oldXdg.empty()) ::setenv("XDG_CONFIG_HOME", oldXdg.c_str(), 1);
}

}  // namespace
}  // namespace tess
