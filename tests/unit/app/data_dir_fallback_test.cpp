// The data directory of an installed program: the user's own data folder when the folder
// beside the executable may not be written.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "app/data_dir.h"
#include "core/log.h"
#include "support/temp_dir.h"

namespace tess {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DataDirFallback, UserFolderOnlyWhenTheProgramFolderMayNotBeWritten) {
  std::vector<std::string> logged;
  std::mutex mu;
  setLogSink([&](const std::string& line) {
    std::lock_guard lock(mu);
    logged.push_back(line);
  });
  auto exe = [] { return Result<fs::path>(fs::path("/usr/bin/tessaline")); };
  DataDirPlaces places;
  places.writable = [](const fs::path& dir) { return dir != "/usr/bin"; };
  places.userDir = [] { return Result<fs::path>(fs::path("/home/u/.local/share/tessaline")); };

  auto dir = resolveDataDir("", exe, places);
  ASSERT_TRUE(dir.ok()) << dir.error().message;
  EXPECT_EQ(*dir, "/home/u/.local/share/tessaline");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "exe 目录不可写（/usr/bin），数据目录改用 /home/u/.local/share/tessaline");

  // A writable folder keeps "data" beside the executable; a flag is never second-guessed.
  auto beside = resolveDataDir(
      "", [] { return Result<fs::path>(fs::path("/srv/t/tessaline")); }, places);
  ASSERT_TRUE(beside.ok());
  EXPECT_EQ(*beside, "/srv/t/data");
  auto given = resolveDataDir("/var/tmp/d", exe, places);
  ASSERT_TRUE(given.ok());
  EXPECT_EQ(*given, "/var/tmp/d");
  EXPECT_EQ(logged.size(), 1u);

  places.userDir = [] { return Result<fs::path>(Error("找不到用户主目录（HOME 未设置）")); };
  auto lost = resolveDataDir("", exe, places);
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().message, "解析数据目录失败: 找不到用户主目录（HOME 未设置）");
  setLogSink({});
}

TEST(DataDirFallback, PlatformChecks) {
  // Package-owned folders are refused even to root, who could write them.
  for (const char* owned : {"/usr/bin", "/usr/local/bin", "/bin", "/sbin"})
    EXPECT_FALSE(programFolderWritable(owned)) << owned;
  test::TempDir tmp;
  EXPECT_TRUE(programFolderWritable(tmp.path()));
  EXPECT_TRUE(programFolderWritable(tmp / "not-yet"));
  EXPECT_TRUE(programFolderWritable("/usrlocal-lookalike-missing"));

  {
    ScopedEnv xdg("XDG_DATA_HOME", (tmp / "xdg").c_str());
    EXPECT_EQ(*userDataDir(), tmp / "xdg" / "tessaline");
  }
  {
    // A relative XDG_DATA_HOME is invalid by the base-directory rules and ignored.
    ScopedEnv xdg("XDG_DATA_HOME", "relative/share");
    ScopedEnv home("HOME", tmp.path().c_str());
    EXPECT_EQ(*userDataDir(), tmp / ".local/share/tessaline");
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", nullptr);
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(*userDataDir(), fs::path("/home/someone/.local/share/tessaline"));
  }
}

}  // namespace
}  // namespace tess
